// The gated-delta recurrence of the linear-attention layers, on the array runtime's
// gated-delta operation.
//
// Per batch row, value head h (reading key head h / (Hv / Hk)), token t and value row j:
//   gamma = exp(-exp(a_log[h]) * softplus(a_raw[t, h] + dt_bias[h]))   (softplus(x) = x above 20)
//   beta  = sigmoid(b_raw[t, h]) in float32, rounded to the activation type
//   S[j] <- gamma * S[j];  delta = (v[j] - S[j] . k) * beta;  S[j] <- S[j] + delta * k;  y[j] = S[j] . q
//
// Shapes: q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv]; a_log, dt_bias [Hv] float32; a_raw, b_raw
// [B, T, Hv]; state [B, Hv, Dv, Dk] float32. y [B, T, Hv, Dv] in q's element type. All
// arithmetic is float32; every route runs the tokens in order with the same per-token
// arithmetic, so splitting a sequence anywhere (prefill chunks, single decode steps, a verify
// window and its replay) gives bit-identical states.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"

namespace zo::model::linear_attention {

using mlx_sys::MlxArray;

// (y, new state). Fatal: "gated_delta_kernel requires key_head_dim divisible by 32 (got 48)",
// "gated_delta_kernel requires num_value_heads to be a multiple of num_key_heads (got 6 value
// heads, 4 key heads)"; q or v below rank 4 is an index fault.
std::pair<MlxArray, MlxArray> gated_delta_kernel(const MlxArray& q, const MlxArray& k, const MlxArray& v,
                                                 const MlxArray& a_log, const MlxArray& a_raw, const MlxArray& dt_bias,
                                                 const MlxArray& b_raw, const MlxArray& state);

// The per-token decay gamma [B, T, Hv] and step size beta [B, T, Hv], both float32; beta is
// rounded through `activation` first.
std::pair<MlxArray, MlxArray> gated_delta_gates(const MlxArray& a_log, const MlxArray& a_raw, const MlxArray& dt_bias,
                                                const MlxArray& b_raw, mlx_sys::MlxDtype activation);

// A verify window of at most the maximum verify window M (batch 1): (y, new state, state after
// the first token). None when the window is longer than M or the head geometry is unsupported.
struct GatedDeltaCheckpointed {
  MlxArray y, state, checkpoint;
};
std::optional<GatedDeltaCheckpointed> gated_delta_decode_seq_kernel(const MlxArray& q, const MlxArray& k,
                                                                    const MlxArray& v, const MlxArray& a_log,
                                                                    const MlxArray& a_raw, const MlxArray& dt_bias,
                                                                    const MlxArray& b_raw, const MlxArray& state);

// A verify window with its tape: (y, new state, tape [1, T, Hv, Dv] float32 of the per-step
// deltas (v[j] - S[j].k) * beta, S already decayed). None unless q and v have rank 4, batch 1,
// Dk a positive multiple of 32, Hv a multiple of Hk and 2 <= T <= the maximum verify window.
struct GatedDeltaTaped {
  MlxArray y, state, tape;
};
std::optional<GatedDeltaTaped> gated_delta_kernel_with_tape(const MlxArray& q, const MlxArray& k, const MlxArray& v,
                                                            const MlxArray& a_log, const MlxArray& a_raw,
                                                            const MlxArray& dt_bias, const MlxArray& b_raw,
                                                            const MlxArray& state);

// The state after the first `steps` tokens of a taped window: S <- gamma_t * S + delta_t * k_t
// for t < steps, from the window's keys k [1, T, Hk, Dk], decay inputs a_raw [1, T, Hv] and tape.
// Equal, bit for bit, to running the recurrence over those tokens. None unless k and the tape
// have rank 4 and batch 1, 1 <= steps <= T <= 4, the tape has T rows, Dk is a positive multiple of
// 32 and the tape's value heads are a multiple of Hk.
std::optional<MlxArray> replay_gated_delta_tape(const MlxArray& k, const MlxArray& a_log, const MlxArray& a_raw,
                                                const MlxArray& dt_bias, const MlxArray& tape, const MlxArray& state,
                                                uint64_t steps);

// Row i of a window along axis 1, made contiguous: x[:, i:i+1, ...]. Lower ranks are fatal.
MlxArray slice_seq_row_4d(const MlxArray& x, int32_t i);
MlxArray slice_seq_row_3d(const MlxArray& x, int32_t i);

// Zeros [1, Hv, Dv, Dk] float32 (a thread-local shared copy with
// ZO_MLX_QWEN_LA_REUSE_INITIAL_STATE_ZEROS).
MlxArray initial_recurrent_state_zeros(const LinearAttentionConfig& config);

}  // namespace zo::model::linear_attention
