// Model benchmark: generates a Qwen3-0.6B-geometry pack (4-bit, group 64) in a temporary
// folder, loads it, and times the model forward: prefill of one 512-token chunk and single-token
// decode steps with the KV cache. Decode is memory-bound, so its figure is also given as a
// fraction of the limit: (weight bytes read per token / measured read bandwidth) / step time.
// Not a test; run by hand (its CTest entry is labelled "bench", which CI leaves out):
//   build/tools/bench_decode [--threads N] [--prefill 512] [--decode 64] [--context 512] [--layers 28]
//                            [--bits 4] [--pack DIR]
// --prefill 0 skips the prefill figure. --pack reuses (or, when it holds no pack yet, fills) DIR instead of a temporary folder.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "array/thread_pool.h"
#include "bench_util.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/array.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/forward/chunk_forward.h"
#include "model/kv/kv_cache.h"
#include "model/weights/load_weights.h"
#include "model/weights/model_weights.h"
#include "test_pack/test_pack.h"

namespace {

namespace fs = std::filesystem;
using mlx_sys::MlxArray;
using zo::tools::bench::now;

struct Options {
  int threads = 0;  // 0: all CPUs
  int prefill = 512;
  int decode = 64;
  int context = 512;  // cache length before the timed decode steps
  uint32_t layers = 28;
  uint32_t bits = 4;
  std::string pack;
};

int usage() {
  std::fprintf(stderr,
               "usage: bench_decode [--threads N] [--prefill N] [--decode N] [--context N] [--layers N] "
               "[--bits 4|8] [--pack DIR]\n");
  return 2;
}

// Bytes of tensor data in the pack's safetensors files: every weight is read once per decode
// step (the tied embedding table serves as the LM head; the embedding lookup reads one row).
uint64_t weight_bytes(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".safetensors") total += entry.file_size();
  }
  return total;
}

