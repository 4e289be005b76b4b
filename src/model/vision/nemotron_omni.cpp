/*
 * Loads a vision tower with its projector and optional audio part, runs images and audio clips
 * through them, and puts the resulting rows into a prompt's token embeddings. Loading checks the
 * configuration and the position table first, so the forward code can rely on a square table and a
 * hidden size divisible by the head count. At request time build_omni_prefill_embeddings embeds
 * the tokens and hands them to splice_omni_media, which handles images and then audio, passing the
 * updated embedding array from one item to the next. An image goes through patch embedding,
 * position grid, encoder blocks, cell merging and projector; its row count must equal the count
 * the request reserved. Failures come back as error values and no partly spliced array is
 * returned.
 */
#include "model/vision/nemotron_omni.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/saturating.h"
#include "base/text.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/layers/embedding.h"
#include "model/layers/projection.h"
#include "model/vision/qwen3_vl_encoder.h"
#include "model/vision/vision_upload.h"
#include "model/vision/visual_splice.h"

namespace zo::model {

namespace {

namespace json = base::json;
namespace ops = mlx_sys::ops;
namespace fast = mlx_sys::fast;
using mlx_sys::MlxDtype;
using namespace nemotron_omni;

constexpr std::string_view kRadioPrefix = "vision_model.radio_model";

// A missing key, a wrong type or a negative number yields the fallback, but an explicit 0 is
// returned as it stands, so the caller has to reject zeros.
std::uint64_t radio_size(const json::Value* object, std::string_view key, std::uint64_t fallback) {
  const json::Value* v = object != nullptr && object->is_object() ? object->find(key) : nullptr;
  return v != nullptr && v->is_u64() ? *v->as_u64() : fallback;
}

base::Err<WeightLoadError> radio_layout_error(std::string text) {
  return base::err(WeightLoadError::invalid_layer_layout(std::move(text)));
}

// A scalar in the operand's own type keeps half-precision arithmetic from being promoted to
// float32.
MlxArray scalar_of(const MlxArray& like, float v) { return ops::astype(MlxArray::from_f32(v), like.dtype()); }

// The four bilinear taps of a half-pixel resample of `side` cells onto `m` cells.
struct OmniTaps {
  // Indexed by target cell: the two source cells to blend and the weight of `hi`, with `lo`
  // getting 1 - frac.
  std::vector<std::uint32_t> lo, hi;
  std::vector<float> frac;
};

// Cell centres are aligned, not corners. Resampling 2 cells onto 4 uses scale 0.5: target 1 maps
// to 0.5 * 1.5 - 0.5 = 0.25, so it blends cells 0 and 1 with frac 0.25.
OmniTaps omni_taps(std::uint64_t side, std::uint64_t m) {
  OmniTaps t;
  const float scale = static_cast<float>(side) / static_cast<float>(m);
  const auto last = static_cast<std::int64_t>(side) - 1;
  for (std::uint64_t r = 0; r < m; ++r) {
    const float src = scale * (static_cast<float>(r) + 0.5f) - 0.5f;
    const auto f = static_cast<std::int64_t>(std::floor(src));
    // At the borders both taps clamp to the same cell. Target 0 in a 2 to 4 resample maps to -0.25
    // and gets lo = hi = 0; its frac is negative, but the weights still sum to 1, so the result is
    // exactly the edge cell.
    const std::int64_t i0 = std::clamp<std::int64_t>(f, 0, last), i1 = std::clamp<std::int64_t>(f + 1, 0, last);
    t.lo.push_back(static_cast<std::uint32_t>(i0));
    t.hi.push_back(static_cast<std::uint32_t>(i1));
    t.frac.push_back(src - static_cast<float>(i0));
  }
  return t;
}

// A pre-norm transformer block: attention and then the GELU feed-forward each read a normalised
// copy of x and add their output to the unnormalised x. Input and output are both [batch, tokens,
// channels], so blocks chain directly.
MlxArray radio_block(const RadioBlock& b, MlxArray x) {
  const std::vector<int32_t> s = x.shape();
  const int32_t bsz = s[0], t = s[1], c = s[2], h = b.attn.num_heads, d = b.attn.head_dim;
  MlxArray qkv = ops::reshape(b.attn.qkv.forward(b.norm1.forward(x)), {bsz, t, 3, h, d});
  // One linear layer yields query, key and value together. Moving the axis of size 3 to the front
  // gives [3, batch, heads, tokens, head_dim], from which part(0), part(1) and part(2) cut them in
  // that order.
  qkv = ops::transpose(qkv, {2, 0, 3, 1, 4});
  auto part = [&](int32_t i) {
    return ops::reshape(ops::slice(qkv, {i, 0, 0, 0, 0}, {i + 1, bsz, h, t, d}, {1, 1, 1, 1, 1}), {bsz, h, t, d});
  };
  MlxArray o = fast::scaled_dot_product_attention(part(0), part(1), part(2), b.attn.scale, false);
  // Heads must return to sit beside head_dim before the reshape; joining them without the
  // transpose would mix values of different tokens.
  o = ops::reshape(ops::transpose(o, {0, 2, 1, 3}), {bsz, t, c});
  x = ops::add(x, b.attn.proj.forward(o));
  return ops::add(x, b.fc2.forward(ops::gelu(b.fc1.forward(b.norm2.forward(x)))));
}

base::Err<NemotronOmniError> omni_error(NemotronOmniError::Kind kind, std::string detail = {}) {
  return base::err(NemotronOmniError{kind, std::move(detail)});
}

// Writes the n feature rows to the consecutive prompt positions starting at `placeholder`. The
// rows are cast to the embedding's type first, so the prompt keeps its own precision.
base::Result<MlxArray, NemotronOmniError> omni_scatter(const MlxArray& e, const MlxArray& rows,
                                                       std::uint64_t placeholder, std::uint64_t n) {
  std::vector<std::uint64_t> positions;
  positions.reserve(n);
  // Saturating keeps a huge placeholder from wrapping round to a small end index.
  const std::uint64_t end = base::sat_add(placeholder, n);
  for (std::uint64_t p = placeholder; p < end; ++p) positions.push_back(p);
  const MlxArray cast = rows.dtype() == e.dtype() ? rows : ops::astype(rows, e.dtype());
  auto spliced = scatter_or_add_visual(e, cast, positions, false);
  if (!spliced.ok()) return omni_error(NemotronOmniError::Kind::MediaScatterFailed, spliced.error().message());
  return std::move(spliced).value();
}

}  // namespace

std::string nemotron_omni::VisionConfig::debug_string() const {
  return "VisionConfig { hidden_size: " + std::to_string(hidden_size) +
         ", num_hidden_layers: " + std::to_string(num_hidden_layers) +
         ", num_attention_heads: " + std::to_string(num_attention_heads) +
         ", patch_size: " + std::to_string(patch_size) + " }";
}

// A missing config or a model_type that is not a string counts as another family. The first name
// must match exactly, the second in any ASCII case.
bool is_nemotron_omni_model_type(const std::optional<json::Value>& config) {
  if (!config || !config->is_object()) return false;
  const json::Value* t = config->find("model_type");
  if (t == nullptr || !t->is_string()) return false;
  return t->as_string() == "NemotronH_Nano_Omni_Reasoning_V3" ||
         base::equals_ignore_ascii_case(t->as_string(), "nemotron_h_nano_omni");
}

// Converts the ratio to the side, in patches, of the square merged into one token: 0.5 gives 2,
// and 0.8 gives 1.25, which rounds to 1 and means no merging. The loader admits only finite ratios
// in (0, 1] before calling this.
std::uint64_t nemotron_downsample_scale(float ratio) {
  // In 32-bit float, as the ratio is read: 1 / 0.4f rounds to 2.5f and so to 3, where a
  // double-precision quotient (2.4999999...) would give 2.
  const float inverse = 1.0f / ratio;
  const auto rounded = static_cast<std::uint64_t>(std::round(inverse));
  return rounded <= 1 ? 1 : rounded;
}

// An empty optional means another model family, not a failure; a matching family with missing or
// misshapen required tensors is an error.
LoadResult<std::optional<NemotronOmniWeights>> load_nemotron_omni_weights(const std::optional<json::Value>& config,
                                                                          LoadedTensors& tensors) {
  if (!is_nemotron_omni_model_type(config)) return std::optional<NemotronOmniWeights>();
  const json::Value* vc = config->find("vision_config");
  // A vision_config that is not an object is treated as absent, so the defaults below apply.
  if (vc != nullptr && !vc->is_object()) vc = nullptr;
  NemotronOmniWeights w;
  VisionConfig& c = w.config;
  c.hidden_size = radio_size(vc, "hidden_size", 1280);
  c.num_hidden_layers = radio_size(vc, "num_hidden_layers", 32);
  c.num_attention_heads = radio_size(vc, "num_attention_heads", 16);
  c.patch_size = radio_size(vc, "patch_size", 16);
  // The zero checks come before the modulo, which would otherwise divide by zero. Divisibility
  // matters because the blocks split hidden_size evenly over the heads: 1280 / 16 = 80 lanes each.
  if (c.hidden_size == 0 || c.num_hidden_layers == 0 || c.num_attention_heads == 0 || c.patch_size == 0 ||
      c.hidden_size % c.num_attention_heads != 0) {
    return radio_layout_error("invalid Nemotron RADIO config: " + c.debug_string());
  }
  const std::string p(kRadioPrefix);
  // The conditioner's mean and deviation are optional and their values are dropped. image_features
  // applies neither, so pixels have to arrive already normalised.
  take_present(tensors, p + ".input_conditioner.norm_mean");
  take_present(tensors, p + ".input_conditioner.norm_std");
  ZO_TRY(w.cls_token, take_required(tensors, p + ".model.patch_generator.cls_token.token"));
  ZO_TRY(w.embedder, load_dense_linear(tensors, p + ".model.patch_generator.embedder"));
  ZO_TRY(w.pos_embed, take_required(tensors, p + ".model.patch_generator.pos_embed"));
  // The table must be [1, n, hidden_size], since position_grid later reshapes it by exactly these
  // sizes.
  const std::vector<int32_t> ps = w.pos_embed.shape();
  if (ps.size() != 3 || ps[0] != 1 || static_cast<std::uint64_t>(ps[2]) != c.hidden_size) {
    return radio_layout_error("Nemotron RADIO pos_embed has shape " + base::shape_text(ps));
  }
  const auto n = static_cast<std::uint64_t>(ps[1]);
  // The floating-point root may land one off, so the two loops move it to the exact integer root
  // before the squareness test. A count of 16384 gives side 128; 1000 gives 31, and 31 * 31 = 961
  // is refused.
  auto side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  while (side * side > n) --side;
  while ((side + 1) * (side + 1) <= n) ++side;
  if (side * side != n)
    return radio_layout_error("Nemotron RADIO pos_embed token count " + std::to_string(n) + " is not square");
  w.pos_grid_side = side;
  const auto head_dim = static_cast<int32_t>(c.hidden_size / c.num_attention_heads);
  for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
    const std::string b = p + ".model.blocks." + std::to_string(l);
    RadioBlock block;
    ZO_TRY(block.norm1, load_layer_norm(tensors, b + ".norm1"));
    ZO_TRY(block.attn.qkv, load_dense_linear(tensors, b + ".attn.qkv"));
    ZO_TRY(block.attn.proj, load_dense_linear(tensors, b + ".attn.proj"));
    ZO_TRY(block.norm2, load_layer_norm(tensors, b + ".norm2"));
    ZO_TRY(block.fc1, load_dense_linear(tensors, b + ".mlp.fc1"));
    ZO_TRY(block.fc2, load_dense_linear(tensors, b + ".mlp.fc2"));
    block.attn.num_heads = static_cast<int32_t>(c.num_attention_heads);
    block.attn.head_dim = head_dim;
    // The usual attention scale, 1 / sqrt(head_dim): about 0.112 for 80 lanes.
    block.attn.scale = std::pow(static_cast<float>(head_dim), -0.5f);
    w.blocks.push_back(std::move(block));
  }
  // The default of 0.5 stays in force when the key is missing or not a number; a number outside
  // (0, 1] is an error.
  float ratio = 0.5f;
  if (const json::Value* r = config->find("downsample_ratio"); r != nullptr && r->is_number()) {
    // A number past the double range (1e400) converts to an infinite value, refused below.
    const std::optional<double> f = r->as_f64();
    const float inf = std::numeric_limits<float>::infinity();
    // The sign is kept so that the error message shows which infinity the number became.
    ratio = f ? static_cast<float>(*f) : (r->number_text().starts_with('-') ? -inf : inf);
  }
  if (!std::isfinite(ratio) || ratio <= 0.0f || ratio > 1.0f) {
    return radio_layout_error("Nemotron Omni downsample_ratio " + base::float_display(ratio) + " is invalid");
  }
  // The projector's tensors come under one of two prefixes. The choice is made by looking for the
  // first weight, so it has to happen before that tensor is taken.
  const std::string q = tensors.count("mlp1.0.weight") != 0 ? "mlp1" : "mlp1.layers";
  ZO_TRY(w.projector.norm_weight, take_required(tensors, q + ".0.weight"));
  ZO_TRY(w.projector.linear1, load_quantized_linear(tensors, q + ".1"));
  // Index 2 holds no tensor to load: it is the place of the activation that image_features
  // computes between the two linear layers.
  ZO_TRY(w.projector.linear2, load_quantized_linear(tensors, q + ".3"));
  w.projector.downsample_scale = nemotron_downsample_scale(ratio);
  const json::Value* ps_version = config->find("ps_version");
  w.projector.ps_version_v1 = ps_version != nullptr && ps_version->is_string() && ps_version->as_string() == "v1";
  // Both flags are gathered before the audio loader gets the tensor map, so missing audio weights
  // give one clear message.
  bool has_encoder = false, has_projection = false;
  for (const auto& [name, array] : tensors) {
    has_encoder = has_encoder || name.starts_with("sound_encoder.");
    has_projection = has_projection || name.starts_with("sound_projection.");
  }
  // The configuration decides, not the tensors: audio weights without a sound_config leave `audio`
  // empty, and splice_omni_media then refuses clips.
  if (config->find("sound_config") != nullptr) {
    if (!has_encoder || !has_projection) {
      return radio_layout_error(
          "Nemotron Omni sound_config is present but sound encoder/projector weights are missing");
    }
    ZO_TRY(NemotronOmniAudioWeights audio, NemotronOmniAudioWeights::load(tensors, *config));
    w.audio.emplace(std::move(audio));
  }
  return std::optional<NemotronOmniWeights>(std::move(w));
}

