/*
 * Runs the gated-delta recurrence over a window of rows and rebuilds its state for a shorter
 * prefix. Raw projections become a decay and a step size per row, and the fused mlx_sys::fast
 * operations then advance the state in float32, with results cast back to the input types. The
 * plain kernel treats bad shapes as fatal, while the taped, replayed and checkpointed forms return
 * none so that a caller can take another route. A prefix state comes either from the tape,
 * replayed from the state before the window, or from the checkpoint taken after the first row.
 */
#include "model/linear_attention/gated_delta.h"

#include <string>

#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"

namespace zo::model::linear_attention {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

// Sizes of one call: batch, rows, key heads and key width come from q, value heads and value width
// from v. k is not looked at, so it has to agree with q.
struct GdGeometry {
  int32_t b, t, hk, dk, hv, dv;
};

// Fatal below rank 4, which is why the functions that may decline test the ranks before calling
// it.
GdGeometry gd_geometry(const MlxArray& q, const MlxArray& v) {
  const std::vector<int32_t> qs = q.shape(), vs = v.shape();
  if (qs.size() < 4 || vs.size() < 4) ZO_FATAL_TEXT("gated_delta_kernel: index out of bounds (q and v need rank 4)");
  return {qs[0], qs[1], qs[2], qs[3], vs[2], vs[3]};
}

void check_gd_heads(const GdGeometry& g) {
  if (g.dk % 32 != 0) {
    ZO_FATAL_TEXT("gated_delta_kernel requires key_head_dim divisible by 32 (got " + std::to_string(g.dk) + ")");
  }
  // The hk test comes first because the remainder by zero heads would be undefined. Several value
  // heads may share one key head: 4 value heads over 2 key heads pass, 3 over 2 do not.
  if (g.hk <= 0 || g.hv % g.hk != 0) {
    ZO_FATAL_TEXT("gated_delta_kernel requires num_value_heads to be a multiple of num_key_heads (got " +
                  std::to_string(g.hv) + " value heads, " + std::to_string(g.hk) + " key heads)");
  }
}

}  // namespace

// With x = a_raw + dt_bias, the decay is gamma = exp(-exp(a_log) * softplus(x)), which stays
// within 0 to 1 so the old state can only shrink. For a_log = 0 and x = 0, softplus is ln 2 and
// gamma is 0.5. beta is the sigmoid of b_raw. Both leave as float32.
std::pair<MlxArray, MlxArray> gated_delta_gates(const MlxArray& a_log, const MlxArray& a_raw, const MlxArray& dt_bias,
                                                const MlxArray& b_raw, MlxDtype activation) {
  const MlxArray x = ops::add(ops::to_f32(a_raw), ops::to_f32(dt_bias));
  const MlxArray limit = mlx_sys::ops::cached_scalar(MlxDtype::Float32, 20.0f);
  // Above 20 softplus(x) equals x to float32 precision, and taking x there discards the infinity
  // that exp(x) reaches near x = 89.
  const MlxArray softplus = ops::where_cond(ops::less(limit, x), x, ops::log1p(ops::exp(x)));
  const MlxArray gamma = ops::exp(ops::multiply(ops::negative(ops::exp(ops::to_f32(a_log))), softplus));
  MlxArray beta = ops::sigmoid(ops::to_f32(b_raw));
  // The round trip leaves beta in float32 but rounded to the precision of the activation type, so
  // a half-precision model steps with half-precision values.
  if (activation != MlxDtype::Float32) beta = ops::astype(ops::astype(beta, activation), MlxDtype::Float32);
  return {gamma, beta};
}

// Computes in float32 whatever the inputs are; y returns in the type of q and the new state in the
// type of the incoming state, so a state carried from call to call keeps its type.
std::pair<MlxArray, MlxArray> gated_delta_kernel(const MlxArray& q, const MlxArray& k, const MlxArray& v,
                                                 const MlxArray& a_log, const MlxArray& a_raw, const MlxArray& dt_bias,
                                                 const MlxArray& b_raw, const MlxArray& state) {
  const GdGeometry g = gd_geometry(q, v);
  check_gd_heads(g);
  const MlxDtype in_t = q.dtype();
  auto [gamma, beta] = gated_delta_gates(a_log, a_raw, dt_bias, b_raw, in_t);
  auto r = mlx_sys::fast::try_gated_delta_update(ops::to_f32(q), ops::to_f32(k), ops::to_f32(v), gamma, beta,
                                                 ops::to_f32(state));
  if (!r.ok()) ZO_FATAL_TEXT(r.error());
  auto [y, s] = std::move(r).value();
  if (in_t != MlxDtype::Float32) y = ops::astype(y, in_t);
  if (state.dtype() != MlxDtype::Float32) s = ops::astype(s, state.dtype());
  return {std::move(y), std::move(s)};
}

