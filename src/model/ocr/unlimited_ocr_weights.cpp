/*
 * Moves the vision tensors out of the loaded map into typed structs and derives extra position
 * tables for a second, local grid size. load_unlimited_ocr_vision_weights decides whether the
 * model has a vision part, takes the projector and separator rows, then runs load_sam and
 * load_clip and clears what is left under their prefixes. The tensor map is the shared state:
 * take_arr removes what it returns, so a failed load leaves the map partly consumed. Derived
 * tables are computed on the host in float32 and cast back to the dtype of their source.
 */
#include "model/ocr/unlimited_ocr_weights.h"
#include "model/weights/tensor_taking.h"

#include <cmath>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model::ocr {

namespace {

using OcrResult = base::Result<void, UnlimitedOcrError>;

// Replaces the first {} with the index: "sam_model.blocks.{}" and 7 give "sam_model.blocks.7". The
// pattern must contain the placeholder, because std::string::replace throws when find returns
// npos.
std::string ocr_name(const char* pattern, std::size_t i) {
  std::string s(pattern);
  return s.replace(s.find("{}"), 2, std::to_string(i));
}

// Hands over the array and drops its entry, so asking for the same name twice reports it missing
// the second time.
base::Result<MlxArray, UnlimitedOcrError> take_arr(LoadedTensors& tensors, const std::string& name) {
  auto it = tensors.find(name);
  if (it == tensors.end()) return base::err(UnlimitedOcrError::weight_missing(name));
  MlxArray a = std::move(it->second);
  tensors.erase(it);
  return a;
}

// Stride and padding come from the caller because they are not read from the tensors. With
// bias_required a missing bias fails the load; otherwise it leaves the field empty.
base::Result<DenseLinearLikeConv, UnlimitedOcrError> take_conv(LoadedTensors& tensors, const std::string& name,
                                                               int stride, int padding, bool bias_required) {
  DenseLinearLikeConv c;
  ZO_TRY(c.weight, take_arr(tensors, name + ".weight"));
  if (bias_required) {
    ZO_TRY(c.bias, take_arr(tensors, name + ".bias"));
  } else {
    c.bias = take_present(tensors, name + ".bias");
  }
  c.stride = stride;
  c.padding = padding;
  return c;
}

// Weight and bias are both required here, unlike in take_linear. The callers pass eps: 1e-5 for
// the CLIP pre-norm and 1e-6 for the other norms.
base::Result<LayerNormW, UnlimitedOcrError> take_ln(LoadedTensors& tensors, const std::string& name, float eps) {
  LayerNormW n;
  ZO_TRY(n.weight, take_arr(tensors, name + ".weight"));
  ZO_TRY(n.bias, take_arr(tensors, name + ".bias"));
  n.eps = eps;
  return n;
}

// An absent bias is accepted and left empty, so code using the layer must test for it.
base::Result<DenseLinear, UnlimitedOcrError> take_linear(LoadedTensors& tensors, const std::string& name) {
  DenseLinear l;
  ZO_TRY(l.weight, take_arr(tensors, name + ".weight"));
  l.bias = take_present(tensors, name + ".bias");
  return l;
}

// Casts first so that tables of another dtype can be read as floats, and evaluates because MLX is
// lazy and the data must exist before it is read. The result is a copy that outlives the temporary
// array.
std::vector<float> array_f32_values(const MlxArray& a) {
  MlxArray f = mlx_sys::ops::astype(a, mlx_sys::MlxDtype::Float32);
  mlx_sys::eval({&f});
  return {f.data_f32().begin(), f.data_f32().end()};
}

// The way back from array_f32_values: the product of `shape` must equal the number of values.
// Evaluating before the return completes the work while the caller's buffer is still alive.
MlxArray array_from_f32(std::span<const float> values, const std::vector<int32_t>& shape, mlx_sys::MlxDtype dtype) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(values.data()),
                                            values.size() * sizeof(float));
  MlxArray out = MlxArray::from_raw_data(bytes, shape, mlx_sys::MlxDtype::Float32);
  if (dtype != mlx_sys::MlxDtype::Float32) out = mlx_sys::ops::astype(out, dtype);
  mlx_sys::eval({&out});
  return out;
}

