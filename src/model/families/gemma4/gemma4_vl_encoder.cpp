/*
 * Checks and unpacks one picture's pixels on the host, then builds the array graph that turns them
 * into rows of the text width. embed_standard_pixels drives the work: a single loop fills the
 * patch values, the x and y index lists and the rope positions, so entry i of each describes the
 * same patch. One Gemma4VisionRope is made from those positions and shared by every layer, and
 * gemma4_vision_layer is applied once per layer in order. The pooling at the end relies on the
 * patches of one soft token still lying next to each other.
 */
#include "model/families/gemma4/gemma4_vl_encoder.h"

#include <cmath>

#include "base/text.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/layers/projection.h"
#include "model/vision/qwen3_vl_encoder.h"
#include "model/vision/vision_upload.h"

namespace zo::model {

namespace {

namespace ops = mlx_sys::ops;
namespace fast = mlx_sys::fast;

// The range is half-open, [from, to), and the other axes are kept whole. x needs at least one
// axis, because back() on an empty vector is undefined.
MlxArray last_axis_slice(const MlxArray& x, std::int32_t from, std::int32_t to) {
  const std::vector<int32_t> s = x.shape();
  std::vector<int32_t> start(s.size(), 0), stop = s, stride(s.size(), 1);
  start.back() = from;
  stop.back() = to;
  return ops::slice(x, start, stop, stride);
}

// Casting the constant to x's dtype keeps a half-precision graph from being promoted to float32 by
// a float32 scalar.
MlxArray scalar_like(const MlxArray& x, float v) { return ops::astype(MlxArray::from_f32(v), x.dtype()); }

// One encoder layer over the hidden state [1, N, H].
MlxArray gemma4_vision_layer(const Gemma4VlVisionWeights& tower, const Gemma4VlVisionLayerWeights& layer,
                             const Gemma4VisionRope& rope, MlxArray x) {
  const Gemma4VlVisionConfig& c = tower.config;
  const float eps = c.rms_norm_eps;
  const std::int32_t n = x.shape()[1];
  const auto h = static_cast<std::int32_t>(c.num_attention_heads), g = static_cast<std::int32_t>(c.num_key_value_heads),
             d = static_cast<std::int32_t>(c.head_dim);
  const MlxArray a = fast::rms_norm(x, &layer.input_layernorm, eps);
  MlxArray q = ops::reshape(layer.q_proj.forward(a), {1, n, h, d});
  MlxArray k = ops::reshape(layer.k_proj.forward(a), {1, n, g, d});
  MlxArray v = ops::reshape(layer.v_proj.forward(a), {1, n, g, d});
  // The norm and the rotation both run while the layout is still [1, N, heads, head_dim]. The rope
  // tables have size 1 on the heads axis, so rotating after the transposes below would line them
  // up with the wrong axis.
  q = rope.apply(fast::rms_norm(q, &layer.q_norm, eps));
  k = rope.apply(fast::rms_norm(k, &layer.k_norm, eps));
  // Values get an RMS norm with no learned scale and are not rotated; position enters attention
  // through q and k only.
  v = fast::rms_norm(v, nullptr, eps);
  q = ops::transpose(q, {0, 2, 1, 3});
  k = ops::transpose(k, {0, 2, 1, 3});
  v = ops::transpose(v, {0, 2, 1, 3});
  // With fewer key/value heads than query heads, each one serves h / g query heads: 8 query and 2
  // key/value heads repeat each 4 times. The config check guarantees that the division is exact.
  if (g != h) {
    k = ops::repeat_axis(k, h / g, 1);
    v = ops::repeat_axis(v, h / g, 1);
  }
  // The scale is 1 instead of the usual 1/sqrt(head_dim); q and k have already been normalised per
  // head.
  MlxArray o = fast::scaled_dot_product_attention(q, k, v, 1.0f, false);
  o = ops::reshape(ops::transpose(o, {0, 2, 1, 3}), {1, n, h * d});
  // The branch output is normalised before it joins the residual, so x itself is never rescaled
  // here. The feed-forward branch follows the same pattern.
  x = ops::add(x, fast::rms_norm(layer.o_proj.forward(o), &layer.post_attention_layernorm, eps));
  const MlxArray f = fast::rms_norm(x, &layer.pre_feedforward_layernorm, eps);
  const MlxArray m =
      layer.down_proj.forward(ops::multiply(ops::gelu_approx(layer.gate_proj.forward(f)), layer.up_proj.forward(f)));
  return ops::add(x, fast::rms_norm(m, &layer.post_feedforward_layernorm, eps));
}

}  // namespace

Gemma4VisionRope Gemma4VisionRope::make(std::span<const std::array<std::uint32_t, 2>> positions, std::uint64_t head_dim,
                                        float theta) {
  // Each axis owns half of the head's channels and has one frequency per channel pair: head_dim 64
  // gives half = 32 and r = 16.
  const std::size_t r = head_dim / 4, half = head_dim / 2, n = positions.size();
  std::vector<float> freq(r);
  for (std::size_t i = 0; i < r; ++i) {
    // These are divisors, not multipliers. With theta 100, half 32 and i = 8 the value is
    // 100^(16/32) = 10, so column 30 turns by 3 radians.
    freq[i] = std::pow(theta, static_cast<float>(2 * i) / static_cast<float>(half));
  }
  std::vector<float> cx(n * half), sx(n * half), cy(n * half), sy(n * half);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t i = 0; i < r; ++i) {
      const float ax = static_cast<float>(positions[p][0]) / freq[i];
      const float ay = static_cast<float>(positions[p][1]) / freq[i];
      for (std::size_t rep = 0; rep < 2; ++rep) {
        // Each angle is stored twice, r slots apart, so the second half of a row repeats the
        // first. For p = 2, half = 32, r = 16 and i = 3 the slots are 67 and 83.
        const std::size_t at = p * half + rep * r + i;
        cx[at] = std::cos(ax);
        sx[at] = std::sin(ax);
        cy[at] = std::cos(ay);
        sy[at] = std::sin(ay);
      }
    }
  }
  const std::vector<int32_t> shape{1, static_cast<int32_t>(n), 1, static_cast<int32_t>(half)};
  return Gemma4VisionRope{upload_f32(cx, shape), upload_f32(sx, shape), upload_f32(cy, shape), upload_f32(sy, shape),
                          static_cast<std::int32_t>(half)};
}

