// Test helpers for the OpenAI request records: JSON values and chat requests parsed from text,
// reporting the parse failure as a test failure, and the facts of a hand-made model view.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "server/openai/chat_request.h"
#include "server/openai/live_model.h"
#include "server/templates/family_facts.h"

namespace zo::server::openai {

inline base::json::Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : base::json::Value();
}

inline OpenAiChatCompletionHttpRequest chat(std::string_view body) {
  auto r = parse_chat_request_body(body);
  EXPECT_TRUE(r.ok()) << body << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(*r) : OpenAiChatCompletionHttpRequest{};
}

// The messages of a chat request whose "messages" member is `list`.
inline std::vector<OpenAiChatMessage> messages(std::string_view list) {
  auto r = parse_chat_request_body("{\"messages\":" + std::string(list) + "}");
  EXPECT_TRUE(r.ok()) << list << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r->messages) : std::vector<OpenAiChatMessage>{};
}

// Gives a view made by hand the facts its served model resolves at load from the view's id and
// the manifest's `family`.
inline void resolve_view_facts(LiveModel& view, std::optional<std::string_view> family = std::nullopt) {
  view.family_facts = resolve_family_facts(family, std::nullopt);
  view.render_facts = resolve_chat_render_facts(view.id, family);
}

}  // namespace zo::server::openai
