// A slow, obviously-correct forward of the Deraz Ariz (qwen4_exp) test packs, for tests only.
//
// Double precision, plain loops, one token at a time through every layer (every part of the
// model is causal, so this equals any chunking):
// - S residual streams of H values per token, each starting as the token's embedding;
// - gated residual taps: n = per-stream RMS norm of the streams times the tap's gain; the
//   branch input is (1/S) sum_s sigmoid(up(silu(down(n) / S)))[s, h] * n[s, h], and a branch
//   output o is written back as streams[s] += 2 sigmoid(inject(n)[s] / S) * o;
// - per-layer embeddings: for every token the rows of the layer's n-gram table picked by the
//   hashed n-grams ending at it (history of the last n - 1 tokens, reset by end-of-sequence),
//   key = norm(key_proj e), value = value_proj e, per-stream score key . norm(streams) / sqrt(H),
//   gate = sigmoid(sign(score) sqrt(max(|score|, 1e-6))), mixed = gate * value, and
//   streams += mixed + silu(dilated causal depthwise convolution of norm(mixed));
// - attention: per-head q/k RMS norms, rotation of the leading channels (split-half form), and
//   each query row attends only to the tokens its indexer picks: the best-scoring complete
//   blocks of `ratio` keys (at most budget / ratio of them; a block's key is the mean raw
//   indexer key, normed and rotated at the block's first position; a row's block score is the
//   sum over indexer heads of relu(q . block key) / sqrt(d)) plus its unfinished last block;
//   the output is gated by sigmoid of the query projection's gate half;
// - gated-delta layers: causal convolution, SiLU, L2-normalised q (scaled by Dk^-1/2) and k, the
//   recurrence S <- g S + beta (v - g S k) k^T, o = S q, per-head RMS norm times silu(z);
// - a softmax-routed top-k mixture of SwiGLU experts (renormalised weights) plus a shared
//   expert gated by sigmoid(shared_gate x);
// - the final mixer's gated mean of the normalised streams, then the tied LM head.
//
//   ZO_TRY(Qwen4ExpReference ref, load_qwen4_exp_reference(pack_dir));
//   Qwen4ExpReferenceState state(ref);
//   auto logits = qwen4_exp_reference_forward(ref, state, prompt);   // one row per token
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"
#include "test_pack/reference_forward.h"

namespace zo::tools {

struct Qwen4ExpRefTap {
  RefMatrix down, up, inject;  // inject rows 0: the final mixer
  std::vector<double> norm;
};

struct Qwen4ExpRefLayer {
  Qwen4ExpRefTap attn_tap, mlp_tap;
  bool attention = false;
  // Attention and its indexer.
  RefMatrix q, k, v, o, index_qk;
  std::vector<double> q_norm, k_norm, index_q_norm, index_k_norm;
  // Gated-delta mixer.
  RefMatrix qkv, z, a, b, out;
  RefMatrix conv;  // [C, K]
  std::vector<double> a_log, dt_bias, gdn_norm;
  // Experts.
  RefMatrix router, shared_gate, shared_up, shared_down, shared_router;
  std::vector<RefMatrix> gate, up, down;
  // Per-layer embedding (ple false: none).
  bool ple = false;
  RefMatrix ple_key, ple_value;
  std::vector<double> ple_norm_key, ple_norm_query, ple_norm_conv;
  RefMatrix ple_conv;  // [W, K]
  std::vector<std::uint64_t> multipliers, head_offsets, head_sizes;
  RefMatrix table;  // all rows of the n-gram table, shards in order
};

struct Qwen4ExpReference {
  std::size_t hidden = 0, streams = 0, vocab = 0;
  double eps = 1e-6, theta = 10000;
  std::size_t heads = 0, kv_heads = 0, head_dim = 0, rotary_dim = 0;
  std::size_t index_heads = 0, index_dim = 0, ratio = 0, budget = 0;
  std::size_t key_heads = 0, value_heads = 0, key_dim = 0, value_dim = 0, conv_kernel = 0;
  std::size_t experts_per_token = 0;
  bool norm_topk = false;
  std::size_t heads_per_ngram = 0, ple_kernel = 0, ngram_size = 0;
  std::uint32_t eos = 0;
  RefMatrix embed;  // [vocab, hidden]; the LM head is tied
  Qwen4ExpRefTap final_mixer;
  std::vector<Qwen4ExpRefLayer> layers;
};

base::Result<Qwen4ExpReference> load_qwen4_exp_reference(const std::filesystem::path& dir);

// Everything a request carries between tokens.
struct Qwen4ExpReferenceState {
  explicit Qwen4ExpReferenceState(const Qwen4ExpReference& r);
  std::size_t length = 0;
  struct Layer {
    std::vector<std::vector<double>> keys, values, index_keys;  // per position
    std::vector<std::vector<double>> qkv_rows;                  // gated-delta: every mixed row so far
    std::vector<double> state;                                  // [Hv][Dv][Dk]
    std::vector<std::vector<double>> ple_rows;                  // normalised gated mixes so far
    std::vector<std::uint32_t> history;                         // newest first
  };
  std::vector<Layer> layers;
};

// Runs `tokens` after the state's tokens and returns the logits of each ([tokens][vocab]).
std::vector<std::vector<double>> qwen4_exp_reference_forward(const Qwen4ExpReference& r, Qwen4ExpReferenceState& state,
                                                             std::span<const std::uint32_t> tokens);

}  // namespace zo::tools