// Keys' cubic with coefficient a at distance u >= 0.
float ocr_cubic(float u, float a) {
  // The kernel is 1 at u = 0 and both pieces reach 0 at u = 1, so they join without a step. With a
  // = -0.5 it gives 0.5625 at u = 0.5 and -0.0625 at u = 1.5; the negative lobe can push results
  // slightly beyond the input range.
  if (u <= 1.0f) return (a + 2.0f) * u * u * u - (a + 3.0f) * u * u + 1.0f;
  if (u < 2.0f) return a * u * u * u - 5.0f * a * u * u + 8.0f * a * u - 4.0f * a;
  return 0.0f;
}

// One axis of resize_hwc_cubic over a [outer, n, inner] block -> [outer, m, inner].
std::vector<float> ocr_resize_axis(std::span<const float> in, std::size_t outer, std::uint32_t n, std::size_t inner,
                                   std::uint32_t m, bool antialias) {
  // The taps depend on the axis sizes alone, so one table serves each outer block.
  const auto taps = cubic_axis_weights(n, m, antialias);
  std::vector<float> out(outer * m * inner, 0.0f);
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::uint32_t i = 0; i < m; ++i) {
      float* dst = out.data() + (o * m + i) * inner;
      for (const CubicTap& t : taps[i]) {
        const float* src = in.data() + (o * n + t.index) * inner;
        // The inner block moves as a unit: in the height pass it is a whole row of w * c floats,
        // in the width pass the c channels of one cell.
        for (std::size_t k = 0; k < inner; ++k) dst[k] += t.weight * src[k];
      }
    }
  }
  return out;
}

// Builds one transformer block. A window of 0 marks a global block, and those blocks alone get
// relative-position tables resized to the local grid; windowed blocks keep just the stored ones.
base::Result<SamBlock, UnlimitedOcrError> load_sam_block(LoadedTensors& tensors, std::size_t i) {
  const std::string b = ocr_name("sam_model.blocks.{}", i);
  SamBlock block;
  block.window = is_sam_global_block(i) ? 0 : kSamWindow;
  ZO_TRY(block.attn.qkv, take_linear(tensors, b + ".attn.qkv"));
  ZO_TRY(block.attn.proj, take_linear(tensors, b + ".attn.proj"));
  block.attn.rel_pos_h = take_present(tensors, b + ".attn.rel_pos_h");
  block.attn.rel_pos_w = take_present(tensors, b + ".attn.rel_pos_w");
  if (block.window == 0) {
    // The resize interpolates between the rows of an [L, C] table; a table of another rank has
    // no such rows (reading its width would index past its shape), so it gets no resized copy.
    auto resized = [](const std::optional<MlxArray>& table) -> std::optional<MlxArray> {
      if (!table || table->ndim() != 2) return std::nullopt;
      const std::vector<int32_t> shape = table->shape();
      const std::vector<float> v = array_f32_values(*table);
      const std::vector<float> r =
          resize_relative_position(v, static_cast<std::uint32_t>(shape[0]), static_cast<std::uint32_t>(shape[1]));
      // A grid of n cells per side has offsets from -(n - 1) to n - 1, hence 2n - 1 rows.
      return array_from_f32(r, {2 * static_cast<int32_t>(kSamLocalGrid) - 1, shape[1]}, table->dtype());
    };
    block.attn.rel_pos_h_local = resized(block.attn.rel_pos_h);
    block.attn.rel_pos_w_local = resized(block.attn.rel_pos_w);
  }
  ZO_TRY(block.norm1, take_ln(tensors, b + ".norm1", 1e-6f));
  ZO_TRY(block.norm2, take_ln(tensors, b + ".norm2", 1e-6f));
  ZO_TRY(block.lin1, take_linear(tensors, b + ".mlp.lin1"));
  ZO_TRY(block.lin2, take_linear(tensors, b + ".mlp.lin2"));
  return block;
}

}  // namespace

// True for blocks 2, 5, 8, 11 and so on: the last of each group of three.
bool is_sam_global_block(std::size_t index) { return index % 3 == 2; }

