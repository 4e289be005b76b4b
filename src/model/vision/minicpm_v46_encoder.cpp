/*
 * Turns one image's pixels into tokens of the language model's width and writes them over the
 * placeholder rows of a prompt's embeddings. The prefill entry point encodes the images one at a
 * time, checks token count, width and span for each, and feeds each spliced text into the next
 * splice. Inside the encoder the running grid (rows, cols) travels with the token array, and each
 * merge step divides it, so both must change together. Attention, the two-layer MLP and block
 * gathering are shared helpers: attention serves the encoder layers and the window merger, and the
 * MLP also serves the final merger blocks.
 */
#include "model/vision/minicpm_v46_encoder.h"

#include "base/text.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/vision/qwen3_vl_encoder.h"
#include "model/vision/vision_upload.h"
#include "model/vision/visual_splice.h"

namespace zo::model {

namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;

MlxArray minicpm_norm(const MlxArray& x, const VisionLayerNorm& n) { return layer_norm_optional(x, n.affine, n.eps); }

// The output width is set by fc2 alone, which lets the merger blocks use the same function to
// change the token width while the encoder layers keep it.
MlxArray minicpm_mlp(const MlxArray& x, const VisionAffine& fc1, const VisionAffine& fc2) {
  return vision_linear(ops::gelu_approx(vision_linear(x, fc1)), fc2);
}

// The sentence is left open on purpose: callers append the merger's name and its size, as in "3x4
// is not divisible by VitMerger 2x2".
std::string grid_text(std::uint64_t rows, std::uint64_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols) + " is not divisible by ";
}

// [rows * cols, C] tokens gathered into blocks of a x b grid cells: [(rows/a) * (cols/b), a * b, C].
MlxArray gather_blocks(const MlxArray& x, std::uint64_t rows, std::uint64_t cols, std::uint64_t a, std::uint64_t b,
                       int32_t width) {
  // The divisions below assume that a divides rows and b divides cols; both callers check this
  // first and return an error otherwise.
  const auto r = static_cast<int32_t>(rows), c = static_cast<int32_t>(cols), ai = static_cast<int32_t>(a),
             bi = static_cast<int32_t>(b);
  // Swapping axes 1 and 2 puts the cells of one block next to each other. On a 4x4 grid with 2x2
  // blocks, block 0 becomes tokens 0, 1, 4, 5; without the transpose the reshape would group 0, 1,
  // 2, 3 from a single row.
  const MlxArray grid = ops::reshape(x, {r / ai, ai, c / bi, bi, width});
  return ops::reshape(ops::transpose(grid, {0, 2, 1, 3, 4}), {(r / ai) * (c / bi), ai * bi, width});
}

}  // namespace

MlxArray minicpm_attention_forward(const MiniCpmV46Attention& attn, const MlxArray& query, const MlxArray& key,
                                   const MlxArray& value) {
  const std::vector<int32_t> qs = query.shape(), ks = key.shape();
  // The value sequence must be as long as the key sequence, because lk is used to split both.
  const int32_t b = qs[0], lq = qs[1], lk = ks[1], heads = static_cast<int32_t>(attn.heads),
                hd = static_cast<int32_t>(attn.head_dim);
  // Splits the last axis into heads and moves the heads ahead of the sequence: [B, len, D] becomes
  // [B, heads, len, head_dim].
  auto split = [&](const MlxArray& a, int32_t len) {
    return ops::transpose(ops::reshape(a, {b, len, heads, hd}), {0, 2, 1, 3});
  };
  const MlxArray q = split(vision_linear(query, attn.q_proj), lq);
  const MlxArray k = split(vision_linear(key, attn.k_proj), lk);
  const MlxArray v = split(vision_linear(value, attn.v_proj), lk);
  const MlxArray o = mlx_sys::fast::scaled_dot_product_attention(q, k, v, attn.scale, false);
  // Undoes the head split. The reshape needs heads * head_dim to equal the query width, which the
  // loader ensures by refusing a hidden size that the head count does not divide.
  return vision_linear(ops::reshape(ops::transpose(o, {0, 2, 1, 3}), {b, lq, qs[2]}), attn.out_proj);
}

std::vector<std::uint32_t> minicpm_position_ids(std::uint32_t nh, std::uint32_t nw, std::uint32_t side) {
  std::vector<std::uint32_t> ids;
  ids.reserve(static_cast<std::size_t>(nh) * nw);
  for (std::uint32_t j = 0; j < nh; ++j) {
    // Integer division runs left to right, so j * side / nh is floored to a table row before it is
    // multiplied by side. For a 2x3 grid on side 70, j = 1 gives row 35, offset 2450, and k = 2
    // gives 140 / 3 = 46, so the id is 2496. As j < nh and k < nw, ids stay below side * side; a
    // grid longer than the table makes neighbouring patches share a row.
    for (std::uint32_t k = 0; k < nw; ++k) ids.push_back(j * side / nh * side + k * side / nw);
  }
  return ids;
}

