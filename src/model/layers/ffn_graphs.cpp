/*
 * Builds the closures that compute a feed-forward block from a flat list of input arrays, and runs
 * them through the per-layer compile cache. Each entry first checks that its graph fits the layer,
 * then lays out the inputs, derives a salt and hands both to the cache with the closure. Input
 * order is a contract: the slots or schema made while filling the list are captured by the
 * closure, which finds its arrays by those positions. Settings captured as constants, such as the
 * rows' relation or the presence of a norm, must be told apart by the key, or a closure built for
 * one setting would serve another. An empty result sends the caller to another route.
 */
#include "model/layers/ffn_graphs.h"

#include "mlx_sys/activations.h"
#include "mlx_sys/error.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/activations.h"
#include "model/layers/family.h"
#include "model/layers/ffn_kernels.h"
#include "model/layers/fused_ops.h"
#include "model/layers/projection.h"
#include "model/layers/shape_util.h"

namespace zo::model::layers {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxVectorArray;

// Unwraps a cache result to its only useful array, since the graphs here return one output each. A
// missing result and an empty output list both become nothing, so callers see one kind of decline.
std::optional<MlxArray> first(std::optional<Outputs> out) {
  if (!out || out->empty()) return std::nullopt;
  return std::move((*out)[0]);
}

// The thread's scope wins over the environment whenever it is set, even when it holds false. With
// neither set, exact mode is off.
bool graphs_exact_mode_on() {
  if (auto scope = fastpath::qwen_linear_mtp_exact_scope()) return *scope;
  return fastpath::qwen_linear_mtp_exact_env_override().value_or(false);
}

MlxArray norm(const MlxArray& y, const MlxArray& w, float eps) { return mlx_sys::fast::rms_norm(y, &w, eps); }

}  // namespace

// The closure copies its settings and takes the arrays from `in`, so it may outlive this call and
// is not tied to the arrays of one layer.
GraphBody split_ffn_body(CompiledSplitDenseFfnSchema schema, float eps, bool batch_invariant, QmmRows rows) {
  return [schema, eps, batch_invariant, rows](const MlxVectorArray& in) {
    MlxArray x = in.get(0);
    auto w = schema.rebuild(in);
    MlxArray g = qw_with_policy(x, w.gate, batch_invariant, rows);
    MlxArray u = qw_with_policy(x, w.up, batch_invariant, rows);
    // The gate output goes first because SiLU applies to it alone: silu(g) * u. Swapping the
    // arguments gives a different function.
    MlxArray y = qw_with_policy(fused::silu_mul(g, u), w.down, batch_invariant, rows);
    // `extra` is the optional post norm weight, present only if the caller put one in the input
    // list.
    if (w.extra) y = norm(y, *w.extra, eps);
    return std::vector<MlxArray>{std::move(y)};
  };
}

GraphBody packed_ffn_body(PackedFfnState st) {
  return [st](const MlxVectorArray& in) {
    MlxArray x = in.get(0);
    // A body returns arrays and has no way to decline, so a state without its two weight slots
    // stops here instead of reading a wrong input.
    if (!st.gate_up) mlx_sys::fatal("dense FFN compile: gate_up weight required");
    if (!st.down) mlx_sys::fatal("dense FFN compile: down weight required");
    QuantizedWeight gate_up = st.gate_up->rebuild(in);
    QuantizedWeight down = st.down->rebuild(in);
    MlxArray gu = qw_with_policy(x, gate_up, st.batch_invariant, st.rows);
    // The packed product is 2 * h wide with the gate half first. For h = 4, columns 0..3 are the
    // gate and 4..7 the up projection.
    const int32_t h = st.hidden;
    std::optional<MlxArray> act;
    if (st.gelu_gate) {
      // The switch is read when the body runs, not when it is built. The kernel may also decline,
      // leaving `act` empty, and the slices below then compute the activation.
      if (fastpath::dense_geglu_packed_metal_enabled()) act = packed_glu_metal_impl(gu, h, LayerKernel::kPackedGeglu);
      if (!act) act = geglu(ops::slice_last_dim(gu, 0, h), ops::slice_last_dim(gu, h, 2 * h));
    } else {
      if (fastpath::dense_swiglu_packed_metal_enabled()) act = packed_swiglu_metal_impl(gu, h);
      if (!act) act = fused::silu_mul(ops::slice_last_dim(gu, 0, h), ops::slice_last_dim(gu, h, 2 * h));
    }
    MlxArray y = qw_with_policy(*act, down, st.batch_invariant, st.rows);
    if (st.has_norm) y = norm(y, in.get(st.norm_index), st.eps);
    return std::vector<MlxArray>{std::move(y)};
  };
}

