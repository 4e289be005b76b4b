// Fixtures of the forward tests: a generated pack loaded both by the engine (configuration and
// weights) and by the double-precision reference forward, and helpers to compare logits.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp_dir.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/array.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/forward/chunk_forward.h"
#include "model/kv/kv_cache.h"
#include "model/runner/load_weights.h"
#include "model/weights/model_weights.h"
#include "test_pack/reference_encoder.h"
#include "test_pack/reference_forward.h"
#include "test_pack/test_pack.h"

namespace zo::model::forward::testing {

class ForwardTempDir : public base::TempDir {
 public:
  ForwardTempDir() : base::TempDir("zo-forward") {}
};

// One generated model, loaded by the engine and by the reference.
struct LoadedPack {
  std::string name;
  tools::TestPackOptions options;
  ModelConfig config;
  std::shared_ptr<const ModelWeights> weights;
  tools::ReferenceWeights reference;  // decoder packs
  tools::RefEncoder encoder;          // EmbeddingGemma and DiffusionGemma packs
};

// Rewrites the family name of a written pack's manifest: registry families whose layers compute
// what a generated family's do (the reference reads config.json, which keeps the generated
// family's model type). False after a reported failure.
inline bool declare_pack_family(const std::filesystem::path& dir, const tools::TestPackOptions& o,
                                std::string_view family) {
  const std::filesystem::path path = dir / "model-manifest.json";
  std::string text;
  {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  const std::string from = "\"model_family\": \"" + std::string(tools::family_name(o.family)) + "\"";
  const size_t at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << path << " does not name " << from;
    return false;
  }
  text.replace(at, from.size(), "\"model_family\": \"" + std::string(family) + "\"");
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Writes the pack into `dir` (declared as `family` when given) and loads the engine's
// configuration and weights of it; false after a reported failure.
inline bool write_and_load_engine_pack(const std::filesystem::path& dir, const std::string& name,
                                       const tools::TestPackOptions& o, ModelConfig& config,
                                       std::shared_ptr<const ModelWeights>& weights, std::string_view family = {}) {
  auto written = tools::write_test_pack(dir, o);
  if (!written.ok()) {
    ADD_FAILURE() << name << ": " << written.error();
    return false;
  }
  if (!family.empty() && !declare_pack_family(dir, o, family)) return false;
  auto art = core::NativeModelArtifacts::from_dir(dir);
  if (!art.ok()) {
    ADD_FAILURE() << name << ": " << art.error().to_string();
    return false;
  }
  auto parsed = ModelConfig::from_manifest(art.value().manifest);
  if (!parsed.ok()) {
    ADD_FAILURE() << name << ": " << parsed.error();
    return false;
  }
  config = std::move(parsed).value();
  auto loaded = load_weights_with_session_budget(art.value(), std::nullopt);
  if (!loaded.ok()) {
    ADD_FAILURE() << name << ": " << loaded.error().to_string();
    return false;
  }
  weights = std::make_shared<const ModelWeights>(std::move(loaded).value());
  return true;
}

// `family`, when given, is the registry family the manifest declares instead of the generated one.
inline std::unique_ptr<LoadedPack> load_pack(const std::string& name, const tools::TestPackOptions& o,
                                             std::string_view family = {}) {
  ForwardTempDir dir;
  auto pack = std::make_unique<LoadedPack>();
  pack->name = name;
  pack->options = o;
  if (!write_and_load_engine_pack(dir.path(), name, o, pack->config, pack->weights, family)) return nullptr;
  if (o.family == tools::TestPackFamily::EmbeddingGemma || o.family == tools::TestPackFamily::DiffusionGemma) {
    auto enc = tools::load_reference_encoder(dir.path());
    if (!enc.ok()) {
      ADD_FAILURE() << name << ": " << enc.error();
      return nullptr;
    }
    pack->encoder = std::move(enc).value();
    return pack;
  }
  auto ref = tools::load_reference_weights(dir.path());
  if (!ref.ok()) {
    ADD_FAILURE() << name << ": " << ref.error();
    return nullptr;
  }
  pack->reference = std::move(ref).value();
  return pack;
}

// The values of a logits array as doubles.
inline std::vector<double> to_doubles(const mlx_sys::MlxArray& a) {
  mlx_sys::MlxArray f =
      a.dtype() == mlx_sys::MlxDtype::Float32 ? a : mlx_sys::ops::astype(a, mlx_sys::MlxDtype::Float32);
  mlx_sys::eval({&f});
  std::span<const float> v = f.data_f32();
  return std::vector<double>(v.begin(), v.end());
}

// A hidden row of doubles as a float32 [1, 1, width] array.
inline mlx_sys::MlxArray hidden_row_array(const std::vector<double>& v) {
  std::vector<float> f(v.begin(), v.end());
  return mlx_sys::ops::reshape(mlx_sys::MlxArray::from_f32_slice(f), {1, 1, static_cast<int32_t>(f.size())});
}

// ||a - b|| / ||b||.
inline double relative_error(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double num = 0, den = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    num += (a[i] - b[i]) * (a[i] - b[i]);
    den += b[i] * b[i];
  }
  return std::sqrt(num / std::max(den, 1e-30));
}

// Prefills `prompt` in chunks of `chunk` (cache-only but the last), advancing the cache, and
// returns the last position's logits.
inline std::vector<double> prefill_in_chunks(const ModelConfig& config, const ModelWeights& weights, MlxKVCache& cache,
                                             const std::vector<uint32_t>& prompt, size_t chunk) {
  std::vector<double> last;
  for (size_t start = 0; start < prompt.size(); start += chunk) {
    const size_t len = std::min(chunk, prompt.size() - start);
    const bool final_chunk = start + len == prompt.size();
    mlx_sys::MlxArray out =
        forward_and_logits_mode(config, weights, std::span<const uint32_t>(prompt.data() + start, len), cache,
                                cache.seq_len(), final_chunk ? kLogitsModeGreedy : kLogitsModeCacheOnly);
    cache.advance(len);
    if (final_chunk) last = to_doubles(out);
  }
  return last;
}

// Deterministic prompt ids below the regular vocabulary.
inline std::vector<uint32_t> prompt_ids(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> dist(0, tools::kTestPackBaseVocab - 1);
  std::vector<uint32_t> out(n);
  for (uint32_t& t : out) t = dist(rng);
  return out;
}

// A Deraz Ariz draft head whose layer is the trunk's sparse-attention layer and whose input
// projections pass the rows and the embedding through unchanged (dense float32 identities): a
// head that agrees with the trunk often.
inline Qwen4ExpMtpWeights qwen4_exp_copy_head(const Qwen4ExpWeights& trunk) {
  auto identity = [](int32_t n) {
    std::vector<float> eye(static_cast<size_t>(n) * n, 0.0f);
    for (int32_t i = 0; i < n; ++i) eye[static_cast<size_t>(i) * n + i] = 1.0f;
    QuantizedWeight w;
    w.weight = mlx_sys::ops::reshape(mlx_sys::MlxArray::from_f32_slice(eye), {n, n});
    return w;
  };
  Qwen4ExpMtpWeights m;
  const Qwen4ExpStreamGeometry& g = trunk.stream_geometry;
  m.streams = g.streams;
  m.hidden = g.hidden;
  m.width = g.width;
  m.eps = 1e-6f;
  m.pre_fc_norm_embedding = mlx_sys::MlxArray::from_f32_slice(std::vector<float>(g.hidden, 1.0f));
  m.pre_fc_norm_hidden = mlx_sys::MlxArray::from_f32_slice(std::vector<float>(g.width, 1.0f));
  m.fc_embedding = identity(g.hidden);
  m.fc_hidden = identity(g.hidden);
  m.head.embedding = trunk.embedding;
  m.head.lm_head = trunk.lm_head;
  m.head.hc_mixer = trunk.hc_mixer;
  m.head.stream_geometry = g;
  for (const Qwen4ExpLayerWeights& l : trunk.layers) {
    if (std::holds_alternative<Qwen4ExpAttention>(l.mixer) && !l.ple) {
      m.head.layers.push_back(l);
      break;
    }
  }
  return m;
}

}  // namespace zo::model::forward::testing
