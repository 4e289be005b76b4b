// A family's tuning of the shared blocks' route choices for its own prompt shapes. The layer that
// runs a family's layers hands the family's tuning to the blocks it calls (the standard layer's
// halves take it from forward::StandardLayerVariant::layer_tuning), and a block asks it only where
// its choice of route depends on the family. Every route computes the same function, so a tuning
// changes which kernels and graphs run, never what they compute. A null tuning, or a null hook,
// keeps every shared choice.
#pragma once

#include <cstdint>

namespace zo::model {
struct ModelConfig;
}

namespace zo::model::layers {

// The route choices of one dense feed-forward call (ffn.h) that a family's tuning may set.
struct FfnRouteTuning {
  // A multi-row call takes the compiled packed route from 128 rows rather than from 256.
  bool compiled_packed_from_128 = false;
  // The call takes the split route (gate and up projections apart) ahead of the packed one.
  bool split_prefill = false;
  // The split route's GELU-gated gate and up products run as two streams, and the compiled GELU
  // feed-forward over the layer's own down projection is not tried.
  bool dual_stream_gate_up = false;
  // The gate and up products of a multi-row call are handed to asynchronous evaluation.
  bool async_gate_up = false;
};

struct LayerTuning {
  // The route choices of a feed-forward call over `rows` activation rows of `tokens` tokens.
  FfnRouteTuning (*feed_forward)(const ModelConfig& config, std::int64_t rows, std::int64_t tokens) = nullptr;
  // True when a single sequence's chunk of `rows` rows projects its queries, keys and values
  // through their own weights rather than through the packed projection
  // (attention_projection.h).
  bool (*separate_qkv)(const ModelConfig& config, std::int32_t rows) = nullptr;
};

inline FfnRouteTuning ffn_route_tuning(const LayerTuning* tuning, const ModelConfig& config, std::int64_t rows,
                                       std::int64_t tokens) {
  if (tuning == nullptr || tuning->feed_forward == nullptr) return {};
  return tuning->feed_forward(config, rows, tokens);
}

inline bool separate_qkv_projection(const LayerTuning* tuning, const ModelConfig& config, std::int32_t rows) {
  return tuning != nullptr && tuning->separate_qkv != nullptr && tuning->separate_qkv(config, rows);
}

}  // namespace zo::model::layers
