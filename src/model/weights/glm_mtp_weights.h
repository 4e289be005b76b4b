// The GLM MTP head: a one-layer next-token head with multi-head latent attention that GLM
// models ship beside the model as `glm_mtp.safetensors` (tensors named "glm_mtp" + suffix) with
// an optional runtime description `glm_mtp_runtime.json`.
//
//   std::optional<GlmMtpWeights> glm = load_glm_mtp_sidecar(art.root_dir, tensors, art.manifest);
//
// load_glm_mtp_sidecar decides by itself whether a head applies and never fails the load: a
// missing file, a missing required tensor, a failed split or pack, a depth capped to 0 or a
// manifest without latent attention give no head, silently; a router without its complete
// expert set logs one warning. The sidecar's tensors are merged into the loader's map; those
// not taken stay there. Loading thread only; the record is read-only afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/engine/sampling_settings.h"
#include "core/manifest/manifest.h"
#include "model/config/model_config.h"
#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

struct GlmMtpSharedHead {
  MlxArray norm;         // [hidden]
  QuantizedWeight head;  // [vocab, hidden]
};

struct GlmMtpWeights {
  MlxArray enorm;           // [hidden], norm of the token embedding
  MlxArray hnorm;           // [hidden], norm of the incoming hidden row
  QuantizedWeight eh_proj;  // [hidden, 2 * hidden]: [normed embedding, normed hidden] -> hidden
  GlmMtpSharedHead shared_head;
  // attn_norm / ffn_norm, the latent attention block (mla) and the dense or routed
  // feed-forward slots; everything else empty.
  LayerWeights layer;
  MlaAttentionConfig mla;
  core::SamplingSettings sampler_hints;
  std::size_t max_depth = 0;  // never 0 in a built record
};

// The weights a model bound with a GLM draft head keeps as its family weights
// (ModelWeights::family): the head, null for a model without one.
struct GlmMtpModelWeights final : FamilyWeights {
  std::shared_ptr<const GlmMtpWeights> head;
};

// The GLM draft head `weights` carry, or null.
inline const GlmMtpWeights* glm_mtp_head(const ModelWeights& weights) {
  return family_weights_as<GlmMtpModelWeights>(weights).head.get();
}

std::optional<GlmMtpWeights> load_glm_mtp_sidecar(const std::filesystem::path& dir, LoadedTensors& tensors,
                                                  const core::NativeModelManifest& manifest);

}  // namespace zo::model
