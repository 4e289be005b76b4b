// OpenAI-style request bodies end to end short of generation: the chat-completions, completions,
// embeddings and responses readers, request checks, prompt rendering in the chat format of the
// model's family (tool prompts and tool-call history included) and tokenisation. A fifth mode
// renders the bound messages directly in every template family.
//
// Input: byte 0 picks the model id (and so the template family), byte 1 the mode and the
// thinking and framing switches, the rest is the request body.
#include <array>
#include <fstream>

#include "base/temp_dir.h"
#include "fuzz_target.h"
#include "server/openai/chat_request.h"
#include "server/openai/completion_request.h"
#include "server/openai/request_build.h"
#include "server/openai/responses_api.h"
#include "server/templates/render.h"

namespace zo::fuzz::openai_request_target {

// A model folder whose tokenizer reads any text character by character and knows the control
// markers of the template families as special tokens.
const std::string& model_dir() {
  // Both statics are built once, on the first call, and then serve every later input. The
  // directory must be declared before the path, because the lambda that sets the path writes into
  // it.
  static const base::TempDir dir("zo-fuzz-openai");
  static const std::string path = [] {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed out and a tokenizer can be read from it. The vocabulary holds only the
    // unknown token, so a character outside the added tokens gets id 0.
    std::ofstream(dir / "tokenizer.json") << R"({
      "added_tokens": [{"id": 1, "content": "<|im_start|>", "special": true},
                       {"id": 2, "content": "<|im_end|>", "special": true},
                       {"id": 3, "content": "<|endoftext|>", "special": true},
                       {"id": 4, "content": "<|begin_of_text|>", "special": true},
                       {"id": 5, "content": "<|eot_id|>", "special": true},
                       {"id": 6, "content": "<|start_header_id|>", "special": true},
                       {"id": 7, "content": "<|end_header_id|>", "special": true},
                       {"id": 8, "content": "<tool_call>", "special": false},
                       {"id": 9, "content": "</tool_call>", "special": false},
                       {"id": 10, "content": "<|channel|>", "special": true},
                       {"id": 11, "content": "<|message|>", "special": true},
                       {"id": 12, "content": "<start_of_turn>", "special": true},
                       {"id": 13, "content": "<end_of_turn>", "special": true},
                       {"id": 14, "content": "[INST]", "special": true},
                       {"id": 15, "content": "[/INST]", "special": true}],
      "model": {"type": "WordLevel", "vocab": {"[UNK]": 0}, "unk_token": "[UNK]"},
      "pre_tokenizer": {"type": "Split", "pattern": {"String": ""}, "behavior": "Isolated"}})";
    return dir.path().string();
  }();
  return path;
}

// The position in this list is part of the input format: reordering it makes stored inputs select
// other models.
constexpr std::array<std::string_view, 16> kModelIds = {"Qwen3-8B",
                                                        "Qwen3.5-9B",
                                                        "Meta-Llama-3.1-8B-Instruct",
                                                        "Llama-4-Scout-17B",
                                                        "gemma-4-e4b-it",
                                                        "GLM-4.7-Flash",
                                                        "Mistral-7B-Instruct-v0.3",
                                                        "Ministral-8B-Instruct",
                                                        "gpt-oss-20b",
                                                        "DeepSeek-V3.2",
                                                        "DeepSeek-V4-Flash",
                                                        "MiniMax-M3",
                                                        "muse-glimmer-1b",
                                                        "Hy-MT2-7B",
                                                        "gemma-3-4b-it",
                                                        "plain-model"};

// With 16 ids the modulo keeps the low four bits of the byte, which leaves bit 0x10 free to switch
// reasoning on its own. For example 0x1a is 26, 26 % 16 = 10 gives "DeepSeek-V4-Flash", and bit
// 0x10 is set, so reasoning is on. A longer list would tie the two choices together.
server::openai::LiveModel live_model(uint8_t pick) {
  server::openai::LiveModel m;
  m.id = std::string(kModelIds[pick % kModelIds.size()]);
  m.artifacts_dir = model_dir();
  m.block_size_tokens = 16;
  m.total_blocks = 256;
  m.supports_reasoning = (pick & 0x10) != 0;
  return m;
}

