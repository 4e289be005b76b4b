/*
 * Normalises query and key projections per head and rotates them by position through one of
 * several routes. The table route is tested first, then the regular route takes the inputs that
 * the direct one does not serve, and the fused graph falls back to a strided view followed by norm
 * and rotation. The table route keeps its latest cos/sin pair in thread-local storage, so calls on
 * one thread can share it without locking, and a call with another key replaces it.
 */
#include "model/layers/rope.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "base/check.h"
#include "base/log.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/error.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/config/rope_tables.h"
#include "model/fastpath/switches.h"
#include "model/layers/attention.h"
#include "model/layers/fused_ops.h"
#include "model/layers/layer_scopes.h"

namespace zo::model::layers {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

// The first four fields identify the table and must all match before cos and sin, each [1, 1, seq,
// dims / 2], may be reused.
struct ReuseRopeTable {
  int32_t offset;
  int32_t seq;
  int32_t dims;
  uint64_t key;
  MlxArray cos;
  MlxArray sin;
};
// Holds one table at a time. Layers that agree on the key share it, while calls that alternate
// between two offsets rebuild it every time.
thread_local std::optional<ReuseRopeTable> t_table;
// Counts builds, not uses, so a test can tell a reused table from a rebuilt one.
thread_local uint64_t t_tables_built = 0;

// A `freqs` handle takes precedence over `base`, as it does when the table is built. The base is
// compared by its bit pattern: 10000.0f gives 0x461C4000.
uint64_t frequency_key(std::optional<float> base, const MlxArray* freqs) {
  if (freqs) return reinterpret_cast<uint64_t>(freqs->raw().ctx);
  if (base) {
    uint32_t bits;
    std::memcpy(&bits, &*base, sizeof bits);
    return bits;
  }
  return 0;
}

MlxArray f32_array(const std::vector<float>& v) {
  return MlxArray::from_f32_slice(std::span<const float>(v.data(), v.size()));
}

// Rotates through rope_bhsd_batch_offset_safe, so batched decode steps get the handling they need
// there.
MlxArray regular_norm_then_rope(const MlxArray& proj, const MlxArray* norm_weight, int32_t heads, int32_t head_dim,
                                int32_t seq, int32_t dims, std::optional<float> base, int32_t offset, float eps,
                                const MlxArray* freqs) {
  MlxArray x = qk_norm_bhsd_from_proj(proj, norm_weight, heads, head_dim, seq, eps);
  return rope_bhsd_batch_offset_safe(x, dims, base, offset, freqs);
}

}  // namespace

MlxArray qk_norm_bhsd_from_proj(const MlxArray& proj, const MlxArray* norm_weight, int32_t heads, int32_t head_dim,
                                int32_t seq, float eps) {
  std::vector<int32_t> shape = proj.shape();
  ZO_CHECK_MSG(!shape.empty(), "QK norm of a projection without dimensions");
  const int32_t b = shape[0];
  // The flat path collapses everything but the features before the norm: B = 1, S = 5, H = 8, D =
  // 64 becomes 40 rows of 64. Heads move in front of the sequence only afterwards.
  if (fastpath::use_flat_qk_norm_path()) {
    MlxArray x = ops::reshape(proj, {b, seq, heads, head_dim});
    if (norm_weight) {
      x = ops::reshape(mlx_sys::fast::rms_norm(ops::reshape(x, {b * seq * heads, head_dim}), norm_weight, eps),
                       {b, seq, heads, head_dim});
    }
    return ops::transpose(x, {0, 2, 1, 3});
  }
  // The norm acts on the last axis, which is the head dimension in either layout, so it may follow
  // the change to [B, H, S, D].
  MlxArray view = bhsd_view_from_proj(proj, heads, head_dim, seq);
  if (!norm_weight) return view;
  return mlx_sys::fast::rms_norm(view, norm_weight, eps);
}

