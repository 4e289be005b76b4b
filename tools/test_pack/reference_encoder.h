// A slow, obviously-correct forward of the EmbeddingGemma test packs (the Gemma 3 text encoder of
// sentence embeddings), for tests only.
//
// Double precision, plain loops, one text at a time: the token embedding times sqrt(hidden);
// per layer an RMS norm with weight 1 + w, q/k/v projections, per-head q and k RMS norms (1 + w),
// rotate-half rotary embedding at positions 0, 1, ... with the layer's base (the global base on
// full-attention layers, the local one on sliding layers), attention of every position over
// every position of the text (no causal mask), scores scaled by 1/sqrt(query_pre_attn_scalar),
// the output projection and its post-attention norm added to the residual; then the
// pre-feed-forward norm, down(gelu_tanh(gate x) * up x), its post-feed-forward norm added to the
// residual. The final norm, the mean over the text's positions, the two sentence projections
// (dense.0 then dense.1, no activation) and, when asked, scaling to unit length.
//
//   ZO_TRY(RefEncoder enc, load_reference_encoder(pack_dir));
//   std::vector<double> e = reference_encoder_embedding(enc, tokens, true);
//
// The block-diffusion Gemma packs ("diffusion_gemma") run the same layers with the Gemma 4
// differences: no query scaling (the q/k norms stand in for it), a weightless RMS norm of every
// value head, and sliding layers that see a window of keys; their logits come from the tied
// embedding. reference_gemma_logits runs a prompt causally followed by positions that attend
// bidirectionally (a diffusion canvas). Diffusion packs with per-layer inputs of width D give each
// position one D-vector per layer, (row of the per-layer table * sqrt(D) + RMSNorm(projection of
// the position's embedded row / sqrt(hidden))) / sqrt(2) (canvas rows after the self-conditioning
// front), and each layer adds RMSNorm(proj(gelu_tanh(gate x) * input)) after its feed-forward.
// With `num_kv_shared_layers` K the last K layers project queries only and attend over the keys
// and values the last earlier layer of their kind computed for every position.
//
// Only plain packs (BF16, F16 or F32 tensors). Read-only after loading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"
#include "test_pack/reference_forward.h"

namespace zo::tools {

struct RefEncoderLayer {
  std::vector<double> input_norm, q_norm, k_norm, post_attn_norm, pre_ffn_norm, post_ffn_norm;  // 1 + w
  RefMatrix q, k, v, o, gate, up, down;
  double rope_theta = 10000.0;
  std::size_t window = 0;                    // sliding layers of the diffusion packs: keys within `window`; 0: all
  RefMatrix per_layer_gate, per_layer_proj;  // [D, hidden], [hidden, D]; rows 0: no per-layer input
  std::vector<double> per_layer_post_norm;   // 1 + w
  // Diffusion packs with KV-shared layers: the earlier layer whose keys and values this layer
  // attends over (it projects queries only); SIZE_MAX: its own.
  std::size_t kv_source = SIZE_MAX;
};

struct RefEncoder {
  std::size_t hidden = 0, heads = 0, kv_heads = 0, head_dim = 0, vocab = 0;
  double rms_norm_eps = 1e-6;
  double query_scale = 1.0;  // 1/sqrt(query_pre_attn_scalar)
  double embed_scale = 1.0;  // sqrt(hidden)
  bool value_norm = false;   // diffusion packs: weightless RMS norm of each value head
  RefMatrix embed;           // [vocab, hidden]
  std::vector<RefEncoderLayer> layers;
  std::vector<double> final_norm;  // 1 + w
  RefMatrix dense0, dense1;        // [4 hidden, hidden], [hidden, 4 hidden]
  // Diffusion packs with the self-conditioning block ("diffusion_self_conditioning.*").
  bool self_conditioning = false;
  std::vector<double> sc_pre_norm;  // 1 + w
  RefMatrix sc_gate, sc_up, sc_down;
  // Per-layer inputs of width D (0: none): the [vocab, layers * D] table, the [layers * D, hidden]
  // projection and its norm (1 + w).
  std::size_t per_layer_input = 0;
  RefMatrix per_layer_embed, per_layer_model_proj;
  std::vector<double> per_layer_proj_norm;
};

// Reads config.json and the safetensors files of an EmbeddingGemma pack. Errors name the tensor
// or key ("reference encoder: missing tensor dense.0.weight").
base::Result<RefEncoder> load_reference_encoder(const std::filesystem::path& dir);

// The final-normalised hidden state of every position of one text ([tokens.size()][hidden]).
// REQUIRES: tokens not empty, every token < vocab.
std::vector<std::vector<double>> reference_encoder_hidden(const RefEncoder& enc, std::span<const std::uint32_t> tokens);

// The final-normalised hidden states of `tokens` where positions below `first_bidirectional`
// attend causally (within their layer's window) and the later ones ("the canvas") attend to
// every earlier position and to each other: on sliding layers to the last `window` positions
// before the canvas (all of them when there are no more) and to canvas positions less than
// `window` apart. With the self-conditioning block, the canvas embeddings first take the block's
// front: given a self-conditioning row s per canvas position, h + down(gelu_tanh(gate n) * up n)
// with n = RMSNorm(s) (weight 1 + w); then, with or without s, a weightless RMS norm.
std::vector<std::vector<double>> reference_gemma_hidden(
    const RefEncoder& enc, std::span<const std::uint32_t> tokens, std::size_t first_bidirectional,
    const std::vector<std::vector<double>>* self_conditioning = nullptr);
// The tied LM head's logits of every position of reference_gemma_hidden ([n][vocab]).
std::vector<std::vector<double>> reference_gemma_logits(
    const RefEncoder& enc, std::span<const std::uint32_t> tokens, std::size_t first_bidirectional,
    const std::vector<std::vector<double>>* self_conditioning = nullptr);

// The sentence embedding of one text, scaled to unit length when `normalize`.
std::vector<double> reference_encoder_embedding(const RefEncoder& enc, std::span<const std::uint32_t> tokens,
                                                bool normalize);

}  // namespace zo::tools