// Returns one position row per patch, [1, gh * gw, hidden_size], in row-major order. When the
// longer side equals the stored side the table is used directly, cropped if the image is not
// square; any other size is interpolated. Both dimensions must be positive, which image_features
// checks before calling.
MlxArray NemotronOmniWeights::position_grid(std::uint64_t gh, std::uint64_t gw) const {
  const std::uint64_t side = pos_grid_side;
  const auto c = static_cast<int32_t>(config.hidden_size);
  const auto ghi = static_cast<int32_t>(gh), gwi = static_cast<int32_t>(gw);
  const std::uint64_t m = std::max(gh, gw);
  const auto si = static_cast<int32_t>(side);
  MlxArray table = ops::reshape(pos_embed, {si * si, c});
  MlxArray grid = table;
  if (side != m) {
    // The table resampled onto an m x m grid and cropped to its top-left gh x gw cells: only
    // the kept cells are computed (each cell depends on its own row and column alone), so a
    // long thin image costs its own patch count, not the square of its longer side.
    const OmniTaps taps = omni_taps(side, m);
    // Four lists, one per corner of the interpolation square, each with one entry per kept cell,
    // so every corner can be fetched with a single take.
    std::vector<std::uint32_t> idx[4];
    std::vector<float> wt[4];
    for (int k = 0; k < 4; ++k) {
      idx[k].reserve(gh * gw);
      wt[k].reserve(gh * gw);
    }
    for (std::uint64_t r = 0; r < gh; ++r) {
      for (std::uint64_t col = 0; col < gw; ++col) {
        // One set of taps serves both axes because the target grid is square with side m; gh and
        // gw never exceed m, so the lookups stay in range.
        const float fr = taps.frac[r], fc = taps.frac[col];
        const std::uint32_t r0 = taps.lo[r], r1 = taps.hi[r], c0 = taps.lo[col], c1 = taps.hi[col];
        const auto s32 = static_cast<std::uint32_t>(side);
        // Source cells are numbered row by row, so row r0 and column c0 sit at r0 * side + c0 in
        // the flattened table.
        idx[0].push_back(r0 * s32 + c0);
        // The four weights are products of the row and column fractions and sum to 1. With fr =
        // 0.25 and fc = 0.5 they are 0.375, 0.375, 0.125 and 0.125.
        wt[0].push_back((1 - fr) * (1 - fc));
        idx[1].push_back(r0 * s32 + c1);
        wt[1].push_back((1 - fr) * fc);
        idx[2].push_back(r1 * s32 + c0);
        wt[2].push_back(fr * (1 - fc));
        idx[3].push_back(r1 * s32 + c1);
        wt[3].push_back(fr * fc);
      }
    }
    const int32_t cells = ghi * gwi;
    std::optional<MlxArray> sum;
    for (int k = 0; k < 4; ++k) {
      // Each term is [cells, hidden_size]; the [cells, 1] weight broadcasts over the channels and
      // is cast so the sum stays in the table's type.
      MlxArray term = ops::multiply(ops::take(table, upload_u32(idx[k], {cells}), 0),
                                    ops::astype(upload_f32(wt[k], {cells, 1}), table.dtype()));
      sum = sum ? ops::add(*sum, term) : term;
    }
    grid = *sum;
  } else if (gh != gw) {
    // The square shape has to be restored before cropping, since a slice of the flat table would
    // take whole leading rows instead of the top-left corner.
    grid = ops::slice(ops::reshape(grid, {si, si, c}), {0, 0, 0}, {ghi, gwi, c}, {1, 1, 1});
  }
  return ops::reshape(grid, {1, ghi * gwi, c});
}