// Lists, for each output position, the input positions it reads and their weights. Going from 64
// to 40 with antialias, scale is 1.6, support 3.2 and count 7; output 0 has its centre at 0.3 and
// tries taps -2 to 4. Taps -2 and -1 are outside the input and tap 4 is beyond the kernel, so 0 to
// 3 remain.
std::vector<std::vector<CubicTap>> cubic_axis_weights(std::uint32_t in, std::uint32_t out, bool antialias) {
  // Stays at 1 when enlarging, so antialias widens the kernel for shrinking only.
  const float scale = out < in ? static_cast<float>(in) / static_cast<float>(out) : 1.0f;
  const float stretch = antialias ? scale : 1.0f;
  const float support = 2.0f * stretch;
  // Without antialias the fifth tap lies more than 2 from the centre and gets weight 0, so at most
  // four are kept.
  const int count = antialias ? static_cast<int>(std::floor(4.0f * scale + 1.0f)) : 5;
  // PyTorch's bicubic interpolation uses the same pair, -0.5 with antialiasing and -0.75 without;
  // a different value would change the resized tables.
  const float a = antialias ? -0.5f : -0.75f;
  std::vector<std::vector<CubicTap>> taps(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    // Maps pixel centres, not corners, which keeps the grid symmetric: from 64 to 40 the first
    // centre is 0.3 and the last 62.7, each 0.3 from its end.
    const float centre = (static_cast<float>(i) + 0.5f) * static_cast<float>(in) / static_cast<float>(out) - 0.5f;
    const int first = static_cast<int>(std::floor(centre - support)) + 1;
    float sum = 0.0f;
    for (int k = 0; k < count; ++k) {
      const int tap = first + k;
      // Taps outside the input are dropped, not clamped to the edge; the division by the sum below
      // makes up for their weight.
      if (tap < 0 || tap >= static_cast<int>(in)) continue;
      const float w = ocr_cubic(std::fabs((centre - static_cast<float>(tap)) / stretch), a);
      if (w == 0.0f) continue;
      taps[i].push_back({static_cast<std::uint32_t>(tap), w});
      sum += w;
    }
    // Scaling the weights to a sum of 1 keeps a constant input constant, also at the borders where
    // taps were dropped.
    if (sum != 0.0f) {
      for (CubicTap& t : taps[i]) t.weight /= sum;
    }
  }
  return taps;
}

// Resizes height first, then width, which a separable kernel allows. The intermediate is [out_h,
// w, c], so the second pass uses out_h as its outer count. `values` must hold h * w * c floats in
// row-major order.
std::vector<float> resize_hwc_cubic(std::span<const float> values, std::uint32_t h, std::uint32_t w, std::uint32_t c,
                                    std::uint32_t out_h, std::uint32_t out_w, bool antialias) {
  const std::vector<float> rows = ocr_resize_axis(values, 1, h, std::size_t{w} * c, out_h, antialias);
  return ocr_resize_axis(rows, out_h, w, c, out_w, antialias);
}

// Interpolates linearly between table rows, separately for each channel. When `rows` equals kOut,
// s is i and f is 0, so the table comes back unchanged.
std::vector<float> resize_relative_position(std::span<const float> table, std::uint32_t rows, std::uint32_t c) {
  constexpr std::uint32_t kOut = 2 * kSamLocalGrid - 1;
  std::vector<float> out(std::size_t{kOut} * c);
  for (std::uint32_t i = 0; i < kOut; ++i) {
    // Scales the index directly, without the half-pixel shift cubic_axis_weights applies; s stays
    // below `rows`.
    const float s = static_cast<float>(i) * static_cast<float>(rows) / static_cast<float>(kOut);
    const auto fl = static_cast<std::uint32_t>(std::floor(s));
    const std::uint32_t j = std::min(fl, rows - 1);
    // The upper neighbour can pass the end when the table is no longer than the output; the clamp
    // then repeats the last row.
    const std::uint32_t k = std::min(fl + 1, rows - 1);
    const float f = s - static_cast<float>(j);
    for (std::uint32_t ch = 0; ch < c; ++ch) {
      out[std::size_t{i} * c + ch] = (1.0f - f) * table[std::size_t{j} * c + ch] + f * table[std::size_t{k} * c + ch];
    }
  }
  return out;
}

