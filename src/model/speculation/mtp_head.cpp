/*
 * Builds the lazy graph for a one-layer draft head that predicts a further token from a hidden row
 * and the embedding of the token after it. The single-row step, the batched fold and the cache
 * warmup all start from mtp_head_input; the first two go on through gated attention and
 * mtp_head_output, while the warmup stops at keys and values. What links the calls is the head
 * cache's layer 0, or the arrays threaded through MtpKvStep, so rows must be added in position
 * order. The single-row step returns its output before the final norm, which the caller applies
 * before mtp_post_norm_to_logits; the fold does both itself.
 */
#include "model/speculation/mtp_head.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/forward/layer_geometry.h"
#include "model/hardware/activation_dtype.h"
#include "model/layers/attention.h"
#include "model/layers/embedding.h"
#include "model/layers/ffn.h"
#include "model/layers/fused_ops.h"
#include "model/layers/masks.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"
#include "model/layers/rope.h"
#include "model/layers/utils.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
namespace fast = mlx_sys::fast;
using mlx_sys::MlxDtype;

namespace {

// The feed-forward caches are keyed by layer index: the head uses one past the target's layers.
std::uint64_t mtp_head_layer_index(const ModelConfig& config) { return config.layer_count; }

// The activation dtype where the model's activation-dtype policy applies, otherwise bfloat16.
MlxDtype mtp_embedding_dtype(const ModelConfig& config) {
  const core::FamilyTraits& traits = config.traits_ignoring_case();
  return hardware::activation_dtype_policy_applies(traits) ? hardware::activation_dtype_for_family(traits)
                                                           : MlxDtype::Bfloat16;
}

// Uses the same kAlone setting that is handed to the router, the shared expert and the dense
// feed-forward, so change them together.
MlxArray qw(const MlxArray& x, const QuantizedWeight& w) {
  return layers::qw_with_policy(x, w, false, layers::QmmRows::kAlone);
}

// Steps shared by every head entry for n rows: x = fc([norm(embed(token)), norm(hidden)]) and
// a = input_layernorm(x). hidden [1, n, H], tokens u32 [n].
std::pair<MlxArray, MlxArray> mtp_head_input(const MtpWeights& head, const MlxArray& hidden, const MlxArray& tokens,
                                             const ModelWeights& target, const ModelConfig& config) {
  const float eps = config.rms_norm_eps;
  MlxArray e = forward::embed_tokens_arr(tokens, target.embedding, static_cast<int32_t>(config.hidden_size));
  // Casting before the norm fixes the dtype of the embedding half only; hidden keeps the dtype it
  // came with.
  e = ops::astype(e, mtp_embedding_dtype(config));
  MlxArray e_n = fast::rms_norm(e, &head.pre_fc_norm_embedding, eps);
  MlxArray h_n = fast::rms_norm(hidden, &head.pre_fc_norm_hidden, eps);
  // The embedding half comes first and the hidden half second. fc's input columns are tied to that
  // order, so swapping them would keep the shapes valid and give wrong results. With H = 1024, fc
  // reads 2048 columns.
  MlxArray x = qw(ops::concatenate({&e_n, &h_n}, -1), head.fc);
  MlxArray a = fast::rms_norm(x, &head.input_layernorm, eps);
  // x is returned without the norm because it is the residual that mtp_head_output adds to the
  // attention result; a only feeds the q, k and v projections.
  return {std::move(x), std::move(a)};
}

// Rotary settings in the form the rope calls take: either base or freqs is set, never both. freqs
// is borrowed and not freed here.
struct MtpRope {
  int32_t dims = 0;
  std::optional<float> base;
  const MlxArray* freqs = nullptr;
};

MtpRope mtp_rope(const ModelConfig& config) {
  MtpRope r;
  r.dims = static_cast<int32_t>(config.rope_dims);
  r.freqs = forward::rope_freqs_array(config.rope_freqs);
  // A frequency table takes precedence; rope_theta is used only when there is none.
  if (r.freqs == nullptr) r.base = config.rope_theta;
  return r;
}

// Per-head norm and rotation of a [1, S, heads * head_dim] projection at a fixed position.
MlxArray mtp_norm_rope(const MlxArray& proj, const std::optional<MlxArray>& norm, int32_t heads, int32_t head_dim,
                       int32_t seq, std::int64_t position, const ModelConfig& config) {
  const MtpRope r = mtp_rope(config);
  const MlxArray* w = norm ? &*norm : nullptr;
  // The direct route needs a norm weight, so a head without one takes the other route whatever the
  // switches say.
  const bool direct = mtp_direct_qk_norm_rope_route(w != nullptr);
  return layers::qk_norm_rope_bhsd_from_proj_with_route(proj, w, heads, head_dim, seq, r.dims, r.base,
                                                        static_cast<int32_t>(position), config.rms_norm_eps, r.freqs,
                                                        direct);
}

// Per-head norm and rotation at an array-valued position (int32 [1]).
MlxArray mtp_norm_rope_dynamic(const MlxArray& proj, const std::optional<MlxArray>& norm, int32_t heads,
                               int32_t head_dim, int32_t seq, const MlxArray& position, const ModelConfig& config) {
  // Here the position is a graph input and not a C++ integer, so a compiled closure can be run
  // again at another position without the old one being baked in. Norm and rotation are two
  // separate calls on this path.
  const MtpRope r = mtp_rope(config);
  MlxArray x = layers::qk_norm_bhsd_from_proj(proj, norm ? &*norm : nullptr, heads, head_dim, seq, config.rms_norm_eps);
  return fast::rope_dynamic(x, r.dims, r.base, position, r.freqs);
}

// Query and output gate of q_proj(a) for the last row: each [1, 1, heads * head_dim].
std::pair<MlxArray, MlxArray> mtp_query_and_gate(const MlxArray& q_full, const MtpWeights& head) {
  const int32_t nh = static_cast<int32_t>(head.num_heads), hd = static_cast<int32_t>(head.head_dim);
  const std::vector<int32_t> s = q_full.shape();
  const int32_t rows = s.size() >= 2 ? s[1] : 1;
  // Accepts either all rows or one already cut: [1, 5, W] is sliced to row 4, while [1, 1, W]
  // passes through. The fold relies on this for both of its query modes.
  MlxArray last = rows > 1 ? ops::slice(q_full, {0, rows - 1, 0}, {1, rows, s[2]}, {1, 1, 1}) : q_full;
  // Query and gate are interleaved per head, so the split must happen after this reshape. With 2
  // heads of width 4 the row has 16 columns: head 0 has its query in 0-3 and its gate in 4-7, head
  // 1 its query in 8-11 and its gate in 12-15. Halving the flat row would mix the heads.
  MlxArray per_head = ops::reshape(last, {1, 1, nh, 2 * hd});
  MlxArray q = ops::slice(per_head, {0, 0, 0, 0}, {1, 1, nh, hd}, {1, 1, 1, 1});
  MlxArray gate = ops::slice(per_head, {0, 0, 0, hd}, {1, 1, nh, 2 * hd}, {1, 1, 1, 1});
  // Each slice skips hd columns between heads; contiguous packs them before they are flattened to
  // nh * hd.
  return {ops::reshape(ops::contiguous(q), {1, 1, nh * hd}), ops::reshape(ops::contiguous(gate), {1, 1, nh * hd})};
}

// Steps after attention: o_proj(attn * sigmoid(gate)), the residual and norm, and the
// feed-forward. Returns h + f.
MlxArray mtp_head_output(const MtpWeights& head, const MlxArray& x, const MlxArray& attn, const MlxArray& gate,
                         const ModelConfig& config) {
  const int32_t nh = static_cast<int32_t>(head.num_heads), hd = static_cast<int32_t>(head.head_dim);
  MlxArray flat = layers::flatten_attention_output_bhsd(attn, 1, nh, hd);
  // The gate is applied before o_proj, while each column still belongs to one head and lines up
  // with the gate's own layout.
  MlxArray o = qw(ops::multiply(flat, ops::sigmoid(gate)), head.o_proj);
  auto [h, h_n] = layers::fused::add_rms_norm_pair(x, o, head.post_attention_layernorm, config.rms_norm_eps);
  MlxArray f;
  // The presence of a router projection alone selects the mixture-of-experts path; otherwise the
  // dense feed-forward runs.
  if (head.mlp.router_proj) {
    auto [indices, weights] = layers::moe_route(config, head.mlp, h_n, layers::QmmRows::kAlone);
    std::optional<MlxArray> shared;
    if (layers::has_shared_expert(head.mlp))
      shared = layers::shared_expert_forward(config, head.mlp, h_n, layers::QmmRows::kAlone);
    // The shared expert's result is passed by pointer into the local optional, and a null pointer
    // stands for a head without one.
    f = layers::moe_experts_forward_impl(config, head.mlp, h_n, indices, weights, nullptr, shared ? &*shared : nullptr);
  } else {
    f = layers::ffn_swiglu_with_policy(config, head.mlp, h_n, nullptr, mtp_head_layer_index(config), false,
                                       layers::QmmRows::kAlone);
  }
  return ops::add(h, f);
}

// The usual 1 / sqrt(d) factor: a head_dim of 64 gives 0.125.
float attention_scale(const MtpWeights& head) { return 1.0f / std::sqrt(static_cast<float>(head.head_dim)); }

}  // namespace

