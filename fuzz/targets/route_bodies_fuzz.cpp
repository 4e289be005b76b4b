// JSON bodies of the route families beside the OpenAI ones (fuzzed in openai_request): the
// Ollama chat, generate and show bodies, the Anthropic messages body and its content blocks,
// the native generate body with its request building, and the model load and unload bodies.
// The Ollama chat and Anthropic messages bodies are also translated into chat requests and
// built as their routes do (the Ollama format into a response format, the prompt rendered in
// the model's chat format and tokenised).
//
// Input: byte 0 picks the body kind (modulo 7) and, by its top five bits, the model id of the
// chat translations; the rest is the body.
#include <array>
#include <fstream>

#include "base/json_bind.h"
#include "base/temp_dir.h"
#include "fuzz_target.h"
#include "server/anthropic/messages_route.h"
#include "server/anthropic/messages_wire.h"
#include "server/lifecycle/records.h"
#include "server/native/generate_body.h"
#include "server/ollama/keep_alive.h"
#include "server/ollama/translate.h"
#include "server/ollama/wire.h"
#include "server/openai/request_build.h"

namespace zo::fuzz::route_bodies_target {

// A model whose tokenizer reads any text character by character and knows a few control
// markers of the chat formats as special tokens.
server::openai::LiveModel live_model(uint8_t pick) {
  static const base::TempDir dir("zo-fuzz-route-bodies");
  static const std::string path = [] {
    std::ofstream(dir / "tokenizer.json") << R"({
      "added_tokens": [{"id": 1, "content": "<|im_start|>", "special": true},
                       {"id": 2, "content": "<|im_end|>", "special": true},
                       {"id": 3, "content": "<|eot_id|>", "special": true},
                       {"id": 4, "content": "<start_of_turn>", "special": true},
                       {"id": 5, "content": "<end_of_turn>", "special": true}],
      "model": {"type": "WordLevel", "vocab": {"[UNK]": 0}, "unk_token": "[UNK]"},
      "pre_tokenizer": {"type": "Split", "pattern": {"String": ""}, "behavior": "Isolated"}})";
    return dir.path().string();
  }();
  static constexpr std::array<std::string_view, 8> kIds = {
      "Qwen3-8B",      "Meta-Llama-3.1-8B-Instruct", "gemma-4-e4b-it", "gpt-oss-20b",
      "DeepSeek-V3.2", "Mistral-7B-Instruct-v0.3",   "GLM-4.7-Flash",  "plain-model"};
  server::openai::LiveModel m;
  m.id = std::string(kIds[pick % kIds.size()]);
  m.artifacts_dir = path;
  m.block_size_tokens = 16;
  m.total_blocks = 256;
  m.supports_reasoning = (pick & 8) != 0;
  return m;
}

}  // namespace zo::fuzz::route_bodies_target

ZO_FUZZ_TARGET(route_bodies) {
  namespace server = zo::server;
  namespace target = zo::fuzz::route_bodies_target;
  zo::fuzz::InputReader in(data, size);
  const uint8_t kind = in.take_byte();
  const std::string_view body = in.rest();
  switch (kind % 7) {
    case 0: {
      auto req = server::ollama::parse_ollama_chat_body(body);
      if (!req.ok()) break;
      (void)server::ollama::keep_alive_requests_unload(req->keep_alive);
      if (!server::ollama::reject_unsupported_fields(req->extra, "").ok()) break;
      auto thinking = server::ollama::resolve_ollama_thinking(req->think);
      if (!thinking.ok()) break;
      auto chat = server::ollama::ollama_chat_to_openai_request(std::move(*req), *thinking, {});
      if (chat.ok())
        (void)server::openai::build_openai_chat_request_with_control(target::live_model(kind >> 3), std::move(*chat));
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
      auto chat = server::anthropic::anthropic_to_chat_request(*req);
      if (chat.ok())
        (void)server::openai::build_openai_chat_request_with_control(target::live_model(kind >> 3), std::move(*chat));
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
