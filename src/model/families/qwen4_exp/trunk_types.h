// The layer records of the Deraz Ariz (qwen4_exp) trunk and their checked constructors.
//
// A Deraz Ariz model keeps S parallel residual streams of H values per token (one row of width
// W = S x H). Each layer has two gated residual taps (before its mixer and before its experts),
// a mixer (sparse attention with its indexer, or a gated-delta layer), a mixture of experts with
// one shared expert, and on some layers a per-layer-embedding operator fed by hashed n-gram
// tables. The weight loader fills these records from the manifest's tensors; the constructors
// below run the checks that decide whether the trunk can run them and answer with the error's
// message text. Records are immutable after loading and shared read-only by the runner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "model/weights/quantized_weight.h"

namespace zo::model {

class ExpertLayerSource;
struct LayerExpertStack;

template <class T>
using Qwen4ExpResult = base::Result<T, std::string>;
using Qwen4ExpStatus = base::Result<void, std::string>;

// Each module of the trunk answers with its error's message text; these name whose error it is
// (the texts are the interface, so one text type serves them all and they pass through ZO_TRY).
// The configuration errors of the residual stream layout, of QsaConfig::create and of
// Qwen4ExpAttentionConfig::create are embedded by the loader after its own prefix ("qwen4_exp
// stream layout: ", "qwen4_exp qsa config: ", "qwen4_exp attention config: ").
using Qwen4ExpResidualError = std::string;   // gated residual taps: "qwen4_exp ..."
using QsaError = std::string;                // sparse-attention indexer: "qwen4_exp QSA ..."
using Qwen4ExpAttentionError = std::string;  // attention layer: "qwen4_exp attention ..."
using Qwen4ExpPleError = std::string;        // per-layer embeddings

// ---- Shared checks (messages "qwen4_exp {name} ...") ----

// "qwen4_exp stream layout is invalid: streams={}, hidden={}" unless both are in 1..2^31-1 and
// their product fits a signed 32-bit value.
base::Result<void, Qwen4ExpResidualError> qwen4_exp_check_stream_layout(int64_t streams, int64_t hidden);
// A one-dimensional floating gain of `length` values.
Qwen4ExpStatus validate_gain(const MlxArray& gain, std::string_view name, int64_t length);
// A projection [rows, columns] (dense or quantised, packed-aware) without a linear bias.
Qwen4ExpStatus validate_projection(const QuantizedWeight& weight, std::string_view name, int64_t rows, int64_t columns);
// An expert stack [experts, rows, columns] with the projection rules for its last two axes.
Qwen4ExpStatus validate_expert(const QuantizedWeight& weight, std::string_view name, int64_t experts, int64_t rows,
                               int64_t columns);
// "qwen4_exp residual norm eps {} must be finite and positive".
Qwen4ExpStatus qwen4_exp_check_eps(float eps);

// ---- Gated residual taps ----

struct Qwen4ExpGatedResidual {
  QuantizedWeight read_down;                    // [R, W]
  QuantizedWeight read_up;                      // [W, R]
  std::optional<QuantizedWeight> write_inject;  // [S, W]; absent on the final mixer
  MlxArray norm;                                // [W]
  int32_t streams = 0;
  int32_t hidden = 0;
  int32_t width = 0;
  float eps = 0.0f;
};

// The checks of a tap in their order: low rank, epsilon, the norm gain, read_down, read_up and
// write_inject. `width` must be streams x hidden (checked by the caller's layout check).
base::Result<void, Qwen4ExpResidualError> qwen4_exp_check_gated_residual(const Qwen4ExpGatedResidual& tap,
                                                                         int64_t low_rank);

// ---- Sparse-attention indexer ----

struct QsaConfig {
  int32_t query_heads = 0;
  int32_t head_dim = 0;
  int32_t rotary_dim = 0;
  int32_t ratio = 0;  // tokens per key block
  int32_t budget = 0;
  int32_t budget_blocks = 0;  // budget / ratio
  int32_t hidden = 0;
  float rms_eps = 0.0f;
  float rope_base = 0.0f;