// The head takes the fused norm-and-rotary route only by the process-wide direct switch, not by
// the target family's own route switches.
bool mtp_direct_qk_norm_rope_route(bool has_norm_weight) {
  return has_norm_weight && fastpath::direct_cpp_qk_norm_rope_enabled() && !fastpath::use_flat_qk_norm_path();
}

// The shape is {1} and not rank 0, so adding the result to an int32 [1] offset leaves the offset's
// shape unchanged.
MlxArray mtp_int32_scalar(std::int32_t value) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  return MlxArray::from_raw_data(std::span<const std::uint8_t>(bytes, 4), {1}, MlxDtype::Int32);
}

// Query, key and value are built for one row, then kv.kind decides how key and value join the
// earlier rows. kv is updated in place, so the same object must be passed to the next step of the
// chain.
MlxArray mtp_head_forward_inner(const MtpWeights& head, const MlxArray& hidden, const MlxArray& token,
                                const ModelWeights& target, MtpKvStep& kv, const ModelConfig& config,
                                const MlxArray* rope_offset_override) {
  const int32_t nh = static_cast<int32_t>(head.num_heads), nkv = static_cast<int32_t>(head.num_kv_heads);
  const int32_t hd = static_cast<int32_t>(head.head_dim);
  auto [x, a] = mtp_head_input(head, hidden, token, target, config);
  auto [q_proj, gate] = mtp_query_and_gate(qw(a, head.q_proj), head);
  MlxArray k_proj = qw(a, head.k_proj);
  // Values are not rotated; the position enters attention through the query and key only.
  MlxArray v = layers::prepare_value_bhsd_from_proj(qw(a, head.v_proj), false, nkv, hd, 1, config.rms_norm_eps);
  MlxArray q, k;
  if (rope_offset_override != nullptr) {
    q = mtp_norm_rope_dynamic(q_proj, head.q_norm, nh, hd, 1, *rope_offset_override, config);
    k = mtp_norm_rope_dynamic(k_proj, head.k_norm, nkv, hd, 1, *rope_offset_override, config);
  } else {
    // The position is about to be read through kv.cache, which is null for both threaded kinds, so
    // this check has to come before the dereference.
    if (kv.kind != MtpKvStep::Kind::Cache) {
      ZO_FATAL_TEXT(
          "internal error: entered unreachable code: threaded MTP step requires an explicit rope_offset_override");
    }
    // Read before the append and advance below, so the row gets the first free position: a length
    // of 10 with an offset of 5 gives 15, and the next step 16.
    const std::int64_t pos = static_cast<std::int64_t>(kv.cache->seq_len() + kv.cache->position_offset());
    q = mtp_norm_rope(q_proj, head.q_norm, nh, hd, 1, pos, config);
    k = mtp_norm_rope(k_proj, head.k_norm, nkv, hd, 1, pos, config);
  }
  MlxArray attn;
  switch (kv.kind) {
    case MtpKvStep::Kind::Cache: {
      // The row's own key and value are appended before attention, so the query also attends to
      // itself. No mask is needed, since the one query is the newest row and nothing in the view
      // comes after it.
      KvPair view = kv.cache->append_with_retained_window(0, k, v, false, 0);
      kv.cache->advance(1);
      attn = fast::scaled_dot_product_attention_with_mask(q, view.k, view.v, attention_scale(head),
                                                          fast::MaskMode::none());
      break;
    }
    case MtpKvStep::Kind::Threaded: {
      // Axis 2 is the length: 7 stored rows become 8. The array shapes therefore change with every
      // step, unlike in the fixed-capacity case.
      kv.keys = ops::concatenate({&kv.keys, &k}, 2);
      kv.values = ops::concatenate({&kv.values, &v}, 2);
      attn = fast::scaled_dot_product_attention_with_mask(q, kv.keys, kv.values, attention_scale(head),
                                                          fast::MaskMode::none());
      break;
    }
    case MtpKvStep::Kind::ThreadedFixed: {
      // Overwrites one slot and keeps the buffer's shape. The caller must provide a buffer with
      // room for all the steps it will chain.
      kv.keys = ops::slice_update_dynamic(kv.keys, k, kv.offset);
      kv.values = ops::slice_update_dynamic(kv.values, v, kv.offset);
      const int32_t capacity = kv.keys.shape()[2];
      // Attention sees the whole buffer, so slots not yet written must be masked out. With
      // capacity 16 and offset 5, slots 6 to 15 hold no row of this chain.
      MlxArray mask = layers::fixed_capacity_causal_mask(kv.offset, 1, capacity);
      attn = fast::scaled_dot_product_attention_with_mask(q, kv.keys, kv.values, attention_scale(head),
                                                          fast::MaskMode::explicit_mask(mask));
      // Must stay last: both writes and the mask use the offset of the current row.
      kv.offset = ops::add(kv.offset, mtp_int32_scalar(1));
      break;
    }
  }
  return mtp_head_output(head, x, attn, gate, config);
}