base::Result<MlxArray, std::string> minicpm_v46_image_features(const MiniCpmV46VisionWeights& weights,
                                                               const core::MiniCpmV46ImageRuntimeInput& image) {
  const MiniCpmV46VisionConfig& c = weights.config;
  const std::uint64_t h = image.height, w = image.width;
  std::size_t count = 0;
  // The element count is multiplied with overflow checks, because a wrapped product could match
  // the length of a much shorter buffer.
  if (__builtin_mul_overflow(static_cast<std::size_t>(3), static_cast<std::size_t>(h), &count) ||
      __builtin_mul_overflow(count, static_cast<std::size_t>(w), &count)) {
    return base::err(std::string("pixel tensor size overflow"));
  }
  if (image.pixel_values.size() != count) {
    return base::err("pixel buffer length " + std::to_string(image.pixel_values.size()) + " != H*W*3 (" +
                     std::to_string(h) + "x" + std::to_string(w) + "x3)");
  }
  const std::uint64_t p = c.patch_size, nh = h / p, nw = w / p;
  const std::vector<int32_t> shape{1, static_cast<int32_t>(h), static_cast<int32_t>(w), 3};
  // nh and nw were rounded down, so multiplying back exposes sides that are not multiples of the
  // patch size: height 18 with patch 4 gives 4 * 4 = 16, which differs from 18. A tower configured
  // for a channel count other than 3 is refused by the same comparison.
  const std::vector<int32_t> expected{1, static_cast<int32_t>(nh * p), static_cast<int32_t>(nw * p),
                                      static_cast<int32_t>(c.num_channels)};
  if (shape != expected) {
    return base::err("pixel tensor " + base::shape_text(shape) + ", expected " + base::shape_text(expected));
  }
  const auto d = static_cast<int32_t>(c.hidden_size);
  const MlxArray pixels = upload_f32(image.pixel_values, shape);
  const MlxArray& pw = weights.patch_embed.weight;
  // Pixels take the weight's dtype before the convolution. Kernel and stride both equal the patch
  // size, so patches do not overlap and the result has nh x nw cells.
  MlxArray x = ops::conv2d(ops::astype(pixels, pw.dtype()), pw, static_cast<int32_t>(p), 0, 1);
  if (weights.patch_embed.bias) x = ops::add(x, *weights.patch_embed.bias);
  // Flattening is row-major, the same order in which the position ids are generated; the addition
  // below pairs them by index.
  x = ops::reshape(x, {1, static_cast<int32_t>(nh * nw), d});
  const auto side = static_cast<std::uint32_t>(c.image_size / p);
  const std::vector<std::uint32_t> ids =
      minicpm_position_ids(static_cast<std::uint32_t>(nh), static_cast<std::uint32_t>(nw), side);
  const MlxArray pos = ops::take(weights.position_embedding, upload_u32(ids, {static_cast<int32_t>(ids.size())}), 0);
  x = ops::add(x, ops::reshape(pos, {1, static_cast<int32_t>(nh * nw), d}));

  // The current grid, in tokens. Each merge divides it, and later divisibility checks and reshapes
  // rely on it matching the token count of the array.
  std::uint64_t rows = nh, cols = nw;
  for (std::size_t i = 0; i < weights.layers.size(); ++i) {
    const MiniCpmV46VisionLayer& layer = weights.layers[i];
    const MlxArray n1 = minicpm_norm(x, layer.layer_norm1);
    x = ops::add(x, minicpm_attention_forward(layer.self_attn, n1, n1, n1));
    x = ops::add(x, minicpm_mlp(minicpm_norm(x, layer.layer_norm2), layer.fc1, layer.fc2));
    // The loader guarantees that insert_layer_id is below the layer count, so the window merger
    // runs exactly once for a loaded tower.
    if (i != c.insert_layer_id) continue;
    const MiniCpmV46VitMerger& vm = weights.vit_merger;
    const std::uint64_t wh = vm.window[0], ww = vm.window[1];
    if (rows % wh != 0 || cols % ww != 0) {
      return base::err("patch grid " + grid_text(rows, cols) + "VitMerger " + std::to_string(wh) + "x" +
                       std::to_string(ww));
    }
    // Windows take the place of the batch axis, so the attention below mixes tokens within a
    // window and not across windows.
    const MlxArray windows =
        gather_blocks(ops::reshape(x, {static_cast<int32_t>(rows * cols), d}), rows, cols, wh, ww, d);
    const MlxArray n = minicpm_norm(windows, vm.layer_norm1);
    const MlxArray r = ops::add(windows, minicpm_attention_forward(vm.self_attn, n, n, n));
    // The factor is cast to r's dtype so that the multiplication does not promote a
    // lower-precision tower to float32.
    const MlxArray inv = ops::astype(MlxArray::from_f32(1.0f / static_cast<float>(wh * ww)), r.dtype());
    const MlxArray mean = ops::multiply(ops::sum_axis(r, 1, false), inv);
    const auto nwin = static_cast<int32_t>((rows / wh) * (cols / ww));
    // The tokens of a window are laid end to end: a 2x2 window at width 32 becomes one row of 128
    // values. linear_2 has to bring it back to d, since the window mean is added to it as the
    // residual.
    MlxArray y = ops::reshape(r, {nwin, static_cast<int32_t>(wh * ww) * d});
    y = minicpm_mlp(minicpm_norm(y, vm.pre_norm), vm.linear_1, vm.linear_2);
    x = ops::reshape(ops::add(mean, y), {1, nwin, d});
    // The remaining layers see the smaller grid: 8x8 patches with a 2x2 window continue as 4x4, or
    // 16 tokens.
    rows /= wh;
    cols /= ww;
  }
  MlxArray y = ops::reshape(minicpm_norm(x, weights.post_layernorm), {static_cast<int32_t>(rows * cols), d});
  int32_t width = d;
  for (const MiniCpmV46MergerBlock& block : weights.merger_blocks) {
    const std::uint64_t mh = weights.merge_kernel[0], mw = weights.merge_kernel[1];
    // Checked again for each block because the grid has shrunk since the last check. A 6x6 patch
    // grid passes the 2x2 window merger, arrives here as 3x3 and is refused.
    if (rows % mh != 0 || cols % mw != 0) {
      return base::err("post-ViT grid " + grid_text(rows, cols) + "merger " + std::to_string(mh) + "x" +
                       std::to_string(mw));
    }
    const MlxArray blocks = gather_blocks(y, rows, cols, mh, mw, width);
    const auto n = static_cast<int32_t>((rows / mh) * (cols / mw));
    y = ops::reshape(blocks, {n, static_cast<int32_t>(mh * mw) * width});
    y = minicpm_mlp(minicpm_norm(y, block.pre_norm), block.linear_1, block.linear_2);
    // The new width comes from the projection's weights, so it is read back from the result; the
    // next block needs it to flatten its tokens.
    width = y.shape().back();
    rows /= mh;
    cols /= mw;
  }
  return y;
}