// Same recurrence as gated_delta_kernel, also keeping the per-step deltas that
// replay_gated_delta_tape consumes. Unsupported shapes and a failed fused operation both give none
// rather than a fatal error.
std::optional<GatedDeltaTaped> gated_delta_kernel_with_tape(const MlxArray& q, const MlxArray& k, const MlxArray& v,
                                                            const MlxArray& a_log, const MlxArray& a_raw,
                                                            const MlxArray& dt_bias, const MlxArray& b_raw,
                                                            const MlxArray& state) {
  if (q.ndim() != 4 || v.ndim() != 4) return std::nullopt;
  const GdGeometry g = gd_geometry(q, v);
  // dk <= 0 needs its own test because 0 % 32 is 0, and hk is checked before it serves as a
  // divisor.
  if (g.b != 1 || g.hk <= 0 || g.dk <= 0 || g.dk % 32 != 0 || g.hv % g.hk != 0) return std::nullopt;
  // A single row is declined too: the window must hold from 2 rows up to the configured longest
  // verify window.
  if (g.t < 2 || static_cast<uint64_t>(g.t) > fastpath::qwen_linear_mtp_max_verify_seq()) return std::nullopt;
  auto [gamma, beta] = gated_delta_gates(a_log, a_raw, dt_bias, b_raw, q.dtype());
  auto r = mlx_sys::fast::try_gated_delta_update_with_tape(ops::to_f32(q), ops::to_f32(k), ops::to_f32(v), gamma, beta,
                                                           ops::to_f32(state));
  if (!r.ok()) return std::nullopt;
  mlx_sys::fast::GatedDeltaWithTape out = std::move(r).value();
  if (q.dtype() != MlxDtype::Float32) out.y = ops::astype(out.y, q.dtype());
  if (state.dtype() != MlxDtype::Float32) out.state = ops::astype(out.state, state.dtype());
  return GatedDeltaTaped{std::move(out.y), std::move(out.state), std::move(out.tape)};
}

// Rebuilds the state after the first `steps` rows without q, v or b: each step is s = s * gamma +
// delta * key. `state` must be the one from before the window, and k, a_raw and tape must cover
// the same rows.
std::optional<MlxArray> replay_gated_delta_tape(const MlxArray& k, const MlxArray& a_log, const MlxArray& a_raw,
                                                const MlxArray& dt_bias, const MlxArray& tape, const MlxArray& state,
                                                uint64_t steps) {
  if (k.ndim() != 4 || tape.ndim() != 4) return std::nullopt;
  const std::vector<int32_t> ks = k.shape(), ts = tape.shape();
  const int32_t t = ks[1], hk = ks[2], dk = ks[3], hv = ts[2], dv = ts[3];
  if (ks[0] != 1 || ts[0] != 1 || ts[1] != t || steps < 1 || steps >= (1ull << 31)) return std::nullopt;
  // The window is limited to 4 rows, and steps cannot pass the rows recorded on the tape. Zero
  // steps was refused above, so a caller wanting the empty prefix keeps its starting state.
  if (hk < 1 || dk < 1 || dk % 32 != 0 || t < 1 || t > 4 || steps > static_cast<uint64_t>(t) || hv % hk != 0) {
    return std::nullopt;
  }
  // Decays of the window; the step sizes are folded into the tape.
  const MlxArray zeros = ops::zeros(a_raw.shape(), MlxDtype::Float32);
  // The zeros only fill the b_raw argument; the beta made from them is dropped.
  const MlxArray gamma = gated_delta_gates(a_log, a_raw, dt_bias, zeros, MlxDtype::Float32).first;
  // Keys per value head: [1, T, Hv, Dk].
  const MlxArray k_heads = ops::repeat_axis(ops::to_f32(k), hv / hk, 2);
  const MlxArray tape32 = ops::to_f32(tape);
  MlxArray s = ops::to_f32(state);
  for (int32_t i = 0; i < static_cast<int32_t>(steps); ++i) {
    const MlxArray g_t = ops::reshape(ops::slice(gamma, {0, i, 0}, {1, i + 1, hv}, {1, 1, 1}), {1, hv, 1, 1});
    const MlxArray d_t =
        ops::reshape(ops::slice(tape32, {0, i, 0, 0}, {1, i + 1, hv, dv}, {1, 1, 1, 1}), {1, hv, dv, 1});
    const MlxArray k_t =
        ops::reshape(ops::slice(k_heads, {0, i, 0, 0}, {1, i + 1, hv, dk}, {1, 1, 1, 1}), {1, hv, 1, dk});
    // The [1, Hv, Dv, 1] delta and [1, Hv, 1, Dk] key broadcast to an outer product of the state's
    // shape. The decay applies to the old state before the addition: for one element with s = 2,
    // gamma = 0.5, delta = 3 and key = 1, the result is 2 * 0.5 + 3 = 4.
    s = ops::add(ops::multiply(s, g_t), ops::multiply(d_t, k_t));
  }
  return state.dtype() == MlxDtype::Float32 ? s : ops::astype(s, state.dtype());
}