MlxArray mtp_post_norm_to_logits(const MlxArray& normed, const MtpWeights& head, const ModelWeights& target,
                                 const ModelConfig& config) {
  const QuantizedWeight& lm = head.draft_lm_head ? *head.draft_lm_head : target.lm_head;
  // Widened to float32 before the softcap, so the selection and log-probability helpers work on
  // full-precision logits.
  MlxArray logits = ops::astype(qw(normed, lm), MlxDtype::Float32);
  logits = layers::apply_final_logit_softcap(config, logits);
  // Works for a single row only; more rows would hold more than vocab_size elements and could not
  // take this shape.
  return ops::reshape(logits, {static_cast<int32_t>(config.vocab_size)});
}

MlxArray lazy_argmax_logits(const MlxArray& logits) {
  const std::vector<int32_t> s = logits.shape();
  // The leading axis of 1 is what remains after the argmax, giving the [1] token shape that the
  // next head step takes.
  MlxArray row = ops::reshape(logits, {1, s.empty() ? 1 : s[0]});
  return ops::astype(ops::argmax(row), MlxDtype::Uint32);
}

MlxArray lazy_random_sample(const MlxArray& logits, std::uint32_t vocab, float temperature) {
  MlxArray row = ops::reshape(logits, {1, static_cast<int32_t>(vocab)});
  // The categorical draw takes unnormalized logits, so no softmax is needed. Temperature must be
  // above zero because it is inverted; 0.5 doubles the logits and sharpens the draw.
  MlxArray scaled = ops::multiply(row, MlxArray::from_f32(1.0f / temperature));
  return ops::astype(ops::random_categorical(scaled), MlxDtype::Uint32);
}

