// Putting vision-encoder rows into a prompt's embedding sequence, and the visual part of the
// Qwen3-VL prefill: every media item encoded, its soft tokens written over its placeholder
// rows, the DeepStack features gathered per level, and the multi-axis rotary tables and delta
// of the prompt built.
//
// The splice also serves the other families whose encoders replace placeholder rows (MiniCPM-V
// 4.6). Everything here builds lazy graphs on the model's worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/multimodal/qwen3_vl_inputs.h"
#include "model/config/model_config.h"
#include "model/vision/mrope.h"
#include "model/vision/qwen3_vl_encoder.h"
#include "model/weights/model_weights.h"

namespace zo::model {

// base [B, L, D] and vision [B', M, Dv] (only batch row 0 of each is read); position i of the
// list takes vision row i, a repeated position its last row. Replace writes the vision row
// (converted to the base's type) over the base row; add sums them. Result [1, L, D]. Errors
// (scatter merge failed): "text and vision tensors must both be rank 3", "vision width {} !=
// text width {}", "positions {} != vision tokens {}", "visual position exceeds text sequence".
Qwen3VlResult<MlxArray> scatter_or_add_visual(const MlxArray& base, const MlxArray& vision,
                                              std::span<const std::uint64_t> positions, bool add);

// The visual token positions of every item (in request order) and, per DeepStack level, the
// features of those positions [1, P, D].
struct Qwen3VlDeepstackPrefill {
  std::vector<std::uint64_t> positions;
  std::vector<MlxArray> levels;
};

struct Qwen3VlPrefillEmbeddings {
  MlxArray embeddings;  // [1, L, D]
  std::optional<MropeTables> mrope;
  std::int32_t position_delta = 0;
  std::optional<Qwen3VlDeepstackPrefill> deepstack;
};

// The visual step of a Qwen3-VL prefill over the prompt's token embeddings `text` [1, L, D].
// REQUIRES: the records passed the runtime-input validation against the prompt length.
Qwen3VlResult<Qwen3VlPrefillEmbeddings> build_vl_prefill_embeddings(
    const ModelConfig& config, const ModelWeights& weights, MlxArray text, std::uint64_t prompt_len,
    std::span<const core::Qwen3VlImageRuntimeInput> images);

}  // namespace zo::model
