// One inference as the direct commands (generate, stream) and the serving-stress workloads
// describe it: model, backend, prompt, sampling and output mode; the flag parser that fills it,
// the request it yields and the in-process engine session built from it.
//
//   ZO_TRY(InferenceArgs args, parse_inference_args(argv_after_word, "generate"));
//   ZO_TRY(sdk::EngineSession session, build_inference_session(args));
//   session.generate_with_request_id(1, args.generate_request());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/cli_error.h"
#include "core/engine/multimodal_inputs.h"
#include "core/generate_sampling.h"
#include "sdk/backend.h"
#include "sdk/generate.h"
#include "sdk/session.h"

namespace zo::bench {

struct InferenceArgs {
  std::string model_id = "qwen3";
  std::optional<std::string> prompt;
  std::vector<std::uint32_t> tokens;
  core::RequestMultimodalInputs multimodal_inputs;
  std::uint32_t max_output_tokens = 32;
  core::GenerateSampling sampling;
  bool deterministic = true;
  bool mlx = false;
  bool json = false;
  sdk::SupportTier support_tier = sdk::SupportTier::LlamaCpp;
  std::string llama_cli_path = "llama-cli";
  std::optional<std::string> llama_model_path;
  std::optional<std::string> llama_server_url;
  std::optional<std::string> mlx_lm_server_url;
  std::optional<std::string> mlx_model_artifacts_dir;
  std::optional<std::string> metadata;
  std::optional<std::size_t> prefill_chunk = 2048;

  // A new request from copies of the fields; nothing is validated here (the session does).
  sdk::GenerateRequest generate_request() const;
};

// Parses the flags of the generate and stream commands (a repeated flag overwrites the earlier
// value). `command` is the word used in messages. Every failure is a Usage error.
CliResult<InferenceArgs> parse_inference_args(const Args& args, std::string_view command);

// One JSON document (object or array) read as the multimodal inputs record. Usage error:
// "invalid Gemma4 multimodal inputs JSON for --multimodal-inputs-json/--multimodal-inputs-file: {}".
CliResult<core::RequestMultimodalInputs> parse_multimodal_inputs_json(std::string_view text);

// The session the arguments describe: native MLX with --mlx, else the delegated backend of the
// support tier. Usage errors for a bad backend choice; Runtime "failed to start De Durevo
// session: {}" when the session cannot start. Reads ZO_NO_SPEC and
// ZO_MLX_MTP_DISABLE_NGRAM_STACKING afresh on every call.
CliResult<sdk::EngineSession> build_inference_session(const InferenceArgs& args);

}  // namespace zo::bench