base::Result<SamEncoder, UnlimitedOcrError> load_sam(LoadedTensors& tensors) {
  SamEncoder sam;
  // Stride 16 divides the 1024 side of the global view into 64 cells, the grid the position table
  // is checked against below.
  ZO_TRY(sam.patch_embed, take_conv(tensors, "sam_model.patch_embed.proj", 16, 0, true));
  ZO_TRY(sam.pos_embed, take_arr(tensors, "sam_model.pos_embed"));
  const std::vector<int32_t> pos_shape = sam.pos_embed.shape();
  // Checked before the resize, which reads 64 * 64 * C floats by index. A wrong shape is reported
  // as a missing weight whose text names the expected shape.
  if (pos_shape.size() != 4 || pos_shape[0] != 1 || pos_shape[1] != 64 || pos_shape[2] != 64) {
    return base::err(UnlimitedOcrError::weight_missing("sam_model.pos_embed of shape [1, 64, 64, C]"));
  }
  const auto c = static_cast<std::uint32_t>(pos_shape[3]);
  // Shrinks with antialias on, whereas load_clip resizes its table with it off; the two flags
  // select different kernels.
  const std::vector<float> local =
      resize_hwc_cubic(array_f32_values(sam.pos_embed), 64, 64, c, kSamLocalGrid, kSamLocalGrid, true);
  sam.pos_embed_local =
      array_from_f32(local, {1, static_cast<int32_t>(kSamLocalGrid), static_cast<int32_t>(kSamLocalGrid), pos_shape[3]},
                     sam.pos_embed.dtype());
  for (std::size_t i = 0; i < kSamBlocks; ++i) {
    ZO_TRY(SamBlock block, load_sam_block(tensors, i));
    sam.blocks.push_back(std::move(block));
  }
  ZO_TRY(sam.neck0, take_conv(tensors, "sam_model.neck.0", 1, 0, false));
  ZO_TRY(sam.neck1, take_ln(tensors, "sam_model.neck.1", 1e-6f));
  ZO_TRY(sam.neck2, take_conv(tensors, "sam_model.neck.2", 1, 1, false));
  ZO_TRY(sam.neck3, take_ln(tensors, "sam_model.neck.3", 1e-6f));
  // These last two convolutions have stride 2, so each reduces the grid further, unlike the
  // stride-1 neck before them.
  ZO_TRY(sam.net_2, take_conv(tensors, "sam_model.net_2", 2, 1, false));
  ZO_TRY(sam.net_3, take_conv(tensors, "sam_model.net_3", 2, 1, false));
  return sam;
}

base::Result<ClipVision, UnlimitedOcrError> load_clip(LoadedTensors& tensors) {
  ClipVision clip;
  ZO_TRY(clip.class_embedding, take_arr(tensors, "vision_model.embeddings.class_embedding"));
  ZO_TRY(clip.patch_embedding, take_conv(tensors, "vision_model.embeddings.patch_embedding", 14, 0, false));
  ZO_TRY(clip.position_embedding, take_arr(tensors, "vision_model.embeddings.position_embedding.weight"));
  const std::vector<int32_t> shape = clip.position_embedding.shape();
  // 257 is one class row plus 16 * 16 grid rows; the split below depends on that count.
  if (shape.size() != 2 || shape[0] != 257) {
    return base::err(
        UnlimitedOcrError::weight_missing("vision_model.embeddings.position_embedding.weight of shape [257, C]"));
  }
  const auto c = static_cast<std::uint32_t>(shape[1]);
  const std::vector<float> table = array_f32_values(clip.position_embedding);
  // The class row has no place in the grid, so it is copied as it is and the other 256 rows are
  // resized as a 16 x 16 x C image. It stays first, as in the source table.
  std::vector<float> local(table.begin(), table.begin() + c);  // the class row
  const std::vector<float> grid =
      resize_hwc_cubic(std::span<const float>(table).subspan(c), 16, 16, c, kClipLocalGrid, kClipLocalGrid, false);
  local.insert(local.end(), grid.begin(), grid.end());
  clip.position_embedding_local = array_from_f32(
      local, {static_cast<int32_t>(1 + kClipLocalGrid * kClipLocalGrid), shape[1]}, clip.position_embedding.dtype());
  // The lookup uses this exact spelling of the key; changing it would make take_ln look for a
  // different tensor.
  ZO_TRY(clip.pre_layrnorm, take_ln(tensors, "vision_model.pre_layrnorm", 1e-5f));
  for (std::size_t i = 0; i < kClipLayers; ++i) {
    const std::string l = ocr_name("vision_model.transformer.layers.{}", i);
    ClipEncoderLayer layer;
    ZO_TRY(layer.layer_norm1, take_ln(tensors, l + ".layer_norm1", 1e-6f));
    ZO_TRY(layer.qkv_proj, take_linear(tensors, l + ".self_attn.qkv_proj"));
    ZO_TRY(layer.out_proj, take_linear(tensors, l + ".self_attn.out_proj"));
    ZO_TRY(layer.layer_norm2, take_ln(tensors, l + ".layer_norm2", 1e-6f));
    ZO_TRY(layer.fc1, take_linear(tensors, l + ".mlp.fc1"));
    ZO_TRY(layer.fc2, take_linear(tensors, l + ".mlp.fc2"));
    clip.layers.push_back(std::move(layer));
  }
  return clip;
}

