// Batched decode and verify-window benchmark on a generated pack (0.6B geometry, 4-bit, group
// 64 by default): aggregate decode throughput of R requests stepped together by the batched
// decode session against one request decoding alone, and the cost of forwarding windows of W
// tokens against one single-token decode step.
// Not a test; run by hand (its CTest entry is labelled "bench", which CI leaves out):
//   build/tools/bench_batched [--rows 1,4,8] [--window 2,3,4,8] [--context 256] [--steps 16]
//                             [--threads N] [--layers N] [--pack DIR]
//                             [--profile rows:N|window:N|decode] [--ops N]
// --profile runs only that configuration for --steps steps (after the prefill), for a profiler;
// with --ops N it then prints where those steps' time went (the N costliest kinds of
// operation), and under ZO_MLX_BATCHED_PROFILE the shares of the batched layers' stages.
// The machine may be shared: the load average is printed before and after, and the row counts
// are measured interleaved (round after round) so that a change of load touches them alike.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "array/kernels/quantized_int8.h"
#include "array/thread_pool.h"
#include "bench_util.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/execution/batched_decode.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/verify_window.h"
#include "model/kv/batched_decode_session.h"
#include "model/kv/kv_cache.h"
#include "model/runner/load_weights.h"
#include "test_pack/test_pack.h"
#include "tool_usage.h"

