// The Deraz Ariz (qwen4_exp) draft head: a one-layer Deraz Ariz model (one sparse-attention
// layer without per-layer embeddings, its final stream mixer, and the trunk's own token
// embedding and LM head) with the two input projections that turn a trunk streams row and the
// next token into the head's input. Loaded from the model's sidecar; immutable afterwards and
// shared read-only by the runner's requests.
#pragma once

#include <cstdint>
#include <memory>

#include "mlx_sys/array.h"
#include "model/families/qwen4_exp/trunk_weights.h"
#include "model/weights/model_weights.h"

namespace zo::model {

struct Qwen4ExpMtpWeights {
  mlx_sys::MlxArray pre_fc_norm_embedding;  // [H]
  mlx_sys::MlxArray pre_fc_norm_hidden;     // [W]
  QuantizedWeight fc_embedding;             // [H, H]
  QuantizedWeight fc_hidden;                // [H, H], applied to each stream
  Qwen4ExpWeights head;
  int32_t streams = 0;  // S
  int32_t hidden = 0;   // H
  int32_t width = 0;    // W = S x H
  float eps = 1e-6f;
};

// The trunk of a Deraz Ariz load and its draft head when one attached; the model's family
// weights (ModelWeights::family).
struct Qwen4ExpModelWeights final : FamilyWeights {
  std::shared_ptr<const Qwen4ExpWeights> trunk;
  std::shared_ptr<const Qwen4ExpMtpWeights> mtp;
};

// The records `weights` carry; none present for a model of another family.
const Qwen4ExpModelWeights& qwen4_exp_weights(const ModelWeights& weights);

}  // namespace zo::model
