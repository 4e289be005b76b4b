// The Nemotron H Nano Omni media weights of a synthetic pack: a tiny RADIO tower with its mlp1
// projector and a tiny Conformer sound encoder with its projection (see TestPackVision), their
// config.json keys and the preprocessor configuration.
#include "test_pack/test_pack_internal.h"

namespace zo::tools::test_pack_internal {
namespace {

namespace json = base::json;
using core::NativeTensorRole;

// The widths here set both the tensor shapes planned below and the keys written by
// set_nemotron_omni_config, so a changed value reaches both. kRadioInter and kRadioSide appear in
// shapes only. Each head count has to divide its width: 32 over 2 heads gives 16 per head.
constexpr std::uint32_t kRadioWidth = 32, kRadioHeads = 2, kRadioPatch = 4, kRadioSide = 4, kRadioInter = 64;
constexpr std::uint32_t kSoundWidth = 32, kSoundHeads = 2, kSoundChannels = 4, kSoundInter = 64;

// Plans a weight that keeps its full shape in dims, while rows and cols hold a flattened
// two-dimensional view of it. No dimension may be zero, because both n / dims[0] and n / cols
// divide.
void omni_plain(std::vector<PlannedTensor>& out, std::string name, std::vector<std::uint64_t> dims,
                float scale = 1.0f) {
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) n *= d;
  // The first dimension becomes the rows and the rest fold into cols: {4, 3, 3, 1} gives n = 36,
  // cols = 9 and rows = 4. A one-dimensional shape becomes a single row.
  const std::uint64_t cols = dims.size() >= 2 ? n / dims[0] : n;
  PlannedTensor t{std::move(name), NativeTensorRole::Other, {}, n / cols, cols};
  t.unlisted = true;
  t.dims = std::move(dims);
  t.value_scale = scale;
  out.push_back(std::move(t));
}

// Plans a single row of width values. The bias argument is not tied to the name: callers also pass
// true for means such as norm_mean and running_mean, and false for scales such as norm_std and
// running_var.
void omni_vector(std::vector<PlannedTensor>& out, std::string name, std::uint64_t width, bool bias) {
  PlannedTensor t{std::move(name), NativeTensorRole::Other, {}, 1, width, false, true};
  t.unlisted = true;
  t.bias = bias;
  out.push_back(std::move(t));
}

// Rows are the output width and cols the input width, so the bias has one value per row.
void omni_linear(std::vector<PlannedTensor>& out, const std::string& base, std::uint64_t rows, std::uint64_t cols,
                 bool bias = true) {
  omni_plain(out, base + ".weight", {rows, cols});
  if (bias) omni_vector(out, base + ".bias", rows, true);
}

void omni_norm(std::vector<PlannedTensor>& out, const std::string& base, std::uint64_t width) {
  omni_vector(out, base + ".weight", width, false);
  omni_vector(out, base + ".bias", width, true);
}

// Widths chain from the patch embedder to the text model: each step's cols must equal the rows of
// the step before it. text_hidden sets only the last projection's output.
void plan_radio(std::vector<PlannedTensor>& out, std::uint64_t text_hidden) {
  const std::uint64_t c = kRadioWidth;
  const std::string p = "vision_model.radio_model";
  omni_vector(out, p + ".input_conditioner.norm_mean", 3, true);
  omni_vector(out, p + ".input_conditioner.norm_std", 3, false);
  omni_plain(out, p + ".model.patch_generator.cls_token.token", {2, c});
  // One flattened patch has 3 channels of 4 x 4 pixels, so the embedder takes 48 inputs.
  omni_linear(out, p + ".model.patch_generator.embedder", c, 3ull * kRadioPatch * kRadioPatch);
  // One position per cell of the 4 x 4 grid, 16 in all, with values scaled by 4 rather than the
  // default 1.
  omni_plain(out, p + ".model.patch_generator.pos_embed", {1, kRadioSide * kRadioSide, c}, 4.0f);
  const std::string b = p + ".model.blocks.0";
  omni_norm(out, b + ".norm1", c);
  // Query, key and value share one matrix, hence 3 * 32 = 96 rows.
  omni_linear(out, b + ".attn.qkv", 3 * c, c);
  omni_linear(out, b + ".attn.proj", c, c);
  omni_norm(out, b + ".norm2", c);
  omni_linear(out, b + ".mlp.fc1", kRadioInter, c);
  omni_linear(out, b + ".mlp.fc2", c, kRadioInter);
  // The projector input is four patch vectors wide, 4 * 32 = 128. This goes with the
  // downsample_ratio of 0.5, which merges 2 x 2 patches into one.
  omni_vector(out, "mlp1.0.weight", 4 * c, false);
  omni_linear(out, "mlp1.1", 2 * c, 4 * c);
  omni_linear(out, "mlp1.3", text_hidden, 2 * c, false);
}

void plan_sound(std::vector<PlannedTensor>& out, std::uint64_t text_hidden) {
  // Two stride-2 convolutions shrink the mel axis by 4, in step with subsampling_factor in the
  // config. The division truncates, so the bin count should be a multiple of 4.
  const std::uint64_t d = kSoundWidth, ch = kSoundChannels, mel_after = kTestPackOmniMelBins / 4;
  const std::string s = "sound_encoder.encoder.subsampling";
  omni_plain(out, s + ".layers.0.weight", {ch, 3, 3, 1});
  omni_vector(out, s + ".layers.0.bias", ch, true);
  // The trailing 1 is the input channels per group, so this convolution filters each of the ch
  // channels separately; layers.3 then mixes them with a 1 x 1 kernel.
  omni_plain(out, s + ".layers.2.weight", {ch, 3, 3, 1});
  omni_vector(out, s + ".layers.2.bias", ch, true);
  omni_plain(out, s + ".layers.3.weight", {ch, 1, 1, ch});
  omni_vector(out, s + ".layers.3.bias", ch, true);
  // Channels and the remaining mel bins are flattened into one input vector per time step.
  omni_linear(out, s + ".linear", d, ch * mel_after);
  const std::string l = "sound_encoder.encoder.layers.0";
  for (const char* ff : {".feed_forward1", ".feed_forward2"}) {
    omni_linear(out, l + ff + ".linear1", kSoundInter, d, false);
    omni_linear(out, l + ff + ".linear2", d, kSoundInter, false);
  }
  for (const char* proj : {".q_proj", ".k_proj", ".v_proj", ".o_proj", ".relative_k_proj"}) {
    omni_linear(out, l + ".self_attn" + proj, d, d, false);
  }
  omni_vector(out, l + ".self_attn.bias_u", d, true);
  omni_vector(out, l + ".self_attn.bias_v", d, true);
  const std::string cv = l + ".conv";
  // Produces 2 * d channels, of which gating leaves d for the depthwise convolution that follows.
  omni_plain(out, cv + ".pointwise_conv1.weight", {2 * d, 1, d});
  omni_vector(out, cv + ".pointwise_conv1.bias", 2 * d, true);
  // The kernel length 3 must match conv_kernel_size in the config.
  omni_plain(out, cv + ".depthwise_conv.weight", {d, 3, 1});
  omni_vector(out, cv + ".depthwise_conv.bias", d, true);
  omni_vector(out, cv + ".norm.weight", d, false);
  omni_vector(out, cv + ".norm.bias", d, true);
  omni_vector(out, cv + ".norm.running_mean", d, true);
  omni_vector(out, cv + ".norm.running_var", d, false);
  omni_plain(out, cv + ".pointwise_conv2.weight", {d, 1, d});
  omni_vector(out, cv + ".pointwise_conv2.bias", d, true);
  for (const char* norm : {".norm_feed_forward1", ".norm_self_att", ".norm_conv", ".norm_feed_forward2", ".norm_out"}) {
    omni_norm(out, l + norm, d);
  }
  omni_vector(out, "sound_projection.norm.weight", d, false);
  omni_linear(out, "sound_projection.linear1", 2 * d, d);
  omni_linear(out, "sound_projection.linear2", text_hidden, 2 * d);
}

}  // namespace