  static base::Result<QsaConfig, QsaError> create(uint64_t query_heads, uint64_t key_heads, uint64_t head_dim,
                                                  uint64_t rotary_dim, uint64_t ratio, uint64_t budget, uint64_t hidden,
                                                  float rms_eps, float rope_base);
};

struct QsaIndexerWeights {
  QuantizedWeight qk_proj;  // [(query heads + 1) x head dim, hidden]
  MlxArray q_norm;          // [head dim]
  MlxArray k_norm;          // [head dim]
};

// The raw indexer keys of every token seen so far, [batch, tokens, head dim] in the layer
// input's dtype (the key slice of the projection, neither normed nor rotated: both are applied
// per pooled block). Absent: 0 tokens.
struct QsaIndexKeyCache {
  std::optional<MlxArray> keys;

  // 0 when absent; else the keys' second dimension, the keys being rank 3 ("qwen4_exp QSA index
  // key cache shape {shape} does not match [batch, tokens, head_dim]").
  base::Result<uint64_t, QsaError> token_count() const;
};

struct QsaSelection;  // families/qwen4_exp/qsa_select.h

struct QsaIndexer {
  QsaIndexerWeights weights;
  QsaConfig config;

  // The tokens every query row of x [b, s, hidden] attends to, the chunk starting at position
  // `offset` over the keys of `cache`; the selection also carries the cache grown by the s new
  // raw keys. `select` projects with the library's plain product, `select_with_projection`
  // with the row-invariant policy product.
  base::Result<QsaSelection, QsaError> select(const MlxArray& x, const QsaIndexKeyCache& cache, uint64_t offset) const;
  base::Result<QsaSelection, QsaError> select_with_projection(const MlxArray& x, const QsaIndexKeyCache& cache,
                                                              uint64_t offset) const;
  // Only the grown key cache [b, offset + s, head dim], with the policy product under
  // `row_invariant` (a chunk that attends densely).
  base::Result<MlxArray, QsaError> append_keys_with_projection(const MlxArray& x, const QsaIndexKeyCache& cache,
                                                               uint64_t offset, bool row_invariant) const;
};

// The indexer's projection and norms against its configuration ("qwen4_exp QSA {} ..." texts).
base::Result<void, QsaError> qsa_check_indexer_weights(const QsaIndexerWeights& weights, const QsaConfig& config);

// ---- Attention ----

struct Qwen4ExpAttentionConfig {
  int32_t hidden = 0;
  int32_t query_heads = 0;
  int32_t kv_heads = 0;
  int32_t head_dim = 0;
  int32_t rotary_dim = 0;
  float rope_base = 0.0f;
  float rms_eps = 0.0f;
  int32_t groups = 0;      // query heads per key-value head
  int32_t q_dim = 0;       // query heads x head dim
  int32_t kv_dim = 0;      // key-value heads x head dim
  int32_t q_gate_dim = 0;  // twice the query width: queries and their output gate
  float scale = 0.0f;      // 1 / sqrt(head dim)

  static base::Result<Qwen4ExpAttentionConfig, Qwen4ExpAttentionError> create(uint32_t hidden, uint32_t query_heads,
                                                                              uint32_t kv_heads, uint32_t head_dim,
                                                                              uint32_t rotary_dim, float rope_base,
                                                                              float rms_eps);
};

struct Qwen4ExpAttentionWeights {
  QuantizedWeight q_proj;  // [q gate dim, hidden]: per head, d query channels then d gate channels
  QuantizedWeight k_proj;  // [kv dim, hidden]
  QuantizedWeight v_proj;  // [kv dim, hidden]
  QuantizedWeight o_proj;  // [hidden, q dim]
  MlxArray q_norm;         // [head dim]
  MlxArray k_norm;         // [head dim]
};

struct Qwen4ExpAttentionCache;   // families/qwen4_exp/request_state.h
struct Qwen4ExpAttentionOutput;  // families/qwen4_exp/request_state.h

struct Qwen4ExpAttention {
  Qwen4ExpAttentionConfig config;
  Qwen4ExpAttentionWeights weights;
  QsaIndexer indexer;