base::Result<MlxArray, std::string> minicpm_v46_prefill_embeddings(
    const ModelWeights& weights, MlxArray text, std::span<const core::MiniCpmV46ImageRuntimeInput> images) {
  // A prompt without images passes through before the tower is looked up, so it works on weights
  // that have none.
  if (images.empty()) return text;
  const MiniCpmV46VisionWeights* tower = family_weights_as<MiniCpmV46ModelWeights>(weights).vision.get();
  if (tower == nullptr) return base::err(std::string("MiniCPM-V 4.6 image input requires a loaded vision tower"));
  const std::vector<int32_t> ts = text.shape();
  const std::uint64_t len = ts.size() >= 2 ? static_cast<std::uint64_t>(ts[1]) : 0;
  const std::uint64_t hidden = ts.empty() ? 0 : static_cast<std::uint64_t>(ts.back());
  auto geometry = [](const std::string& t) { return base::err("MiniCPM-V 4.6 geometry invalid: " + t); };
  for (const core::MiniCpmV46ImageRuntimeInput& image : images) {
    auto features = minicpm_v46_image_features(*tower, image);
    if (!features.ok()) return geometry(features.error());
    const std::vector<int32_t> fs = features->shape();
    const std::uint64_t n = fs.empty() ? 0 : static_cast<std::uint64_t>(fs[0]);
    const std::uint64_t width = fs.size() >= 2 ? static_cast<std::uint64_t>(fs[1]) : 0;
    // The prompt was laid out with soft_token_count placeholders, so a different count would leave
    // placeholders unfilled or overwrite the text after them.
    if (n != image.soft_token_count) {
      return geometry("vision tower produced " + std::to_string(n) + " tokens, request reserved " +
                      std::to_string(image.soft_token_count));
    }
    if (width != hidden) {
      return geometry("vision merger output width " + std::to_string(width) + ", language hidden width " +
                      std::to_string(hidden));
    }
    // The rows take the text's dtype, so the splice does not change the dtype of the prompt.
    MlxArray rows = ops::reshape(features->dtype() == text.dtype() ? *features : ops::astype(*features, text.dtype()),
                                 {1, static_cast<int32_t>(n), static_cast<int32_t>(hidden)});
    const std::uint64_t start = image.placeholder_index;
    // The sum saturates instead of wrapping, so a huge placeholder_index fails the length check
    // rather than passing as a small end.
    const std::uint64_t end = start > UINT64_MAX - n ? UINT64_MAX : start + n;
    if (end > len) {
      return base::err("MiniCPM-V 4.6 image scatter failed: placeholder span " + std::to_string(start) + ".." +
                       std::to_string(end) + " exceeds prompt length " + std::to_string(len));
    }
    std::vector<std::uint64_t> span(n);
    for (std::uint64_t i = 0; i < n; ++i) span[i] = start + i;
    auto spliced = scatter_or_add_visual(text, rows, span, false);
    if (!spliced.ok()) return base::err("MiniCPM-V 4.6 image scatter failed: " + spliced.error().message());
    // The spliced result is the input of the next image, so the replacements accumulate. A later
    // failure returns the error and no partly spliced text.
    text = std::move(*spliced);
  }
  return text;
}

}  // namespace zo::model