MlxArray qk_norm_rope_bhsd_from_proj_with_route(const MlxArray& proj, const MlxArray* norm_weight, int32_t heads,
                                                int32_t head_dim, int32_t seq, int32_t dims, std::optional<float> base,
                                                int32_t offset, float eps, const MlxArray* freqs, bool direct) {
  // Tested before `direct`, so the table route wins even when the caller asks for the direct one.
  if (layer_flag(LayerFlag::kReuseRope)) {
    return apply_reused_neox_rope(qk_norm_bhsd_from_proj(proj, norm_weight, heads, head_dim, seq, eps), dims, base,
                                  offset, freqs);
  }
  if (!direct) return regular_norm_then_rope(proj, norm_weight, heads, head_dim, seq, dims, base, offset, eps, freqs);
  const std::vector<int32_t> shape = proj.shape();
  ZO_CHECK_MSG(!shape.empty(), "QK norm of a projection without dimensions");
  const int32_t b = shape[0];
  // With several batch rows of one position each, a non-zero offset needs the regular route, which
  // folds the batch into the heads. At offset 0 the only angle is zero and the rotation changes
  // nothing, so that case may stay on the direct route.
  const bool batched_decode = b > 1 && seq == 1;
  if (!norm_weight || fastpath::use_flat_qk_norm_path() || (batched_decode && offset != 0)) {
    return regular_norm_then_rope(proj, norm_weight, heads, head_dim, seq, dims, base, offset, eps, freqs);
  }
  // An empty result means the fused graph did not produce an output; the same work is then done
  // below in separate operations. `norm_weight` can be dereferenced because the null case has
  // already returned.
  if (auto fused_out =
          fused::qk_norm_rope_bhsd_from_proj(proj, *norm_weight, heads, head_dim, eps, dims, base, offset, freqs)) {
    mlx_sys::op_count::add();
    return std::move(*fused_out);
  }
  // Takes away any error left by the fused attempt, so it is not mistaken for a failure of the
  // fallback operations.
  mlx_sys::take_last_error();
  const int32_t sd[4] = {b, heads, seq, head_dim};
  // Strides count elements of proj in row order. With S = 5, H = 8, D = 64 they are 2560, 64, 512
  // and 1, so head h at position s starts at s * 512 + h * 64. This swaps the head and sequence
  // axes without a separate transpose.
  const int64_t st[4] = {int64_t(seq) * heads * head_dim, head_dim, int64_t(heads) * head_dim, 1};
  MlxArray x = mlx_sys::fast::rms_norm(ops::as_strided(proj, sd, st), norm_weight, eps);
  return mlx_sys::fast::rope(x, dims, false, base, 1.0f, offset, freqs);
}

MlxArray qk_norm_rope_bhsd_from_proj_flat(const MlxArray& proj, const MlxArray* norm_weight, int32_t heads,
                                          int32_t head_dim, int32_t seq, int32_t dims, std::optional<float> base,
                                          int32_t offset, float eps, const MlxArray* freqs) {
  const std::vector<int32_t> shape = proj.shape();
  ZO_CHECK_MSG(!shape.empty(), "QK norm of a projection without dimensions");
  MlxArray x = ops::reshape(proj, {shape[0], seq, heads, head_dim});
  if (norm_weight) x = mlx_sys::fast::rms_norm(x, norm_weight, eps);
  return rope_bhsd_batch_offset_safe(ops::transpose(x, {0, 2, 1, 3}), dims, base, offset, freqs);
}

MlxArray qk_norm_rope_rows_bhsd(const MlxArray& proj, const MlxArray* norm_weight, int32_t heads, int32_t head_dim,
                                int32_t dims, std::optional<float> base, const MlxArray& positions, float eps,
                                const MlxArray* freqs) {
  MlxArray x = qk_norm_bhsd_from_proj(proj, norm_weight, heads, head_dim, 1, eps);
  // The sequence length is fixed at 1 above because each batch row has exactly one position. A
  // `dims` of zero or less returns the normalised rows unrotated.
  return dims > 0 ? mlx_sys::fast::rope_dynamic(x, dims, base, positions, freqs) : x;
}

