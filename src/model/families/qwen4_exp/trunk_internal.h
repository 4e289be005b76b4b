// The layer pieces of the Deraz Ariz trunk's forward pass that its files share: the small
// projection and slicing helpers, gated residual taps, per-layer embeddings, rotary embedding,
// the attention, gated-delta and mixture-of-experts blocks. Internal to the trunk's files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "model/families/qwen4_exp/internal.h"
#include "model/families/qwen4_exp/trunk_forward.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::is_kernel_float;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;
using mlx_sys::ops::cast_to;
using mlx_sys::ops::to_f32;
using qwen4_exp::detail::fail;
using qwen4_exp::detail::kI32Max;

// sigmoid computed in float32 and cast back.
MlxArray sigmoid_projection_dtype(const MlxArray& x);

// x * sigmoid(x) computed in float32 and cast back.
MlxArray silu_projection_dtype(const MlxArray& x);

MlxArray project(const MlxArray& x, const QuantizedWeight& w, bool batch_invariant);

// MXFP4 weights follow the verifier policy, every other weight batch invariance.
bool is_mxfp4(const QuantizedWeight& w);

MlxArray qwen4_verifier_projection(const MlxArray& x, const QuantizedWeight& w, bool batch_invariant,
                                   bool verifier_policy);

std::string shape_text_of(const MlxArray& a);

std::string shape_error(std::string_view name, const MlxArray& a, const std::string& expected);

std::string dtype_error(std::string_view name, MlxDtype t);

MlxArray slice_last(const MlxArray& x, int32_t start, int32_t stop);

MlxArray slice_along(const MlxArray& x, int32_t axis, int32_t start, int32_t stop);

// ---- gated residual taps ----

base::Result<MlxArray, Qwen4ExpResidualError> qwen4_exp_grouped_rms_norm(const MlxArray& x, int32_t streams,
                                                                         int32_t hidden, int32_t width,
                                                                         const MlxArray& gain, float eps);

// The gated mean of the normalised streams n: (1/S) sum_s g[s] * n[s].
MlxArray read_mix(const Qwen4ExpGatedResidual& tap, MlxDtype out_dtype, const MlxArray& n, int32_t b, int32_t t,
                  bool batch_invariant);

struct Qwen4ExpResidualRead {
  MlxArray streams;
  MlxArray branch;  // [B, T, H]
  MlxArray gate;    // [B, T, S]
  int32_t s = 0, h = 0, w = 0, b = 0, t = 0;
};

Qwen4ExpResult<Qwen4ExpResidualRead> tap_read(const Qwen4ExpGatedResidual& tap, const MlxArray& streams,
                                              bool batch_invariant);

Qwen4ExpResult<MlxArray> tap_write(const Qwen4ExpResidualRead& r, const MlxArray& out);

// ---- per-layer embeddings ----

Qwen4ExpResult<MlxArray> ple_step(const Qwen4ExpPleBundle& bundle, Qwen4ExpPleState& state,
                                  std::span<const uint32_t> tokens, const MlxArray& streams, bool batch_invariant);

// ---- rotary embedding of the leading channels (split-half form) ----

// Rotates the first `rotary_dim` channels of x's last axis; `positions` run along `axis`.
MlxArray apply_qsa_rotary(const MlxArray& x, int32_t rotary_dim, const std::vector<float>& positions, int32_t axis,
                          float base);
// The same at positions offset, offset + 1, ... along `axis`.
MlxArray apply_qsa_rotary_offset(const MlxArray& x, int32_t rotary_dim, uint64_t offset, int32_t axis, float base);

std::vector<float> position_values(uint64_t first, int32_t count, uint64_t step = 1);

// rms norm over the last axis with a gain, in float32, cast back.
MlxArray rms_with_gain(const MlxArray& x, const MlxArray& gain, float eps);

Qwen4ExpResult<MlxArray> gdn_mixer(const Qwen4ExpGdn& layer, const MlxArray& x, Qwen4ExpGdnState& state,
                                   bool batch_invariant, bool verifier_policy);

// Whether a single-token gated-delta step takes the element-wise step: ZO_MLX_FLASH_NEXT_GDN_METAL,
// read afresh on every call and judged by the boolean rule of the switches (trimmed; "1", "on",
// "yes", "true" in any case); unset or not valid Unicode is off.
bool gdn_single_step_switch_on();

}  // namespace zo::model