MlxArray gpu_draft_log_prob_lazy(const MlxArray& logits, const MlxArray& token, std::uint32_t vocab,
                                 float temperature) {
  MlxArray row = ops::reshape(logits, {1, static_cast<int32_t>(vocab)});
  // Same scaling as in lazy_random_sample, so the value describes the distribution the token was
  // drawn from. The two must change together.
  MlxArray scaled = ops::multiply(row, MlxArray::from_f32(1.0f / temperature));
  MlxArray probs = ops::softmax_precise(scaled, -1);
  // take_along_axis needs an index of the same rank as probs, hence [1, 1].
  MlxArray index = ops::reshape(ops::astype(token, MlxDtype::Int32), {1, 1});
  MlxArray p = ops::take_along_axis(probs, index, 1);
  // The floor also turns the -inf of a zero probability into a finite number; a probability of
  // 1e-20 (log about -46) gives -30 as well.
  return ops::maximum(ops::log(p), MlxArray::from_f32(-30.0f));
}

std::optional<std::pair<MlxArray, MlxArray>> mtp_fold_committed_last_row(
    const MtpWeights& head, const MlxArray& hidden_rows, std::span<const std::uint32_t> tokens,
    const ModelWeights& target, MlxKVCache& head_cache, const ModelConfig& config, std::size_t rope_base) {
  // Row count and query width are narrowed to int32 for the shapes below, so both are tested
  // against this limit first.
  constexpr std::uint64_t kI32Max = std::numeric_limits<std::int32_t>::max();
  const std::uint64_t n = tokens.size();
  // An empty fold has no last row to query (the row slices below would start at -1), so it
  // returns none like the two size limits, with nothing appended.
  if (n == 0 || n > kI32Max || head.num_heads * head.head_dim > kI32Max) return std::nullopt;
  const int32_t rows = static_cast<int32_t>(n);
  const int32_t nh = static_cast<int32_t>(head.num_heads), nkv = static_cast<int32_t>(head.num_kv_heads);
  const int32_t hd = static_cast<int32_t>(head.head_dim);
  auto [x, a] = mtp_head_input(head, hidden_rows, forward::token_ids_array(tokens), target, config);
  MlxArray a_last = ops::slice(a, {0, rows - 1, 0}, {1, rows, static_cast<int32_t>(config.hidden_size)}, {1, 1, 1});
  // x is cut as well, because the residual must belong to the same row as the query.
  MlxArray x_last = ops::slice(x, {0, rows - 1, 0}, {1, rows, static_cast<int32_t>(config.hidden_size)}, {1, 1, 1});
  // Only the last row queries. ZO_MLX_MTP_LAST_COMMITTED_QUERY (or throughput MTP) cuts the
  // input of q_proj to that row; otherwise q_proj runs over every row and the query and gate are
  // cut afterwards. Both give the same row.
  const bool cut_first = fastpath::mtp_last_committed_query_env() || fastpath::qwen_linear_throughput_mtp_enabled();
  auto [q_proj, gate] = mtp_query_and_gate(qw(cut_first ? a_last : a, head.q_proj), head);
  MlxArray k =
      mtp_norm_rope(qw(a, head.k_proj), head.k_norm, nkv, hd, rows, static_cast<std::int64_t>(rope_base), config);
  MlxArray v = layers::prepare_value_bhsd_from_proj(qw(a, head.v_proj), false, nkv, hd, rows, config.rms_norm_eps);
  // The query takes the position of the last key: with rope_base 100 and 4 rows the keys sit at
  // 100 to 103 and the query at 103. A later cache step derives its position from the cache, so
  // the two line up only if rope_base equals the cache's length plus position offset before the
  // fold.
  MlxArray q = mtp_norm_rope(q_proj, head.q_norm, nh, hd, 1, static_cast<std::int64_t>(rope_base + n - 1), config);
  KvPair view = head_cache.append_with_retained_window(0, k, v, false, 0);
  head_cache.advance(n);
  MlxArray attn =
      fast::scaled_dot_product_attention_with_mask(q, view.k, view.v, attention_scale(head), fast::MaskMode::none());
  MlxArray out = mtp_head_output(head, x_last, attn, gate, config);
  // The normed row is returned too, since a chained step takes it as its hidden input.
  MlxArray normed = fast::rms_norm(out, &head.norm, config.rms_norm_eps);
  MlxArray logits = mtp_post_norm_to_logits(normed, head, target, config);
  return std::make_pair(std::move(normed), std::move(logits));
}