// Does nothing for other vision choices, so it can be called for every pack. Both encoders project
// to o.hidden, the width of the text model.
void plan_nemotron_omni_media(const TestPackOptions& o, std::vector<PlannedTensor>& out) {
  if (o.vision != TestPackVision::NemotronOmni) return;
  plan_radio(out, o.hidden);
  plan_sound(out, o.hidden);
}

// Adds the media keys to an existing config object and sets its model_type. The single layer in
// each section matches the blocks.0 and layers.0 tensors planned above.
void set_nemotron_omni_config(const TestPackOptions& o, json::Value& c) {
  if (o.vision != TestPackVision::NemotronOmni) return;
  c.set("model_type", "nemotron_h_nano_omni");
  json::Value v = json::Value::object();
  v.set("hidden_size", kRadioWidth);
  v.set("num_hidden_layers", 1);
  v.set("num_attention_heads", kRadioHeads);
  v.set("patch_size", kRadioPatch);
  c.set("vision_config", std::move(v));
  c.set("downsample_ratio", json::Value::number_from_text("0.5"));
  json::Value s = json::Value::object();
  s.set("hidden_size", kSoundWidth);
  s.set("num_attention_heads", kSoundHeads);
  s.set("num_hidden_layers", 1);
  s.set("conv_kernel_size", 3);
  s.set("convolution_bias", true);
  s.set("subsampling_factor", 4);
  s.set("subsampling_conv_channels", kSoundChannels);
  s.set("num_mel_bins", kTestPackOmniMelBins);
  s.set("subsampling_conv_kernel_size", 3);
  s.set("subsampling_conv_stride", 2);
  s.set("sampling_rate", kTestPackOmniAudioRate);
  s.set("hop_length", kTestPackOmniHop);
  s.set("n_fft", 32);
  s.set("win_length", 25);
  s.set("preemphasis", json::Value::number_from_text("0.97"));
  c.set("sound_config", std::move(s));
}

// Takes no options and does not test the vision choice, so that is left to the caller. patch_size
// and downsample_ratio must stay equal to the values in config.json.
json::Value nemotron_omni_preprocessor_config() {
  json::Value pre = json::Value::object();
  pre.set("patch_size", kRadioPatch);
  pre.set("downsample_ratio", json::Value::number_from_text("0.5"));
  pre.set("min_num_patches", 4);
  pre.set("max_num_patches", kTestPackOmniMaxPatches);
  pre.set("max_model_len", 64);
  return pre;
}

}  // namespace zo::tools::test_pack_internal
