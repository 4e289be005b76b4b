// Fixtures of the request execution tests: a toy chunk forward whose logits are a fixed
// function of the whole token history it finds in the KV cache (so any cache mistake changes
// the tokens), its host reference, and an engine core driven to completion.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/engine/engine_core.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/runner/runner.h"
#include "model/runner/runner_test_util.h"
#include "model/sampling/cpu_sampler.h"
#include "test_pack/reference_forward.h"

namespace zo::model::testing {

// A token the toy model puts first whenever the history has a given length.
struct ToyForce {
  std::size_t at_length = 0;
  std::uint32_t token = 0;
  std::optional<std::uint32_t> runner_up{};  // put second at the same length
};

// `window`: only the last `window` tokens count, and only ids below 16 are likely (the model
// then repeats itself).
inline std::vector<float> toy_logits(std::span<const std::uint32_t> history, std::uint32_t vocab,
                                     std::optional<ToyForce> force = std::nullopt, std::size_t window = SIZE_MAX) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint32_t t : history.subspan(history.size() - std::min(window, history.size()))) {
    h ^= t;
    h *= 1099511628211ull;
  }
  std::vector<float> out(vocab);
  for (std::uint32_t v = 0; v < vocab; ++v) {
    std::uint64_t x = h ^ (static_cast<std::uint64_t>(v + 1) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    out[v] = static_cast<float>(x % 100003) / 10000.0f;
  }
  // A windowed model also keeps to the first 16 ids, so it cycles within a few tokens.
  if (window != SIZE_MAX) {
    for (std::uint32_t v = 16; v < vocab; ++v) out[v] -= 1000.0f;
  }
  if (force.has_value() && history.size() == force->at_length) {
    out.at(force->token) = 100.0f;
    if (force->runner_up) out.at(*force->runner_up) = 99.0f;
  }
  return out;
}

// Appends each token id as a one-wide f32 key (and value) to layer 0 of `cache` and returns
// every key the layer holds, evaluated: the history toy forwards read back.
inline mlx_sys::MlxArray append_token_keys(MlxKVCache& cache, std::span<const std::uint32_t> tokens) {
  std::vector<float> vals(tokens.begin(), tokens.end());
  std::vector<std::uint8_t> bytes(vals.size() * sizeof(float));
  std::memcpy(bytes.data(), vals.data(), bytes.size());
  mlx_sys::MlxArray k =
      mlx_sys::MlxArray::from_raw_data(bytes, {1, 1, static_cast<int32_t>(vals.size()), 1}, mlx_sys::MlxDtype::Float32);
  KvPair kv = cache.append_with_retained_window(0, k, k, false, 0);
  mlx_sys::MlxArray keys = mlx_sys::ops::contiguous(kv.k);
  mlx_sys::eval({&keys});
  return keys;
}

// Stores each token id as its key in layer 0 and returns toy_logits of every key so far.
inline ChunkForwardFn toy_forward(std::uint32_t vocab, std::optional<ToyForce> force = std::nullopt,
                                  std::size_t window = SIZE_MAX) {
  return [vocab, force, window](std::span<const std::uint32_t> tokens, MlxKVCache& cache, std::uint64_t offset,
                                ForwardLogitsMode mode) -> mlx_sys::MlxArray {
    EXPECT_EQ(offset, cache.seq_len());
    mlx_sys::MlxArray keys = append_token_keys(cache, tokens);
    if (mode == ForwardLogitsMode::CacheOnly) return keys;
    std::vector<std::uint32_t> history;
    for (float f : keys.data_f32()) history.push_back(static_cast<std::uint32_t>(f));
    const std::vector<float> logits = toy_logits(history, vocab, force, window);
    return mlx_sys::MlxArray::from_f32_slice(logits);
  };
}

// ln softmax of the toy model's logits after `history`, at `token`, in double precision: the
// reference of a reported log-probability.
inline double toy_logprob(std::span<const std::uint32_t> history, std::uint32_t vocab, std::uint32_t token) {
  const std::vector<float> row = toy_logits(history, vocab);
  double m = -1e300, sum = 0.0;
  for (float x : row) m = std::max(m, static_cast<double>(x));
  for (float x : row) sum += std::exp(static_cast<double>(x) - m);
  return static_cast<double>(row.at(token)) - m - std::log(sum);
}

