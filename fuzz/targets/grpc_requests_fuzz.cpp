// gRPC request messages as the service receives them: the protobuf wire bytes of a generate,
// completion or chat-completion request, parsed and turned into an engine request for a
// natively served model (text prompts tokenised, chat messages rendered in the model's chat
// format).
//
// Input: byte 0 picks the message kind (modulo 3) and, by its top bits, the model id; the rest
// is the message in the protobuf wire format.
#include <array>
#include <fstream>
#include <memory>

#include "base/temp_dir.h"
#include "fuzz_target.h"
#include "server/grpc/conversions.h"

namespace zo::fuzz::grpc_requests_target {

// A live model without a worker whose artefact directory holds a tokenizer that reads any text
// character by character.
server::state::LiveState live_state(uint8_t pick) {
  static const base::TempDir dir("zo-fuzz-grpc");
  static const bool written = [] {
    std::ofstream(dir / "tokenizer.json") << R"({
      "added_tokens": [{"id": 1, "content": "<|im_start|>", "special": true},
                       {"id": 2, "content": "<|im_end|>", "special": true},
                       {"id": 3, "content": "<|eot_id|>", "special": true}],
      "model": {"type": "WordLevel", "vocab": {"[UNK]": 0}, "unk_token": "[UNK]"},
      "pre_tokenizer": {"type": "Split", "pattern": {"String": ""}, "behavior": "Isolated"}})";
    return true;
  }();
  (void)written;
  static constexpr std::array<std::string_view, 4> kIds = {"Qwen3-0.6B", "Meta-Llama-3.1-8B-Instruct", "gemma-4-e4b-it",
                                                           "plain-model"};
  sdk::EngineSessionConfig config;
  config.mlx_model_artifacts_dir = dir.path();
  return server::state::make_live_state(std::string(kIds[pick % kIds.size()]), nullptr, nullptr, std::nullopt,
                                        std::make_shared<const sdk::EngineSessionConfig>(config));
}

}  // namespace zo::fuzz::grpc_requests_target

ZO_FUZZ_TARGET(grpc_requests) {
  namespace grpc = zo::server::grpc;
  zo::fuzz::InputReader in(data, size);
  const uint8_t pick = in.take_byte();
  const std::string_view wire = in.rest();
  const auto live = zo::fuzz::grpc_requests_target::live_state(pick >> 2);
  const int n = static_cast<int>(wire.size());
  switch (pick % 3) {
    case 0: {
      grpc::proto::GenerateRequest message;
      if (message.ParseFromArray(wire.data(), n)) (void)grpc::proto_to_generate_request(live, message);
      break;
    }
    case 1: {
      grpc::proto::CompletionRequest message;
      if (message.ParseFromArray(wire.data(), n)) (void)grpc::build_completion_generate_request(live, message);
      break;
    }
    default: {
      grpc::proto::ChatCompletionRequest message;
      if (message.ParseFromArray(wire.data(), n)) (void)grpc::build_chat_generate_request(live, message);
      break;
    }
  }
  return 0;
}