void mtp_warmup_cache_kv_batched(const MtpWeights& head, const MlxArray& hidden_rows,
                                 std::span<const std::uint32_t> tokens, const ModelWeights& target,
                                 MlxKVCache& head_cache, const ModelConfig& config, std::size_t rope_base) {
  if (tokens.empty()) return;
  const int32_t rows = static_cast<int32_t>(tokens.size());
  const int32_t nkv = static_cast<int32_t>(head.num_kv_heads), hd = static_cast<int32_t>(head.head_dim);
  auto [x, a] = mtp_head_input(head, hidden_rows, forward::token_ids_array(tokens), target, config);
  (void)x;
  // Keys and values are built with the same calls as in the fold, so rows from either can sit side
  // by side in the cache.
  MlxArray k =
      mtp_norm_rope(qw(a, head.k_proj), head.k_norm, nkv, hd, rows, static_cast<std::int64_t>(rope_base), config);
  MlxArray v = layers::prepare_value_bhsd_from_proj(qw(a, head.v_proj), false, nkv, hd, rows, config.rms_norm_eps);
  // The row count is passed along with the arrays, so no separate advance follows as it does in
  // the fold.
  head_cache.set_layer_kv_logical(0, ops::contiguous(k), ops::contiguous(v), tokens.size());
}

}  // namespace zo::model
