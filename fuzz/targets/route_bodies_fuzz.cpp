// JSON bodies of the route families beside the OpenAI ones (fuzzed in openai_request): the
// Ollama chat, generate and show bodies, the Anthropic messages body and its content blocks,
// the native generate body with its request building, and the model load and unload bodies.
//
// Input: byte 0 picks the body kind, the rest is the body.
#include "base/json_bind.h"
#include "fuzz_target.h"
#include "server/anthropic/messages_wire.h"
#include "server/lifecycle/records.h"
#include "server/native/generate_body.h"
#include "server/ollama/keep_alive.h"
#include "server/ollama/wire.h"

ZO_FUZZ_TARGET(route_bodies) {
  namespace server = zo::server;
  zo::fuzz::InputReader in(data, size);
  const uint8_t kind = in.take_byte();
  const std::string_view body = in.rest();
  switch (kind % 7) {
    case 0: {
      auto req = server::ollama::parse_ollama_chat_body(body);
      if (req.ok()) {
        (void)server::ollama::reject_unsupported_fields(req->extra, "");
        (void)server::ollama::keep_alive_requests_unload(req->keep_alive);
      }
      break;
    }
    case 1: {
      auto req = server::ollama::parse_ollama_generate_body(body);
      if (req.ok()) (void)server::ollama::keep_alive_requests_unload(req->keep_alive);
      break;
    }
    case 2: (void)server::ollama::parse_ollama_show_body(body); break;
    case 3: {
      auto req = server::anthropic::parse_anthropic_messages_body(body);
      if (!req.ok()) break;
      if (req->system) (void)server::anthropic::into_text(*req->system, "system");
      for (auto& m : req->messages) (void)server::anthropic::into_text(std::move(m.content), "messages");
      break;
    }
    case 4: {
      auto req = zo::base::json::from_text<server::native::GenerateHttpRequest>(body);
      if (req.ok()) (void)server::native::build_generate_request("fuzz-model", std::move(*req));
      break;
    }
    case 5: (void)zo::base::json::from_text<server::lifecycle::LoadModelRequest>(body); break;
    default: (void)zo::base::json::from_text<server::lifecycle::UnloadModelRequest>(body); break;
  }
  return 0;
}