// Turns one [1, 3, H, W] image into [1, tokens, width] projector rows. A 448x448 image with patch
// size 16 has 28 x 28 = 784 patches, and a downsample scale of 2 merges them into 14 x 14 = 196
// rows.
base::Result<MlxArray, std::string> NemotronOmniWeights::image_features(const MlxArray& pixels, std::uint64_t gh,
                                                                        std::uint64_t gw) const {
  const std::uint64_t p = config.patch_size, side = pos_grid_side;
  const auto c = static_cast<int32_t>(config.hidden_size);
  const std::vector<int32_t> want{1, 3, static_cast<int32_t>(p * gh), static_cast<int32_t>(p * gw)};
  if (pixels.shape() != want) {
    return base::err("pixel tensor " + base::shape_text(pixels.shape()) + ", expected " + base::shape_text(want));
  }
  const auto pi = static_cast<int32_t>(p), ghi = static_cast<int32_t>(gh), gwi = static_cast<int32_t>(gw);
  MlxArray x = ops::astype(pixels, embedder.weight.dtype());
  x = ops::reshape(x, {1, 3, ghi, pi, gwi, pi});
  // The transpose brings the two grid axes together and leaves each patch as channel, row, column.
  // Patch size 16 gives 3 * 16 * 16 = 768 values per patch, in the order the embedder's weights
  // expect.
  x = ops::reshape(ops::transpose(x, {0, 2, 4, 1, 3, 5}), {1, ghi * gwi, 3 * pi * pi});
  x = embedder.forward(x);
  // Must come before position_grid, which divides by the longer grid side and clamps to side - 1.
  // An empty position table passes the loader's squareness test with side 0 and is stopped here.
  if (gh == 0 || gw == 0 || side == 0) return base::err(std::string("position grid dimensions must be positive"));
  const MlxArray grid = position_grid(gh, gw);
  // Positions are added before the class tokens are prepended, so those tokens carry no grid
  // position.
  x = ops::add(x, grid.dtype() == x.dtype() ? grid : ops::astype(grid, x.dtype()));
  const int32_t n_cls = cls_token.shape()[0];
  MlxArray cls = ops::reshape(cls_token, {1, n_cls, c});
  if (cls.dtype() != x.dtype()) cls = ops::astype(cls, x.dtype());
  x = ops::concatenate({&cls, &x}, 1);
  for (const RadioBlock& b : blocks) x = radio_block(b, std::move(x));
  const int32_t t = n_cls + ghi * gwi;
  // The class tokens took part in attention but belong to no image cell, so they are cut off; the
  // reshape to a gh x gw grid needs exactly the patch rows.
  x = ops::slice(x, {0, n_cls, 0}, {1, t, c}, {1, 1, 1});
  const std::uint64_t s = projector.downsample_scale;
  // Testing for 0 first keeps the modulo defined. With scale 2 a 33x48 grid is refused, because
  // row 33 would have no partner.
  if (s == 0 || gh % s != 0 || gw % s != 0) {
    return base::err("RADIO patch grid " + std::to_string(gh) + "x" + std::to_string(gw) + " is not divisible by " +
                     std::to_string(s));
  }
  const auto ss = static_cast<int32_t>(s);
  x = ops::reshape(x, {1, ghi, gwi, c});
  if (s != 1) {
    // Merges s x s neighbouring patches into one wider token without losing values: columns are
    // folded into the channels first, then, after swapping the axes, rows. A 32x48 grid of 1280
    // channels at scale 2 becomes [1, 24, 16, 5120].
    x = ops::reshape(x, {1, ghi, gwi / ss, c * ss});
    x = ops::transpose(x, {0, 2, 1, 3});
    x = ops::reshape(x, {1, gwi / ss, ghi / ss, c * ss * ss});
    // At this point the grid is width first. Swapping back gives row-major token order; under
    // ps_version "v1" the swap is skipped, so tokens run column by column.
    if (!projector.ps_version_v1) x = ops::transpose(x, {0, 2, 1, 3});
  }
  x = ops::reshape(x, {1, (ghi / ss) * (gwi / ss), c * ss * ss});
  x = fast::rms_norm(x, &projector.norm_weight, 1e-5f);
  x = layers::qw_with_policy(x, projector.linear1, false, layers::QmmRows::kAlone);
  // Together with the next line this is a squared ReLU: -2 becomes 0 and 3 becomes 9.
  x = ops::maximum(x, scalar_of(x, 0.0f));
  x = ops::multiply(x, x);
  return layers::qw_with_policy(x, projector.linear2, false, layers::QmmRows::kAlone);
}

