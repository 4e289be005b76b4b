/*
 * Validates a patch grid against the tower's configuration, then carries one [N, hidden] matrix
 * through patch projection, interpolated positions and a pre-norm stack of attention and MLP
 * blocks. Host tables built once per call in merge-block order feed both the position lookup and
 * the rotary angles, so a given row must mean the same patch in each. Attention stays inside a
 * frame, while the other steps treat rows of different frames alike. That same row order lets the
 * merger fold m*m consecutive rows into one token with a plain reshape, for the final tokens and
 * for the feature maps tapped after chosen blocks.
 */
#include "model/vision/qwen3_vl_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/vision/vision_upload.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

std::string Qwen3VlError::message() const {
  switch (kind) {
    case Kind::NoVisionTower: return "qwen visual input requires a loaded vision tower";
    case Kind::GeometryInvalid: return "qwen visual geometry invalid: " + text;
    case Kind::ScatterMergeFailed: return "qwen visual scatter merge failed: " + text;
  }
  // Reached only if kind holds a value outside the three enumerators, since each case returns.
  return text;
}

MlxArray vision_linear(const MlxArray& x, const MlxArray& weight, const std::optional<MlxArray>& bias) {
  // Converting x instead of the weight keeps the product in the weight's type; MLX would otherwise
  // promote mixed operands to a common type.
  const MlxArray in = x.dtype() == weight.dtype() ? x : ops::astype(x, weight.dtype());
  // Weights are stored [out, in], so the transpose lets rows of x multiply them: [N, in] times
  // [in, out].
  MlxArray y = ops::matmul(in, ops::transpose(weight, {1, 0}));
  if (bias) y = ops::add(y, *bias);
  return y;
}

MlxArray vision_linear(const MlxArray& x, const VisionAffine& a) { return vision_linear(x, a.weight, a.bias); }

MlxArray layer_norm_optional(const MlxArray& x, const VisionAffine& norm, float eps) {
  if (norm.bias) return ops::layer_norm(x, norm.weight, *norm.bias, eps);
  // The zero bias copies the weight's shape and type, so it changes neither the values nor the
  // result type.
  return ops::layer_norm(x, norm.weight, ops::zeros(norm.weight.shape(), norm.weight.dtype()), eps);
}

// Feature i is paired with feature i + d/2, so the last axis should be even. For [1, 2, 3, 4],
// lower is [1, 2], upper is [-3, -4] and the result is [-3, -4, 1, 2].
MlxArray rotate_half(const MlxArray& x) {
  const std::vector<int32_t> s = x.shape();
  const int32_t d = s.back(), half = d / 2;
  std::vector<int32_t> start(s.size(), 0), mid = s, stride(s.size(), 1);
  mid.back() = half;
  std::vector<int32_t> upper_start(s.size(), 0);
  upper_start.back() = half;
  const MlxArray lower = ops::slice(x, start, mid, stride);
  const MlxArray upper = ops::negative(ops::slice(x, upper_start, s, stride));
  return ops::concatenate({&upper, &lower}, static_cast<int32_t>(s.size()) - 1);
}

MlxArray apply_vision_rope(const MlxArray& x, const MlxArray& cos, const MlxArray& sin) {
  // Without the casts, float32 tables would widen a half-precision x and everything computed from
  // it.
  const MlxArray c = cos.dtype() == x.dtype() ? cos : ops::astype(cos, x.dtype());
  const MlxArray s = sin.dtype() == x.dtype() ? sin : ops::astype(sin, x.dtype());
  return ops::add(ops::multiply(x, c), ops::multiply(rotate_half(x), s));
}

// Rows of one m×m block must be adjacent, because the grouping is only a reshape. With hidden 32
// and m 2, 24 rows become [6, 128] before the projections.
MlxArray merger_forward(const MlxArray& x, const Qwen3VlMergerWeights& merger, std::uint32_t hidden, std::uint32_t m) {
  const int32_t g = static_cast<int32_t>(hidden * m * m);
  MlxArray y;
  // The flag decides the norm's width: hidden*m*m after grouping, or hidden when each patch row is
  // normalised before grouping.
  if (merger.postshuffle_norm) {
    y = layer_norm_optional(ops::reshape(x, {-1, g}), merger.norm);
  } else {
    y = ops::reshape(layer_norm_optional(x, merger.norm), {-1, g});
  }
  y = vision_linear(y, merger.linear_fc1);
  y = ops::gelu(y);
  return vision_linear(y, merger.linear_fc2);
}

