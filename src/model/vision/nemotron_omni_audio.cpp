/*
 * Builds and runs the sound encoder and its projection: a config parser with validation, a loader
 * that turns named tensors into typed weights, and the lazy graph that maps log-mel frames to
 * projected rows. Features pass through strided convolutions that shorten the time axis, then
 * Conformer blocks with relative-position attention, and AudioProjection::forward then takes the
 * encoded rows. One count of valid frames, shared by the whole batch, shrinks with the
 * convolutions and drives the masks that keep padding out of live frames. The loader settles the
 * convolution weight layout once, before it takes a tensor, and applies that answer to every
 * convolution.
 */
#include "model/vision/nemotron_omni_audio.h"

#include <cmath>
#include <limits>

#include "base/text.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/layers/projection.h"
#include "model/vision/nemotron_omni_parts.h"
#include "model/vision/vision_upload.h"

namespace zo::model::nemotron_omni {

namespace {

namespace json = base::json;
namespace ops = mlx_sys::ops;
namespace fast = mlx_sys::fast;
using mlx_sys::MlxDtype;

constexpr float kAudioNormEps = 1e-5f;

base::Err<WeightLoadError> audio_layout_error(std::string text) {
  return base::err(WeightLoadError::invalid_layer_layout(std::move(text)));
}

// Makes the constant in the type of `like`, because a float32 scalar array would promote a
// half-precision graph to float32.
MlxArray audio_scalar(const MlxArray& like, float v) {
  const MlxArray s = MlxArray::from_f32(v);
  return like.dtype() == MlxDtype::Float32 ? s : ops::astype(s, like.dtype());
}

MlxArray audio_relu(const MlxArray& x) { return ops::maximum(x, audio_scalar(x, 0.0f)); }
MlxArray audio_swish(const MlxArray& x) { return ops::multiply(x, ops::sigmoid(x)); }

MlxArray audio_layer_norm(const MlxArray& x, const AudioLayerNorm& n) {
  return ops::layer_norm(x, n.weight, n.bias, kAudioNormEps);
}

MlxArray audio_ff(const AudioFeedForward& f, const MlxArray& x) {
  return layers::qw_with_policy(audio_swish(layers::qw_with_policy(x, f.linear1, false, layers::QmmRows::kAlone)),
                                f.linear2, false, layers::QmmRows::kAlone);
}

// The half step of a Conformer feed-forward: its output times 0.5 in the output's own type.
MlxArray half_step(const MlxArray& y) { return ops::multiply(y, audio_scalar(y, 0.5f)); }

MlxArray add_optional_bias(const MlxArray& x, const std::optional<MlxArray>& bias) {
  return bias ? ops::add(x, *bias) : x;
}

// 1 for t < valid, 0 beyond, shaped `shape` with the time axis at `axis`.
MlxArray time_mask(std::int32_t t, std::uint64_t valid, std::vector<int32_t> shape, std::size_t axis, MlxDtype dtype) {
  std::vector<float> m(static_cast<std::size_t>(t));
  for (std::int32_t i = 0; i < t; ++i)
    m[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i) < valid ? 1.0f : 0.0f;
  shape[axis] = t;
  const MlxArray a = upload_f32(m, shape);
  return dtype == MlxDtype::Float32 ? a : ops::astype(a, dtype);
}

// Output length of a convolution padded by (kernel - 1) / 2 on both sides: floor((len + 2 * pad -
// kernel) / stride) + 1. Kernel 3 and stride 2 take 100 frames to 99 / 2 + 1 = 50. The kernel must
// be at least 1, since the subtraction is unsigned, and the stride must not be zero.
std::uint64_t subsampled_length(std::uint64_t len, std::uint64_t kernel, std::uint64_t stride) {
  const std::int64_t pad = static_cast<std::int64_t>((kernel - 1) / 2);
  const std::int64_t v = static_cast<std::int64_t>(len) + 2 * pad - static_cast<std::int64_t>(kernel);
  // The negative case is tested before dividing because integer division truncates toward zero: an
  // empty input with kernel 3 and stride 2 has v = -1, and -1 / 2 + 1 would report one frame
  // instead of none.
  return v < 0 ? 0 : static_cast<std::uint64_t>(v / static_cast<std::int64_t>(stride)) + 1;
}

// The value added to masked attention scores, finite in each type. Bfloat16 needs its own constant
// because the float32 minimum lies beyond its range and would round to -inf, and a row filled with
// -inf turns into NaN in the softmax.
float mask_floor(MlxDtype dtype) {
  if (dtype == MlxDtype::Float16) return -65504.0f;
  if (dtype == MlxDtype::Bfloat16) return -3.38e38f;
  return -3.4028235e38f;
}

// Projects [B, T, C] and splits it into [B, H, T, hd], the layout that attention expects; h * hd
// must equal the projection's output width.
MlxArray heads(const MlxArray& x, const QuantizedWeight& w, std::int32_t h, std::int32_t hd) {
  const std::vector<int32_t> s = x.shape();
  return ops::transpose(ops::reshape(layers::qw_with_policy(x, w, false, layers::QmmRows::kAlone), {s[0], s[1], h, hd}),
                        {0, 2, 1, 3});
}

// Relative-position attention with two score terms: content, (q + bias_u) times k, and position,
// (q + bias_v) times the projected table. The fused attention call computes the content term
// itself, so the position term is handed to it inside the additive mask. `table` holds 2T - 1 rows
// running from offset T - 1 down to -(T - 1).
MlxArray rel_attention(const AudioAttention& a, const MlxArray& x, const MlxArray& table, std::uint64_t valid) {
  const std::vector<int32_t> s = x.shape();
  const int32_t b = s[0], t = s[1], h = a.num_heads, hd = a.head_dim;
  const MlxArray q = heads(x, a.q_proj, h, hd), k = heads(x, a.k_proj, h, hd), v = heads(x, a.v_proj, h, hd);
  // The biases join in the promoted type of the two.
  const MlxArray q_u = ops::add(q, a.bias_u);
  const MlxArray q_v = ops::add(q, a.bias_v);
  MlxArray p = ops::reshape(layers::qw_with_policy(table, a.relative_k_proj, false, layers::QmmRows::kAlone),
                            {b, 2 * t - 1, h, hd});
  // Moves the offsets last, giving [B, H, hd, 2T - 1], so that the product with q_v scores each
  // query frame against every offset.
  p = ops::transpose(p, {0, 2, 3, 1});
  MlxArray bd = ops::matmul(q_v, p);  // [B, H, T, 2T - 1]
  // The pad, reshape, slice, reshape and slice below shift each row so that entry (i, j) reads
  // column j - i + T - 1, which is the table row for offset i - j. With T = 3, entry (0, 0) reads
  // column 2 (offset 0) and entry (2, 0) reads column 0 (offset 2). The leading zero column makes
  // each row 2T long, so regrouping into rows of T and dropping the first one moves every row one
  // step further than the row above it.
  bd = ops::pad(bd, {3}, {1}, {0}, audio_scalar(bd, 0.0f));
  bd = ops::reshape(bd, {b, h, 2 * t, t});
  bd = ops::slice(bd, {0, 0, 1, 0}, {b, h, 2 * t, t}, {1, 1, 1, 1});
  bd = ops::reshape(bd, {b, h, t, 2 * t - 1});
  bd = ops::slice(bd, {0, 0, 0, 0}, {b, h, t, t}, {1, 1, 1, 1});
  // The attention call scales only its own query-key product, and the mask is added after that
  // scaling. The position scores therefore need the same factor here, or the two terms would be
  // weighted differently.
  bd = ops::multiply(bd, audio_scalar(bd, a.scale));
  std::vector<float> mask(static_cast<std::size_t>(t) * t);
  const float floor = mask_floor(bd.dtype());
  for (int32_t i = 0; i < t; ++i) {
    for (int32_t j = 0; j < t; ++j) {
      // A pair counts only if both frames are valid. Rows of padded queries are thus masked
      // throughout, and their output is zeroed after the attention call.
      const bool live = static_cast<std::uint64_t>(i) < valid && static_cast<std::uint64_t>(j) < valid;
      mask[static_cast<std::size_t>(i) * t + j] = live ? 0.0f : floor;
    }
  }
  const MlxArray additive = ops::add(bd, ops::astype(upload_f32(mask, {1, 1, t, t}), bd.dtype()));
  MlxArray o =
      fast::scaled_dot_product_attention_with_mask(q_u, k, v, a.scale, fast::MaskMode::explicit_mask(additive));
  // Clears the padded query rows, whose softmax ran over masked entries only and holds nothing
  // meaningful.
  o = ops::multiply(o, time_mask(t, valid, {1, 1, 1, 1}, 2, o.dtype()));
  o = ops::reshape(ops::transpose(o, {0, 2, 1, 3}), {b, t, h * hd});
  return layers::qw_with_policy(o, a.o_proj, false, layers::QmmRows::kAlone);
}

// The Conformer convolution: a pointwise expansion gated by its own second half, a depthwise
// convolution over time, normalization, swish and a pointwise projection. Arrays are [B, T, C]
// throughout, so the weights must be channels-last.
MlxArray conv_module(const AudioConvModule& c, const MlxArray& x, std::uint64_t valid) {
  const int32_t t = x.shape()[1];
  MlxArray y = add_optional_bias(ops::conv1d(x, c.pointwise_conv1.weight, 1, 0, 1, 1), c.pointwise_conv1.bias);
  const int32_t n = y.shape()[2], b = y.shape()[0];
  // Gated linear unit: the first half of the channels is multiplied by the sigmoid of the second
  // half, so pointwise_conv1 must put out an even number of channels, twice what the depthwise
  // step takes.
  const MlxArray first = ops::slice(y, {0, 0, 0}, {b, t, n / 2}, {1, 1, 1});
  const MlxArray second = ops::slice(y, {0, 0, n / 2}, {b, t, n}, {1, 1, 1});
  y = ops::multiply(first, ops::sigmoid(second));
  // The mask has to come before the depthwise convolution, whose kernel reaches into neighbouring
  // frames; otherwise padding would leak into the last valid ones.
  y = ops::multiply(y, time_mask(t, valid, {1, 1, 1}, 1, y.dtype()));
  // Padding by (kernel_size - 1) / 2 keeps the frame count for an odd kernel: kernel 9 pads 4 on
  // each side. The residual sum in AudioEncoder::forward relies on that equal length.
  y = add_optional_bias(ops::conv1d(y, c.depthwise_conv.weight, 1, (c.kernel_size - 1) / 2, 1, c.groups),
                        c.depthwise_conv.bias);
  // Batch normalization in inference form, using the stored running mean and variance rather than
  // statistics of this batch, so a clip's result does not depend on what it is batched with. The
  // epsilon is added before the power of -0.5 and keeps a zero variance finite.
  const MlxArray inv = ops::power(ops::add(c.norm.running_var, audio_scalar(y, 1e-5f)), audio_scalar(y, -0.5f));
  y = ops::add(ops::multiply(ops::multiply(ops::subtract(y, c.norm.running_mean), inv), c.norm.weight), c.norm.bias);
  y = audio_swish(y);
  return add_optional_bias(ops::conv1d(y, c.pointwise_conv2.weight, 1, 0, 1, 1), c.pointwise_conv2.bias);
}

// A missing key, a null object or a value that is not an unsigned integer (negative, fractional, a
// string) yields the fallback without an error.
std::uint64_t audio_size(const json::Value* object, std::string_view key, std::uint64_t fallback) {
  const json::Value* v = object != nullptr ? object->find(key) : nullptr;
  return v != nullptr && v->is_u64() ? *v->as_u64() : fallback;
}

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 is 8. Zero needs its own test
// because it would pass the bit test.
bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The base-2 logarithm of a power of two, counted by halving: 8 gives 3 and 1 gives 0.
std::uint32_t stage_count(std::uint64_t factor) {
  std::uint32_t n = 0;
  while (factor > 1) {
    factor >>= 1;
    ++n;
  }
  return n;
}

// Brings a convolution weight to the channels-last layout of MLX: [out, in, k] becomes [out, k,
// in], and [out, in, h, w] becomes [out, h, w, in]. A weight that is already channels-last passes
// through without a rank check.
LoadResult<MlxArray> take_audio_conv(LoadedTensors& tensors, const std::string& name, bool channels_first) {
  ZO_TRY(MlxArray w, take_required(tensors, name));
  if (!channels_first) return w;
  if (w.ndim() == 3) return ops::transpose(w, {0, 2, 1});
  if (w.ndim() == 4) return ops::transpose(w, {0, 2, 3, 1});
  return audio_layout_error("Nemotron Omni audio conv " + name + " has rank " + std::to_string(w.ndim()));
}

LoadResult<AudioLayerNorm> load_audio_norm(LoadedTensors& tensors, const std::string& base) {
  AudioLayerNorm n;
  ZO_TRY(n.weight, take_required(tensors, base + ".weight"));
  std::optional<MlxArray> bias = take_present(tensors, base + ".bias");
  // A norm without a stored bias gets zeros in the weight's type, so audio_layer_norm can pass a
  // bias unconditionally.
  n.bias = bias ? std::move(*bias) : ops::zeros(n.weight.shape(), n.weight.dtype());
  return n;
}

LoadResult<AudioFeedForward> load_audio_ff(LoadedTensors& tensors, const std::string& base) {
  AudioFeedForward f;
  ZO_TRY(f.linear1, load_quantized_linear(tensors, base + ".linear1"));
  ZO_TRY(f.linear2, load_quantized_linear(tensors, base + ".linear2"));
  return f;
}

LoadResult<AudioConv1d> load_module_conv(LoadedTensors& tensors, const std::string& base, bool channels_first,
                                         bool bias_required) {
  AudioConv1d c;
  ZO_TRY(c.weight, take_audio_conv(tensors, base + ".weight", channels_first));
  if (bias_required) {
    ZO_TRY(c.bias, take_required(tensors, base + ".bias"));
  } else {
    // Even when the config turns convolution biases off, a bias found in the tensor map is kept,
    // and add_optional_bias applies it.
    c.bias = take_present(tensors, base + ".bias");
  }
  return c;
}

LoadResult<AudioEncoderBlock> load_audio_block(LoadedTensors& tensors, const std::string& l,
                                               const NemotronOmniAudioConfig& c, bool channels_first) {
  AudioEncoderBlock b;
  ZO_TRY(b.feed_forward1, load_audio_ff(tensors, l + ".feed_forward1"));
  const std::string a = l + ".self_attn";
  ZO_TRY(b.self_attn.q_proj, load_quantized_linear(tensors, a + ".q_proj"));
  ZO_TRY(b.self_attn.k_proj, load_quantized_linear(tensors, a + ".k_proj"));
  ZO_TRY(b.self_attn.v_proj, load_quantized_linear(tensors, a + ".v_proj"));
  ZO_TRY(b.self_attn.o_proj, load_quantized_linear(tensors, a + ".o_proj"));
  ZO_TRY(b.self_attn.relative_k_proj, load_quantized_linear(tensors, a + ".relative_k_proj"));
  const auto h = static_cast<int32_t>(c.num_attention_heads),
             hd = static_cast<int32_t>(c.hidden_size / c.num_attention_heads);
  ZO_TRY(MlxArray bias_u, take_required(tensors, a + ".bias_u"));
  ZO_TRY(MlxArray bias_v, take_required(tensors, a + ".bias_v"));
  // The singleton time axis lets one bias per head and channel broadcast over the [B, H, T, hd]
  // queries.
  b.self_attn.bias_u = ops::reshape(bias_u, {1, h, 1, hd});
  b.self_attn.bias_v = ops::reshape(bias_v, {1, h, 1, hd});
  b.self_attn.num_heads = h;
  b.self_attn.head_dim = hd;
  // One over the square root of the head width, 0.125 for a width of 64. rel_attention uses it for
  // both score terms.
  b.self_attn.scale = std::pow(static_cast<float>(hd), -0.5f);
  const std::string cv = l + ".conv";
  ZO_TRY(b.conv.pointwise_conv1,
         load_module_conv(tensors, cv + ".pointwise_conv1", channels_first, c.convolution_bias));
  ZO_TRY(b.conv.depthwise_conv, load_module_conv(tensors, cv + ".depthwise_conv", channels_first, c.convolution_bias));
  ZO_TRY(b.conv.norm.weight, take_required(tensors, cv + ".norm.weight"));
  ZO_TRY(b.conv.norm.bias, take_required(tensors, cv + ".norm.bias"));
  ZO_TRY(b.conv.norm.running_mean, take_required(tensors, cv + ".norm.running_mean"));
  ZO_TRY(b.conv.norm.running_var, take_required(tensors, cv + ".norm.running_var"));
  ZO_TRY(b.conv.pointwise_conv2,
         load_module_conv(tensors, cv + ".pointwise_conv2", channels_first, c.convolution_bias));
  b.conv.kernel_size = static_cast<int32_t>(c.conv_kernel_size);
  // One group per channel makes the middle convolution depthwise.
  b.conv.groups = static_cast<int32_t>(c.hidden_size);
  ZO_TRY(b.feed_forward2, load_audio_ff(tensors, l + ".feed_forward2"));
  ZO_TRY(b.norm_feed_forward1, load_audio_norm(tensors, l + ".norm_feed_forward1"));
  ZO_TRY(b.norm_self_att, load_audio_norm(tensors, l + ".norm_self_att"));
  ZO_TRY(b.norm_conv, load_audio_norm(tensors, l + ".norm_conv"));
  ZO_TRY(b.norm_feed_forward2, load_audio_norm(tensors, l + ".norm_feed_forward2"));
  ZO_TRY(b.norm_out, load_audio_norm(tensors, l + ".norm_out"));
  return b;
}

}  // namespace

// Overlays the keys it finds on the struct's defaults and validates the merged result, so a bad
// default would be refused just as a bad file value is. A value that is not an object counts as
// empty and leaves the defaults. The checks guard later arithmetic: divisors such as the head
// count and stride must not be zero, and the subsampling factor must be a power of two for
// stage_count to be exact.
base::Result<NemotronOmniAudioConfig, std::string> NemotronOmniAudioConfig::from_sound_config(
    const json::Value& sound) {
  NemotronOmniAudioConfig c;
  const json::Value* s = sound.is_object() ? &sound : nullptr;
  c.hidden_size = audio_size(s, "hidden_size", c.hidden_size);
  c.num_attention_heads = audio_size(s, "num_attention_heads", c.num_attention_heads);
  c.num_hidden_layers = audio_size(s, "num_hidden_layers", c.num_hidden_layers);
  c.conv_kernel_size = audio_size(s, "conv_kernel_size", c.conv_kernel_size);
  if (const json::Value* v = s != nullptr ? s->find("convolution_bias") : nullptr; v != nullptr && v->is_bool()) {
    c.convolution_bias = v->as_bool();
  }
  c.subsampling_factor = audio_size(s, "subsampling_factor", c.subsampling_factor);
  c.subsampling_conv_channels = audio_size(s, "subsampling_conv_channels", c.subsampling_conv_channels);
  c.num_mel_bins = audio_size(s, "num_mel_bins", c.num_mel_bins);
  c.subsampling_conv_kernel_size = audio_size(s, "subsampling_conv_kernel_size", c.subsampling_conv_kernel_size);
  c.subsampling_conv_stride = audio_size(s, "subsampling_conv_stride", c.subsampling_conv_stride);
  // A rate too large for 32 bits leaves the default in place instead of being truncated to an
  // unrelated value.
  if (const std::uint64_t rate = audio_size(s, "sampling_rate", c.sampling_rate); rate <= UINT32_MAX) {
    c.sampling_rate = static_cast<std::uint32_t>(rate);
  }
  c.hop_length = audio_size(s, "hop_length", c.hop_length);
  c.n_fft = audio_size(s, "n_fft", c.n_fft);
  c.win_length = audio_size(s, "win_length", c.win_length);
  if (const json::Value* v = s != nullptr ? s->find("preemphasis") : nullptr; v != nullptr && v->is_number()) {
    // A number past the double range (1e400) converts to an infinite value, which the
    // validation below refuses.
    const std::optional<double> f = v->as_f64();
    const float inf = std::numeric_limits<float>::infinity();
    c.preemphasis = f ? static_cast<float>(*f) : (v->number_text().starts_with('-') ? -inf : inf);
  }
  // An odd width cannot hold the interleaved sine and cosine columns of the relative-position
  // table: its last column would stay zero and every relative-attention score would be computed
  // from a wrong table, so an odd hidden_size is refused with the other invalid values.
  const bool ok = c.hidden_size != 0 && c.num_attention_heads != 0 && c.num_hidden_layers != 0 &&
                  c.hidden_size % c.num_attention_heads == 0 && c.hidden_size % 2 == 0 &&
                  is_power_of_two(c.subsampling_factor) && c.subsampling_conv_channels != 0 && c.num_mel_bins != 0 &&
                  c.subsampling_conv_kernel_size != 0 && c.subsampling_conv_stride != 0 && c.sampling_rate != 0 &&
                  c.hop_length != 0 && c.n_fft != 0 && c.win_length >= 1 && c.win_length <= c.n_fft &&
                  std::isfinite(c.preemphasis);
  if (!ok) return base::err("invalid Nemotron Omni sound_config: " + c.debug_string());
  return c;
}

// Prints every field, so the refusal in from_sound_config shows the merged values, defaults
// included, and not just the keys of the file.
std::string NemotronOmniAudioConfig::debug_string() const {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  return "NemotronOmniAudioConfig { hidden_size: " + n(hidden_size) +
         ", num_attention_heads: " + n(num_attention_heads) + ", num_hidden_layers: " + n(num_hidden_layers) +
         ", conv_kernel_size: " + n(conv_kernel_size) + ", convolution_bias: " + (convolution_bias ? "true" : "false") +
         ", subsampling_factor: " + n(subsampling_factor) +
         ", subsampling_conv_channels: " + n(subsampling_conv_channels) + ", num_mel_bins: " + n(num_mel_bins) +
         ", subsampling_conv_kernel_size: " + n(subsampling_conv_kernel_size) +
         ", subsampling_conv_stride: " + n(subsampling_conv_stride) + ", sampling_rate: " + n(sampling_rate) +
         ", hop_length: " + n(hop_length) + ", n_fft: " + n(n_fft) + ", win_length: " + n(win_length) +
         ", preemphasis: " + base::float_debug(preemphasis) + " }";
}

FrontEndSettings NemotronOmniAudioConfig::front_end() const {
  // The values are passed by position, so their order must follow the field order of
  // FrontEndSettings.
  return FrontEndSettings{num_mel_bins, n_fft, win_length, hop_length, sampling_rate, preemphasis};
}

// Predicts the encoder's row count from the number of mel frames without running it, applying
// subsampled_length once per halving of the factor. With kernel 3, stride 2 and factor 8, 100
// frames go to 50, 25 and then 13. It must stay in step with the length arithmetic in
// AudioEncoder::forward.
std::uint64_t encoded_audio_length(std::uint64_t frames, const NemotronOmniAudioConfig& c) {
  std::uint64_t len = frames;
  for (std::uint32_t i = 0; i < stage_count(c.subsampling_factor); ++i) {
    len = subsampled_length(len, c.subsampling_conv_kernel_size, c.subsampling_conv_stride);
  }
  return len;
}

// Takes features as [B, frames, mel bins], of which the first `valid` frames are real, and returns
// [B, T, hidden_size] with T the subsampled length. Rows past the subsampled valid count are not
// zeroed on return.
MlxArray AudioEncoder::forward(const MlxArray& features, std::uint64_t valid) const {
  const std::vector<int32_t> fs = features.shape();
  MlxArray x = ops::reshape(features, {fs[0], fs[1], fs[2], 1});
  std::uint64_t len = valid;
  const AudioSubsampling& s = subsampling;
  for (std::size_t j = 0; j < s.convs.size(); ++j) {
    const SubsamplingConv& c = s.convs[j];
    x = ops::add(ops::conv2d(x, c.weight, c.stride, c.padding, c.groups), c.bias);
    // Only a strided convolution shortens the valid count; the stride-1 pointwise ones leave it as
    // it is.
    if (s.strides[j] != 1) {
      len = subsampled_length(len, static_cast<std::uint64_t>(s.kernel_size), static_cast<std::uint64_t>(s.strides[j]));
    }
    // Masking follows each convolution because its bias makes padded frames nonzero again, and the
    // next kernel would mix them into valid frames.
    x = ops::multiply(x, time_mask(x.shape()[1], len, {1, 1, 1, 1}, 1, x.dtype()));
    if (s.relu_after[j]) x = audio_relu(x);
  }
  const std::vector<int32_t> xs = x.shape();
  // Swaps to [B, T, channels, bins] before flattening, so each frame is laid out channel by
  // channel. The input columns of the linear layer depend on this order; flattening without the
  // swap would have the same size but scrambled features.
  x = ops::reshape(ops::transpose(x, {0, 1, 3, 2}), {xs[0], xs[1], xs[3] * xs[2]});
  x = layers::qw_with_policy(x, s.linear, false, layers::QmmRows::kAlone);
  const int32_t b = xs[0], t = xs[1], d = hidden_size;
  std::vector<float> pos(static_cast<std::size_t>(2 * t - 1));
  // Offsets in descending order, 2, 1, 0, -1, -2 for T = 3. The shift in rel_attention counts on
  // this order and on zero sitting at index T - 1.
  for (int32_t i = 0; i < 2 * t - 1; ++i) pos[static_cast<std::size_t>(i)] = static_cast<float>(t - 1 - i);
  std::vector<float> table(static_cast<std::size_t>(2 * t - 1) * d);
  // Each pair of columns shares one frequency, 10000^(-2i / d), with sine in the even column and
  // cosine in the odd one. The table is computed once here and every block projects it with its
  // own weights.
  for (int32_t i = 0; i < d / 2; ++i) {
    const float inv = 1.0f / std::pow(10000.0f, static_cast<float>(2 * i) / static_cast<float>(d));
    for (int32_t r = 0; r < 2 * t - 1; ++r) {
      const float angle = pos[static_cast<std::size_t>(r)] * inv;
      table[static_cast<std::size_t>(r) * d + 2 * i] = std::sin(angle);
      table[static_cast<std::size_t>(r) * d + 2 * i + 1] = std::cos(angle);
    }
  }
  MlxArray rel = ops::astype(upload_f32(table, {1, 2 * t - 1, d}), x.dtype());
  rel = ops::broadcast_to(rel, {b, 2 * t - 1, d});
  for (const AudioEncoderBlock& block : blocks) {
    // Each block runs half a feed-forward, attention, convolution and another half feed-forward,
    // each normalized on its input and added to the running sum. The closing norm_out replaces x
    // instead of adding to it.
    x = ops::add(x, half_step(audio_ff(block.feed_forward1, audio_layer_norm(x, block.norm_feed_forward1))));
    x = ops::add(x, rel_attention(block.self_attn, audio_layer_norm(x, block.norm_self_att), rel, len));
    x = ops::add(x, conv_module(block.conv, audio_layer_norm(x, block.norm_conv), len));
    x = ops::add(x, half_step(audio_ff(block.feed_forward2, audio_layer_norm(x, block.norm_feed_forward2))));
    x = audio_layer_norm(x, block.norm_out);
  }
  return x;
}

// RMS normalization, a linear layer, a squared ReLU and a second linear layer. The product of x
// with itself is that square: -2 becomes 0 and 3 becomes 9.
MlxArray AudioProjection::forward(const MlxArray& encoded) const {
  MlxArray x = fast::rms_norm(encoded, &norm_weight, kAudioNormEps);
  x = audio_relu(layers::qw_with_policy(x, linear1, false, layers::QmmRows::kAlone));
  return layers::qw_with_policy(ops::multiply(x, x), linear2, false, layers::QmmRows::kAlone);
}

LoadResult<NemotronOmniAudioWeights> NemotronOmniAudioWeights::load(LoadedTensors& tensors, const json::Value& config) {
  const json::Value* sound = config.is_object() ? config.find("sound_config") : nullptr;
  if (sound == nullptr) return audio_layout_error("Nemotron H Nano Omni config has no sound_config");
  auto parsed = NemotronOmniAudioConfig::from_sound_config(*sound);
  if (!parsed.ok()) return audio_layout_error(parsed.error());
  const NemotronOmniAudioConfig c = *parsed;
  bool channels_first = false;
  // Decides the layout of the whole pack from one tensor. A depthwise weight has one input channel
  // per group, so the 1 is at axis 1 in [C, 1, k] and at the end in [C, k, 1]. The rank test
  // limits this to 1-D convolutions; if none matches, the weights are taken as channels-last.
  for (const auto& [name, array] : tensors) {
    if (name.size() > 21 && name.starts_with("sound_encoder.encoder.") && name.find("depthwise") != std::string::npos &&
        name.ends_with(".weight") && array.ndim() == 3) {
      channels_first = array.shape()[1] == 1;
      break;
    }
  }
  AudioSubsampling sub;
  const std::string s = "sound_encoder.encoder.subsampling";
  const auto k = static_cast<int32_t>(c.subsampling_conv_kernel_size),
             st = static_cast<int32_t>(c.subsampling_conv_stride);
  const int32_t pad = (k - 1) / 2, channels = static_cast<int32_t>(c.subsampling_conv_channels);
  // Loads one convolution and appends to the three parallel vectors together;
  // AudioEncoder::forward reads them with a single index, so they must stay equal in length and
  // order.
  auto conv = [&](std::size_t index, int32_t stride, int32_t padding, int32_t groups,
                  bool relu) -> base::Result<void, WeightLoadError> {
    const std::string base = s + ".layers." + std::to_string(index);
    SubsamplingConv sc;
    ZO_TRY(sc.weight, take_audio_conv(tensors, base + ".weight", channels_first));
    ZO_TRY(sc.bias, take_required(tensors, base + ".bias"));
    sc.stride = stride;
    sc.padding = padding;
    sc.groups = groups;
    sub.convs.push_back(std::move(sc));
    sub.relu_after.push_back(relu);
    sub.strides.push_back(stride);
    return {};
  };
  ZO_RETURN_IF_ERROR(conv(0, st, pad, 1, true));
  // Tensor indices have gaps where no weights are loaded. The first stage is layer 0, and each
  // later stage is a strided depthwise convolution followed by a pointwise one with ReLU, three
  // indices apart. Factor 8 therefore reads layers 0, 2, 3, 5 and 6.
  std::size_t index = 2;
  for (std::uint32_t stage = 1; stage < stage_count(c.subsampling_factor); ++stage, index += 3) {
    ZO_RETURN_IF_ERROR(conv(index, st, pad, channels, false));
    ZO_RETURN_IF_ERROR(conv(index + 1, 1, 0, 1, true));
  }
  ZO_TRY(sub.linear, load_quantized_linear(tensors, s + ".linear"));
  sub.kernel_size = k;
  AudioEncoder encoder;
  encoder.subsampling = std::move(sub);
  encoder.hidden_size = static_cast<int32_t>(c.hidden_size);
  for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
    ZO_TRY(AudioEncoderBlock block,
           load_audio_block(tensors, "sound_encoder.encoder.layers." + std::to_string(l), c, channels_first));
    encoder.blocks.push_back(std::move(block));
  }
  AudioProjection projection;
  ZO_TRY(projection.norm_weight, take_required(tensors, "sound_projection.norm.weight"));
  ZO_TRY(projection.linear1, load_quantized_linear(tensors, "sound_projection.linear1"));
  ZO_TRY(projection.linear2, load_quantized_linear(tensors, "sound_projection.linear2"));
  // Discards tensors this graph has no use for: the front end is built from the config instead,
  // and batch counters matter only in training. The suffix test covers the whole map, not just the
  // sound tensors. Continuing from the iterator that erase returns keeps the loop valid after a
  // removal.
  for (auto it = tensors.begin(); it != tensors.end();) {
    const bool drop = it->first.starts_with("sound_encoder.encoder.feature_extractor.") ||
                      it->first.ends_with(".num_batches_tracked");
    it = drop ? tensors.erase(it) : std::next(it);
  }
  return NemotronOmniAudioWeights{std::move(encoder), c, NemotronOmniFeatureExtractor(c.front_end()),
                                  std::move(projection)};
}

}  // namespace zo::model::nemotron_omni