  static base::Result<Qwen4ExpAttention, Qwen4ExpAttentionError> create(const Qwen4ExpAttentionConfig& config,
                                                                        Qwen4ExpAttentionWeights weights,
                                                                        QsaIndexer indexer);

  // One forward over the branch input x [b, s, hidden] (b >= 1) at position `offset` of every
  // batch element: the branch output [b, s, hidden] and the cache grown by the s new rows of
  // every element (keys, values and index keys). `cache` is not changed; the caller replaces
  // it with the returned one. Projections of MXFP4 weights follow `verifier_policy`, the others
  // `batch_invariant`.
  Qwen4ExpResult<Qwen4ExpAttentionOutput> forward_with_verifier_policy(const MlxArray& x,
                                                                       const Qwen4ExpAttentionCache& cache,
                                                                       uint64_t offset, bool batch_invariant,
                                                                       bool verifier_policy) const;
};

// ---- Gated-delta layer ----

// The output gate's activation, one per model: GdnGateActivation::Sigmoid or ::Silu.
struct GdnGateActivation {
  enum Value : uint8_t { Sigmoid = 0, Silu = 1 };
  Value value = Silu;

  constexpr GdnGateActivation(Value v = Silu) : value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr bool operator==(const GdnGateActivation&) const = default;

  // Silu for none or "silu", Sigmoid for "sigmoid"; else
  // "qwen4_exp output_gate_type must be \"sigmoid\" or \"silu\", got {quoted}".
  static Qwen4ExpResult<GdnGateActivation> from_name(const std::optional<std::string>& name);
};

struct Qwen4ExpGdnGeometry {
  uint32_t full_attention_interval = 0;
  uint32_t value_heads = 0;
  uint32_t key_heads = 0;
  uint32_t key_head_dim = 0;
  uint32_t value_head_dim = 0;
  uint32_t conv_kernel = 0;
  float key_scale_sq = 0.0f;
  float key_scale = 0.0f;  // key head dim ^ -1/2
};

struct Qwen4ExpGdnWeights {
  QuantizedWeight in_proj_qkv;  // [value heads x value dim + 2 x key heads x key dim, hidden]
  QuantizedWeight in_proj_z;    // [value heads x value dim, hidden]
  QuantizedWeight in_proj_a;    // [value heads, hidden]
  QuantizedWeight in_proj_b;    // [value heads, hidden]
  QuantizedWeight out_proj;     // [hidden, value heads x value dim]
  MlxArray conv1d;              // [qkv rows, kernel, 1]
  MlxArray a_log;               // [value heads]
  MlxArray dt_bias;             // [value heads]
  MlxArray norm;                // [value dim]
};

// "qwen4_exp {name}: expected floating {expected}, got {shape} {dtype}" unless the array has
// exactly the expected shape and a float16, float32 or bfloat16 element type.
Qwen4ExpStatus require_float_shape(std::string_view name, const MlxArray& array, const std::vector<int32_t>& expected);

// Construction fails with "invalid qwen4_exp GDN geometry or epsilon" (a size outside
// 1..2^31-1, value heads not a multiple of key heads, an epsilon not finite and positive),
// "qwen4_exp GDN width overflow" (convolution width from 2^31), the projection check texts
// for "GDN qkv", "GDN gate", "GDN decay", "GDN beta" and "GDN output", then the
// floating-shape texts for "GDN convolution", "GDN norm", "GDN A_log" and "GDN dt_bias".
struct Qwen4ExpGdn {
  Qwen4ExpGdnGeometry geometry;
  int32_t hidden = 0;
  GdnGateActivation activation = GdnGateActivation::Silu;
  Qwen4ExpGdnWeights weights;
  float eps = 0.0f;

  static Qwen4ExpResult<Qwen4ExpGdn> create(const Qwen4ExpGdnGeometry& geometry, uint32_t hidden,
                                            GdnGateActivation activation, Qwen4ExpGdnWeights weights, float eps);