// The family's route comes from its registry row, resolved once at load (generic code compares
// no family names): the "qwen..." families carry the Qwen route, the "gemma..." families the
// Gemma one.
bool direct_qk_norm_rope_route_enabled_for_family(const core::FamilyTraits& traits, bool has_norm_weight) {
  // A family switch counts only for the family's own route, while the general switch covers every
  // route. A missing norm weight or the flat path rules out the direct route whichever switch is
  // on.
  const core::QkNormRopeRoute route = traits.qk_norm_rope_route;
  const bool qwen = route == core::QkNormRopeRoute::Qwen && fastpath::qwen_direct_cpp_qk_norm_rope_enabled();
  const bool gemma = route == core::QkNormRopeRoute::Gemma && fastpath::gemma_direct_cpp_qk_norm_rope_enabled();
  const bool any = fastpath::direct_cpp_qk_norm_rope_enabled();
  return (qwen || gemma || any) && has_norm_weight && !fastpath::use_flat_qk_norm_path();
}

MlxArray rope_bhsd_batch_offset_safe(const MlxArray& x, int32_t dims, std::optional<float> base, int32_t offset,
                                     const MlxArray* freqs) {
  if (layer_flag(LayerFlag::kReuseRope)) return apply_reused_neox_rope(x, dims, base, offset, freqs);
  const std::vector<int32_t> shape = x.shape();
  if (shape.size() == 4 && offset >= 1 && shape[0] >= 2 && shape[2] == 1) {
    const int32_t b = shape[0], h = shape[1], d = shape[3];
    // Batch rows become extra heads of a single batch entry: B = 3, H = 8 gives [1, 24, 1, D]. The
    // rotation depends on position and not on the head, so one offset serves them all, and the
    // reshape back restores the layout.
    MlxArray flat = ops::reshape(x, {1, b * h, 1, d});
    return ops::reshape(mlx_sys::fast::rope(flat, dims, false, base, 1.0f, offset, freqs), {b, h, 1, d});
  }
  return mlx_sys::fast::rope(x, dims, false, base, 1.0f, offset, freqs);
}

MlxArray apply_reused_neox_rope(const MlxArray& x, int32_t dims, std::optional<float> base, int32_t offset,
                                const MlxArray* freqs) {
  const std::vector<int32_t> shape = x.shape();
  ZO_CHECK_MSG(shape.size() >= 3, "rotary table route needs at least three dimensions");
  const int32_t seq = shape[2];
  const uint64_t key = frequency_key(base, freqs);
  // The first layer of a chunk builds the table and later layers with the same key reuse it. A
  // change in any one of the four values forces a rebuild.
  if (!(t_table && t_table->offset == offset && t_table->seq == seq && t_table->dims == dims && t_table->key == key)) {
    auto [cos, sin] = build_neox_rope_cos_sin(offset, seq, dims, base, freqs);
    t_table = ReuseRopeTable{offset, seq, dims, key, std::move(cos), std::move(sin)};
  }
  return apply_neox_rope_cos_sin(x, dims, t_table->cos, t_table->sin);
}

void clear_reused_rope_table() { t_table.reset(); }

