// The DeepSeek V4 weights besides those of every transformer layer: the low-rank attention with
// its grouped output projection, the optional key-value compressor, the optional sparse-attention
// indexer (with a compressor of its own), the hyper-connection mixes of the attention and
// feed-forward sides, the optional sink logits and hash-routing table, and the model's three
// head-collapse tensors.
//
//   ZO_TRY(DeepseekV4LayerWeights v4, load_deepseek_v4_layer_weights(specs, tensors, il));
//   layer.deepseek_v4 = std::make_shared<DeepseekV4LayerWeights>(std::move(v4));
//
// No shape is checked here: manifest validation has checked the layer contract (which layers
// carry a compressor or indexer, hash layers, attention shapes). Roles are taken in the fixed
// order compressor, indexer, attention, sink, hyper-connections, hash table, so the first
// missing role of that order is the one reported. Runs on the loading thread.
#pragma once

#include <optional>

#include "model/weights/tensor_taking.h"

namespace zo::model {

// One compressor of width Dc (the head width for the layer's own, the indexer head width for
// the indexer's): kv and gate project the layer input to coff * Dc (coff 2 with overlapping
// blocks, else 1), ape is the position embedding [r, coff * Dc] or [coff * Dc, r], norm [Dc].
struct DeepseekV4CompressorWeights {
  QuantizedWeight kv;
  QuantizedWeight gate;
  MlxArray ape;
  MlxArray norm;
};

struct DeepseekV4IndexerWeights {
  QuantizedWeight proj;  // layer input -> index_n_heads
  QuantizedWeight q_b;   // normed query latent -> index_n_heads * index_head_dim
  DeepseekV4CompressorWeights compressor;
};

struct DeepseekV4LayerWeights {
  QuantizedWeight wq_a;               // [q_lora_rank, hidden]
  MlxArray q_a_norm;                  // [q_lora_rank]
  QuantizedWeight wq_b;               // [heads * head_dim, q_lora_rank]
  QuantizedWeight wkv;                // [head_dim, hidden]: the one key head, which is also the value
  MlxArray kv_norm;                   // [head_dim]
  QuantizedWeight wo_a;               // [o_lora_rank * o_groups, heads * head_dim / o_groups] (plain: also [g, r, w])
  QuantizedWeight wo_b;               // [hidden, o_lora_rank * o_groups]
  std::optional<MlxArray> attn_sink;  // [heads]
  MlxArray hc_attn_fn;                // [(2 + hc) * hc, hc * hidden]
  MlxArray hc_attn_base;              // [(2 + hc) * hc]
  MlxArray hc_attn_scale;             // [3]
  MlxArray hc_ffn_fn;
  MlxArray hc_ffn_base;
  MlxArray hc_ffn_scale;
  std::optional<DeepseekV4CompressorWeights> compressor;
  std::optional<DeepseekV4IndexerWeights> indexer;
  std::optional<MlxArray> tid2eid;  // [vocab, experts_per_token] on hash-routed layers
};

struct DeepseekV4HeadWeights {
  MlxArray hc_head_fn;    // [hc, hc * hidden]
  MlxArray hc_head_base;  // [hc]
  MlxArray hc_head_scale;
};

// Errors: "required tensor role missing: dsv4_wq_a[Some(0)]" and the like; "invalid layer tensor
// layout" for a quantised sink or hash table; the errors of take_weight_spec.
LoadResult<DeepseekV4LayerWeights> load_deepseek_v4_layer_weights(TensorSpecs specs, LoadedTensors& tensors,
                                                                  LayerSelector layer);

// Nothing when no layerless hc_head_fn entry exists; else the three tensors, a missing one
// failing with "required tensor role missing: dsv4_hc_head_scale[None]" and the like.
LoadResult<std::optional<DeepseekV4HeadWeights>> load_deepseek_v4_head_weights(TensorSpecs specs,
                                                                               LoadedTensors& tensors);

}  // namespace zo::model
