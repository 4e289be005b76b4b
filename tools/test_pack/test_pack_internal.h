// Pieces of the synthetic pack writer shared between its files: the planned tensor record and
// the family planners that live in files of their own. Not for use outside tools/test_pack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/manifest/manifest.h"
#include "test_pack/test_pack.h"

namespace zo::tools::test_pack_internal {

// One stored tensor (with its ".scales"/".biases" companions when quantised).
struct PlannedTensor {
  std::string name;  // ends with ".weight"
  core::NativeTensorRole role = core::NativeTensorRole::Other;
  std::optional<std::uint32_t> layer;
  std::uint64_t rows = 0;  // 1 for norms
  std::uint64_t cols = 0;
  bool quantized = false;
  bool norm = false;
  bool conv = false;                            // a depthwise convolution weight [rows, cols, 1]
  std::uint64_t experts = 0;                    // > 0: an [experts, rows, cols] stack
  float value_scale = 1.0f;                     // matrices: uniform in +-value_scale/sqrt(cols); norms: near it
  bool unlisted = false;                        // stored, but not in the manifest (found by name)
  bool mxfp4 = false;                           // quantised as MXFP4 (group 32, u8 scales) instead of affine
  bool bias = false;                            // a norm-shaped vector of small values around 0 (a bias)
  std::vector<std::uint64_t> dims{};            // plain tensors: the stored shape (rows * cols elements)
  std::vector<std::int64_t> int64_values = {};  // non-empty: an int64 vector [n] holding these values
  std::optional<float> fill = {};               // every value this constant (clamp bounds)
};

inline constexpr std::uint32_t kMxfp4Group = 32;

// The Gemma 4 media weights of TestPackVision::Gemma4 / Gemma4Unified, their config.json keys and
// the processor configuration.
void plan_gemma4_media(const TestPackOptions& o, std::vector<PlannedTensor>& out);
void set_gemma4_media_config(const TestPackOptions& o, base::json::Value& config);
base::json::Value gemma4_processor_config(const TestPackOptions& o);
// The same for TestPackVision::NemotronOmni.
void plan_nemotron_omni_media(const TestPackOptions& o, std::vector<PlannedTensor>& out);
void set_nemotron_omni_config(const TestPackOptions& o, base::json::Value& config);
base::json::Value nemotron_omni_preprocessor_config();

// The gated-delta mixer of layer l (the hybrid families' geometry options).
void add_linear_attention_tensors(const TestPackOptions& o, std::uint32_t l, std::vector<PlannedTensor>& out);

// Deraz Ariz (qwen4_exp): the tensors of layer l, the model-level stream mixer, the manifest's
// family settings and config.json's text_config.
void plan_qwen4_exp_layer(const TestPackOptions& o, std::uint32_t l, std::vector<PlannedTensor>& out);
void plan_qwen4_exp_mixer(const TestPackOptions& o, std::vector<PlannedTensor>& out);
void set_qwen4_exp_manifest(const TestPackOptions& o, core::NativeModelManifest& m);
base::Status check_qwen4_exp_options(const TestPackOptions& o);
// The end-of-sequence token the pack's config.json names ("<|im_end|>").
std::uint32_t qwen4_exp_eos_token();
// The fixed geometry of the Deraz Ariz packs.
struct Qwen4ExpPackShape {
  std::uint32_t streams, low_rank, indexer_heads, indexer_head_dim;
};
Qwen4ExpPackShape qwen4_exp_pack_shape();

// DeepSeek V4: layer l compresses with ratio 4 (with indexer), 0 or 128 by l mod 3; layer 0
// routes by token id; two hyper-connection streams; a sliding window of 8 raw keys.
inline constexpr std::uint32_t kDsv4HcMult = 2;
inline constexpr std::uint32_t kDsv4SinkhornIters = 3;
inline constexpr float kDsv4HcEps = 1e-6f;
inline constexpr const char* kDsv4HcEpsText = "1e-06";
inline constexpr std::uint32_t kDsv4OLoraRank = 32;
inline constexpr std::uint32_t kDsv4OGroups = 2;
inline constexpr std::uint32_t kDsv4IndexHeads = 2;
inline constexpr std::uint32_t kDsv4IndexHeadDim = 32;
inline constexpr std::uint32_t kDsv4IndexTopk = 2;
inline constexpr std::uint32_t kDsv4CompressRopeTheta = 10000;
inline constexpr std::uint32_t kDsv4RopeTheta = 10000;
inline constexpr std::uint32_t kDsv4Window = 8;
inline constexpr std::uint32_t kDsv4HashLayers = 1;
inline constexpr std::uint32_t kDsv4Groups = 2;
inline constexpr std::uint32_t kDsv4TopkGroups = 1;
inline constexpr float kDsv4RoutedScaling = 1.5f;
inline constexpr const char* kDsv4RoutedScalingText = "1.5";
inline constexpr float kDsv4SwigluLimit = 0.5f;
inline constexpr const char* kDsv4SwigluLimitText = "0.5";
std::uint32_t deepseek_v4_compress_ratio(std::uint32_t l);
void plan_deepseek_v4_layer(const TestPackOptions& o, std::uint32_t l, std::vector<PlannedTensor>& out);
void plan_deepseek_v4_head(const TestPackOptions& o, std::vector<PlannedTensor>& out);
void set_deepseek_v4_manifest(const TestPackOptions& o, core::NativeModelManifest& m);
void set_deepseek_v4_config(const TestPackOptions& o, base::json::Value& c);
base::Status check_deepseek_v4_options(const TestPackOptions& o);

// Gemma 4: even layers slide over 8 keys, odd layers attend over everything; the tensors of
// layer l (under the prefix p), the manifest's and config.json's family settings.
bool gemma4_sliding_layer(std::uint32_t l);
void plan_gemma4_layer(const TestPackOptions& o, std::uint32_t l, const std::string& p,
                       std::vector<PlannedTensor>& out);
// The model-level per-layer input tensors (nothing without `per_layer_input`).
void plan_gemma4_globals(const TestPackOptions& o, std::vector<PlannedTensor>& out);
// The layer whose keys and values layer l reuses: the last layer before the shared ones with
// l's kind (none for the layers that keep their own).
std::optional<std::uint32_t> gemma4_kv_source(const TestPackOptions& o, std::uint32_t l);
void set_gemma4_manifest(const TestPackOptions& o, core::NativeModelManifest& m);
void set_gemma4_config(const TestPackOptions& o, base::json::Value& c);
base::Status check_gemma4_options(const TestPackOptions& o);

// EmbeddingGemma and DiffusionGemma: layer l (full attention when odd, else sliding), the final
// norm (and the encoder's sentence projections), config.json's family keys, the manifest's family
// settings.
bool is_gemma_text_family(TestPackFamily family);
bool embedding_gemma_full_layer(std::uint32_t l);
// DiffusionGemma with `kv_shared_layers`: the layer whose keys and values layer l reuses, the
// last layer before the shared ones with l's kind (none for the layers that keep their own).
std::optional<std::uint32_t> diffusion_gemma_kv_source(const TestPackOptions& o, std::uint32_t l);
void plan_embedding_gemma_layer(const TestPackOptions& o, std::uint32_t l, std::vector<PlannedTensor>& out);
void plan_embedding_gemma_globals(const TestPackOptions& o, std::vector<PlannedTensor>& out);
void set_embedding_gemma_config(const TestPackOptions& o, base::json::Value& c);
void set_embedding_gemma_manifest(const TestPackOptions& o, core::NativeModelManifest& m);
base::Status check_embedding_gemma_options(const TestPackOptions& o);

}  // namespace zo::tools::test_pack_internal