std::string NemotronOmniError::message() const {
  switch (kind) {
    case Kind::MediaWeightsMissing: return "Nemotron H Nano Omni media input requires loaded media weights";
    case Kind::GeometryInvalid: return "Nemotron H Nano Omni geometry invalid: " + detail;
    case Kind::MediaScatterFailed: return "Nemotron H Nano Omni media scatter failed: " + detail;
    case Kind::AudioUnavailable: return "Nemotron H Nano Omni audio path is unavailable: " + detail;
  }
  return detail;
}

// Runs before the buffer is uploaded under a shape built from the same height and width. The
// product is checked for overflow so that a wrapped value cannot match; a 448x448 image needs 3 *
// 448 * 448 = 602112 values.
base::Result<void, std::string> validate_omni_pixel_buffer_len(std::size_t len, std::uint32_t height,
                                                               std::uint32_t width) {
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(std::uint64_t{3}, std::uint64_t{height}, &expected) ||
      __builtin_mul_overflow(expected, std::uint64_t{width}, &expected)) {
    return base::err(std::string("pixel tensor size overflow"));
  }
  if (len != expected) {
    return base::err("pixel buffer length " + std::to_string(len) + " != 3*H*W (3x" + std::to_string(height) + "x" +
                     std::to_string(width) + ")");
  }
  return {};
}