std::optional<MlxArray> qwen_compiled_split_prefill_ffn(uint64_t serial, uint64_t layer_index, const MlxArray& x,
                                                        const QuantizedWeight& gate, const QuantizedWeight& up,
                                                        const QuantizedWeight* down, const MlxArray* post_norm,
                                                        float eps, QmmRows qmm_rows) {
  const std::vector<int32_t> s = x.shape();
  // The second-to-last dimension is tested apart from the row total: [2, 64, hidden] has 128 rows
  // and passes, while [128, 1, hidden] has as many but declines.
  if (s.size() < 2 || s[s.size() - 2] < 2) return std::nullopt;
  const std::optional<int64_t> rows = leading_product(s);
  if (!rows || *rows < 128) return std::nullopt;
  // `down` may be null here, unlike gate and up, so it is tested before its scales are read.
  // Weights without scales take another route.
  if (!down || !gate.scales || !up.scales || !down->scales) return std::nullopt;
  auto flat = flatten_split_dense_ffn_inputs(x, &gate, &up, down, post_norm);
  if (!flat) return std::nullopt;
  // The salt carries both choices the body captures, post norm and rows' relation. Batch
  // invariance is fixed to off and is not part of the key.
  return first(apply_layer_dense_ffn_prefill_min(rows_salt(post_norm_salt(serial, post_norm != nullptr), qmm_rows),
                                                 layer_index, *rows, 128, borrow(flat->first),
                                                 split_ffn_body(flat->second, eps, false, qmm_rows)));
}

// `rows` is the caller's count and is not compared with x here. Only the minimum, 2 instead of
// 128, and the looser shape test set this entry apart from the prefill one.
std::optional<MlxArray> qwen_compiled_split_verify_ffn(uint64_t serial, uint64_t layer_index, const MlxArray& x,
                                                       const QuantizedWeight& gate, const QuantizedWeight& up,
                                                       const QuantizedWeight& down, const MlxArray* post_norm,
                                                       int64_t rows, float eps, QmmRows qmm_rows) {
  if (x.ndim() < 2 || !gate.scales || !up.scales || !down.scales) return std::nullopt;
  auto flat = flatten_split_dense_ffn_inputs(x, &gate, &up, &down, post_norm);
  if (!flat) return std::nullopt;
  return first(apply_layer_dense_ffn_prefill_min(rows_salt(post_norm_salt(serial, post_norm != nullptr), qmm_rows),
                                                 layer_index, rows, 2, borrow(flat->first),
                                                 split_ffn_body(flat->second, eps, false, qmm_rows)));
}

