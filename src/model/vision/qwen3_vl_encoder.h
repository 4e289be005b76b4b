// The Qwen3-VL vision encoder: the patches of one image or clip in, the soft tokens that replace
// its placeholder tokens out, plus one DeepStack feature map per DeepStack merger. The forward
// builds a lazy graph and evaluates nothing; host-side tables (position interpolation, the
// tower's rotary table) are computed in float32 and uploaded.
//
//   ZO_TRY(Qwen3VlEncoded out, vision_encoder_forward(tower, patches, {1, 28, 28}));
//   // out.soft_tokens [1, 196, D], out.deepstack: one [1, 196, D] per DeepStack merger
//
// Runs on the model's worker thread; the weights are shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "mlx_sys/array.h"
#include "model/vision/qwen3_vl_weights.h"

namespace zo::model {

using mlx_sys::MlxArray;

// The error of the Qwen3-VL visual path (encoder, positions and splice).
struct Qwen3VlError {
  enum class Kind : std::uint8_t { NoVisionTower, GeometryInvalid, ScatterMergeFailed };
  Kind kind = Kind::GeometryInvalid;
  std::string text;

  static Qwen3VlError no_vision_tower() { return {Kind::NoVisionTower, {}}; }
  static Qwen3VlError geometry(std::string t) { return {Kind::GeometryInvalid, std::move(t)}; }
  static Qwen3VlError scatter(std::string t) { return {Kind::ScatterMergeFailed, std::move(t)}; }
  // "qwen visual input requires a loaded vision tower", "qwen visual geometry invalid: {}",
  // "qwen visual scatter merge failed: {}".
  std::string message() const;
};

template <class T>
using Qwen3VlResult = base::Result<T, Qwen3VlError>;

// x · Wᵀ (+ bias), x first converted to W's element type.
MlxArray vision_linear(const MlxArray& x, const MlxArray& weight, const std::optional<MlxArray>& bias);
MlxArray vision_linear(const MlxArray& x, const VisionAffine& a);
// Layer norm over the last axis (zero bias when absent).
MlxArray layer_norm_optional(const MlxArray& x, const VisionAffine& norm, float eps = 1e-6f);
// concat(-x[..., d/2:], x[..., :d/2]) on the last axis.
MlxArray rotate_half(const MlxArray& x);
// x·cos + rotate_half(x)·sin, the tables converted to x's type.
MlxArray apply_vision_rope(const MlxArray& x, const MlxArray& cos, const MlxArray& sin);
// Gathers each m×m block of patch rows into one row, normalises, and projects: [n, hidden] ->
// [n/m², out].
MlxArray merger_forward(const MlxArray& x, const Qwen3VlMergerWeights& merger, std::uint32_t hidden, std::uint32_t m);

// The patch grid: frames of patches, patch rows, patch columns.
struct Qwen3VlGrid {
  std::uint32_t t = 0, h = 0, w = 0;
};

struct Qwen3VlEncoded {
  MlxArray soft_tokens;             // [1, N/m², D] in the merger's element type
  std::vector<MlxArray> deepstack;  // one [1, N/m², D'] per DeepStack merger that fired, in order
};

// patches: float32 [t*h*w, C*T*P*P] in merge-block order (frame, block row, block column, row in
// block, column in block). Geometry problems are GeometryInvalid errors.
Qwen3VlResult<Qwen3VlEncoded> vision_encoder_forward(const Qwen3VlVisionWeights& weights, const MlxArray& patches,
                                                     Qwen3VlGrid grid);

// Host tables of the encoder, exposed for tests: per patch row (merge-block order) the four
// bilinear corner rows of the position table and their weights (order 00, 01, 10, 11), and the
// rotary (row, column) of each patch.
struct VisionPositionTables {
  std::array<std::vector<std::uint32_t>, 4> index;
  std::array<std::vector<float>, 4> weight;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> row_col;
};
VisionPositionTables vision_position_tables(Qwen3VlGrid grid, std::uint32_t merge, std::uint32_t side);

}  // namespace zo::model