// Has three outcomes: an empty optional when there are neither SAM marker tensors nor a projector
// role, an error when something required is missing or refused, and otherwise the complete
// weights.
base::Result<std::optional<UnlimitedOcrVisionWeights>, WeightLoadError> load_unlimited_ocr_vision_weights(
    TensorSpecs specs, LoadedTensors& tensors) {
  using Out = std::optional<UnlimitedOcrVisionWeights>;
  // Both markers must be absent to count as no vision part. If one is present the load goes on,
  // and load_sam reports the other as missing if the earlier steps succeed.
  if (!tensors.contains("sam_model.pos_embed") && !tensors.contains("sam_model.patch_embed.proj.weight")) {
    // A projector without its encoder is an incomplete model, so it fails here instead of loading
    // as one without vision.
    if (has_role(specs, Role::UnlimitedOcrProjector, std::nullopt)) {
      return base::err(WeightLoadError::required_role_missing("unlimited_ocr vision (sam_model.* leftover tensors)"));
    }
    return Out();
  }
  // The projector is taken like every other quantised weight of the loader (take_weight_spec):
  // its companion and descriptor checks refuse scales, offsets or a descriptor the array
  // library's quantised matmul cannot run with, and a ".bias" companion stays the projection's
  // bias, because dropping a bias the checkpoint carries would shift every projected feature.
  auto take_role = [&](Role role, const char* label) -> LoadResult<QuantizedWeight> {
    const core::NativeTensorSpec* spec = find_entry(specs, role, std::nullopt);
    if (spec == nullptr) return base::err(WeightLoadError::required_role_missing(label));
    return take_weight_spec(tensors, *spec);
  };
  // The separator rows are plain arrays: only the named tensor itself is taken.
  auto take_plain_role = [&](Role role, const char* label) -> LoadResult<MlxArray> {
    const core::NativeTensorSpec* spec = find_entry(specs, role, std::nullopt);
    if (spec == nullptr) return base::err(WeightLoadError::required_role_missing(label));
    std::optional<MlxArray> a = take_present(tensors, spec->name);
    if (!a) return base::err(WeightLoadError::tensor_not_found(spec->name));
    return std::move(*a);
  };
  UnlimitedOcrVisionWeights w;
  ZO_TRY(w.projector, take_role(Role::UnlimitedOcrProjector, "unlimited_ocr_projector"));
  ZO_TRY(w.image_newline, take_plain_role(Role::UnlimitedOcrImageNewline, "unlimited_ocr_image_newline"));
  ZO_TRY(w.view_separator, take_plain_role(Role::UnlimitedOcrViewSeparator, "unlimited_ocr_view_separator"));
  // The encoder loaders fail with UnlimitedOcrError; this wraps their text in the error type this
  // function returns.
  auto layout = [](const UnlimitedOcrError& e) { return WeightLoadError::invalid_layer_layout(e.to_string()); };
  ZO_TRY_WITH(w.sam, load_sam(tensors), layout);
  ZO_TRY_WITH(w.clip, load_clip(tensors), layout);
  // Runs after both encoders have taken their tensors, so it removes just the entries neither of
  // them claimed. Done earlier, it would delete the weights they need.
  std::erase_if(tensors, [](const auto& entry) {
    return entry.first.starts_with("sam_model.") || entry.first.starts_with("vision_model.");
  });
  return Out(std::move(w));
}

}  // namespace zo::model::ocr