// Splits the window after row 0 to obtain the state at that point. With 3 rows, the kernel runs on
// row 0 and then on rows 1 and 2, starting from the first run's state. The result holds the joined
// outputs, the final state and the state after row 0, in that order.
std::optional<GatedDeltaCheckpointed> gated_delta_decode_seq_kernel(const MlxArray& q, const MlxArray& k,
                                                                    const MlxArray& v, const MlxArray& a_log,
                                                                    const MlxArray& a_raw, const MlxArray& dt_bias,
                                                                    const MlxArray& b_raw, const MlxArray& state) {
  if (q.ndim() < 4 || v.ndim() < 4) return std::nullopt;
  const GdGeometry g = gd_geometry(q, v);
  if (static_cast<uint64_t>(g.t) > fastpath::qwen_linear_mtp_max_verify_seq() || g.t < 1) return std::nullopt;
  // Checked here so that shapes the plain kernel would treat as fatal make this route decline
  // instead.
  if (g.dk < 1 || g.dk % 32 != 0 || g.hk < 1 || g.hv % g.hk != 0) return std::nullopt;
  auto [y0, s1] = gated_delta_kernel(slice_seq_row_4d(q, 0), slice_seq_row_4d(k, 0), slice_seq_row_4d(v, 0), a_log,
                                     slice_seq_row_3d(a_raw, 0), dt_bias, slice_seq_row_3d(b_raw, 0), state);
  // With one row the final state and the checkpoint are the same, and the remaining slice would be
  // empty.
  if (g.t == 1) return GatedDeltaCheckpointed{y0, s1, s1};
  auto rest4 = [&](const MlxArray& x) {
    const std::vector<int32_t> s = x.shape();
    return ops::slice(x, {0, 1, 0, 0}, {s[0], s[1], s[2], s[3]}, {1, 1, 1, 1});
  };
  auto rest3 = [&](const MlxArray& x) {
    const std::vector<int32_t> s = x.shape();
    return ops::slice(x, {0, 1, 0}, {s[0], s[1], s[2]}, {1, 1, 1});
  };
  // Must start from s1, not `state`, or row 0 would be missing from the final state.
  auto [yr, s] = gated_delta_kernel(rest4(q), rest4(k), rest4(v), a_log, rest3(a_raw), dt_bias, rest3(b_raw), s1);
  return GatedDeltaCheckpointed{ops::concatenate({&y0, &yr}, 1), std::move(s), std::move(s1)};
}

// Keeps the row axis, giving [B, 1, H, D], so the result can go straight into the kernel. Only the
// rank is checked; i has to be a valid row.
MlxArray slice_seq_row_4d(const MlxArray& x, int32_t i) {
  const std::vector<int32_t> s = x.shape();
  if (s.size() < 4) ZO_FATAL_TEXT("slice_seq_row_4d: index out of bounds (rank " + std::to_string(s.size()) + ")");
  return ops::contiguous(ops::slice(x, {0, i, 0, 0}, {s[0], i + 1, s[2], s[3]}, {1, 1, 1, 1}));
}

MlxArray slice_seq_row_3d(const MlxArray& x, int32_t i) {
  const std::vector<int32_t> s = x.shape();
  if (s.size() < 3) ZO_FATAL_TEXT("slice_seq_row_3d: index out of bounds (rank " + std::to_string(s.size()) + ")");
  return ops::contiguous(ops::slice(x, {0, i, 0}, {s[0], i + 1, s[2]}, {1, 1, 1}));
}

// One zero state per thread is kept when reuse is enabled, so no lock is needed. It holds a single
// shape: a layer with other head sizes replaces the entry.
MlxArray initial_recurrent_state_zeros(const LinearAttentionConfig& c) {
  const std::vector<int32_t> shape{1, static_cast<int32_t>(c.num_value_heads), static_cast<int32_t>(c.value_head_dim),
                                   static_cast<int32_t>(c.key_head_dim)};
  if (!fastpath::qwen_la_reuse_initial_state_zeros_enabled()) return ops::zeros(shape, MlxDtype::Float32);
  struct Cached {
    std::vector<int32_t> shape;
    MlxArray zeros;
  };
  thread_local std::optional<Cached> cached;
  if (!cached || cached->shape != shape) cached = Cached{shape, ops::zeros(shape, MlxDtype::Float32)};
  return cached->zeros;
}

}  // namespace zo::model::linear_attention