// Needs m and side of at least 1 and a grid divisible by m; the encoder checks all three before
// calling. Leftover rows or columns would be dropped by the block counts, leaving fewer than n
// entries.
VisionPositionTables vision_position_tables(Qwen3VlGrid grid, std::uint32_t m, std::uint32_t side) {
  VisionPositionTables t;
  const std::uint64_t n = static_cast<std::uint64_t>(grid.t) * grid.h * grid.w;
  for (auto& v : t.index) v.reserve(n);
  for (auto& v : t.weight) v.reserve(n);
  t.row_col.reserve(n);
  const std::uint32_t bh = grid.h / m, bw = grid.w / m;
  const float side_f = static_cast<float>(side - 1);
  // With m 2 and width 4 the order starts (0,0), (0,1), (1,0), (1,1), (0,2), (0,3). The frame
  // number enters no entry, so each frame repeats the same positions.
  for (std::uint32_t f = 0; f < grid.t; ++f) {
    for (std::uint32_t br = 0; br < bh; ++br) {
      for (std::uint32_t bc = 0; bc < bw; ++bc) {
        for (std::uint32_t ir = 0; ir < m; ++ir) {
          for (std::uint32_t ic = 0; ic < m; ++ic) {
            const std::uint32_t r = br * m + ir, c = bc * m + ic;
            // Stretches the grid so its first and last rows land on the table's edges. For 4 rows
            // and side 8, row 1 gives 1*7/3 = 2.33, between table rows 2 and 3. A single row would
            // divide by zero, so it takes position 0.
            const float rf = grid.h < 2 ? 0.0f : static_cast<float>(r) * side_f / static_cast<float>(grid.h - 1);
            const float cf = grid.w < 2 ? 0.0f : static_cast<float>(c) * side_f / static_cast<float>(grid.w - 1);
            const auto r0 = static_cast<std::uint32_t>(std::floor(rf));
            const auto c0 = static_cast<std::uint32_t>(std::floor(cf));
            // At the far edge r0 is already side - 1; the clamp keeps the neighbour inside the
            // table.
            const std::uint32_t r1 = std::min(r0 + 1, side - 1), c1 = std::min(c0 + 1, side - 1);
            const float dr = rf - static_cast<float>(r0), dc = cf - static_cast<float>(c0);
            t.index[0].push_back(r0 * side + c0);
            t.index[1].push_back(r0 * side + c1);
            t.index[2].push_back(r1 * side + c0);
            t.index[3].push_back(r1 * side + c1);
            // The four weights add up to 1. For dr 0.25 and dc 0.5 they are 0.375, 0.375, 0.125
            // and 0.125.
            t.weight[0].push_back((1.0f - dr) * (1.0f - dc));
            t.weight[1].push_back((1.0f - dr) * dc);
            t.weight[2].push_back(dr * (1.0f - dc));
            t.weight[3].push_back(dr * dc);
            t.row_col.emplace_back(r, c);
          }
        }
      }
    }
  }
  return t;
}

namespace {

// 32-bit product, -1 on overflow (the geometry message's convention).
int64_t product32(std::initializer_list<std::uint64_t> values) {
  std::uint64_t p = 1;
  for (std::uint64_t v : values) {
    p *= v;
    // Testing after each factor keeps p under 2^31, so a 32-bit grid size cannot wrap the next
    // 64-bit product. 65536 * 65536 gives -1.
    if (p > std::numeric_limits<std::int32_t>::max()) return -1;
  }
  return static_cast<int64_t>(p);
}

// [N, 1, head_dim] cos and sin tables of the tower's 2-D rotary embedding.
std::pair<MlxArray, MlxArray> vision_rotary_tables(const VisionPositionTables& t, std::uint32_t head_dim) {
  // Half of the distinct angles come from the row and half from the column. For head_dim 8,
  // quarter is 2 and inv is {1, 0.01}, so the angles are r, 0.01r, c, 0.01c, then the same four
  // again.
  const std::uint32_t quarter = head_dim / 4;
  std::vector<float> inv(quarter);
  for (std::uint32_t i = 0; i < quarter; ++i) {
    inv[i] = 1.0f / std::pow(10000.0f, static_cast<float>(2 * i) / static_cast<float>(head_dim / 2));
  }
  const std::size_t n = t.row_col.size();
  std::vector<float> cos(n * head_dim), sin(n * head_dim);
  for (std::size_t p = 0; p < n; ++p) {
    const float r = static_cast<float>(t.row_col[p].first), c = static_cast<float>(t.row_col[p].second);
    for (std::uint32_t i = 0; i < head_dim / 2; ++i) {
      const float f = i < quarter ? r * inv[i] : c * inv[i - quarter];
      const float cf = std::cos(f), sf = std::sin(f);
      // The upper half repeats the lower because rotate_half pairs i with i + head_dim/2, and both
      // members of a pair must turn by one angle.
      cos[p * head_dim + i] = cos[p * head_dim + i + head_dim / 2] = cf;
      sin[p * head_dim + i] = sin[p * head_dim + i + head_dim / 2] = sf;
    }
  }
  const std::vector<int32_t> shape{static_cast<int32_t>(n), 1, static_cast<int32_t>(head_dim)};
  return {upload_f32(cos, shape), upload_f32(sin, shape)};
}

}  // namespace