std::pair<MlxArray, MlxArray> build_neox_rope_cos_sin(int32_t offset, int32_t seq, int32_t dims,
                                                      std::optional<float> base, const MlxArray* freqs) {
  ++t_tables_built;
  // The end is computed in double, so offset + seq cannot overflow int32. Offset 7 with seq 3
  // gives positions 7, 8 and 9.
  MlxArray positions = ops::arange(offset, double(offset) + seq, 1.0, MlxDtype::Float32);
  const int32_t half = dims / 2;
  MlxArray inv;
  if (freqs) {
    MlxArray f32 = ops::astype(*freqs, MlxDtype::Float32);
    // Arrays are lazy, so the divisors must be evaluated before their data can be read on the
    // host.
    zo::base::Status st = mlx_sys::try_eval({&f32});
    if (st.ok()) {
      std::span<const float> d = f32.data_f32();
      std::vector<float> v(d.size());
      // `freqs` holds divisors, while the angles are formed by multiplication, hence the
      // reciprocals.
      for (size_t i = 0; i < d.size(); ++i) v[i] = 1.0f / d[i];
      inv = f32_array(v);
    } else {
      ZO_WARN("zo_mlx::rope", "rope divisor table could not be materialized; using it unchanged: {}", st.error());
      inv = *freqs;
    }
  } else {
    const float b = base.value_or(10000.0f);
    // A negative half would turn into a huge unsigned size, so it is clamped to an empty vector.
    std::vector<float> v(half > 0 ? half : 0);
    // With dims = 8 and base 10000 the exponents are 0, 0.25, 0.5 and 0.75, giving 1, 0.1, 0.01
    // and 0.001.
    for (int32_t i = 0; i < half; ++i) v[i] = 1.0f / std::pow(b, float(2 * i) / float(dims));
    inv = f32_array(v);
  }
  // One row per position and one column per feature pair. The two leading axes of size 1 added
  // below let the table broadcast over batch and heads.
  MlxArray angles = ops::outer(positions, inv);
  MlxArray cos = ops::reshape(ops::cos(angles), {1, 1, seq, half});
  MlxArray sin = ops::reshape(ops::sin(angles), {1, 1, seq, half});
  return {std::move(cos), std::move(sin)};
}

MlxArray apply_neox_rope_cos_sin(const MlxArray& x, int32_t dims, const MlxArray& cos, const MlxArray& sin) {
  const std::vector<int32_t> shape = x.shape();
  ZO_CHECK_MSG(shape.size() == 4, "rotary table application needs a 4-D array");
  const int32_t d = shape[3];
  // Only the first `dims` features rotate; wider heads keep the rest as they are.
  MlxArray rot = dims < d ? ops::slice_last_dim(x, 0, dims) : x;
  MlxArray x1 = ops::slice_last_dim(rot, 0, dims / 2);
  MlxArray x2 = ops::slice_last_dim(rot, dims / 2, dims);
  // A plane rotation of each pair (x1, x2): the pair (1, 0) at angle a becomes (cos a, sin a), and
  // at position 0 every pair is unchanged.
  MlxArray out1 = ops::subtract(ops::multiply(x1, cos), ops::multiply(x2, sin));
  MlxArray out2 = ops::add(ops::multiply(x2, cos), ops::multiply(x1, sin));
  MlxArray y = ops::concatenate({&out1, &out2}, -1);
  // Puts the unrotated features back, so the width stays d: with d = 64 and dims = 32, features 32
  // to 63 are appended as they were.
  if (dims < d) {
    MlxArray tail = ops::slice_last_dim(x, dims, d);
    y = ops::concatenate({&y, &tail}, -1);
  }
  // The table is float32, so the products promote a half-type input to float32. Keep the input's
  // type: rotated keys must keep the (unrotated) values' type, or the KV cache append that
  // follows refuses the pair ("KV cache append requires matching K/V dtypes") and every long
  // prefill with the table route on fails.
  if (y.dtype() != x.dtype()) y = ops::astype(y, x.dtype());
  return y;
}

YarnFreqs build_yarn_rope_freqs(int32_t dims, float original_max_position_embeddings, float base, float factor,
                                float beta_fast, float beta_slow) {
  // `dims` is converted to unsigned, so it must not be negative.
  YarnRopeFreqs y = yarn_rope_freqs(static_cast<uint32_t>(dims), original_max_position_embeddings, base, factor,
                                    beta_fast, beta_slow);
  return {f32_array(y.freqs), y.attention_factor};
}

uint64_t rope_tables_built_on_thread() { return t_tables_built; }

}  // namespace zo::model::layers
