#include "server/native/generate_body.h"

#include <utility>

#include "core/engine/multimodal_inputs_json.h"
#include "server/meta/capabilities.h"

namespace zo::server::native {

sdk::GenerateRequest build_generate_request(std::string_view model_id, GenerateHttpRequest body) {
  sdk::GenerateRequest r;
  r.model_id = std::string(model_id);
  r.input_tokens = std::move(body.input_tokens);
  r.input_text = std::move(body.input_text);
  r.max_output_tokens = body.max_output_tokens.value_or(kDefaultMaxOutputTokens);
  r.sampling = body.sampling.value_or(core::GenerateSampling{});
  r.metadata = std::move(body.metadata);
  r.multimodal_inputs = std::move(body.multimodal_inputs);
  return r;
}

base::Result<void, state::ErrorReply> reject_video_inputs(const core::RequestMultimodalInputs& inputs,
                                                          const state::LiveState& live) {
  const core::Gemma4UnifiedRuntimeInputs* g = inputs.gemma4_unified_present();
  if (g == nullptr || g->videos.empty()) return {};
  // Videos go to a model whose weights take processed video (the unified or standard Gemma 4
  // tower with its video switch on, Qwen vision with intact media). The answer is the served
  // model's, resolved once from its manifest when the model was published (ARCHITECTURE.md: a
  // served model is resolved once into one value every route reads), with the same rules: no
  // support for a delegated backend, a model without a directory or an unreadable manifest.
  if (meta::served_multimodal_support(live).video) return {};
  return base::err(state::error_response(
      400, "unsupported_modality",
      "video input is not supported for this model; requires gemma4_unified vision roles, no convert-time "
      "media drops, and ZO_MLX_GEMMA4_VIDEO enabled (data URI only)"));
}

}  // namespace zo::server::native