// Reduces each message to its role and plain text, then renders the same list once per template
// value. No tokenizer or live model takes part.
void render_in_every_family(const server::openai::OpenAiChatCompletionHttpRequest& req, bool thinking,
                            uint8_t framing) {
  std::vector<server::MlxLmChatMessage> messages;
  for (const auto& m : req.messages) {
    std::string content;
    // Content may be a string, a list of parts or absent. An absent one leaves the text empty, but
    // the message is still added, so the number and order of messages match the request.
    if (m.content && m.content->is_text()) {
      content = m.content->text();
    } else if (m.content) {
      // Parts are joined with no separator and a part without text adds nothing: "a", a part
      // without text, then "b" gives "ab".
      for (const auto& part : m.content->parts()) content += part.text.value_or("");
    }
    messages.push_back({m.role, std::move(content)});
  }
  // The bounds are plain numbers cast to the enum, so a template added above 15 is not reached
  // until the loop is extended. With 14 left out, 15 values are rendered.
  for (uint8_t t = 0; t <= 15; ++t) {
    if (t == 14) continue;
    auto rendered = server::render_prompt_with_template_and_framing(
        "fuzz-model", static_cast<server::ChatPromptTemplate>(t), messages, thinking,
        static_cast<server::DeepSeekFraming>(framing % 3));
    // A template may refuse these messages; that is an accepted result, and the loop goes on to
    // the next one.
    if (!rendered.ok()) continue;
    for (const auto& r : rendered->content_ranges) {
      // Ranges are offsets into the rendered text. An empty range passes, and so does one that
      // ends exactly at the end of the text.
      ZO_FUZZ_EXPECT(openai_request, r.begin <= r.end && r.end <= rendered->text.size());
    }
  }
}

}  // namespace zo::fuzz::openai_request_target

ZO_FUZZ_TARGET(openai_request) {
  namespace openai = zo::server::openai;
  namespace target = zo::fuzz::openai_request_target;
  zo::fuzz::InputReader in(data, size);
  const openai::LiveModel live = target::live_model(in.take_byte());
  const uint8_t mode = in.take_byte();
  const std::string_view body = in.rest();
  // Results in these modes are dropped, since a refused body is a normal outcome. The only
  // explicit expectation is the range check in the default mode.
  switch (mode % 5) {
    case 0: {
      auto req = openai::parse_chat_request_body(body);
      if (req.ok()) (void)openai::build_openai_chat_request_with_control(live, std::move(*req));
      break;
    }
    // Two readers share this mode: the embeddings reader gets the same body whether or not it was
    // a valid completion request.
    case 1: {
      auto req = openai::parse_completion_request_body(body);
      if (req.ok()) (void)openai::build_openai_completion_request(live, std::move(*req));
      (void)openai::parse_embedding_request_body(body);
      break;
    }
    case 2: {
      auto req = openai::parse_responses_request_body(body);
      // The order matters: the contract check dereferences the request, so it may run only once
      // parsing has succeeded.
      if (!req.ok() || !openai::validate_stateless_contract(*req).ok()) break;
      // The responses request is converted to a chat request and then takes the same build path as
      // mode 0.
      auto chat = openai::build_chat_request(*req);
      if (chat.ok()) (void)openai::build_openai_chat_request_with_control(live, std::move(*chat));
      break;
    }
    // Differs from mode 0 in its entry point: the JSON is parsed first and the chat reader is
    // given the finished value instead of the text.
    case 3: {
      auto value = zo::base::json::parse(body);
      if (!value.ok()) break;
      auto req = openai::parse_chat_request_value(*value);
      if (req.ok()) (void)openai::build_openai_chat_request_with_control(live, std::move(*req));
      break;
    }
    default: {
      auto req = openai::parse_chat_request_body(body);
      // Mode 0x86 is 134, and 134 % 5 = 4 leads here. Its top bit turns thinking on, and 134 >> 3
      // = 16 becomes framing 16 % 3 = 1.
      if (req.ok()) target::render_in_every_family(*req, (mode & 0x80) != 0, mode >> 3);
      break;
    }
  }
  return 0;
}
