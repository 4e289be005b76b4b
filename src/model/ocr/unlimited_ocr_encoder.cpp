/*
 * Runs the SAM and CLIP stages on channel-last arrays, built from small dense, convolution and
 * norm helpers that other code can call too. sam_forward embeds patches, adds a position table,
 * passes the grid through the blocks and shrinks it with the neck and two more convolutions;
 * clip_forward flattens such a grid into tokens behind a class token and runs its transformer
 * layers. The grid size found at the start of each stage selects between the tables for the global
 * view and those for a tile. Both stages share one attention helper, and SAM alone gives it a
 * relative position bias.
 */
#include "model/ocr/unlimited_ocr_encoder.h"

#include <algorithm>
#include <cmath>

#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"

namespace zo::model::ocr {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

// The SAM width must be a multiple of this, since sam_attention divides by it to get the head
// width: 24 channels give heads of width 2.
constexpr int32_t kSamHeads = 12;
constexpr int32_t kClipHeads = 16;
constexpr int32_t kClipHeadDim = 64;
constexpr int32_t kClipWidth = kClipHeads * kClipHeadDim;
// This is 1 / sqrt(64), matching kClipHeadDim. SAM attention uses the same constant and does not
// derive it from its own head width.
constexpr float kOcrAttentionScale = 0.125f;

// The fused scaled-dot-product attention over [batch, heads, T, d], with the bias as an additive
// mask when there is one.
MlxArray ocr_attention(const MlxArray& q, const MlxArray& k, const MlxArray& v, const MlxArray* bias) {
  if (bias == nullptr) return mlx_sys::fast::scaled_dot_product_attention(q, k, v, kOcrAttentionScale, false);
  return mlx_sys::fast::scaled_dot_product_attention_with_mask(q, k, v, kOcrAttentionScale,
                                                               mlx_sys::fast::MaskMode::explicit_mask(*bias));
}

// q [B', h, w, d] and the tables [h, h, d], [w, w, d] -> bias [B', h*w, h*w].
MlxArray sam_rel_bias(const MlxArray& q, const MlxArray& rh, const MlxArray& rw, int32_t h, int32_t w) {
  const int32_t n = q.shape_view()[0];
  const int32_t d = q.shape_view()[3];
  // rel_h[n, i, j, k] = sum_c q[n, i, j, c] rh[i, k, c]: one product per query row i.
  MlxArray qh = ops::reshape(ops::transpose(q, {1, 0, 2, 3}), {h, n * w, d});
  MlxArray rel_h = ops::matmul(qh, ops::transpose(rh, {0, 2, 1}));  // [h, n*w, h]
  // Moves the batch axis back to the front, giving [n, h, w, h]: for each query cell, one term per
  // key row.
  rel_h = ops::transpose(ops::reshape(rel_h, {h, n, w, h}), {1, 0, 2, 3});
  // rel_w[n, i, j, l] = sum_c q[n, i, j, c] rw[j, l, c]: one product per query column j.
  MlxArray qw = ops::reshape(ops::transpose(q, {2, 0, 1, 3}), {w, n * h, d});
  MlxArray rel_w = ops::matmul(qw, ops::transpose(rw, {0, 2, 1}));  // [w, n*h, w]
  rel_w = ops::transpose(ops::reshape(rel_w, {w, n, h, w}), {1, 2, 0, 3});
  // The axes of length 1 broadcast, so entry (i, j, k, l) is rel_h[i, j, k] + rel_w[i, j, l]. The
  // final reshape numbers queries i * w + j and keys k * w + l, the same row-major order in which
  // sam_attention flattens its cells.
  MlxArray bias = ops::add(ops::reshape(rel_h, {n, h, w, h, 1}), ops::reshape(rel_w, {n, h, w, 1, w}));
  return ops::reshape(bias, {n, h * w, h * w});
}

// Self attention of one SAM block over y [b, h, w, C].
MlxArray sam_attention(const SamAttention& attn, const MlxArray& y, bool tile_grid) {
  const int32_t b = y.shape_view()[0], h = y.shape_view()[1], w = y.shape_view()[2], c = y.shape_view()[3];
  const int32_t d = c / kSamHeads;
  // One projection yields queries, keys and values side by side in 3 * C channels. The transpose
  // brings that axis to the front for the split, and batch and heads are merged so that the query
  // part can also be reshaped into the grid sam_rel_bias expects.
  MlxArray qkv = ops::reshape(dense_forward(attn.qkv, y), {b, h * w, 3, kSamHeads, d});
  qkv = ops::reshape(ops::transpose(qkv, {2, 0, 3, 1, 4}), {3, b * kSamHeads, h * w, d});
  std::vector<MlxArray> parts = ops::split(qkv, 3, 0);
  auto head_view = [&](const MlxArray& a) { return ops::reshape(a, {b, kSamHeads, h * w, d}); };
  const MlxArray q = head_view(parts[0]), k = head_view(parts[1]), v = head_view(parts[2]);

  // The resized table is taken only for a tile grid and only when present; otherwise the stored
  // one serves.
  const std::optional<MlxArray>& h_table = tile_grid && attn.rel_pos_h_local ? attn.rel_pos_h_local : attn.rel_pos_h;
  const std::optional<MlxArray>& w_table = tile_grid && attn.rel_pos_w_local ? attn.rel_pos_w_local : attn.rel_pos_w;
  std::optional<MlxArray> bias;
  // The term needs both tables. If either is missing, attention runs without any bias, not with
  // the one axis that is left.
  if (h_table && w_table) {
    const MlxArray rh = get_rel_pos(static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h), *h_table);
    const MlxArray rw = get_rel_pos(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(w), *w_table);
    const MlxArray q_grid = ops::reshape(parts[0], {b * kSamHeads, h, w, d});
    bias = ops::reshape(sam_rel_bias(q_grid, rh, rw, h, w), {b, kSamHeads, h * w, h * w});
    // The fused attention takes its additive mask in the queries' dtype; a float32 bias (from
    // float32 tables) beside bfloat16 queries would be refused by the array library.
    if (bias->dtype() != q.dtype()) bias = ops::astype(*bias, q.dtype());
  }
  MlxArray out = ocr_attention(q, k, v, bias ? &*bias : nullptr);  // [b, 12, hw, d]
  out = ops::reshape(ops::transpose(ops::reshape(out, {b, kSamHeads, h, w, d}), {0, 2, 3, 1, 4}), {b, h, w, c});
  return dense_forward(attn.proj, out);
}