MlxArray Gemma4VisionRope::apply(const MlxArray& x) const {
  const MlxArray first = apply_vision_rope(last_axis_slice(x, 0, half), cos_x, sin_x);
  const MlxArray second = apply_vision_rope(last_axis_slice(x, half, 2 * half), cos_y, sin_y);
  return ops::concatenate({&first, &second}, 3);
}

base::Result<MlxArray, std::string> embed_standard_pixels(const Gemma4VlVisionWeights& tower,
                                                          std::span<const float> pixel_values,
                                                          std::span<const core::Gemma4PatchPosition> positions,
                                                          std::uint64_t s, std::uint64_t text_hidden) {
  const Gemma4VlVisionConfig& c = tower.config;
  if (s == 0) return base::err(std::string("image contains no soft-token patches"));
  const std::uint64_t p = c.patch_size, k = c.pooling_kernel_size, t = c.position_embedding_size, hid = c.hidden_size;
  if (p == 0 || k == 0) return base::err(std::string("patch_size and pooling_kernel_size must be positive"));
  std::uint64_t z = 0, zz = 0, b = 0, total = 0, patch_len = 0;
  // Each product is checked before it is used, since a wrapped total could happen to equal the
  // pixel count and let the unpacking read past the buffer.
  if (__builtin_mul_overflow(p, k, &z)) return base::err(std::string("effective patch overflow"));
  if (__builtin_mul_overflow(z, z, &zz) || __builtin_mul_overflow(zz, std::uint64_t{3}, &b)) {
    return base::err(std::string("soft-token block overflow"));
  }
  if (__builtin_mul_overflow(s, b, &total)) return base::err(std::string("pixel tensor size overflow"));
  // Example: p = 16 and k = 3 give z = 48 pixels per block side and b = 48 * 48 * 3 = 6912 values,
  // so two soft tokens need exactly 13824.
  if (pixel_values.size() != total) {
    return base::err("pixel value count " + std::to_string(pixel_values.size()) + " != " + std::to_string(s) +
                     " soft blocks * " + std::to_string(b));
  }
  // Neither product can wrap: p is at least 1, so k * k is at most z * z, and n is at most the
  // total checked above.
  const std::uint64_t kk = k * k, n = s * kk;
  // The unpacking reads one position per soft token; a shorter list would be read past its
  // end, so it is refused here.
  if (positions.size() < s) {
    return base::err("soft position count " + std::to_string(positions.size()) + " < " + std::to_string(s));
  }
  // Unpack: block j's k² patches in row-major order, each p x p pixels with channels fastest.
  // The N patches hold exactly the S·B pixel values.
  std::vector<float> patches;
  patches.reserve(total);
  std::vector<std::array<std::uint32_t, 2>> patch_pos;
  patch_pos.reserve(n);
  std::vector<std::uint32_t> xs, ys;
  xs.reserve(n);
  ys.reserve(n);
  for (std::uint64_t j = 0; j < s; ++j) {
    const std::int32_t a = positions[j][0], bb = positions[j][1];
    // The sign is tested before the conversion to unsigned, where -1 would become 2^64 - 1.
    if (a < 0 || bb < 0) {
      return base::err("soft position " + std::to_string(j) + " is negative: [" + std::to_string(a) + ", " +
                       std::to_string(bb) + "]");
    }
    const float* block = pixel_values.data() + j * b;
    for (std::uint64_t ky = 0; ky < k; ++ky) {
      for (std::uint64_t kx = 0; kx < k; ++kx) {
        // A soft position expands to k x k base patches: with k = 3, position [2, 1] covers x 6 to
        // 8 and y 3 to 5.
        const std::uint64_t x = k * static_cast<std::uint64_t>(a) + kx, y = k * static_cast<std::uint64_t>(bb) + ky;
        // The position table holds t rows per axis, and the later take lookups do not report an
        // index beyond them.
        if (x >= t || y >= t) {
          return base::err("base patch position [" + std::to_string(x) + ", " + std::to_string(y) +
                           "] exceeds position table " + std::to_string(t));
        }
        patch_pos.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
        xs.push_back(static_cast<std::uint32_t>(x));
        ys.push_back(static_cast<std::uint32_t>(y));
        for (std::uint64_t r = 0; r < p; ++r) {
          // The block is z pixels wide, so a patch's rows are not contiguous in it. With p = 16, k
          // = 3, ky = 1, kx = 2 and r = 0 the offset is (16 * 48 + 32) * 3 = 2400.
          const float* row = block + ((ky * p + r) * z + kx * p) * 3;
          // Maps 0 to -1, 0.5 to 0 and 1 to 1.
          for (std::uint64_t e = 0; e < p * 3; ++e) patches.push_back(2.0f * row[e] - 1.0f);
        }
      }
    }
  }
  if (__builtin_mul_overflow(p * p, std::uint64_t{3}, &patch_len))
    return base::err(std::string("base patch size overflow"));
  const std::vector<int32_t> ts = tower.position_table.shape();
  const std::vector<int32_t> want{2, static_cast<int32_t>(t), static_cast<int32_t>(hid)};
  // The loader takes this table without looking at its shape, so it is compared here, before the
  // slices below depend on it.
  if (ts != want) {
    return base::err("position table shape " + base::shape_text(ts) + " != [2, " + std::to_string(t) + ", " +
                     std::to_string(hid) + "]");
  }
  const auto ni = static_cast<int32_t>(n), hi = static_cast<int32_t>(hid);
  MlxArray x = upload_f32(patches, {1, ni, static_cast<int32_t>(patch_len)});
  x = ops::astype(x, tower.position_table.dtype());
  x = layers::qw_with_policy(x, tower.input_proj, false, layers::QmmRows::kAlone);
  // Index 0 of the table's first axis serves x and index 1 serves y. Each slice keeps a leading
  // axis of size 1, which the reshape drops so that take can pick whole rows.
  const MlxArray col_table =
      ops::reshape(ops::slice(tower.position_table, {0, 0, 0}, {1, want[1], hi}, {1, 1, 1}), {want[1], hi});
  const MlxArray row_table =
      ops::reshape(ops::slice(tower.position_table, {1, 0, 0}, {2, want[1], hi}, {1, 1, 1}), {want[1], hi});
  const MlxArray pos =
      ops::add(ops::take(col_table, upload_u32(xs, {ni}), 0), ops::take(row_table, upload_u32(ys, {ni}), 0));
  x = ops::add(x, ops::reshape(pos, {1, ni, hi}));

  const Gemma4VisionRope rope = Gemma4VisionRope::make(patch_pos, c.head_dim, c.rope_theta);
  for (const Gemma4VlVisionLayerWeights& layer : tower.layers)
    x = gemma4_vision_layer(tower, layer, rope, std::move(x));

  const auto si = static_cast<int32_t>(s);
  // Splitting N into [S, k * k] groups the right patches only because the unpacking emitted them
  // block by block and the layers keep their order.
  x = ops::sum_axis(ops::reshape(x, {1, si, static_cast<int32_t>(kk), hi}), 2, false);
  x = ops::divide(x, scalar_like(x, static_cast<float>(kk)));
  // The mean is scaled by sqrt(hidden_size), about 27.7 for a width of 768. This precedes the
  // standardising step, so the stored bias and scale apply to the scaled values.
  x = ops::multiply(x, scalar_like(x, std::sqrt(static_cast<float>(hid))));
  // The presence of both tensors decides here, not the config flag; the loader may fill them with
  // the flag off.
  if (tower.std_bias && tower.std_scale) {
    x = ops::multiply(ops::subtract(x, ops::astype(*tower.std_bias, x.dtype())),
                      ops::astype(*tower.std_scale, x.dtype()));
  }
  x = fast::rms_norm(x, nullptr, c.rms_norm_eps);
  x = layers::qw_with_policy(x, tower.embedding_projection, false, layers::QmmRows::kAlone);
  // Drops the batch axis. The projection's output width has to equal text_hidden, or the element
  // counts do not match.
  return ops::reshape(x, {si, static_cast<int32_t>(text_hidden)});
}

}  // namespace zo::model
