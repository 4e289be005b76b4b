// The Gemma 4 media weights of a synthetic pack: the standard vision tower or the unified patch
// and audio embedders, their config.json keys and the processor configuration (see
// TestPackVision).
#include "test_pack/test_pack_internal.h"

namespace zo::tools::test_pack_internal {
namespace {

namespace json = base::json;
using core::NativeTensorRole;

constexpr std::uint32_t kGemmaTowerHidden = 32, kGemmaTowerHeads = 2, kGemmaTowerKvHeads = 1, kGemmaTowerHeadDim = 16;
constexpr std::uint32_t kGemmaTowerInter = 64, kGemmaTowerLayers = 2, kGemmaTowerPatch = 4, kGemmaTowerPool = 2;
constexpr std::uint32_t kGemmaTowerPositions = 16;
constexpr std::uint32_t kGemmaUnifiedPatch = 4, kGemmaUnifiedPositions = 16;
// Placeholder ids: "<|vision_start|>", "<|vision_end|>", "<|image_pad|>", "<|video_pad|>",
// "<|audio_pad|>", "<|audio_start|>", "<|audio_end|>".
constexpr std::uint32_t kBoi = kTestPackBaseVocab + 5, kEoi = kTestPackBaseVocab + 6, kImage = kTestPackBaseVocab + 7;
constexpr std::uint32_t kVideo = kTestPackBaseVocab + 8, kAudio = kTestPackBaseVocab + 12;
constexpr std::uint32_t kBoa = kTestPackBaseVocab + 13, kEoa = kTestPackBaseVocab + 14;

// A plain matrix in the manifest (found by its name or role).
void listed_matrix(std::vector<PlannedTensor>& out, std::string name, NativeTensorRole role, std::uint64_t rows,
                   std::uint64_t cols) {
  out.push_back(PlannedTensor{std::move(name), role, {}, rows, cols});
}

void vector_tensor(std::vector<PlannedTensor>& out, std::string name, NativeTensorRole role, std::uint64_t width,
                   bool bias, bool unlisted) {
  PlannedTensor t{std::move(name), role, {}, 1, width, false, true};
  t.bias = bias;
  t.unlisted = unlisted;
  out.push_back(std::move(t));
}

void clamp_bound(std::vector<PlannedTensor>& out, std::string name, float value) {
  PlannedTensor t{std::move(name), NativeTensorRole::Other, {}, 1, 1};
  t.unlisted = true;
  t.dims = {1};
  t.fill = value;
  out.push_back(std::move(t));
}

void plan_standard_tower(std::vector<PlannedTensor>& out, std::uint64_t text_hidden) {
  const std::uint64_t h = kGemmaTowerHidden, q = kGemmaTowerHeads * kGemmaTowerHeadDim,
                      kv = kGemmaTowerKvHeads * kGemmaTowerHeadDim;
  const std::string p = "vision_tower";
  listed_matrix(out, p + ".patch_embedder.input_proj.weight", NativeTensorRole::Other, h,
                3ull * kGemmaTowerPatch * kGemmaTowerPatch);
  PlannedTensor pos{
      p + ".patch_embedder.position_embedding_table", NativeTensorRole::Other, {}, 2 * kGemmaTowerPositions, h};
  pos.unlisted = true;
  pos.dims = {2, kGemmaTowerPositions, h};
  pos.value_scale = 4.0f;
  out.push_back(std::move(pos));
  for (std::uint32_t l = 0; l < kGemmaTowerLayers; ++l) {
    const std::string lp = p + ".encoder.layers." + std::to_string(l), a = lp + ".self_attn", f = lp + ".mlp";
    auto linear = [&](const std::string& base, std::uint64_t rows, std::uint64_t cols) {
      listed_matrix(out, base + ".linear.weight", NativeTensorRole::Other, rows, cols);
    };
    linear(a + ".q_proj", q, h);
    clamp_bound(out, a + ".q_proj.input_min", -1.0f);
    clamp_bound(out, a + ".q_proj.input_max", 1.0f);
    linear(a + ".k_proj", kv, h);
    linear(a + ".v_proj", kv, h);
    linear(a + ".o_proj", h, q);
    vector_tensor(out, a + ".q_norm.weight", NativeTensorRole::Other, kGemmaTowerHeadDim, false, true);
    vector_tensor(out, a + ".k_norm.weight", NativeTensorRole::Other, kGemmaTowerHeadDim, false, true);
    for (const char* norm : {".input_layernorm.weight", ".post_attention_layernorm.weight",
                             ".pre_feedforward_layernorm.weight", ".post_feedforward_layernorm.weight"}) {
      vector_tensor(out, lp + norm, NativeTensorRole::Other, h, false, true);
    }
    linear(f + ".gate_proj", kGemmaTowerInter, h);
    linear(f + ".up_proj", kGemmaTowerInter, h);
    linear(f + ".down_proj", h, kGemmaTowerInter);
    clamp_bound(out, f + ".down_proj.output_min", -0.05f);
    clamp_bound(out, f + ".down_proj.output_max", 0.05f);
  }
  vector_tensor(out, p + ".std_bias", NativeTensorRole::Other, h, true, true);
  vector_tensor(out, p + ".std_scale", NativeTensorRole::Other, h, false, true);
  listed_matrix(out, "embed_vision.embedding_projection.weight", NativeTensorRole::Other, text_hidden, h);
}

void plan_unified_embedders(std::vector<PlannedTensor>& out, std::uint64_t d) {
  using R = NativeTensorRole;
  const std::uint64_t w = 3ull * kGemmaUnifiedPatch * kGemmaUnifiedPatch;
  const std::string p = "gemma4_unified.";
  listed_matrix(out, p + "patch_dense.weight", R::Gemma4UnifiedVisionPatchDense, d, w);
  vector_tensor(out, p + "patch_dense.bias", R::Gemma4UnifiedVisionPatchDenseBias, d, true, false);
  vector_tensor(out, p + "patch_ln1.weight", R::Gemma4UnifiedVisionPatchNorm1, w, false, false);
  vector_tensor(out, p + "patch_ln1.bias", R::Gemma4UnifiedVisionPatchNorm1Bias, w, true, false);
  vector_tensor(out, p + "patch_ln2.weight", R::Gemma4UnifiedVisionPatchNorm2, d, false, false);
  vector_tensor(out, p + "patch_ln2.bias", R::Gemma4UnifiedVisionPatchNorm2Bias, d, true, false);
  PlannedTensor pos{p + "pos_embedding", R::Gemma4UnifiedVisionPositionEmbedding, {}, 2 * kGemmaUnifiedPositions, d};
  pos.dims = {kGemmaUnifiedPositions, 2, d};
  pos.value_scale = 4.0f;
  out.push_back(std::move(pos));
  vector_tensor(out, p + "pos_norm.weight", R::Gemma4UnifiedVisionPositionNorm, d, false, false);
  vector_tensor(out, p + "pos_norm.bias", R::Gemma4UnifiedVisionPositionNormBias, d, true, false);
  listed_matrix(out, p + "embed_vision.embedding_projection.weight", R::Gemma4UnifiedVisionProjection, d, d);
  listed_matrix(out, p + "embed_audio.embedding_projection.weight", R::Gemma4UnifiedAudioProjection, d,
                kTestPackGemmaAudioSamplesPerToken);
}

}  // namespace

void plan_gemma4_media(const TestPackOptions& o, std::vector<PlannedTensor>& out) {
  if (o.vision == TestPackVision::Gemma4) plan_standard_tower(out, o.hidden);
  if (o.vision == TestPackVision::Gemma4Unified) plan_unified_embedders(out, o.hidden);
}

void set_gemma4_media_config(const TestPackOptions& o, json::Value& c) {
  const bool standard = o.vision == TestPackVision::Gemma4;
  if (!standard && o.vision != TestPackVision::Gemma4Unified) return;
  c.set("model_type", standard ? "gemma4" : "gemma4_unified");
  json::Value v = json::Value::object();
  if (standard) {
    v.set("head_dim", kGemmaTowerHeadDim);
    v.set("num_attention_heads", kGemmaTowerHeads);
    v.set("num_key_value_heads", kGemmaTowerKvHeads);
    json::Value rope = json::Value::object();
    rope.set("rope_theta", 100);
    v.set("rope_parameters", std::move(rope));
    v.set("rms_norm_eps", json::Value::number_from_text("1e-06"));
    v.set("num_hidden_layers", kGemmaTowerLayers);
    v.set("hidden_size", kGemmaTowerHidden);
    v.set("intermediate_size", kGemmaTowerInter);
    v.set("patch_size", kGemmaTowerPatch);
    v.set("pooling_kernel_size", kGemmaTowerPool);
    v.set("position_embedding_size", kGemmaTowerPositions);
    v.set("use_clipped_linears", true);
    v.set("standardize", true);
  } else {
    v.set("patch_size", kGemmaUnifiedPatch);
    v.set("pooling_kernel_size", 1);
  }
  c.set("vision_config", std::move(v));
  c.set("image_token_id", kImage);
  c.set("boi_token_id", kBoi);
  c.set("eoi_token_id", kEoi);
  c.set("video_token_id", kVideo);
  if (!standard) {
    c.set("audio_token_id", kAudio);
    c.set("boa_token_id", kBoa);
    c.set("eoa_token_id", kEoa);
    json::Value audio = json::Value::object();
    audio.set("audio_samples_per_token", kTestPackGemmaAudioSamplesPerToken);
    c.set("audio_config", std::move(audio));
  }
}

json::Value gemma4_processor_config(const TestPackOptions& o) {
  const bool standard = o.vision == TestPackVision::Gemma4;
  json::Value pre = json::Value::object();
  json::Value image = json::Value::object();
  image.set("patch_size", standard ? kGemmaTowerPatch : kGemmaUnifiedPatch);
  image.set("pooling_kernel_size", standard ? kGemmaTowerPool : 1);
  image.set("max_soft_tokens", kTestPackGemmaMaxSoftTokens);
  pre.set("image_processor", std::move(image));
  if (!standard) {
    json::Value fe = json::Value::object();
    fe.set("sampling_rate", kTestPackGemmaAudioRate);
    fe.set("feature_size", kTestPackGemmaAudioSamplesPerToken);
    pre.set("feature_extractor", std::move(fe));
    pre.set("audio_seq_length", kTestPackGemmaAudioSeqLength);
  }
  return pre;
}

}  // namespace zo::tools::test_pack_internal