// Takes `e` by value and rebinds it after each item, so later items build on earlier ones.
// `hidden` is the language model's embedding width, which both projectors must produce.
base::Result<MlxArray, NemotronOmniError> splice_omni_media(std::uint64_t hidden, const ModelWeights& weights,
                                                            MlxArray e, const core::NemotronOmniRuntimeInputs& inputs) {
  using Kind = NemotronOmniError::Kind;
  const NemotronOmniWeights* media = family_weights_as<NemotronOmniModelWeights>(weights).media.get();
  // Tested before the loops, so missing media weights are an error even when the inputs list no
  // image or clip.
  if (media == nullptr) return omni_error(Kind::MediaWeightsMissing);
  const NemotronOmniWeights& w = *media;
  auto shape_text2 = [](std::uint64_t a, std::uint64_t b) {
    return "[" + std::to_string(a) + ", " + std::to_string(b) + "]";
  };
  for (const core::NemotronOmniImageRuntimeInput& image : inputs.images) {
    if (auto ok = validate_omni_pixel_buffer_len(image.pixel_values.size(), image.height, image.width); !ok.ok()) {
      return omni_error(Kind::GeometryInvalid, ok.error());
    }
    const MlxArray pixels =
        upload_f32(image.pixel_values, {1, 3, static_cast<int32_t>(image.height), static_cast<int32_t>(image.width)});
    // The grid uses the request's patch size, while image_features multiplies it by the tower's
    // own and compares with the pixels. That catches a differing patch size as well as a partial
    // patch: height 450 at 16 gives 28 rows, and 28 * 16 = 448 is not 450.
    auto features = w.image_features(pixels, image.height / image.patch_size, image.width / image.patch_size);
    if (!features.ok()) return omni_error(Kind::GeometryInvalid, features.error());
    const std::vector<int32_t> fs = features->shape();
    const auto n = static_cast<std::uint64_t>(fs[1]), width = static_cast<std::uint64_t>(fs[2]);
    // The prompt has already reserved soft_token_count places, so another row count would
    // overwrite neighbouring text or leave places unfilled.
    if (n != image.soft_token_count || width != hidden) {
      return omni_error(Kind::GeometryInvalid, "vision projector produced " + shape_text2(n, width) + ", expected " +
                                                   shape_text2(image.soft_token_count, hidden));
    }
    ZO_TRY(e, omni_scatter(e, *features, image.placeholder_index, n));
  }
  for (const core::NemotronOmniAudioRuntimeInput& clip : inputs.audios) {
    if (!w.audio) return omni_error(Kind::AudioUnavailable, "checkpoint has no sound_encoder/sound_projection graph");
    const NemotronOmniAudioWeights& a = *w.audio;
    // The clip is not resampled here, so its rate must equal the checkpoint's exactly.
    if (clip.sample_rate != a.config.sampling_rate) {
      return omni_error(Kind::AudioUnavailable, "audio sample_rate " + std::to_string(clip.sample_rate) +
                                                    " != checkpoint rate " + std::to_string(a.config.sampling_rate));
    }
    auto [features, frames] = a.feature_extractor.extract(clip.samples);
    // The length formula is evaluated on the frame count as a cross-check: the first test below
    // compares the encoder's output with it, the second compares the output with what the request
    // reserved.
    const std::uint64_t expected = encoded_audio_length(frames, a.config);
    MlxArray x = upload_f32(features, {1, static_cast<int32_t>(frames), static_cast<int32_t>(a.config.num_mel_bins)});
    x = ops::astype(x, a.projection.norm_weight.dtype());
    const MlxArray projected = a.projection.forward(a.encoder.forward(x, frames));
    const std::vector<int32_t> ps = projected.shape();
    const auto n = static_cast<std::uint64_t>(ps[1]), width = static_cast<std::uint64_t>(ps[2]);
    if (n != expected) {
      return omni_error(Kind::AudioUnavailable,
                        "Parakeet produced " + std::to_string(n) + " tokens, expected " + std::to_string(expected));
    }
    if (n != clip.soft_token_count || width != hidden) {
      return omni_error(Kind::GeometryInvalid, "audio projector produced " + shape_text2(n, width) + ", expected " +
                                                   shape_text2(clip.soft_token_count, hidden));
    }
    ZO_TRY(e, omni_scatter(e, projected, clip.placeholder_index, n));
  }
  return e;
}

// The whole prompt, placeholder tokens included, is embedded first, so `e` already has a row at
// each position the media features go to.
base::Result<MlxArray, NemotronOmniError> build_omni_prefill_embeddings(std::uint64_t hidden,
                                                                        const ModelWeights& weights,
                                                                        std::span<const std::uint32_t> tokens,
                                                                        const core::NemotronOmniRuntimeInputs& inputs) {
  MlxArray e =
      forward::embed_tokens_arr(forward::token_ids_array(tokens), weights.embedding, static_cast<int32_t>(hidden));
  return splice_omni_media(hidden, weights, std::move(e), inputs);
}

}  // namespace zo::model
