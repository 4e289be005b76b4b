// Support for the checks of real hub checkpoints against their reference implementation.
//
// A real model is a hub repo at a pinned commit (scripts/real-models.txt), found in the local
// hub cache that scripts/setup.d/real-models.sh fills. The checks never write into the cache:
// `link_hub_folder` makes a temporary plain hub folder of links to the snapshot's files, which the
// engine then converts on its first load exactly as a user's snapshot is converted. The reference
// outputs (tools/reference/llm_reference.py, committed under testdata/) hold per prompt the
// greedy continuation and, for every step, the reference's top logits, top-2 margin and
// log-sum-exp; `teacher_forced_steps` runs the engine over the same prompt + continuation and
// `compare_steps` measures how far the two are apart.
//
// Used by the real-model tests and by tools/bench_real_logits.cpp. Not thread-safe: one model per
// caller, on the caller's thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "array/array.h"
#include "array/dtype.h"
#include "array/ops.h"
#include "array/quantized.h"
#include "array/safetensors.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/result.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/array.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/forward/chunk_forward.h"
#include "model/kv/kv_cache.h"
#include "model/runner/load_weights.h"
#include "model/weights/model_weights.h"

namespace zo::sdk::real_testing {

namespace fs = std::filesystem;
namespace json = base::json;

// The hub cache root the engine's download writes to: $HF_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub.
inline fs::path hub_cache_root() {
  auto set = [](const char* name) -> std::optional<std::string> {
    std::optional<std::string> v = base::env_bytes_now(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  if (auto v = set("HF_HUB_CACHE")) return *v;
  if (auto v = set("HF_HOME")) return fs::path(*v) / "hub";
  if (auto v = set("XDG_CACHE_HOME")) return fs::path(*v) / "huggingface" / "hub";
  return fs::path(set("HOME").value_or("/")) / ".cache" / "huggingface" / "hub";
}

// The snapshot folder of `repo` ("owner/name") at `commit`, or the reason it cannot be used (with
// the command that downloads it).
inline base::Result<fs::path> hub_snapshot(const std::string& repo, const std::string& commit) {
  const size_t slash = repo.find('/');
  const std::string folder = "models--" + repo.substr(0, slash) + "--" + repo.substr(slash + 1);
  const fs::path dir = hub_cache_root() / folder / "snapshots" / commit;
  std::error_code ec;
  if (!fs::exists(dir / "config.json", ec) || !fs::exists(dir / "model.safetensors", ec)) {
    return base::err("the real checkpoint " + repo + " @" + commit + " is not in the hub cache (" + dir.string() +
                     "): run bash scripts/setup.d/real-models.sh");
  }
  return dir;
}

// Fills the empty folder `dir` with absolute links to the files of `snapshot`, except `skip` and
// a manifest an earlier load of the snapshot itself wrote there: a plain hub checkpoint the
// engine converts (and writes its manifest into) as on a first load, without touching the cache.
inline base::Status link_hub_folder(const fs::path& snapshot, const fs::path& dir,
                                    const std::vector<std::string>& skip = {}) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(snapshot, ec)) {
    const std::string name = e.path().filename().string();
    if (name == "model-manifest.json" || std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    fs::create_symlink(fs::canonical(e.path()), dir / name, ec);
    if (ec) return base::err("cannot link " + e.path().string() + ": " + ec.message());
  }
  if (ec) return base::err("cannot list " + snapshot.string() + ": " + ec.message());
  return {};
}

inline const char* safetensors_dtype(array::Dtype t) {
  switch (t) {
    case array::Dtype::Bfloat16: return "BF16";
    case array::Dtype::Float16: return "F16";
    case array::Dtype::Float32: return "F32";
    case array::Dtype::Uint32: return "U32";
    default: return nullptr;
  }
}

// Writes `tensors` (name order) as one safetensors file.
inline base::Status write_safetensors(const fs::path& path, std::vector<std::pair<std::string, array::Array>> tensors) {
  std::sort(tensors.begin(), tensors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value header = json::Value::object();
  std::uint64_t offset = 0;
  for (auto& [name, a] : tensors) {
    a = array::contiguous(a);
    a.eval();
    const char* dtype = safetensors_dtype(a.dtype());
    if (dtype == nullptr) return base::err("cannot write the element type of " + name);
    json::Value entry = json::Value::object();
    entry.set("dtype", json::Value(dtype));
    json::Array shape;
    for (int32_t d : a.shape()) shape.emplace_back(static_cast<std::uint64_t>(d));
    entry.set("shape", json::Value(std::move(shape)));
    entry.set("data_offsets", json::Value(json::Array{json::Value(offset), json::Value(offset + a.nbytes())}));
    offset += a.nbytes();
    header.set(name, std::move(entry));
  }
  std::string text = json::write(header);
  text.append((8 - text.size() % 8) % 8, ' ');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::uint64_t len = text.size();
  out.write(reinterpret_cast<const char*>(&len), sizeof(len));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  for (const auto& [name, a] : tensors) {
    out.write(static_cast<const char*>(a.raw_data()), static_cast<std::streamsize>(a.nbytes()));
  }
  out.close();
  if (!out) return base::err("cannot write " + path.string());
  return {};
}

// Fills the empty folder `dir` with the affine-quantised form of the plain checkpoint in
// `snapshot`, laid out as MLX's conversion lays out a quantised pack: every matrix whose rows are
// whole groups (projections and the embedding, which the tied LM head shares) becomes packed
// uint32 words with scales and biases in the checkpoint's float type, through the array
// runtime's quantise (MLX's affine rounding); norms stay as they are; config.json gains
// "quantization" and "quantization_config". The other files are linked.
inline base::Status write_quantized_checkpoint(const fs::path& snapshot, const fs::path& dir, int bits,
                                               int group_size) {
  ZO_TRY(array::SafetensorsContents st, array::load_safetensors((snapshot / "model.safetensors").string()));
  std::vector<std::pair<std::string, array::Array>> out;
  for (auto& [name, w] : st.tensors) {
    const bool matrix = w.ndim() == 2 && name.ends_with(".weight") && w.shape(1) % group_size == 0;
    if (!matrix) {
      out.emplace_back(name, w);
      continue;
    }
    std::vector<array::Array> q = array::quantize(w, group_size, bits);
    const std::string stem = name.substr(0, name.size() - std::strlen(".weight"));
    out.emplace_back(name, q[0]);
    out.emplace_back(stem + ".scales", q[1]);
    out.emplace_back(stem + ".biases", q[2]);
  }
  ZO_RETURN_IF_ERROR(write_safetensors(dir / "model.safetensors", std::move(out)));

  auto text = base::read_file((snapshot / "config.json").string());
  if (!text.ok()) return base::err("cannot read config.json: " + text.error().message);
  auto config = json::parse(text.value());
  if (!config.ok()) return base::err("config.json: " + config.error().to_string());
  json::Value q = json::Value::object();
  q.set("group_size", json::Value(static_cast<std::uint64_t>(group_size)));
  q.set("bits", json::Value(static_cast<std::uint64_t>(bits)));
  config.value().set("quantization", q);
  config.value().set("quantization_config", std::move(q));
  std::ofstream(dir / "config.json", std::ios::trunc) << json::write_pretty(config.value());
  return link_hub_folder(snapshot, dir, {"model.safetensors", "config.json"});
}

// One prompt of a reference file; step i predicts greedy_ids[i].
struct ReferencePrompt {
  std::string name;
  std::vector<std::uint32_t> prompt_ids;
  std::vector<std::uint32_t> greedy_ids;
  std::vector<double> margins;                      // top-1 minus top-2 logit, per step
  std::vector<double> logsumexp;                    // of the whole logit row, per step
  std::vector<std::vector<std::uint32_t>> top_ids;  // per step, best first
  std::vector<std::vector<double>> top_logits;
};

struct ReferenceFile {
  std::string model;
  std::string commit;
  std::vector<ReferencePrompt> prompts;          // the checkpoint as published
  std::vector<ReferencePrompt> affine4_prompts;  // its 4-bit affine (group 64) round trip
};

inline base::Result<std::vector<ReferencePrompt>> read_reference_prompts(const json::Value* prompts,
                                                                         const std::string& where) {
  auto str = [](const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); };
  auto ids = [](const json::Value& v) {
    std::vector<std::uint32_t> out;
    for (const json::Value& x : v.items()) out.push_back(static_cast<std::uint32_t>(x.as_u64().value_or(0)));
    return out;
  };
  auto nums = [](const json::Value& v) {
    std::vector<double> out;
    for (const json::Value& x : v.items()) out.push_back(x.as_f64().value_or(std::nan("")));
    return out;
  };
  if (prompts == nullptr || !prompts->is_array()) return base::err(where + ": no prompts");
  std::vector<ReferencePrompt> out;
  for (const json::Value& p : prompts->items()) {
    ReferencePrompt r;
    r.name = str(p.find("name"));
    for (const char* key : {"prompt_ids", "greedy_ids", "margins", "logsumexp", "top_ids", "top_logits"}) {
      if (p.find(key) == nullptr || !p.find(key)->is_array()) return base::err(where + ": no " + key);
    }
    r.prompt_ids = ids(*p.find("prompt_ids"));
    r.greedy_ids = ids(*p.find("greedy_ids"));
    r.margins = nums(*p.find("margins"));
    r.logsumexp = nums(*p.find("logsumexp"));
    for (const json::Value& row : p.find("top_ids")->items()) r.top_ids.push_back(ids(row));
    for (const json::Value& row : p.find("top_logits")->items()) r.top_logits.push_back(nums(row));
    const size_t n = r.greedy_ids.size();
    if (n == 0 || r.margins.size() != n || r.logsumexp.size() != n || r.top_ids.size() != n ||
        r.top_logits.size() != n) {
      return base::err(where + ": prompt " + r.name + " has rows of different lengths");
    }
    out.push_back(std::move(r));
  }
  return out;
}

inline base::Result<ReferenceFile> read_reference(const fs::path& path) {
  auto text = base::read_file(path.string());
  if (!text.ok()) return base::err("cannot read " + path.string() + ": " + text.error().message);
  auto doc = json::parse(text.value());
  if (!doc.ok()) return base::err(path.string() + ": " + doc.error().to_string());
  const json::Value& d = doc.value();
  ReferenceFile f;
  if (const json::Value* v = d.find("model"); v && v->is_string()) f.model = v->as_string();
  if (const json::Value* v = d.find("commit"); v && v->is_string()) f.commit = v->as_string();
  ZO_TRY(f.prompts, read_reference_prompts(d.find("prompts"), path.string()));
  const json::Value* q = d.find("affine4");
  ZO_TRY(f.affine4_prompts, read_reference_prompts(q ? q->find("prompts") : nullptr, path.string() + " affine4"));
  return f;
}

// The engine's model as its load builds it from a converted folder (one with its manifest).
struct EngineModel {
  model::ModelConfig config;
  model::ModelWeights weights;
};

inline base::Result<EngineModel> load_engine_model(const fs::path& dir) {
  auto art = core::NativeModelArtifacts::from_dir(dir);
  if (!art.ok()) return base::err(art.error().to_string());
  auto config = model::ModelConfig::from_manifest(art.value().manifest);
  if (!config.ok()) return base::err(config.error());
  auto weights = model::load_weights_with_session_budget(art.value(), std::nullopt);
  if (!weights.ok()) return base::err(weights.error().to_string());
  return EngineModel{std::move(config).value(), std::move(weights).value()};
}

// What the engine computed for one step of the continuation.
struct EngineStep {
  std::uint32_t argmax = 0;
  std::vector<double> at_reference_ids;  // the engine's logits of the reference's top ids
  double logsumexp = 0;
  double top_sum_prob = 0;  // the engine's probability mass on the reference's top ids
};

// Runs the engine over prompt + continuation as generation does: one prefill of the prompt,
// then one decode step per continuation token fed from the reference (teacher forcing), with
// the float32 logits of every step. `decode_position_shift` moves the rotary position of the
// decode steps (0 for the engine's own; a planted fault otherwise).
inline std::vector<EngineStep> teacher_forced_steps(const EngineModel& m, const ReferencePrompt& p,
                                                    std::int64_t decode_position_shift = 0) {
  model::MlxKVCache cache(m.weights.layers.size());
  std::vector<EngineStep> steps;
  auto record = [&](const mlx_sys::MlxArray& logits, size_t step) {
    mlx_sys::MlxArray f = logits;
    mlx_sys::eval({&f});
    std::span<const float> v = f.data_f32();
    EngineStep s;
    s.argmax = static_cast<std::uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
    const double top = v[s.argmax];
    double sum = 0;
    for (float x : v) sum += std::exp(static_cast<double>(x) - top);
    s.logsumexp = top + std::log(sum);
    for (std::uint32_t id : p.top_ids[step]) {
      s.at_reference_ids.push_back(v[id]);
      s.top_sum_prob += std::exp(v[id] - s.logsumexp);
    }
    steps.push_back(std::move(s));
  };
  record(model::forward::forward_and_logits_mode(m.config, m.weights, p.prompt_ids, cache, 0,
                                                 model::forward::kLogitsModeSampling),
         0);
  cache.advance(p.prompt_ids.size());
  for (size_t i = 0; i + 1 < p.greedy_ids.size(); ++i) {
    const std::uint32_t token = p.greedy_ids[i];
    const auto position =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(cache.seq_len()) + decode_position_shift);
    record(model::forward::forward_and_logits_mode(m.config, m.weights, std::span<const std::uint32_t>(&token, 1),
                                                   cache, position, model::forward::kLogitsModeSampling),
           i + 1);
    cache.advance(1);
  }
  return steps;
}

// How far the engine's steps are from the reference's.
struct Agreement {
  size_t steps = 0;
  size_t top1_equal = 0;          // engine arg-max == reference greedy token
  size_t decided = 0;             // steps whose reference margin exceeds the tolerance
  size_t decided_top1_equal = 0;  // ... and where the engine agrees
  double max_logit_diff = 0;      // over the reference's top ids of every step
  double max_logprob_diff = 0;    // the same for log-probabilities (logit - log-sum-exp)
  double mean_kl = 0;             // KL(reference || engine), nats, per step (see below)
  double top1_rate() const { return steps ? static_cast<double>(top1_equal) / steps : 0; }
};

// KL(reference || engine) of each step over the reference's top ids plus one bucket for the
// rest of the vocabulary: exact probabilities on both sides (each side's own log-sum-exp), so it
// is a lower bound of the full KL that is tight when the top ids hold nearly all the mass.
inline Agreement compare_steps(const ReferencePrompt& p, const std::vector<EngineStep>& steps, double tolerance) {
  Agreement a;
  a.steps = std::min(steps.size(), p.greedy_ids.size());
  double kl = 0;
  for (size_t i = 0; i < a.steps; ++i) {
    const EngineStep& s = steps[i];
    const bool equal = s.argmax == p.greedy_ids[i];
    a.top1_equal += equal;
    if (p.margins[i] > tolerance) {
      ++a.decided;
      a.decided_top1_equal += equal;
    }
    double ref_mass = 0, step_kl = 0;
    for (size_t k = 0; k < p.top_ids[i].size(); ++k) {
      a.max_logit_diff = std::max(a.max_logit_diff, std::abs(s.at_reference_ids[k] - p.top_logits[i][k]));
      const double lp = p.top_logits[i][k] - p.logsumexp[i];
      const double lq = s.at_reference_ids[k] - s.logsumexp;
      a.max_logprob_diff = std::max(a.max_logprob_diff, std::abs(lp - lq));
      ref_mass += std::exp(lp);
      step_kl += std::exp(lp) * (lp - lq);
    }
    const double rest_p = std::max(1.0 - ref_mass, 0.0), rest_q = std::max(1.0 - s.top_sum_prob, 1e-300);
    if (rest_p > 0) step_kl += rest_p * std::log(rest_p / rest_q);
    kl += step_kl;
  }
  a.mean_kl = a.steps ? kl / a.steps : 0;
  return a;
}

// The number of leading tokens of `got` equal to `want`.
inline size_t common_prefix(const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& want) {
  size_t n = 0;
  while (n < got.size() && n < want.size() && got[n] == want[n]) ++n;
  return n;
}

// The first step whose reference margin is within `tolerance` (a near tie the engine may break
// the other way), or the step count when none is.
inline size_t first_near_tie(const ReferencePrompt& p, double tolerance) {
  for (size_t i = 0; i < p.margins.size(); ++i) {
    if (p.margins[i] <= tolerance) return i;
  }
  return p.margins.size();
}

}  // namespace zo::sdk::real_testing
