// Checkpoints without a manifest, converted from config.json and the safetensors headers the way
// a session does it, then loaded and run: their logits must be those of the double-precision
// reference forward, which reads the same config.json and tensors by their checkpoint names and
// never sees the converted manifest. GPT-OSS (sliding layers on the one rotary base, over prompts
// longer than its window) and Mixtral (experts as wide as "intermediate_size") are among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/convert/convert.h"
#include "core/manifest/artifacts.h"
#include "core/manifest/validate.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"

namespace zo::model::forward {
namespace {

namespace fs = std::filesystem;
using testing::ForwardTempDir;
using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

// bf16 activations through a few layers, as in the other pack forward tests.
constexpr double kConvertedLogitsTolerance = 0.03;

struct Checkpoint {
  const char* name;
  tools::TestPackOptions options;
};

std::vector<Checkpoint> checkpoints() {
  std::vector<Checkpoint> out;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Llama3;
  out.push_back({"llama3 q4", o});
  o.family = tools::TestPackFamily::Qwen3;
  out.push_back({"qwen3 q4", o});
  o.experts = 4;
  o.shared_expert = true;
  out.push_back({"qwen3 moe q4 shared", o});
  o = {};
  o.family = tools::TestPackFamily::Glm4MoeLite;
  o.layers = 3;
  o.experts = 4;
  out.push_back({"glm4_moe_lite q4", o});
  o.family = tools::TestPackFamily::DeepseekV3;
  out.push_back({"deepseek_v3 q4", o});
  o = {};
  o.family = tools::TestPackFamily::GptOss;
  o.experts = 4;
  out.push_back({"gpt_oss q4", o});
  o = {};
  o.family = tools::TestPackFamily::Mistral3;
  out.push_back({"mistral3 q4", o});
  o = {};
  o.family = tools::TestPackFamily::Mixtral;
  o.experts = 4;
  out.push_back({"mixtral q4", o});
  return out;
}

TEST(ConvertedCheckpointForward, LogitsFollowTheReference) {
  base::ScopedEnvOverride quiet(core::kConvertDroppedTensorReportVariable, "0");
  for (const Checkpoint& c : checkpoints()) {
    SCOPED_TRACE(c.name);
    ForwardTempDir dir;
    auto written = tools::write_test_pack(dir.path(), c.options);
    ASSERT_TRUE(written.ok()) << written.error();
    fs::remove(dir.path() / core::kNativeManifestFileName);
    auto converted = core::convert_hf_model_dir(dir.path());
    if (!converted.ok()) {
      ADD_FAILURE() << "conversion: " << converted.error().message();
      continue;
    }
    core::NativeModelManifest manifest = std::move(converted).value();
    if (auto valid = core::validate_native_model_manifest(dir.path(), manifest); !valid.ok()) {
      ADD_FAILURE() << "validation: " << valid.error().to_string();
      continue;
    }
    ASSERT_TRUE(core::write_manifest(dir.path(), manifest).ok());
    auto art = core::NativeModelArtifacts::from_dir(dir.path());
    ASSERT_TRUE(art.ok()) << art.error().to_string();
    auto config = ModelConfig::from_manifest(art.value().manifest);
    if (!config.ok()) {
      ADD_FAILURE() << "config: " << config.error();
      continue;
    }
    auto loaded = load_weights_with_session_budget(art.value(), std::nullopt);
    if (!loaded.ok()) {
      ADD_FAILURE() << "weights: " << loaded.error().to_string();
      continue;
    }
    const ModelWeights weights = std::move(loaded).value();
    auto ref = tools::load_reference_weights(dir.path());
    ASSERT_TRUE(ref.ok()) << ref.error();
    for (size_t length : {size_t{1}, size_t{12}}) {
      const std::vector<uint32_t> prompt = prompt_ids(length, static_cast<uint32_t>(length) + 11);
      tools::ReferenceCache ref_cache(ref.value());
      const auto want = tools::reference_forward(ref.value(), ref_cache, prompt);
      MlxKVCache cache(weights.layers.size());
      const std::vector<double> got =
          to_doubles(forward_and_logits_mode(config.value(), weights, prompt, cache, 0, kLogitsModeSampling));
      EXPECT_LT(relative_error(got, want.back()), kConvertedLogitsTolerance) << "length " << length;
    }
  }
}

}  // namespace
}  // namespace zo::model::forward