// Each half normalises its input and adds its result back. A window of 0 attends over the whole
// grid; any other value cuts the grid into squares that attend separately.
MlxArray sam_block_forward(const SamBlock& block, const MlxArray& x, bool tile_grid) {
  const int32_t bsz = x.shape_view()[0], h = x.shape_view()[1], w = x.shape_view()[2], c = x.shape_view()[3];
  MlxArray y = norm_forward(block.norm1, x);
  if (block.window == 0) {
    y = sam_attention(block.attn, y, tile_grid);
  } else {
    const auto win = static_cast<int32_t>(block.window);
    // Rounds each side up to a multiple of the window. With a window of 14, a side of 64 becomes
    // 70 and the grid gives 25 windows; a side of 40 becomes 42 and gives 9.
    const int32_t hp = (h + win - 1) / win * win, wp = (w + win - 1) / win * win;
    // Zeros go in after the last row and column only, which is why the slice further down can
    // start at the origin to remove them.
    if (hp != h || wp != w) y = ops::pad(y, {1, 2}, {0, 0}, {hp - h, wp - w}, ops::cached_scalar(y.dtype(), 0.0f));
    y = ops::reshape(y, {bsz, hp / win, win, wp / win, win, c});
    // Swapping axes 2 and 3 puts the rows and columns of one window next to each other. Windows
    // then become batch entries, so no cell attends outside its own.
    y = ops::reshape(ops::transpose(y, {0, 1, 3, 2, 4, 5}), {bsz * (hp / win) * (wp / win), win, win, c});
    // A window has the same size in both kinds of view, so the stored tables fit even on a tile
    // and the resized ones must not be used.
    y = sam_attention(block.attn, y, false);
    y = ops::reshape(y, {bsz, hp / win, wp / win, win, win, c});
    // The same swap undoes itself and puts the windows back in their places in the padded grid.
    y = ops::reshape(ops::transpose(y, {0, 1, 3, 2, 4, 5}), {bsz, hp, wp, c});
    if (hp != h || wp != w) y = ops::slice(y, {0, 0, 0, 0}, {bsz, h, w, c}, {1, 1, 1, 1});
  }
  MlxArray out = ops::add(x, y);
  return ops::add(out, dense_forward(block.lin2, ops::gelu(dense_forward(block.lin1, norm_forward(block.norm2, out)))));
}

}  // namespace

// Weights are stored [out, in], hence the transpose; the product acts on the last axis, so grids
// and token lists both work.
MlxArray dense_forward(const DenseLinear& linear, const MlxArray& x) {
  MlxArray y = ops::matmul(x, ops::transpose(linear.weight, {1, 0}));
  return linear.bias ? ops::add(y, *linear.bias) : y;
}

MlxArray conv_forward(const DenseLinearLikeConv& conv, const MlxArray& x) {
  MlxArray y = ops::conv2d(x, conv.weight, conv.stride, conv.padding, 1);
  return conv.bias ? ops::add(y, *conv.bias) : y;
}

MlxArray norm_forward(const LayerNormW& norm, const MlxArray& x) {
  return ops::layer_norm(x, norm.weight, norm.bias, norm.eps);
}