// Runs the thread and config gates first, then the layer and shape tests, then tries the packed
// graph and finally the split one. Nothing is computed before a decline, so the caller can start
// over with the same x and residual.
std::optional<MlxArray> qwen_compiled_split_verify_ffn_plus_residual(const ModelConfig& config,
                                                                     const LayerWeights& layer, const MlxArray& x,
                                                                     const MlxArray& residual, QmmRows qmm_rows) {
  using fastpath::ThreadFlag;
  if (fastpath::thread_flag(ThreadFlag::kQwenLinearMtpWholeVerifyTrace)) return std::nullopt;
  // Exact mode is enough alone. Otherwise the thread must be in target verify and at least one of
  // the two switches must be on.
  const bool allowed = graphs_exact_mode_on() ||
                       (fastpath::thread_flag(ThreadFlag::kQwenLinearMtpTargetVerify) &&
                        (fastpath::mtp_target_layer_compile_env() || fastpath::qwen_linear_throughput_mtp_enabled()));
  if (!allowed) return std::nullopt;
  if (config.gemma_family || !uses_qwen_ffn_graphs(config)) return std::nullopt;
  // The graph ends with the down product added to the sum and has no place for a post norm, so a
  // layer that has one would silently lose it.
  if (layer.router_proj || layer.ffn_post_norm) return std::nullopt;
  const std::vector<int32_t> s = x.shape();
  // Equal shapes are required, so the add never broadcasts and the output keeps x's shape.
  if (s.size() < 2 || residual.shape() != s) return std::nullopt;
  const std::optional<int64_t> rows = leading_product(s);
  if (!rows || !fastpath::qwen_linear_mtp_verify_seq_contains(uint64_t(*rows))) return std::nullopt;
  // A packed decline is not final: the split weights below get their turn.
  if (fastpath::mtp_packed_verify_ffn_enabled()) {
    if (auto packed = qwen_compiled_packed_verify_ffn_plus_residual(config.config_serial, layer, x, residual, *rows,
                                                                    config.rms_norm_eps, qmm_rows)) {
      return packed;
    }
  }
  const QuantizedWeight* gate = layer.gate_proj ? &*layer.gate_proj : nullptr;
  const QuantizedWeight* up = layer.up_proj ? &*layer.up_proj : nullptr;
  const QuantizedWeight* down = layer.down_proj ? &*layer.down_proj : nullptr;
  if (!gate || !up || !down || !gate->scales || !up->scales || !down->scales) return std::nullopt;
  auto flat = flatten_split_verify_ffn_residual_inputs(x, residual, layer.ffn_norm, gate, up, down);
  if (!flat) return std::nullopt;
  // The layer index passed to the cache is 0, so layers with equal salts share a closure. This
  // works because their weights arrive as inputs; the config serial keeps models apart.
  const uint64_t salt =
      rows_salt(compile_quant_contract_salt({gate, up, down}) ^ kTagResidFfn ^ config.config_serial, qmm_rows);
  const CompiledSplitDenseFfnSchema schema = flat->second;
  const float eps = config.rms_norm_eps;
  GraphBody body = [schema, eps, qmm_rows](const MlxVectorArray& in) {
    auto w = schema.rebuild(in);
    // One call gives the sum x + residual and its normalised form. The products read `n`, while
    // the plain `sum` is kept for the closing add.
    auto [sum, n] = fused::add_rms_norm_pair(in.get(0), in.get(1), in.get(2), eps);
    MlxArray h = fused::silu_mul(qw_with_policy(n, w.gate, false, qmm_rows), qw_with_policy(n, w.up, false, qmm_rows));
    return std::vector<MlxArray>{ops::add(sum, qw_with_policy(h, w.down, false, qmm_rows))};
  };
  return first(apply_layer_dense_ffn_prefill_min(salt, 0, *rows, 2, borrow(flat->first), std::move(body)));
}

std::optional<MlxArray> qwen_compiled_packed_verify_ffn_plus_residual(uint64_t serial, const LayerWeights& layer,
                                                                      const MlxArray& x, const MlxArray& residual,
                                                                      int64_t rows, float eps, QmmRows qmm_rows) {
  if (!layer.gate_up_proj || !layer.down_proj || !layer.gate_up_proj->scales || !layer.down_proj->scales) {
    return std::nullopt;
  }
  const std::vector<int32_t> ws = layer.gate_up_proj->weight.shape();
  // Quantisation packs the last axis, so dimension 0 still counts output rows. It must split
  // evenly into gate and up: 8192 gives hidden = 4096, an odd count declines.
  if (ws.empty() || ws[0] <= 0 || ws[0] % 2 != 0) return std::nullopt;
  const int32_t full = ws[0], hidden = ws[0] / 2;
  // The three plain arrays take positions 0, 1 and 2, which the body reads by number. The weights
  // must be pushed after them.
  InputList list{x, residual, layer.ffn_norm};
  const QuantInputSlot gu = *push_quant_inputs(list, &*layer.gate_up_proj);
  const QuantInputSlot dn = *push_quant_inputs(list, &*layer.down_proj);
  const uint64_t salt = rows_salt(
      serial ^ kTagVerifyPackedFfn ^ compile_quant_contract_salt({&*layer.gate_up_proj, &*layer.down_proj}), qmm_rows);
  GraphBody body = [gu, dn, eps, hidden, full, qmm_rows](const MlxVectorArray& in) {
    QuantizedWeight gate_up = gu.rebuild(in), down = dn.rebuild(in);
    auto [sum, n] = fused::add_rms_norm_pair(in.get(0), in.get(1), in.get(2), eps);
    MlxArray g = qw_with_policy(n, gate_up, false, qmm_rows);
    MlxArray h = fused::silu_mul(ops::slice_last_dim(g, 0, hidden), ops::slice_last_dim(g, hidden, full));
    return std::vector<MlxArray>{ops::add(sum, qw_with_policy(h, down, false, qmm_rows))};
  };
  return first(apply_layer_dense_ffn_prefill_min(salt, 0, rows, 2, borrow(list), std::move(body)));
}