  // A present state of `batch` sequences fits the layer: conv [B, K-1, C] of the input's dtype,
  // recurrent [B, Hv, Dv, Dk] float32. "qwen4_exp GDN state batch exceeds i32", "... batch must
  // be positive", the float-shape errors of the two arrays, "qwen4_exp GDN state dtype mismatch".
  Qwen4ExpStatus validate_state(const MlxArray& conv, const MlxArray& recurrent, uint64_t batch,
                                mlx_sys::MlxDtype input) const;
};

// ---- Mixture of experts ----

struct Qwen4ExpResidentExperts {
  QuantizedWeight gate;  // [E, I, H]
  QuantizedWeight up;    // [E, I, H]
  QuantizedWeight down;  // [E, H, I]
};

// Resident stacks, or the layer's link to the model's expert pager (exactly one is set).
struct Qwen4ExpExpertWeights {
  std::optional<Qwen4ExpResidentExperts> resident;
  std::shared_ptr<ExpertLayerSource> streamed;
  bool is_streamed() const { return streamed != nullptr; }
};

struct Qwen4ExpMoeWeights {
  QuantizedWeight router;  // [E, H]
  Qwen4ExpExpertWeights experts;
  QuantizedWeight shared_gate;      // [S, H]
  QuantizedWeight shared_up;        // [S, H]
  QuantizedWeight shared_down;      // [H, S]
  QuantizedWeight shared_gate_inp;  // [1, H]
};

// The experts one forward runs over: the resident ones borrowed, or ones built for this call
// from paged or selected rows, owned here and released when the call ends.
struct ResolvedExperts {
  const Qwen4ExpResidentExperts* borrowed = nullptr;
  std::optional<Qwen4ExpResidentExperts> owned;

  static ResolvedExperts borrow(const Qwen4ExpResidentExperts& experts) { return ResolvedExperts{&experts, {}}; }
  static ResolvedExperts own(Qwen4ExpResidentExperts experts) { return ResolvedExperts{nullptr, std::move(experts)}; }
  const Qwen4ExpResidentExperts& get() const { return owned ? *owned : *borrowed; }
};

struct Qwen4ExpMoe {
  int32_t hidden = 0;
  int32_t intermediate = 0;
  int32_t shared_intermediate = 0;
  int32_t expert_count = 0;
  int32_t experts_per_token = 0;
  bool norm_topk_prob = false;
  // ZO_MLX_FLASH_NEXT_SELECTED_EXPERTS and ZO_MLX_FLASH_NEXT_SELECTED_PREFILL, each on exactly
  // for the text "1", read when the layer is built.
  bool selected_experts = false;
  bool selected_prefill = false;
  // ZO_MLX_FLASH_NEXT_PREFILL_EXPERT_SORT (once-read switch), taken when the layer is built.
  bool prefill_expert_sort = false;
  Qwen4ExpMoeWeights weights;

  static Qwen4ExpResult<Qwen4ExpMoe> create(uint64_t hidden, uint64_t intermediate, int64_t shared_intermediate,
                                            uint64_t expert_count, uint64_t experts_per_token, bool norm_topk_prob,
                                            Qwen4ExpMoeWeights weights);