// For equal sizes the row is i - j + size - 1, which runs from 0 to 2 * size - 2, so a side of 14
// needs 27 rows and one of 64 needs 127. The table is not resized here and must already fit.
MlxArray get_rel_pos(std::uint32_t q_size, std::uint32_t k_size, const MlxArray& table) {
  const float q_ratio = std::max(static_cast<float>(k_size) / static_cast<float>(q_size), 1.0f);
  const float k_ratio = std::max(static_cast<float>(q_size) / static_cast<float>(k_size), 1.0f);
  std::vector<std::uint32_t> index(std::size_t{q_size} * k_size);
  for (std::uint32_t i = 0; i < q_size; ++i) {
    for (std::uint32_t j = 0; j < k_size; ++j) {
      // The smaller side is stretched to the larger. With 2 queries and 4 keys, q_ratio is 2, and
      // query 1 against key 0 gives 2 - 0 + 3 = 5. The last term keeps the result from going
      // negative, so the cast to unsigned is sound.
      const float rel =
          static_cast<float>(i) * q_ratio - static_cast<float>(j) * k_ratio + static_cast<float>(k_size - 1) * k_ratio;
      index[std::size_t{i} * k_size + j] = static_cast<std::uint32_t>(static_cast<std::int32_t>(rel));
    }
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(index.data()), index.size() * 4);
  const MlxArray idx = MlxArray::from_raw_data(bytes, {static_cast<int32_t>(index.size())}, mlx_sys::MlxDtype::Uint32);
  const int32_t d = table.shape_view()[1];
  return ops::reshape(ops::take(table, idx, 0), {static_cast<int32_t>(q_size), static_cast<int32_t>(k_size), d});
}

MlxArray sam_forward(const SamEncoder& sam, const MlxArray& pixels) {
  // The views arrive in bfloat16; a checkpoint stored in another float type takes them in its
  // own, since the convolution needs one dtype for its input and its weight.
  const MlxArray in =
      pixels.dtype() == sam.patch_embed.weight.dtype() ? pixels : ops::astype(pixels, sam.patch_embed.weight.dtype());
  MlxArray x = conv_forward(sam.patch_embed, in);  // [B, S/16, S/16, C]
  // A 640-pixel tile yields 40 cells a side and a 1024-pixel view 64. The flag selects the
  // position table here and the relative tables in the blocks without windows.
  const bool tile_grid = x.shape_view()[1] == static_cast<int32_t>(kSamLocalGrid);
  x = ops::add(x, tile_grid ? sam.pos_embed_local : sam.pos_embed);
  for (const SamBlock& block : sam.blocks) x = sam_block_forward(block, x, tile_grid);
  x = norm_forward(sam.neck1, conv_forward(sam.neck0, x));
  x = norm_forward(sam.neck3, conv_forward(sam.neck2, x));
  return conv_forward(sam.net_3, conv_forward(sam.net_2, x));
}

MlxArray clip_forward(const ClipVision& clip, const MlxArray& features) {
  const int32_t b = features.shape_view()[0];
  const int32_t cells = features.shape_view()[1] * features.shape_view()[2];
  const int32_t tokens = 1 + cells;
  MlxArray x = ops::reshape(features, {b, cells, features.shape_view()[3]});
  const mlx_sys::MlxDtype dtype = x.dtype();
  // The single class embedding is repeated for each view and placed at token 0, so cell (r, c) of
  // a grid with side g becomes token 1 + r * g + c.
  MlxArray cls = ops::broadcast_to(ops::reshape(clip.class_embedding, {1, 1, kClipWidth}), {b, 1, kClipWidth});
  // Joining a float32 class token to bfloat16 cells would promote the whole sequence to float32.
  if (cls.dtype() != dtype) cls = ops::astype(cls, dtype);
  x = ops::concatenate({&cls, &x}, 1);
  // 257 tokens select the full table, and any other count falls to the local one. The reshape
  // below then demands exactly that many rows.
  const MlxArray& table =
      clip.position_embedding.shape_view()[0] == tokens ? clip.position_embedding : clip.position_embedding_local;
  MlxArray pos = ops::reshape(table, {1, tokens, kClipWidth});
  if (pos.dtype() != dtype) pos = ops::astype(pos, dtype);
  x = norm_forward(clip.pre_layrnorm, ops::add(x, pos));
  for (const ClipEncoderLayer& layer : clip.layers) {
    std::vector<MlxArray> qkv = ops::split(dense_forward(layer.qkv_proj, norm_forward(layer.layer_norm1, x)), 3, -1);
    auto heads = [&](const MlxArray& a) {
      return ops::transpose(ops::reshape(a, {b, tokens, kClipHeads, kClipHeadDim}), {0, 2, 1, 3});
    };
    // No bias is passed: positions reach CLIP only through the table added before the first layer.
    MlxArray a = ocr_attention(heads(qkv[0]), heads(qkv[1]), heads(qkv[2]), nullptr);
    a = ops::reshape(ops::transpose(a, {0, 2, 1, 3}), {b, tokens, kClipWidth});
    x = ops::add(x, dense_forward(layer.out_proj, a));
    x = ops::add(x, dense_forward(layer.fc2, ops::gelu(dense_forward(layer.fc1, norm_forward(layer.layer_norm2, x)))));
  }
  // The class token is still at index 0, and no norm follows the last layer.
  return x;
}

}  // namespace zo::model::ocr