std::optional<MlxArray> qwen_compiled_split_verify_fa_o_proj_ffn(const ModelConfig& config, const LayerWeights& layer,
                                                                 const MlxArray& residual, const MlxArray& attn,
                                                                 int32_t batch, int32_t length, int32_t heads,
                                                                 int32_t head_dim, QmmRows qmm_rows) {
  // Only the presence of the four weights is tested. Unlike the other verify entries, this one
  // does not ask for scales.
  if (!layer.o_proj || !layer.gate_proj || !layer.up_proj || !layer.down_proj) return std::nullopt;
  InputList list{residual, attn, layer.ffn_norm};
  const QuantInputSlot o = *push_quant_inputs(list, &*layer.o_proj);
  const QuantInputSlot g = *push_quant_inputs(list, &*layer.gate_proj);
  const QuantInputSlot u = *push_quant_inputs(list, &*layer.up_proj);
  const QuantInputSlot d = *push_quant_inputs(list, &*layer.down_proj);
  const uint64_t salt =
      rows_salt(compile_quant_contract_salt({&*layer.o_proj, &*layer.gate_proj, &*layer.up_proj, &*layer.down_proj}) ^
                    kTagFaOprojFfn ^ config.config_serial,
                qmm_rows);
  const float eps = config.rms_norm_eps;
  GraphBody body = [o, g, u, d, eps, batch, length, heads, head_dim, qmm_rows](const MlxVectorArray& in) {
    // Moves the heads next to their features before merging them: [1, 8, 4, 64] becomes [1, 4, 8,
    // 64], then [1, 4, 512]. Reshaping without the transpose would mix values of different
    // positions.
    MlxArray t = ops::reshape(ops::transpose(in.get(1), {0, 2, 1, 3}), {batch, length, heads * head_dim});
    MlxArray proj = qw_with_policy(t, o.rebuild(in), false, qmm_rows);
    auto [sum, n] = fused::add_rms_norm_pair(in.get(0), proj, in.get(2), eps);
    MlxArray h = fused::silu_mul(qw_with_policy(n, g.rebuild(in), false, qmm_rows),
                                 qw_with_policy(n, u.rebuild(in), false, qmm_rows));
    return std::vector<MlxArray>{ops::add(sum, qw_with_policy(h, d.rebuild(in), false, qmm_rows))};
  };
  // Widened before the multiplication, so the product cannot overflow 32 bits.
  const int64_t rows = int64_t(batch) * length;
  return first(apply_layer_dense_ffn_prefill_min(salt, 0, rows, 2, borrow(list), std::move(body)));
}

std::optional<MlxArray> qwen_compiled_prefill_down_qmm_for(uint64_t serial, uint64_t layer_index, const MlxArray& h,
                                                           const QuantizedWeight& down, int64_t rows,
                                                           QmmRows qmm_rows) {
  // The graph reads four inputs; a weight without scales or biases would hand it a null array.
  if (!down.scales || !down.biases) return std::nullopt;
  // Copied out so that the closure keeps plain values and no reference to `down`.
  const int32_t group = down.group_size, bits = down.bits;
  const mlx_sys::QuantMode mode = down.mlx_quantization_mode();
  GraphBody body = [group, bits, mode, qmm_rows](const MlxVectorArray& in) {
    MlxArray x = in.get(0), w = in.get(1), s = in.get(2), b = in.get(3);
    return std::vector<MlxArray>{ops::quantized_matmul_with_mode(x, w, s, &b, group, bits, mode, qmm_rows)};
  };
  // The tag moves this graph off the layer's own index: layer 3 becomes 0xD00003. Without it, the
  // key would equal that of the whole-FFN graph without post norm for the same serial and rows'
  // relation, whose inputs differ. The four arrays must stay in the order the body reads them.
  return first(apply_layer_dense_ffn_prefill_min(rows_salt(serial, qmm_rows), layer_index ^ kPrefillDownLayerTag, rows,
                                                 128, {&h, &down.weight, &*down.scales, &*down.biases},
                                                 std::move(body)));
}

}  // namespace zo::model::layers