std::vector<uint32_t> token_ids(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> dist(0, zo::tools::kTestPackBaseVocab - 1);
  std::vector<uint32_t> out(n);
  for (uint32_t& t : out) t = dist(rng);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--threads") {
      o.threads = std::atoi(v);
    } else if (a == "--prefill") {
      o.prefill = std::max(0, std::atoi(v));
    } else if (a == "--decode") {
      o.decode = std::max(1, std::atoi(v));
    } else if (a == "--context") {
      o.context = std::max(1, std::atoi(v));
    } else if (a == "--layers") {
      o.layers = uint32_t(std::max(1, std::atoi(v)));
    } else if (a == "--bits") {
      o.bits = uint32_t(std::atoi(v));
    } else if (a == "--pack") {
      o.pack = v;
    } else {
      return usage();
    }
  }
  if (o.threads > 0) zo::array::set_num_threads(o.threads);
  const int threads = zo::array::num_threads();

  // The pack.
  fs::path dir;
  bool temporary = false;
  if (o.pack.empty()) {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("zo_bench_decode_" + std::to_string(rd()));
    temporary = true;
  } else {
    dir = o.pack;
  }
  zo::tools::TestPackOptions popts = zo::tools::TestPackOptions::real_size(zo::tools::TestPackFamily::Qwen3);
  popts.layers = o.layers;
  popts.bits = o.bits;
  popts.group_size = 64;
  if (!fs::exists(dir / "model-manifest.json")) {
    const double t0 = now();
    auto written = zo::tools::write_test_pack(dir, popts);
    if (!written.ok()) {
      std::fprintf(stderr, "bench_decode: cannot write the pack: %s\n", written.error().c_str());
      return 1;
    }
    std::printf("pack: generated in %.1f s at %s\n", now() - t0, dir.string().c_str());
  }
  struct Cleanup {
    fs::path dir;
    bool on;
    ~Cleanup() {
      std::error_code ec;
      if (on) fs::remove_all(dir, ec);
    }
  } cleanup{dir, temporary};

  auto art = zo::core::NativeModelArtifacts::from_dir(dir);
  if (!art.ok()) {
    std::fprintf(stderr, "bench_decode: %s\n", art.error().to_string().c_str());
    return 1;
  }
  auto config = zo::model::ModelConfig::from_manifest(art.value().manifest);
  if (!config.ok()) {
    std::fprintf(stderr, "bench_decode: %s\n", config.error().c_str());
    return 1;
  }
  auto loaded = zo::model::load_weights_with_session_budget(art.value(), std::nullopt);
  if (!loaded.ok()) {
    std::fprintf(stderr, "bench_decode: %s\n", loaded.error().to_string().c_str());
    return 1;
  }
  const zo::model::ModelConfig& cfg = config.value();
  const zo::model::ModelWeights& weights = loaded.value();
  const size_t n_layers = weights.layers.size();
  const uint64_t bytes_per_token = weight_bytes(dir);

  std::printf("model: qwen3 geometry, %u layers, hidden %u, %u/%u heads of %u, intermediate %u, vocab %u, "
              "%u-bit g%u\n",
              popts.layers, popts.hidden, popts.heads, popts.kv_heads, popts.head_dim, popts.intermediate,
              popts.vocab, popts.bits, popts.group_size);
  std::printf("threads: %d, load average: %.1f\n", threads, zo::tools::bench::load_average());
  const double bw = zo::tools::bench::read_bandwidth();
  std::printf("read bandwidth: %.1f GB/s; weights read per token: %.1f MB; limit %.1f tok/s\n", bw,
              double(bytes_per_token) / 1e6, bw * 1e9 / double(bytes_per_token));
  // A step reads its weights as a few hundred products of 1 to 3 MB each, every one cold.
  constexpr int64_t kBurst = 2 << 20;
  const double burst_bw = zo::tools::bench::burst_read_bandwidth(kBurst);
  std::printf("read bandwidth in cold 2 MB bursts (the size of a layer's products): %.1f GB/s; limit %.1f tok/s\n",
              burst_bw, burst_bw * 1e9 / double(bytes_per_token));

  namespace fwd = zo::model::forward;
  // Prefill: one chunk of o.prefill tokens into an empty cache, logits of the last position.
  if (o.prefill > 0) {
    const std::vector<uint32_t> ids = token_ids(size_t(o.prefill), 1);
    const double t = zo::tools::bench::best_time(
        [&] {
          zo::model::MlxKVCache cache(n_layers);
          MlxArray logits = fwd::forward_and_logits_mode(cfg, weights, ids, cache, 0, fwd::kLogitsModeSampling);
          mlx_sys::eval({&logits});
        },
        2.0, 2);
    std::printf("prefill %d tokens: %.1f ms, %.1f tok/s\n", o.prefill, t * 1e3, double(o.prefill) / t);
  }

  // Decode: single-token steps with greedy logits after a cache of o.context tokens.
  {
    zo::model::MlxKVCache cache(n_layers);
    const std::vector<uint32_t> ctx = token_ids(size_t(o.context), 2);
    MlxArray out = fwd::forward_and_logits_mode(cfg, weights, ctx, cache, 0, fwd::kLogitsModeCacheOnly);
    mlx_sys::eval({&out});
    cache.advance(ctx.size());
    const std::vector<uint32_t> steps = token_ids(size_t(o.decode) + 4, 3);
    std::vector<double> times;
    double building = 0, best_building = 1e30;  // building the step's graph, before evaluating it
    for (size_t i = 0; i < steps.size(); ++i) {
      const double t0 = now();
      MlxArray logits = fwd::forward_and_logits_mode(cfg, weights, std::span<const uint32_t>(&steps[i], 1), cache,
                                                     cache.seq_len(), fwd::kLogitsModeGreedy);
      const double t1 = now();
      mlx_sys::eval({&logits});
      cache.advance(1);
      if (i >= 4) {  // the first steps warm up
        times.push_back(now() - t0);
        building += t1 - t0;
        best_building = std::min(best_building, t1 - t0);
      }
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    const double mean = sum / double(times.size()), median = times[times.size() / 2], best = times.front();
    const double limit = double(bytes_per_token) / (bw * 1e9);
    const double burst_limit = double(bytes_per_token) / (burst_bw * 1e9);
    std::printf("decode graph building: mean %.2f ms, best %.2f ms per step\n", building / double(times.size()) * 1e3,
                best_building * 1e3);
    std::printf("decode at context %d: mean %.2f ms (%.1f tok/s), median %.2f ms, best %.2f ms; "
                "fraction of the limit: mean %.2f, median %.2f, best %.2f\n",
                o.context, mean * 1e3, 1.0 / mean, median * 1e3, best * 1e3, limit / mean, limit / median,
                limit / best);
    std::printf("  fraction of the 2 MB burst limit: mean %.2f, median %.2f, best %.2f\n", burst_limit / mean,
                burst_limit / median, burst_limit / best);
  }
  std::printf("load average after: %.1f\n", zo::tools::bench::load_average());
  return 0;
}
