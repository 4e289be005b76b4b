// Multi-axis rotary positions (interleaved M-RoPE) of the Qwen3-VL language model: one
// (time, height, width) triple per prompt token, cosine and sine tables over the rotary
// dimension with the frequencies dealt to the three axes in turn, and the position delta that
// later steps of the request add to their rotary positions.
//
//   ZO_TRY(auto triples, qwen_mrope_position_axes(n, images));        // host
//   ZO_TRY(MropeTables t, build_interleaved_mrope(triples, 128, {24, 20, 20}, 1e6f));
//   q = apply_interleaved_mrope(q, t);                                 // per layer
//
// Text tokens carry three equal components, so for a prompt without media the rotation equals
// the ordinary rotate-half rotation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/multimodal/qwen3_vl_inputs.h"
#include "mlx_sys/array.h"

namespace zo::model {

using MropeTriple = std::array<std::int32_t, 3>;  // (t, h, w)

// The (cos, sin) tables [1, L, rotary_dim] (float32) of one prompt.
struct MropeTables {
  mlx_sys::MlxArray cos;
  mlx_sys::MlxArray sin;
  std::int32_t rotary_dim = 0;
};

// Which axis (0 time, 1 height, 2 width) drives each of the rotary_dim/2 frequencies.
std::vector<std::uint8_t> mrope_axis_map(std::uint32_t half, const std::array<std::uint32_t, 3>& section);

// One triple per prompt token: text tokens count on, an item's tokens get (p + t, p + h, p + w)
// over its merged grid, and p then moves on by the grid's largest side. Errors: "visual token
// ranges overlap or are out of order", "soft_token_count {} != merged grid {}x{}x{} ({})",
// "MRoPE positions {} != prompt length {}".
base::Result<std::vector<MropeTriple>, std::string> qwen_mrope_position_axes(
    std::uint64_t prompt_len, std::span<const core::Qwen3VlImageRuntimeInput> images);

// Errors: "rotary_dim {} must be a positive even number", "MRoPE sections {} do not cover
// rotary_dim {}".
base::Result<MropeTables, std::string> build_interleaved_mrope(std::span<const MropeTriple> triples,
                                                               std::int32_t rotary_dim,
                                                               const std::array<std::uint32_t, 3>& section,
                                                               float theta);

// x [B, heads, L, head_dim] with its first rotary_dim lanes rotated by the tables (rows of
// the tables matching the L positions of x).
mlx_sys::MlxArray apply_interleaved_mrope(const mlx_sys::MlxArray& x, const mlx_sys::MlxArray& cos,
                                          const mlx_sys::MlxArray& sin, std::int32_t rotary_dim);

// (largest component + 1) - prompt length, saturating; 0 for no triples of a zero-length prompt.
std::int32_t mrope_position_delta(std::span<const MropeTriple> triples, std::uint64_t prompt_len);

}  // namespace zo::model