  // The layer over x [B, L, H]: the selected-rows path for streamed experts of one sequence
  // (decode rows, or prefill under the selected-prefill switch without batch invariance), else
  // the whole paged layer, else the resident experts (returned unevaluated). The shared
  // expert's MXFP4 projections follow `verifier_policy`, every other one `batch_invariant`.
  Qwen4ExpResult<MlxArray> forward_with_verifier_policy(const MlxArray& x, bool batch_invariant,
                                                        bool verifier_policy) const;
  // x is [B, L, H] with B, L >= 1 and a floating dtype ("invalid qwen4_exp MoE input {shape}
  // {dtype}").
  Qwen4ExpStatus validate_input(const MlxArray& x) const;
  // The router: softmax over every expert, the top K by arg-partition (partition order), their
  // scores renormalised when the model asks, as the router logits' dtype: (indices, weights),
  // each [B, L, K].
  std::pair<MlxArray, MlxArray> route(const MlxArray& x, bool batch_invariant) const;
  // Routed and shared experts over `experts`; under batch invariance each row by itself.
  Qwen4ExpResult<MlxArray> forward_with_experts(const MlxArray& x, bool batch_invariant, bool verifier_policy,
                                                const ResolvedExperts& experts) const;
  // The routed experts (`indices` into `experts`' expert axis) mixed by `weights`, plus the
  // gated shared expert.
  Qwen4ExpResult<MlxArray> forward_routed(const MlxArray& x, bool batch_invariant, bool verifier_policy,
                                          const Qwen4ExpResidentExperts& experts, const MlxArray& indices,
                                          const MlxArray& weights) const;
  // The gate/up/down stacks of `count` experts paged or read from disk, checked against the
  // layer's hidden and intermediate sizes.
  static Qwen4ExpResult<Qwen4ExpResidentExperts> resolve_streamed_experts_count(int64_t hidden, int64_t intermediate,
                                                                                LayerExpertStack stack, int64_t count);
};

// ---- Per-layer embeddings ----

struct Qwen4ExpPleWeights {
  QuantizedWeight key_proj;    // [W, E]
  QuantizedWeight value_proj;  // [H, E]
  MlxArray norm_key;           // [W]
  MlxArray norm_query;         // [W]
  MlxArray norm_conv;          // [W]
  MlxArray conv1d;             // [W, K, 1]
};

struct Qwen4ExpPle {
  int32_t streams = 0;
  int32_t hidden = 0;
  int32_t width = 0;
  int32_t embed_dim = 0;
  int32_t kernel = 0;
  int32_t dilation = 0;      // the n-gram size
  int32_t history_rows = 0;  // (kernel - 1) x dilation
  float eps = 0.0f;
  Qwen4ExpPleWeights weights;

  static base::Result<Qwen4ExpPle, Qwen4ExpPleError> create(uint64_t streams, uint64_t hidden, uint64_t embed_dim,
                                                            uint64_t kernel, uint64_t ngram_size,
                                                            Qwen4ExpPleWeights weights, float eps);
  // A carried convolution state of `batch` sequences: [batch, history_rows, width] and floating,
  // else the residual check's shape or dtype error named "ple conv history".
  Qwen4ExpStatus validate_history(const MlxArray& conv, uint64_t batch) const;
};

// The hashing layout of one layer's n-gram table: how a token and the tokens before it map to
// one table row per hash head.
struct NgramLayout {
  uint64_t vocab_size = 0;
  uint32_t eos_token = 0;
  std::vector<uint64_t> multipliers;  // one per n-gram position
  uint64_t heads_per_ngram = 0;
  std::vector<uint64_t> head_vocab_sizes;
  std::vector<uint64_t> head_offsets;

  static Qwen4ExpResult<NgramLayout> create(uint64_t vocab_size, uint32_t eos_token, std::vector<uint64_t> multipliers,
                                            uint64_t heads_per_ngram, std::vector<uint64_t> head_vocab_sizes,
                                            std::vector<uint64_t> head_offsets, uint64_t table_rows);

  // The n-gram size n (one multiplier per position).
  size_t order() const { return multipliers.size(); }
  // n - 1 copies of `fill`: the history of a fresh request (newest token first).
  static std::vector<uint32_t> initial_history(size_t order, uint32_t fill);
  // For each token in order, one table row per head (token-major), hashing the token with the
  // history before it, then the history after the chunk. An end-of-sequence token resets every
  // history slot to itself. Errors: "invalid n-gram history or input token", "n-gram row count
  // overflow", "cannot allocate n-gram lookup rows".
  Qwen4ExpResult<std::pair<std::vector<uint64_t>, std::vector<uint32_t>>> lookup_rows(
      const std::vector<uint32_t>& history, std::span<const uint32_t> tokens) const;
};

}  // namespace zo::model