inline std::uint32_t first_argmax(const std::vector<float>& row) {
  return static_cast<std::uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Greedy decoding of the toy model on the host, with the stop rules of the runner.
inline std::vector<std::uint32_t> toy_greedy(std::vector<std::uint32_t> history, std::uint32_t max_out,
                                             std::uint32_t vocab, const std::vector<std::uint32_t>& stop,
                                             std::optional<ToyForce> force = std::nullopt,
                                             std::size_t window = SIZE_MAX) {
  std::vector<std::uint32_t> out;
  while (out.size() < max_out) {
    const std::uint32_t t = first_argmax(toy_logits(history, vocab, force, window));
    out.push_back(t);
    history.push_back(t);
    if (std::find(stop.begin(), stop.end(), t) != stop.end()) break;
  }
  return out;
}

// A generated pack, its built runner and an engine core that runs it.
struct ExecutionFixture {
  explicit ExecutionFixture(std::optional<ChunkForwardFn> forward = std::nullopt,
                            core::KvManagerConfig kv = {16, 256, 0}, tools::TestPackOptions pack = {},
                            MlxRunnerOptions options = {},
                            const std::function<void(core::NativeModelArtifacts&)>& edit_artifacts = {},
                            bool mtp_enabled = true)
      : core(kv) {
    auto art = generated_artifacts(dir.path(), pack);
    if (edit_artifacts) edit_artifacts(art);
    auto built = MlxRunner::from_artifacts_inner(art, std::move(options));
    if (!built.ok()) ADD_FAILURE() << built.error().to_string();
    // As a session whose MTP policy lets an admitted draft head (if any) draft (unless told not
    // to).
    built.value()->set_mtp_enabled(mtp_enabled);
    vocab = static_cast<std::uint32_t>(built.value()->config()->vocab_size);
    std::unique_ptr<MlxExecutionRunner> r;
    if (forward.has_value()) {
      r = std::make_unique<MlxExecutionRunner>(std::move(built).value(), *forward);
    } else {
      r = MlxExecutionRunner::create(std::move(built).value());
    }
    runner = r.get();
    core.runner = std::move(r);
  }

  core::RequestSubmission submission(std::uint64_t id, std::vector<std::uint32_t> prompt, std::uint32_t max_out) const {
    core::RequestSubmission s;
    s.request_id = core::RequestId{id};
    s.model_id = "test";
    s.input_tokens = std::move(prompt);
    s.max_output_tokens = max_out;
    return s;
  }

  // Steps until every submitted request is terminal (at most `max_steps`); collects outcomes.
  void run_to_completion(std::uint32_t budget = 64, int max_steps = 500) {
    for (int i = 0; i < max_steps; ++i) {
      bool live = false;
      for (const auto& s : core.request_manager.snapshots()) {
        if (!core::is_terminal(s.state)) live = true;
      }
      if (!live) return;
      auto outcome = core.step(budget, false);
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      if (outcome.value().runner_output) outcomes.push_back(outcome.value().runner_output->route_metadata);
    }
    ADD_FAILURE() << "requests did not finish";
  }

  core::RequestSnapshot snapshot(std::uint64_t id) const {
    auto s = core.request_manager.snapshot(core::RequestId{id});
    EXPECT_TRUE(s.has_value());
    return s.value_or(core::RequestSnapshot{});
  }

  RunnerTempDir dir;
  core::EngineCore core;
  MlxExecutionRunner* runner = nullptr;
  std::uint32_t vocab = 0;
  std::vector<core::RouteMetadata> outcomes;
};

inline std::uint32_t decision_value(const core::RouteMetadata& route, std::string_view name) {
  for (const auto& d : route.crossover_decisions) {
    if (d.name == name) return d.value;
  }
  return UINT32_MAX;
}

// Sum of the decision `name` over the steps' route records that carry it.
inline std::uint32_t summed(const std::vector<core::RouteMetadata>& routes, std::string_view name) {
  std::uint32_t total = 0;
  for (const auto& r : routes) {
    const std::uint32_t v = decision_value(r, name);
    if (v != UINT32_MAX) total += v;
  }
  return total;
}

// The largest value of the decision `name` over the steps' route records (for counters that
// are published cumulatively at every step).
inline std::uint32_t largest(const std::vector<core::RouteMetadata>& routes, std::string_view name) {
  std::uint32_t v = 0;
  for (const core::RouteMetadata& r : routes) {
    const std::uint32_t x = decision_value(r, name);
    if (x != UINT32_MAX) v = std::max(v, x);
  }
  return v;
}

// A float32 Deraz Ariz pack: gated-delta layers 0 to 2, sparse attention in layer 3, four
// experts of which two run per token; `mtp` picks its draft sidecar.
inline tools::TestPackOptions deraz_ariz_f32_pack(tools::TestPackMtp mtp = tools::TestPackMtp::None) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen4Exp;
  o.bits = 16;
  o.float_dtype = tools::TestPackFloat::F32;
  o.layers = 4;
  o.experts = 4;
  o.experts_per_token = 2;
  o.expert_intermediate = 64;
  o.mtp = mtp;
  return o;
}

