// Checkpoints without a manifest, converted from config.json and the safetensors headers the way
// a session does it, then loaded and run: their logits must be those of the double-precision
// reference forward, which reads the same config.json and tensors by their checkpoint names and
// never sees the converted manifest. GPT-OSS (sliding layers on the one rotary base, over prompts
// longer than its window) and Mixtral (experts as wide as "intermediate_size") are among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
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

// Converts `engine_dir` (no manifest), loads it and compares its logits with the reference forward
// of `reference_dir`, which holds the same weights.
void expect_converted_logits_follow_reference(const fs::path& engine_dir, const fs::path& reference_dir) {
  auto converted = core::convert_hf_model_dir(engine_dir);
  ASSERT_TRUE(converted.ok()) << "conversion: " << converted.error().message();
  core::NativeModelManifest manifest = std::move(converted).value();
  auto valid = core::validate_native_model_manifest(engine_dir, manifest);
  ASSERT_TRUE(valid.ok()) << "validation: " << valid.error().to_string();
  ASSERT_TRUE(core::write_manifest(engine_dir, manifest).ok());
  auto art = core::NativeModelArtifacts::from_dir(engine_dir);
  ASSERT_TRUE(art.ok()) << art.error().to_string();
  auto config = ModelConfig::from_manifest(art.value().manifest);
  ASSERT_TRUE(config.ok()) << "config: " << config.error();
  auto loaded = load_weights_with_session_budget(art.value(), std::nullopt);
  ASSERT_TRUE(loaded.ok()) << "weights: " << loaded.error().to_string();
  const ModelWeights weights = std::move(loaded).value();
  auto ref = tools::load_reference_weights(reference_dir);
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

TEST(ConvertedCheckpointForward, LogitsFollowTheReference) {
  base::ScopedEnvOverride quiet(core::kConvertDroppedTensorReportVariable, "0");
  for (const Checkpoint& c : checkpoints()) {
    SCOPED_TRACE(c.name);
    ForwardTempDir dir;
    auto written = tools::write_test_pack(dir.path(), c.options);
    ASSERT_TRUE(written.ok()) << written.error();
    fs::remove(dir.path() / core::kNativeManifestFileName);
    expect_converted_logits_follow_reference(dir.path(), dir.path());
  }
}

// A copy of a safetensors file with some tensors renamed; the data block is copied unchanged (its
// offsets are relative to it).
void rename_safetensors(const fs::path& from, const fs::path& to, const std::map<std::string, std::string>& names) {
  std::ifstream in(from, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  ASSERT_GE(bytes.size(), 8u);
  std::uint64_t n = 0;
  for (int b = 7; b >= 0; --b) n = (n << 8) | static_cast<unsigned char>(bytes[b]);
  auto header = base::json::parse(bytes.substr(8, n));
  ASSERT_TRUE(header.ok());
  base::json::Value out = base::json::Value::object();
  for (const auto& [name, entry] : header->members()) {
    const auto it = names.find(name);
    out.set(it == names.end() ? name : it->second, entry);
  }
  const std::string text = base::json::write(out);
  std::ofstream f(to, std::ios::binary | std::ios::trunc);
  for (int b = 0; b < 8; ++b) f.put(static_cast<char>(static_cast<std::uint64_t>(text.size()) >> (8 * b)));
  f << text << bytes.substr(8 + n);
}

// A Nemotron-H checkpoint under the hub's names (backbone.embeddings, backbone.norm_f, expert
// stacks as switch_mlp.fc1/fc2) beside a dense squared-ReLU MLP layer: converted, it computes what
// the reference computes from the generated names.
TEST(ConvertedCheckpointForward, NemotronHubNames) {
  base::ScopedEnvOverride quiet(core::kConvertDroppedTensorReportVariable, "0");
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::NemotronH;
  o.layers = 4;
  o.experts = 4;
  ForwardTempDir ref_dir, hub_dir;
  auto written = tools::write_test_pack(ref_dir.path(), o);
  ASSERT_TRUE(written.ok()) << written.error();
  std::map<std::string, std::string> names;
  for (const char* part : {"weight", "scales", "biases"}) {
    names[std::string("model.embed_tokens.") + part] = std::string("backbone.embeddings.") + part;
    names[std::string("model.norm.") + part] = std::string("backbone.norm_f.") + part;
    for (std::uint32_t k = 0; k < o.layers; ++k) {
      const std::string p = "backbone.layers." + std::to_string(k) + ".mixer.switch_mlp.";
      names[p + "up_proj." + part] = p + "fc1." + part;
      names[p + "down_proj." + part] = p + "fc2." + part;
    }
  }
  for (const auto& entry : fs::directory_iterator(ref_dir.path())) {
    const fs::path& f = entry.path();
    if (f.filename() == core::kNativeManifestFileName) continue;
    if (f.extension() == ".safetensors") {
      rename_safetensors(f, hub_dir.path() / f.filename(), names);
    } else {
      fs::copy_file(f, hub_dir.path() / f.filename());
    }
  }
  expect_converted_logits_follow_reference(hub_dir.path(), ref_dir.path());
}

}  // namespace
}  // namespace zo::model::forward