namespace {

namespace fs = std::filesystem;
namespace fwd = zo::model::forward;
using mlx_sys::MlxArray;
using zo::tools::bench::now;

struct BenchOptions {
  std::vector<int> rows = {1, 4, 8};
  std::vector<int> windows = {2, 3, 4, 8};
  int context = 256;
  int steps = 16;
  int rounds = 3;
  int threads = 0;
  uint32_t layers = 0;
  std::string pack;
  std::string profile;
  int ops = 0;
};

// The usage line; --help prints it on standard output and exits 0.
int bench_usage(bool help = false) {
  return zo::tools::print_usage(
      "usage: bench_batched [--rows 1,4,8] [--window 2,3,4,8] [--context N] [--steps N] [--rounds N] "
      "[--threads N] [--layers N] [--pack DIR] [--profile rows:N|window:N|decode] [--ops N]\n",
      help);
}

std::vector<uint32_t> bench_ids(size_t n, uint32_t seed) {
  return zo::tools::bench::random_token_ids(n, seed, zo::tools::kTestPackBaseVocab);
}

struct Loaded {
  std::shared_ptr<const zo::model::ModelConfig> config;
  std::shared_ptr<const zo::model::ModelWeights> weights;
};

// A cache holding `context` tokens of prompt `seed`.
zo::model::MlxKVCache prefilled(const Loaded& m, int context, uint32_t seed) {
  zo::model::MlxKVCache cache(m.weights->layers.size());
  const std::vector<uint32_t> ids = bench_ids(size_t(context), seed);
  MlxArray out = fwd::forward_and_logits_mode(*m.config, *m.weights, ids, cache, 0, fwd::kLogitsModeGreedy);
  mlx_sys::eval({&out});
  cache.advance(ids.size());
  return cache;
}

// Seconds per batched step of `rows` requests (median of the measured steps); `profile`, when
// given, records the measured steps' operations.
double batched_step_time(const Loaded& m, const std::vector<zo::model::MlxKVCache>& caches, int rows, int steps,
                         zo::array::OpProfile* profile = nullptr) {
  zo::model::BatchedDecodeSession session(m.weights->layers.size(), size_t(rows));
  for (int r = 0; r < rows; ++r) session.add_with_seed_len(uint64_t(r + 1), caches[size_t(r)], 1 + r);
  const zo::model::BatchedDecodeForwardFn step = zo::model::standard_batched_decode(m.config, m.weights);
  if (!step) {
    std::fprintf(stderr, "bench_batched: the model has no batched decode forward\n");
    std::exit(1);
  }
  std::vector<double> times;
  for (int i = 0; i < steps + 2; ++i) {
    if (i == 2 && profile != nullptr) zo::array::set_op_profile(profile);
    const double t0 = now();
    auto result = session.step(step);
    if (!result.ok()) {
      std::fprintf(stderr, "bench_batched: %s\n", result.error().c_str());
      std::exit(1);
    }
    if (i >= 2) times.push_back(now() - t0);
  }
  zo::array::set_op_profile(nullptr);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Seconds of forwarding `n` tokens at the end of `cache` (median), rolled back after each: one
// decode step for n = 1, else a verify window with the logits of every row.
double window_time(const Loaded& m, zo::model::MlxKVCache& cache, int n, int steps) {
  const uint64_t base = cache.seq_len();
  const std::vector<uint32_t> ids = bench_ids(size_t(n), 99);
  std::vector<double> times;
  for (int i = 0; i < steps + 2; ++i) {
    const double t0 = now();
    MlxArray logits =
        n == 1 ? fwd::forward_and_logits_mode(*m.config, *m.weights, ids, cache, base, fwd::kLogitsModeGreedy)
               : fwd::forward_all_positions_with_post_norm_greedy(*m.config, *m.weights, ids, cache, base).logits;
    mlx_sys::eval({&logits});
    if (i >= 2) times.push_back(now() - t0);
    cache.advance(uint64_t(n));
    if (!cache.trim_to(base)) std::exit(1);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (zo::tools::asks_for_help(argc, argv)) return bench_usage(true);
  BenchOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return bench_usage();
    const char* v = argv[++i];
    auto int_list = [](const char* text) {
      std::vector<int> out;
      std::stringstream in(text);
      std::string part;
      while (std::getline(in, part, ',')) out.push_back(std::max(1, std::atoi(part.c_str())));
      return out;
    };
    if (a == "--rows") {
      o.rows = int_list(v);
    } else if (a == "--window") {
      o.windows = int_list(v);
    } else if (a == "--context") {
      o.context = std::max(1, std::atoi(v));
    } else if (a == "--steps") {
      o.steps = std::max(1, std::atoi(v));
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(v));
    } else if (a == "--threads") {
      o.threads = std::atoi(v);
    } else if (a == "--layers") {
      o.layers = uint32_t(std::max(1, std::atoi(v)));
    } else if (a == "--pack") {
      o.pack = v;
    } else if (a == "--profile") {
      o.profile = v;
    } else if (a == "--ops") {
      o.ops = std::max(0, std::atoi(v));
    } else {
      return bench_usage();
    }
  }
  if (o.rows.empty() || o.windows.empty()) return bench_usage();
  if (o.threads > 0) zo::array::set_num_threads(o.threads);

  fs::path dir = o.pack;
  const bool temporary = o.pack.empty();
  if (temporary) {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("zo_bench_batched_" + std::to_string(rd()));
  }
  struct Cleanup {
    fs::path dir;
    bool on;
    ~Cleanup() {
      std::error_code ec;
      if (on) fs::remove_all(dir, ec);
    }
  } cleanup{dir, temporary};
  if (!fs::exists(dir / "model-manifest.json")) {
    if (const std::optional<std::string> refused = zo::tools::bench::pack_folder_refusal(dir)) {
      std::fprintf(stderr, "bench_batched: %s\n", refused->c_str());
      return 1;
    }
    zo::tools::TestPackOptions p = zo::tools::TestPackOptions::real_size(zo::tools::TestPackFamily::Qwen3);
    if (o.layers > 0) p.layers = o.layers;
    auto written = zo::tools::write_test_pack(dir, p);
    if (!written.ok()) {
      std::fprintf(stderr, "bench_batched: cannot write the pack: %s\n", written.error().c_str());
      return 1;
    }
  }
  auto art = zo::core::NativeModelArtifacts::from_dir(dir);
  if (!art.ok()) return std::fprintf(stderr, "bench_batched: %s\n", art.error().to_string().c_str()), 1;
  auto config = zo::model::ModelConfig::from_manifest(art.value().manifest);
  if (!config.ok()) return std::fprintf(stderr, "bench_batched: %s\n", config.error().c_str()), 1;
  auto loaded = zo::model::load_weights_with_session_budget(art.value(), std::nullopt);
  if (!loaded.ok()) return std::fprintf(stderr, "bench_batched: %s\n", loaded.error().to_string().c_str()), 1;
  Loaded m{std::make_shared<const zo::model::ModelConfig>(std::move(config).value()),
           std::make_shared<const zo::model::ModelWeights>(std::move(loaded).value())};
  std::printf("model: %s, %llu layers, hidden %llu; threads %d; context %d; load average %.1f\n",
              m.config->model_family.c_str(), (unsigned long long)m.config->layer_count,
              (unsigned long long)m.config->hidden_size, zo::array::num_threads(), o.context,
              zo::tools::bench::load_average());
  // The int8 switches change what the rows cost (and their numerics): say which are on.
  const int64_t shared_rows = zo::array::kernels::qmm_int8_shared_min_rows();
  std::printf("int8 rows: shared rows (ZO_MLX_INT8_SHARED_ROWS) %s%s, every few-row product (ZO_MLX_INT8_DECODE) %s\n",
              shared_rows == std::numeric_limits<int64_t>::max() ? "off" : "from ",
              shared_rows == std::numeric_limits<int64_t>::max() ? "" : std::to_string(shared_rows).c_str(),
              zo::array::kernels::qmm_int8_decode() ? "on" : "off");

  // One configuration alone: "rows:N" batched steps, "window:N" windows, "decode" one-row steps.
  int profile_rows = 0, profile_window = 0;
  if (!o.profile.empty()) {
    if (o.profile.rfind("rows:", 0) == 0) {
      profile_rows = std::max(1, std::atoi(o.profile.c_str() + 5));
    } else if (o.profile.rfind("window:", 0) == 0) {
      profile_window = std::max(1, std::atoi(o.profile.c_str() + 7));
    } else if (o.profile == "decode") {
      profile_window = 1;
    } else {
      return bench_usage();
    }
  }
  const int max_rows = profile_rows > 0     ? profile_rows
                       : profile_window > 0 ? 1
                                            : *std::max_element(o.rows.begin(), o.rows.end());
  std::vector<zo::model::MlxKVCache> caches;
  for (int r = 0; r < max_rows; ++r) caches.push_back(prefilled(m, o.context, uint32_t(10 + r)));
  if (!o.profile.empty()) {
    const double t0 = now();
    zo::array::OpProfile ops;
    const double t = profile_rows > 0 ? batched_step_time(m, caches, profile_rows, o.steps, o.ops > 0 ? &ops : nullptr)
                                      : window_time(m, caches[0], profile_window, o.steps);
    std::printf("%s: %.2f ms median step, %.2f s in all\n", o.profile.c_str(), t * 1e3, now() - t0);
    if (o.ops > 0 && ops.evals > 0) zo::tools::bench::print_op_profile(ops, o.steps, t * o.steps, o.ops);
    // Under ZO_MLX_BATCHED_PROFILE the batched steps timed their full-attention layers' stages
    // (each evaluated apart, so the step above is slower than without the switch).
    const zo::model::BatchedProfileTotals stages = zo::model::batched_profile_totals();
    const double total = double(stages.micros[0] + stages.micros[1] + stages.micros[2] + stages.micros[3]);
    if (profile_rows > 0 && total > 0) {
      const char* names[] = {"projections and rotation", "attention", "output projection", "feed-forward"};
      for (int i = 0; i < 4; ++i) {
        std::printf("  %-26s %5.1f%%\n", names[i], 100.0 * double(stages.micros[i]) / total);
      }
    }
    return 0;
  }

  // Decode alone, in the batched session, and the window, measured round after round.
  std::vector<std::vector<double>> batched(o.rows.size());
  std::vector<double> single;
  std::vector<std::vector<double>> windowed(o.windows.size());
  for (int round = 0; round < o.rounds; ++round) {
    single.push_back(window_time(m, caches[0], 1, o.steps));
    for (size_t i = 0; i < o.windows.size(); ++i)
      windowed[i].push_back(window_time(m, caches[0], o.windows[i], o.steps));
    for (size_t i = 0; i < o.rows.size(); ++i) batched[i].push_back(batched_step_time(m, caches, o.rows[i], o.steps));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double t1 = median(single);
  std::printf("decode alone: %.2f ms per token, %.1f tok/s\n", t1 * 1e3, 1.0 / t1);
  double base_rate = 0;
  for (size_t i = 0; i < o.rows.size(); ++i) {
    const double t = median(batched[i]);
    const double rate = double(o.rows[i]) / t;
    if (o.rows[i] == 1 || base_rate == 0) base_rate = o.rows[i] == 1 ? rate : base_rate;
    std::printf("batched decode, %d rows: %.2f ms per step, aggregate %.1f tok/s (%.2fx decoding alone", o.rows[i],
                t * 1e3, rate, rate * t1);
    if (base_rate > 0) std::printf(", %.2fx one batched row", rate / base_rate);
    std::printf(")\n");
  }
  for (size_t i = 0; i < o.windows.size(); ++i) {
    const double tw = median(windowed[i]);
    std::printf("window of %d tokens: %.2f ms, %.2fx one decode step\n", o.windows[i], tw * 1e3, tw / t1);
  }
  std::printf("load average after: %.1f\n", zo::tools::bench::load_average());
  return 0;
}