Qwen3VlResult<Qwen3VlEncoded> vision_encoder_forward(const Qwen3VlVisionWeights& weights, const MlxArray& patches,
                                                     Qwen3VlGrid grid) {
  const Qwen3VlVisionConfig& c = weights.config;
  const auto m = static_cast<std::uint32_t>(c.spatial_merge_size);
  if (grid.t == 0 || grid.h == 0 || grid.w == 0) {
    return base::err(Qwen3VlError::geometry("grid_t, grid_h, and grid_w must be > 0"));
  }
  // The zero test comes first so that the modulo never divides by zero.
  if (m == 0 || grid.h % m != 0 || grid.w % m != 0) {
    return base::err(Qwen3VlError::geometry("grid " + std::to_string(grid.h) + "x" + std::to_string(grid.w) +
                                            " is not divisible by merge " + std::to_string(m)));
  }
  const int64_t n_expected = product32({grid.t, grid.h, grid.w});
  const int64_t k_expected = product32({c.in_channels, c.temporal_patch_size, c.patch_size, c.patch_size});
  const std::vector<int32_t> ps = patches.shape();
  // The rank test must precede ps[0] and ps[1]. An overflowed product is -1 and is refused here,
  // so n fits int32 from this point on.
  if (ps.size() != 2 || n_expected < 0 || k_expected < 0 || ps[0] != n_expected || ps[1] != k_expected) {
    return base::err(Qwen3VlError::geometry("patch tensor " + base::shape_text(ps) + ", expected [" +
                                            std::to_string(n_expected) + ", " + std::to_string(k_expected) + "]"));
  }
  const std::uint64_t hidden = c.hidden_size, heads = c.num_heads;
  if (hidden == 0 || heads == 0 || hidden % heads != 0) {
    return base::err(Qwen3VlError::geometry("vision hidden_size must divide num_heads"));
  }
  const std::uint64_t head_dim = hidden / heads;
  // The rotary table cuts a head into four equal parts: row and column angles, each stored twice.
  if (head_dim == 0 || head_dim % 4 != 0) {
    return base::err(
        Qwen3VlError::geometry("vision head_dim " + std::to_string(head_dim) + " must be a positive multiple of 4"));
  }
  // The floating-point root is only a first guess; the loops settle s on the exact integer root.
  // 50 entries give s = 7, and 49 != 50 is refused.
  const auto side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(c.num_position_embeddings)));
  std::uint64_t s = side;
  while (s * s > c.num_position_embeddings) --s;
  while ((s + 1) * (s + 1) <= c.num_position_embeddings) ++s;
  if (s == 0 || s * s != c.num_position_embeddings) {
    return base::err(Qwen3VlError::geometry("num_position_embeddings " + std::to_string(c.num_position_embeddings) +
                                            " is not a square"));
  }
  const std::vector<int32_t> pe = weights.pos_embed.shape();
  // Interpolation indexes rows up to s*s - 1, so the table must hold exactly that many.
  if (pe.size() != 2 || static_cast<std::uint64_t>(pe[0]) != c.num_position_embeddings) {
    return base::err(Qwen3VlError::geometry("pos_embed table " + base::shape_text(pe) +
                                            " does not hold num_position_embeddings " +
                                            std::to_string(c.num_position_embeddings) + " rows"));
  }

  const auto n = static_cast<int32_t>(n_expected);
  const auto h32 = static_cast<int32_t>(hidden), nh = static_cast<int32_t>(heads), hd = static_cast<int32_t>(head_dim);
  // Patch embedding.
  const MlxArray& pw = weights.patch_embed.weight;
  MlxArray x = vision_linear(ops::astype(patches, pw.dtype()), weights.patch_embed);

  // Learned positions, bilinearly resampled from the square table.
  const VisionPositionTables tables = vision_position_tables(grid, m, static_cast<std::uint32_t>(s));
  std::optional<MlxArray> pos;
  const MlxDtype table_type = weights.pos_embed.dtype();
  for (std::size_t corner = 0; corner < 4; ++corner) {
    const MlxArray idx = upload_u32(tables.index[corner], {n});
    // Shape {n, 1} broadcasts one weight over a whole position row, and the cast keeps the sum in
    // the table's type.
    const MlxArray wcol = ops::astype(upload_f32(tables.weight[corner], {n, 1}), table_type);
    MlxArray term = ops::multiply(ops::take(weights.pos_embed, idx, 0), wcol);
    pos = pos ? ops::add(*pos, term) : std::move(term);
  }
  x = ops::add(x, pos->dtype() == x.dtype() ? *pos : ops::astype(*pos, x.dtype()));

  // One pair of tables serves all blocks, since the patch positions do not change with depth.
  const auto [rot_cos, rot_sin] = vision_rotary_tables(tables, static_cast<std::uint32_t>(head_dim));
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  const int32_t frame_len = static_cast<int32_t>(grid.h * grid.w);

  Qwen3VlEncoded out;
  for (std::size_t b = 0; b < weights.blocks.size(); ++b) {
    const Qwen3VlVisionLayerWeights& blk = weights.blocks[b];
    const MlxArray y = layer_norm_optional(x, blk.norm1);
    // [n, 3*hidden] is split to [n, 3, heads, head_dim], then the 3 is moved to the front so
    // part(i) can cut out query, key or value.
    const MlxArray qkv = ops::transpose(ops::reshape(vision_linear(y, blk.qkv), {n, 3, nh, hd}), {1, 0, 2, 3});
    auto part = [&](int32_t i) {
      return ops::reshape(ops::slice(qkv, {i, 0, 0, 0}, {i + 1, n, nh, hd}, {1, 1, 1, 1}), {n, nh, hd});
    };
    auto heads_first = [&](const MlxArray& a) { return ops::reshape(ops::transpose(a, {1, 0, 2}), {1, nh, n, hd}); };
    // Rotation happens before heads move to the front, because the tables' middle axis of 1 has to
    // line up with the heads axis. Values are not rotated.
    const MlxArray q = heads_first(apply_vision_rope(part(0), rot_cos, rot_sin));
    const MlxArray kk = heads_first(apply_vision_rope(part(1), rot_cos, rot_sin));
    const MlxArray v = heads_first(part(2));
    MlxArray attn;
    if (grid.t == 1) {
      attn = mlx_sys::fast::scaled_dot_product_attention(q, kk, v, scale, false);
    } else {
      std::vector<MlxArray> frames;
      for (std::uint32_t f = 0; f < grid.t; ++f) {
        // Frames are consecutive runs of rows: for a 2x4x4 grid, frame_len is 16 and the second
        // frame is rows 16 to 32.
        const int32_t a = static_cast<int32_t>(f) * frame_len, e = a + frame_len;
        auto seq = [&](const MlxArray& t) { return ops::slice(t, {0, 0, a, 0}, {1, nh, e, hd}, {1, 1, 1, 1}); };
        frames.push_back(mlx_sys::fast::scaled_dot_product_attention(seq(q), seq(kk), seq(v), scale, false));
      }
      // Pointers are taken only once frames is full, since push_back may move its elements.
      std::vector<const MlxArray*> ptrs;
      for (const MlxArray& f : frames) ptrs.push_back(&f);
      attn = ops::concatenate(ptrs, 2);
    }
    attn = ops::reshape(ops::transpose(attn, {0, 2, 1, 3}), {n, h32});
    x = ops::add(x, vision_linear(attn, blk.proj));
    MlxArray f = layer_norm_optional(x, blk.norm2);
    f = vision_linear(ops::gelu_approx(vision_linear(f, blk.linear_fc1)), blk.linear_fc2);
    x = ops::add(x, f);
    const auto& ds = c.deepstack_visual_indexes;
    // j is the place in the configured list, not the block number: with {5, 11, 17}, block 11 uses
    // merger 1. Maps are appended in block order, and a repeated index finds only its first place.
    if (auto it = std::find(ds.begin(), ds.end(), b); it != ds.end()) {
      const auto j = static_cast<std::size_t>(it - ds.begin());
      // The loader takes one merger per index, so j names one; a record built without them
      // would index past the merger list, and then contributes no map (the prefill's count
      // check refuses the request).
      if (j < weights.deepstack_mergers.size()) {
        MlxArray feat = merger_forward(x, weights.deepstack_mergers[j], static_cast<std::uint32_t>(hidden), m);
        const std::vector<int32_t> fs = feat.shape();
        out.deepstack.push_back(ops::reshape(feat, {1, fs[0], fs.back()}));
      }
    }
  }
  MlxArray tokens = merger_forward(x, weights.merger, static_cast<std::uint32_t>(hidden), m);
  const std::vector<int32_t> ts = tokens.shape();
  out.soft_tokens = ops::reshape(tokens, {1, ts[0], ts.back()});
  return out;
}

}  // namespace zo::model
