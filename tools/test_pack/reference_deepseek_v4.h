// A slow, obviously-correct forward pass of the DeepSeek V4 test packs, for tests only.
//
// Everything runs in double precision, one token at a time, with plain loops over the pack's
// tensors (dequantised by hand). Per token: the two hyper-connection streams are mixed into one
// input (RMS-normalised mix logits, sigmoid pre weights, a Sinkhorn-normalised residual matrix),
// the attention runs (low-rank query with per-head weightless norm; one key head that is also
// the value; the last qk_rope_head_dim channels rotated in interleaved pairs; raw keys of the
// last `sliding_window` positions; on compressed layers one pooled key per completed block of
// `ratio` tokens, and on ratio-4 layers only the index_topk best blocks by the indexer's score;
// a sink logit per head; the output rotated back and projected group by group), the streams
// are re-mixed with its output, then the same for the experts (chosen by token id on hash
// layers, else by sqrt-softplus scores with a correction bias among the best groups; clamped
// SwiGLU) and the shared expert, and finally the streams collapse for the final norm and the
// LM head. It shares no code with the engine's forward.
//
//   ZO_TRY(RefDsv4Model m, load_reference_deepseek_v4(pack_dir));
//   RefDsv4Cache cache(m);
//   auto logits = reference_deepseek_v4_forward(m, cache, prompt);   // one row per token
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"
#include "test_pack/reference_forward.h"

namespace zo::tools {

struct RefDsv4Compressor {
  RefMatrix kv, gate;  // [coff * Dc, hidden]
  RefMatrix ape;       // [ratio, coff * Dc]
  std::vector<double> norm;
};

struct RefDsv4Layer {
  std::vector<double> attn_norm, ffn_norm;
  RefMatrix wq_a, wq_b, wkv, wo_a, wo_b;
  std::vector<double> q_a_norm, kv_norm, sink;
  RefMatrix hc_attn_fn, hc_ffn_fn;
  std::vector<double> hc_attn_base, hc_attn_scale, hc_ffn_base, hc_ffn_scale;
  std::size_t ratio = 0;
  RefDsv4Compressor compressor, index_compressor;
  RefMatrix index_q_b, index_proj;
  RefMatrix router;
  std::vector<double> correction_bias;             // empty on hash layers
  std::vector<std::vector<std::int64_t>> tid2eid;  // [vocab][k] on hash layers
  std::vector<RefLayer::Expert> experts;
  RefLayer::Expert shared;
};

struct RefDsv4Model {
  std::size_t hidden = 0, heads = 0, head_dim = 0, rope_dim = 0, vocab = 0;
  std::size_t o_groups = 0, o_lora_rank = 0, index_heads = 0, index_head_dim = 0, index_topk = 0;
  std::size_t hc = 0, sinkhorn_iters = 0, window = 0, k = 0, n_group = 1, topk_group = 1;
  double eps = 1e-6, hc_eps = 1e-6, rope_theta = 10000, compress_rope_theta = 10000;
  double routed_scaling = 1, swiglu_limit = 0;
  bool norm_topk = false;
  RefMatrix embed, lm_head;
  std::vector<double> final_norm;
  RefMatrix hc_head_fn;
  std::vector<double> hc_head_base, hc_head_scale;
  std::vector<RefDsv4Layer> layers;
};

base::Result<RefDsv4Model> load_reference_deepseek_v4(const std::filesystem::path& dir);

struct RefDsv4Cache {
  explicit RefDsv4Cache(const RefDsv4Model& m)
      : keys(m.layers.size()),
        comp_kv(m.layers.size()),
        comp_score(m.layers.size()),
        comp_rows(m.layers.size()),
        index_kv(m.layers.size()),
        index_score(m.layers.size()),
        index_rows(m.layers.size()) {}
  std::size_t length = 0;
  // Per layer and position: the rotated key; the projected compressor rows (score with the
  // position embedding added) of the layer's and the indexer's compressor; the pooled rows.
  std::vector<std::vector<std::vector<double>>> keys, comp_kv, comp_score, comp_rows;
  std::vector<std::vector<std::vector<double>>> index_kv, index_score, index_rows;
  // The closest selection of the last forward call (expert choice on routed layers, compressed
  // blocks kept by the indexer): the gap between the last kept score and the best one left out,
  // relative to the spread of that decision's scores (infinity without such a choice). A
  // reduced-precision forward may choose differently where it is small.
  double margin = 0;
};

// Runs `tokens` at positions cache.length, ... and returns the logits of every new position.
std::vector<std::vector<double>> reference_deepseek_v4_forward(const RefDsv4Model& m, RefDsv4Cache& cache,
                                                               std::span<const std::uint32_t> tokens);

}  // namespace zo::tools
