// The JSON body shared by POST /v1/generate, /v1/generate/stream and /v1/requests, and how it
// becomes the engine's GenerateRequest.
//
// Body: an object with the optional keys "model", "input_tokens", "input_text",
// "max_output_tokens", "sampling", "multimodal_inputs" and "metadata" (unknown keys ignored, a
// repeated key refused), or an array holding the same values by position in that order, with
// missing trailing positions at their defaults. "input_tokens" may be absent (empty) but not
// null; "max_output_tokens" absent or null means 256.
//
//   auto body = http::json_body<GenerateHttpRequest>(req);     // 415/400/422/413 rejections
//   if (!body.ok()) return body.error();
//   sdk::GenerateRequest r = build_generate_request(*live.model_id, std::move(*body));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_bind.h"
#include "base/result.h"
#include "core/engine/multimodal_inputs.h"
#include "core/generate_sampling.h"
#include "core/generate_sampling_json.h"
#include "sdk/generate.h"
#include "server/state/errors.h"
#include "server/state/live_model.h"

namespace zo::server::native {

inline constexpr std::uint32_t kDefaultMaxOutputTokens = 256;

struct GenerateHttpRequest {
  std::optional<std::string> model;
  std::vector<std::uint32_t> input_tokens;
  std::optional<std::string> input_text;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<core::GenerateSampling> sampling;
  core::RequestMultimodalInputs multimodal_inputs;
  std::optional<std::string> metadata;
};

// The request for the live model `model_id` (never the body's "model" text): the body's
// tokens, text, metadata and media moved over, 256 output tokens unless given, default
// sampling unless given, no stop sequences. Cannot fail; the session checks the values.
sdk::GenerateRequest build_generate_request(std::string_view model_id, GenerateHttpRequest body);

// Refuses video the model cannot take: 400 "unsupported_modality". Videos are looked for
// only in the Gemma 4 unified payload.
base::Result<void, state::ErrorReply> reject_video_inputs(const core::RequestMultimodalInputs& inputs,
                                                          const state::LiveState& live);

}  // namespace zo::server::native

template <>
struct zo::base::json::RecordSpec<zo::server::native::GenerateHttpRequest> {
  using R = zo::server::native::GenerateHttpRequest;
  static constexpr std::string_view kName = "GenerateHttpRequest";
  // Every field defaults, so a positional array may stop after any of them.
  static constexpr auto kFields = std::tuple{
      field("model", &R::model, kDefault),           field("input_tokens", &R::input_tokens, kDefault),
      field("input_text", &R::input_text, kDefault), field("max_output_tokens", &R::max_output_tokens, kDefault),
      field("sampling", &R::sampling, kDefault),     field("multimodal_inputs", &R::multimodal_inputs, kDefault),
      field("metadata", &R::metadata, kDefault),
  };
};