// A four-layer Qwen 3.5-style hybrid (gated-delta and full-attention layers) in f32.
inline tools::TestPackOptions hybrid_f32_pack() {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen35;
  o.layers = 4;
  o.bits = 16;
  o.float_dtype = tools::TestPackFloat::F32;
  return o;
}

// A four-layer Nemotron H pack (state-space, attention and MLP mixers, "M*--") in f32.
inline tools::TestPackOptions nemotron_h_f32_pack() {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::NemotronH;
  o.layers = 4;
  o.bits = 16;
  o.float_dtype = tools::TestPackFloat::F32;
  return o;
}

// Runner options with the session's prefill chunk set to `chunk`.
inline MlxRunnerOptions chunked_options(std::uint64_t chunk) {
  MlxRunnerOptions o;
  o.prefill_chunk = chunk;
  return o;
}

inline std::vector<std::uint32_t> prompt_of(std::size_t n, std::uint32_t salt) {
  std::vector<std::uint32_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint32_t>((i * 37 + salt * 101 + 5) % 1000);
  return p;
}

// Checks greedy tokens `out` after `prompt` against the double-precision reference of the pack
// in `pack_dir`: each must be the reference's arg-max over the same history, or a near-tie that
// reduced-precision arithmetic may order either way (a different cut of the prompt rounds
// differently). Returns how many were the exact arg-max.
inline std::size_t exact_reference_tokens(const std::filesystem::path& pack_dir,
                                          const std::vector<std::uint32_t>& prompt,
                                          const std::vector<std::uint32_t>& out, const std::string& name) {
  auto ref = tools::load_reference_weights(pack_dir);
  EXPECT_TRUE(ref.ok()) << name;
  if (!ref.ok()) return 0;
  tools::ReferenceCache cache(ref.value());
  std::vector<double> logits = tools::reference_forward(ref.value(), cache, prompt).back();
  std::size_t exact = 0;
  for (std::uint32_t t : out) {
    const auto best = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    const auto [lo, hi] = std::minmax_element(logits.begin(), logits.end());
    if (t == best) {
      ++exact;
    } else {
      EXPECT_LT(logits[best] - logits[t], 1e-2 * (*hi - *lo))
          << name << ": token " << t << " is not a near-tie of " << best;
    }
    const std::uint32_t one[1] = {t};
    logits = tools::reference_forward(ref.value(), cache, one).back();
  }
  return exact;
}

// Rewrites the pack's config.json so that `eos` is its end-of-sequence id (a fixture's pack
// hook, run before the runner reads the pack).
inline void set_config_eos_token(const core::NativeModelArtifacts& art, std::uint32_t eos) {
  const std::filesystem::path config = art.root_dir / "config.json";
  std::ifstream in(config);
  auto doc = base::json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(doc.ok());
  doc->set("eos_token_id", eos);
  std::ofstream(config) << base::json::write(*doc);
}

}  // namespace zo::model::testing
