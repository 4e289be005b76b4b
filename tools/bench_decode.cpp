// Model benchmark: generates a pack of a real model's geometry (4-bit, group 64) in a temporary
// folder, loads it, and times the model forward: prefill of one 512-token chunk and single-token
// decode steps with the KV cache. The machine's limits are measured in the same run:
//   - read bandwidth of one long stream over a buffer of at least 2 GB and eight times the
//     last-level cache, and of cold 2 MB bursts (the size of a layer's products);
//   - the FMA peak (float) and the int8 dot-product peak of the instruction the int8 products use
//     (ZO_MLX_INT8_PREFILL_ROWS=0 runs the prefill on the float path instead).
// Decode is memory-bound: its fractions are (weight bytes read per token / bandwidth) / step
// time, once for each bandwidth, and once against a stream of the step's bytes read right
// after each step (the host's load on the memory drifts during a run); the steps in which a
// pool thread missed a job because the host took its CPU are also reported apart, with the
// host's steal time. Prefill is compute-bound: its fractions are the products' multiply-adds
// per second over each peak.
// Not a test; run by hand (its CTest entry is labelled "bench", which CI leaves out):
// A mixture-of-experts geometry (qwen3-moe-64x8: 64 experts of which 8 run per token) keeps its
// experts resident and counts only the bytes a token reads: the dense weights and k/E of every
// expert stack.
//   build/tools/bench_decode [--geometry qwen3-0.6b|llama-1.1b|qwen3.5-hybrid|qwen3-moe-64x8] [--threads N]
//                            [--prefill 512]
//                            [--decode 64] [--context 512] [--layers N] [--bits 4|8] [--pack DIR] [--ops N]
// The decode figures are followed by the direct pipeline's: steps built while the previous one
// is evaluated against steps evaluated as soon as they are issued, in alternating blocks.
// --chunk N prefills in forwards of N tokens (the engine's long-prompt chunk) instead of one;
// --split-last runs the prompt as the engine's greedy prefill does: where the family's rule
// splits it, every token but the last goes into the cache without logits and the last one runs
// as a one-token decode step (families the rule exempts keep one forward);
// --prefill 0 skips the prefill figure; --decode 0 the decode figures and the bandwidth
// measurements (and their 2 GB or more of memory); --runs N times the prefill at least N times
// (the best run and the median are printed). --pack reuses (or, when it is new or empty, fills) DIR
// instead of a temporary folder; the geometry printed is then the pack's own. --ops N adds where
// the decode steps' time went: the N costliest kinds of operation, the rest of the evaluation
// and the time outside it (and the same for one prefill run). --bandwidth-only prints the two read bandwidths (with
// --threads) as one JSON line and exits, without a pack (tools/bench_server.py's same-minute limit).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "array/eval.h"
#include "array/thread_pool.h"
#include "bench_util.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/array.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/execution/generation_ops.h"
#include "model/expert_stream/stream_mode.h"
#include "model/fastpath/predicates.h"
#include "model/forward/chunk_forward.h"
#include "model/kv/kv_cache.h"
#include "model/runner/load_weights.h"
#include "model/weights/model_weights.h"
#include "test_pack/test_pack.h"
#include "tool_usage.h"

namespace {

namespace fs = std::filesystem;
using mlx_sys::MlxArray;
using zo::tools::bench::now;

struct Options {
  std::string geometry = "qwen3-0.6b";
  int threads = 0;  // 0: all CPUs
  int prefill = 512;
  int chunk = 0;            // prefill chunk length (0: the whole prompt in one forward)
  bool split_last = false;  // the last prompt token as a decode step, where the engine splits
  int decode = 64;          // 0: no decode figures and no bandwidth measurement
  int runs = 2;             // timed prefill runs, at least
  int context = 512;        // cache length before the timed decode steps
  uint32_t layers = 0;      // 0: the geometry's
  uint32_t bits = 4;
  std::string pack;
  int ops = 0;  // kinds of operation in the decode step's breakdown (0: none)
};

// The usage line; --help prints it on standard output and exits 0.
int usage(bool help = false) {
  return zo::tools::print_usage(
      "usage: bench_decode [--geometry qwen3-0.6b|llama-1.1b|qwen3.5-hybrid|qwen3-moe-64x8] [--threads N] "
      "[--prefill N] [--chunk N] [--split-last] [--runs N] [--decode N] "
      "[--context N] [--layers N] [--bits 4|8] [--pack DIR] [--ops N] [--bandwidth-only]\n",
      help);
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

// The pack options of a named geometry: Qwen3-0.6B (28 layers, hidden 1024, 16/8 heads of 128,
// FFN 3072, vocabulary 151936, tied), a 1.1B Llama (16 layers, hidden 2048, 32/8 heads of 64,
// FFN 8192, vocabulary 32000, untied) or a Qwen 3.5-style hybrid (24 layers, every 4th full
// attention with 8/2 heads of 256, the others gated-delta layers of 16 key and 16 value heads
// of 128; hidden 1024, FFN 3584, vocabulary 151936, tied).
std::optional<zo::tools::TestPackOptions> geometry_options(const std::string& name) {
  using zo::tools::TestPackFamily;
  using zo::tools::TestPackOptions;
  if (name == "qwen3-0.6b") return TestPackOptions::real_size(TestPackFamily::Qwen3);
  if (name == "qwen3.5-hybrid") return TestPackOptions::real_size(TestPackFamily::Qwen35);
  // A scaled-down Qwen3-30B-A3B: 12 layers of 64 experts (intermediate 768), 8 per token.
  if (name == "qwen3-moe-64x8") {
    TestPackOptions o = TestPackOptions::real_size(TestPackFamily::Qwen3);
    o.layers = 12;
    o.hidden = 2048;
    o.heads = 32;
    o.kv_heads = 4;
    o.head_dim = 128;
    o.vocab = 32000;
    o.experts = 64;
    o.experts_per_token = 8;
    o.expert_intermediate = 768;
    return o;
  }
  if (name == "llama-1.1b") {
    TestPackOptions o;
    o.family = TestPackFamily::Llama3;
    o.layers = 16;
    o.hidden = 2048;
    o.heads = 32;
    o.kv_heads = 8;
    o.head_dim = 64;
    o.intermediate = 8192;
    o.vocab = 32000;
    return o;
  }
  return std::nullopt;
}

// Bytes of the layers' expert stacks (weights, scales, biases), all experts.
// Bytes of a weight with its scales and biases.
uint64_t quantized_bytes(const zo::model::QuantizedWeight& q) {
  uint64_t total = q.weight.nbytes();
  if (q.scales) total += q.scales->nbytes();
  if (q.biases) total += q.biases->nbytes();
  return total;
}

uint64_t expert_stack_bytes(const zo::model::ModelWeights& w) {
  uint64_t total = 0;
  auto add = [&](const std::optional<zo::model::QuantizedWeight>& q) {
    if (q) total += quantized_bytes(*q);
  };
  for (const zo::model::LayerWeights& l : w.layers) {
    add(l.gate_up_exps);
    add(l.gate_exps);
    add(l.up_exps);
    add(l.down_exps);
  }
  return total;
}

// "4-bit affine g64" (or "bf16") of a loaded projection.
std::string quant_text(const zo::model::QuantizedWeight& w) {
  if (!w.is_quantized()) return "bf16";
  return std::to_string(w.bits) + "-bit " + mlx_sys::quant_mode_text(w.mlx_quantization_mode()) + " g" +
         std::to_string(w.group_size);
}

// Multiply-adds per token of the layers' projections and the LM head (as 2-D weights; a
// prefill evaluates the LM head for its last position only, so it is counted once per chunk).
struct ProductMacs {
  double per_token = 0;
  double lm_head = 0;
};
// A gated-delta layer projects to the mixed q/k/v stream, z, b and a, and back from the values.
ProductMacs product_macs(const zo::model::ModelConfig& cfg) {
  const double h = double(cfg.hidden_size), q = double(cfg.attention_head_count * cfg.attention_head_dim),
               kv = double(cfg.kv_head_count * cfg.attention_head_dim), f = double(cfg.intermediate_size);
  double per_token = 0;
  for (uint64_t il = 0; il < cfg.layer_count; ++il) {
    const auto& la = cfg.linear_attention;
    const bool linear = la && !(la->full_attention_interval > 0 && (il + 1) % la->full_attention_interval == 0);
    if (linear) {
      const double vd = double(la->num_value_heads * la->value_head_dim);
      const double c = 2.0 * double(la->num_key_heads * la->key_head_dim) + vd;
      per_token += h * (c + vd + 2.0 * double(la->num_value_heads)) + vd * h + 3 * h * f;
    } else {
      per_token += h * (q + 2 * kv) + q * h + 3 * h * f;
    }
  }
  return {per_token, h * double(cfg.vocab_size)};
}

std::vector<uint32_t> token_ids(size_t n, uint32_t seed) {
  return zo::tools::bench::random_token_ids(n, seed, zo::tools::kTestPackBaseVocab);
}

}  // namespace

int main(int argc, char** argv) {
  if (zo::tools::asks_for_help(argc, argv)) return usage(true);
  Options o;
  bool bandwidth_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bandwidth-only") {
      bandwidth_only = true;
      continue;
    }
    if (a == "--split-last") {
      o.split_last = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--geometry") {
      o.geometry = v;
    } else if (a == "--threads") {
      o.threads = std::atoi(v);
    } else if (a == "--prefill") {
      o.prefill = std::max(0, std::atoi(v));
    } else if (a == "--chunk") {
      o.chunk = std::max(0, std::atoi(v));
    } else if (a == "--decode") {
      o.decode = std::max(0, std::atoi(v));
    } else if (a == "--runs") {
      o.runs = std::max(1, std::atoi(v));
    } else if (a == "--context") {
      o.context = std::max(1, std::atoi(v));
    } else if (a == "--layers") {
      o.layers = uint32_t(std::max(1, std::atoi(v)));
    } else if (a == "--bits") {
      o.bits = uint32_t(std::atoi(v));
    } else if (a == "--pack") {
      o.pack = v;
    } else if (a == "--ops") {
      o.ops = std::max(0, std::atoi(v));
    } else {
      return usage();
    }
  }
  if (o.threads > 0) zo::array::set_num_threads(o.threads);
  const int threads = zo::array::num_threads();
  if (bandwidth_only) {
    // The limits alone, as one JSON line, for a benchmark that times a model elsewhere (a server).
    const double bw = zo::tools::bench::read_bandwidth(), burst = zo::tools::bench::burst_read_bandwidth(2 << 20);
    std::printf(
        "{\"threads\": %d, \"read_bandwidth_gb_s\": %.2f, \"burst_read_bandwidth_gb_s\": %.2f, "
        "\"load_average\": %.2f}\n",
        threads, bw, burst, zo::tools::bench::load_average());
    return 0;
  }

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
  std::optional<zo::tools::TestPackOptions> geometry = geometry_options(o.geometry);
  if (!geometry) return usage();
  zo::tools::TestPackOptions popts = *geometry;
  if (o.layers > 0) popts.layers = o.layers;
  popts.bits = o.bits;
  popts.group_size = 64;
  if (!fs::exists(dir / "model-manifest.json")) {
    if (const std::optional<std::string> refused = zo::tools::bench::pack_folder_refusal(dir)) {
      std::fprintf(stderr, "bench_decode: %s\n", refused->c_str());
      return 1;
    }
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
  // Experts stay resident: the figure is the resident decode speed.
  zo::model::set_stream_experts_override(zo::model::StreamExpertsMode::Off);
  auto loaded = zo::model::load_weights_with_session_budget(art.value(), std::nullopt);
  if (!loaded.ok()) {
    std::fprintf(stderr, "bench_decode: %s\n", loaded.error().to_string().c_str());
    return 1;
  }
  const zo::model::ModelConfig& cfg = config.value();
  const zo::model::ModelWeights& weights = loaded.value();
  const size_t n_layers = weights.layers.size();
  // A token reads k of the E experts of every stack.
  const uint64_t all_bytes = weight_bytes(dir), experts_bytes = expert_stack_bytes(weights);
  // An untied embedding table is not streamed: a token reads one row of it (the LM head, a
  // table of its own, is read whole and counts).
  const uint64_t table_bytes = art.value().manifest.tie_word_embeddings ? 0 : quantized_bytes(weights.embedding);
  const uint64_t table_row_bytes = table_bytes / std::max<uint64_t>(1, cfg.vocab_size);
  const uint64_t dense_bytes = all_bytes - table_bytes + table_row_bytes;
  const uint64_t bytes_per_token =
      cfg.expert_count == 0 ? dense_bytes
                            : dense_bytes - experts_bytes + experts_bytes / cfg.expert_count * cfg.experts_per_token;
  if (cfg.expert_count != 0) {
    std::printf("experts: %llu per layer, %llu per token, intermediate %llu; expert stacks %.1f MB of %.1f MB\n",
                (unsigned long long)cfg.expert_count, (unsigned long long)cfg.experts_per_token,
                (unsigned long long)cfg.expert_intermediate_size, double(experts_bytes) / 1e6, double(all_bytes) / 1e6);
  }

  // The geometry as loaded (a --pack folder may hold any pack).
  const zo::model::LayerWeights& l0 = weights.layers.front();
  const zo::model::QuantizedWeight* probe = l0.down_proj ? &*l0.down_proj : l0.o_proj ? &*l0.o_proj : nullptr;
  std::printf("model: %s, %llu layers, hidden %llu, %llu/%llu heads of %llu, intermediate %llu, vocab %llu, %s\n",
              cfg.model_family.c_str(), (unsigned long long)cfg.layer_count, (unsigned long long)cfg.hidden_size,
              (unsigned long long)cfg.attention_head_count, (unsigned long long)cfg.kv_head_count,
              (unsigned long long)cfg.attention_head_dim, (unsigned long long)cfg.intermediate_size,
              (unsigned long long)cfg.vocab_size, probe ? quant_text(*probe).c_str() : "?");
  if (const auto& la = cfg.linear_attention) {
    std::printf(
        "gated-delta layers: full attention every %llu layers, %llu/%llu key/value heads of %llu/%llu, conv %llu\n",
        (unsigned long long)la->full_attention_interval, (unsigned long long)la->num_key_heads,
        (unsigned long long)la->num_value_heads, (unsigned long long)la->key_head_dim,
        (unsigned long long)la->value_head_dim, (unsigned long long)la->conv_kernel_dim);
  }
  std::printf("threads: %d, load average: %.1f\n", threads, zo::tools::bench::load_average());
  double bw = 0, burst_bw = 0;
  if (o.decode > 0) {
    const int64_t buffer = zo::tools::bench::bandwidth_buffer_bytes();
    bw = zo::tools::bench::read_bandwidth();
    std::printf(
        "read bandwidth (one stream over %.1f GB, last-level cache %.0f MB): %.1f GB/s; weights read per "
        "token: %.1f MB; limit %.1f tok/s\n",
        double(buffer) / double(1 << 30), double(zo::tools::bench::last_level_cache_bytes()) / double(1 << 20), bw,
        double(bytes_per_token) / 1e6, bw * 1e9 / double(bytes_per_token));
    // A step reads its weights as a few hundred products of 1 to 3 MB each, every one cold.
    constexpr int64_t kBurst = 2 << 20;
    burst_bw = zo::tools::bench::burst_read_bandwidth(kBurst);
    std::printf("read bandwidth in cold 2 MB bursts (the size of a layer's products): %.1f GB/s; limit %.1f tok/s\n",
                burst_bw, burst_bw * 1e9 / double(bytes_per_token));
  }

  const double fma_peak = zo::tools::bench::fma_peak();
  std::printf("FMA peak (8-float vectors): %.0f GFLOP/s (%.0f G multiply-adds/s)\n", fma_peak, fma_peak / 2);
  const double int8_peak = zo::tools::bench::int8_dot_peak();
  const int64_t int8_rows = zo::array::kernels::qmm_int8_min_rows();
  std::printf("int8 dot-product peak (%s): %.0f G multiply-adds/s; int8 products from %s rows\n",
              zo::array::kernels::qmm_int8_instruction(), int8_peak,
              int8_rows == std::numeric_limits<int64_t>::max() ? "no" : std::to_string(int8_rows).c_str());

  namespace fwd = zo::model::forward;
  // Prefill: o.prefill tokens into an empty cache, logits of the last position; one forward,
  // or with --chunk forwards of that many tokens, each evaluated before the next (the cache
  // holding the earlier ones), as the engine prefills a long prompt. With --split-last, where
  // the engine's greedy prefill splits the prompt, the last token is a forward of its own.
  if (o.prefill > 0) {
    const std::vector<uint32_t> ids = token_ids(size_t(o.prefill), 1);
    const bool split = o.split_last && ids.size() >= 2 &&
                       !zo::model::fastpath::skip_cache_only_split_for_family(cfg.traits_ignoring_case(), ids.size());
    const size_t chunk = o.chunk > 0 ? size_t(o.chunk) : ids.size();
    const size_t cached_end = split ? ids.size() - 1 : ids.size();
    auto run = [&] {
      zo::model::MlxKVCache cache(n_layers);
      for (size_t start = 0; start < ids.size();) {
        const size_t end = start < cached_end ? std::min(cached_end, start + chunk) : ids.size();
        const std::vector<uint32_t> part(ids.begin() + std::ptrdiff_t(start), ids.begin() + std::ptrdiff_t(end));
        const uint8_t mode = end == ids.size() ? fwd::kLogitsModeSampling : fwd::kLogitsModeCacheOnly;
        start = end;
        MlxArray out = fwd::forward_and_logits_mode(cfg, weights, part, cache, cache.seq_len(), mode);
        cache.advance(part.size());
        // A cache-only chunk's keys and values are what the next chunk needs, as the engine evaluates them.
        if (mode == fwd::kLogitsModeCacheOnly) {
          zo::model::eval_kv_refs(cache);
        } else {
          mlx_sys::eval({&out});
        }
      }
    };
    run();  // warm-up
    // At least o.runs runs and about 2 s: on a shared machine the best run is the steadiest figure.
    std::vector<double> times;
    for (double spent = 0; spent < 2.0 || int(times.size()) < o.runs;) {
      const double t0 = now();
      run();
      times.push_back(now() - t0);
      spent += times.back();
    }
    std::sort(times.begin(), times.end());
    const double t = times.front(), median = times[times.size() / 2];
    const ProductMacs macs = product_macs(cfg);
    const double rate = (macs.per_token * double(o.prefill) + macs.lm_head) / t / 1e9;  // G multiply-adds/s
    std::printf(
        "prefill %d tokens%s%s: %.1f ms, %.1f tok/s; products %.0f G multiply-adds/s: %.2f of the FMA peak, "
        "%.2f of the int8 peak; median of %zu runs %.1f ms\n",
        o.prefill, chunk < ids.size() ? (" in chunks of " + std::to_string(chunk)).c_str() : "",
        split ? ", the last token apart" : "", t * 1e3, double(o.prefill) / t, rate, 2 * rate / fma_peak,
        rate / int8_peak, times.size(), median * 1e3);
    if (o.ops > 0) {
      zo::array::OpProfile op_profile;
      zo::array::set_op_profile(&op_profile);
      const double t0 = now();
      run();
      const double spent = now() - t0;
      zo::array::set_op_profile(nullptr);
      zo::tools::bench::print_op_profile(op_profile, 1, spent, o.ops, "prefill");
    }
  }

  // Decode: single-token steps with greedy logits after a cache of o.context tokens.
  if (o.decode > 0) {
    zo::model::MlxKVCache cache(n_layers);
    const std::vector<uint32_t> ctx = token_ids(size_t(o.context), 2);
    MlxArray out = fwd::forward_and_logits_mode(cfg, weights, ctx, cache, 0, fwd::kLogitsModeCacheOnly);
    mlx_sys::eval({&out});
    cache.advance(ctx.size());
    const std::vector<uint32_t> steps = token_ids(size_t(o.decode) + 4, 3);
    std::vector<double> times, whole;           // every step; the steps no pool thread missed a long job of
    std::vector<double> paired, paired_whole;   // a stream of the step's bytes just after it, over the step
    double building = 0, best_building = 1e30;  // building the step's graph, before evaluating it
    zo::tools::bench::StreamProbe stream_probe;
    zo::array::set_pool_counting(true);
    zo::tools::bench::CpuTicks ticks0;
    zo::array::OpProfile op_profile;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (i == 4) ticks0 = zo::tools::bench::cpu_ticks();
      if (i == 4 && o.ops > 0) zo::array::set_op_profile(&op_profile);
      const int64_t short_before = zo::array::pool_stats().short_handed;
      const double t0 = now();
      MlxArray logits = fwd::forward_and_logits_mode(cfg, weights, std::span<const uint32_t>(&steps[i], 1), cache,
                                                     cache.seq_len(), fwd::kLogitsModeGreedy);
      const double t1 = now();
      mlx_sys::eval({&logits});
      cache.advance(1);
      if (i >= 4) {  // the first steps warm up
        times.push_back(now() - t0);
        const bool no_miss = zo::array::pool_stats().short_handed == short_before;
        if (no_miss) whole.push_back(times.back());
        paired.push_back(stream_probe.read(bytes_per_token) / times.back());
        if (no_miss) paired_whole.push_back(paired.back());
        building += t1 - t0;
        best_building = std::min(best_building, t1 - t0);
      }
    }
    zo::array::set_op_profile(nullptr);
    const double steal = zo::tools::bench::steal_share(ticks0, zo::tools::bench::cpu_ticks());
    zo::array::set_pool_counting(false);
    std::sort(times.begin(), times.end());
    std::sort(whole.begin(), whole.end());
    double sum = 0;
    for (double t : times) sum += t;
    const double mean = sum / double(times.size()), median = times[times.size() / 2], best = times.front();
    const double limit = double(bytes_per_token) / (bw * 1e9);
    const double burst_limit = double(bytes_per_token) / (burst_bw * 1e9);
    std::printf("decode graph building: mean %.2f ms, best %.2f ms per step\n", building / double(times.size()) * 1e3,
                best_building * 1e3);
    std::printf(
        "decode at context %d: mean %.2f ms (%.1f tok/s), median %.2f ms, best %.2f ms; "
        "fraction of the long-stream limit (%.2f ms): mean %.2f, median %.2f, best %.2f\n",
        o.context, mean * 1e3, 1.0 / mean, median * 1e3, best * 1e3, limit * 1e3, limit / mean, limit / median,
        limit / best);
    std::printf("  fraction of the 2 MB burst limit (%.2f ms): mean %.2f, median %.2f, best %.2f\n", burst_limit * 1e3,
                burst_limit / mean, burst_limit / median, burst_limit / best);
    // A pool thread whose CPU the host takes away misses the jobs until it runs again, and the
    // others do its share: the step is slow for reasons outside the program. The steps that
    // lost no thread show what the program does on the machine it was given.
    std::printf("  host steal on this process's CPUs during the steps: %.1f%%; steps no pool thread missed: %zu of %zu",
                steal * 100, whole.size(), times.size());
    if (!whole.empty()) {
      double whole_sum = 0;
      for (double t : whole) whole_sum += t;
      const double whole_mean = whole_sum / double(whole.size()), whole_median = whole[whole.size() / 2];
      std::printf(", mean %.2f ms, median %.2f ms; fraction of the long-stream limit: mean %.2f, median %.2f",
                  whole_mean * 1e3, whole_median * 1e3, limit / whole_mean, limit / whole_median);
    }
    std::printf("\n");
    // The long-stream limit above was measured once, before the steps; the host's load on the
    // memory drifts. Each step is also paired with a stream of its weight bytes read right
    // after it: the fraction of that step's own limit.
    std::sort(paired.begin(), paired.end());
    std::sort(paired_whole.begin(), paired_whole.end());
    std::printf("  fraction of the limit streamed right after each step: median %.2f, best %.2f",
                paired[paired.size() / 2], paired.back());
    if (!paired_whole.empty())
      std::printf("; steps no pool thread missed: median %.2f", paired_whole[paired_whole.size() / 2]);
    std::printf("\n");
    if (o.ops > 0 && op_profile.evals > 0)
      zo::tools::bench::print_op_profile(op_profile, double(times.size()), sum, o.ops);
  }
  // Decode as the direct pipeline runs it: each step's graph is built from the previous step's
  // token while that token is still being computed (overlap), or each step is evaluated as soon
  // as it is issued (barrier, as ZO_MLX_DIRECT_PIPELINE_BARRIER does). Blocks of steps of the
  // two kinds alternate, so both see the same machine load and cache lengths.
  if (o.decode > 0 && fwd::forward_takes_device_ids(cfg, weights)) {
    zo::model::MlxKVCache cache(n_layers);
    const std::vector<uint32_t> ctx = token_ids(size_t(o.context), 2);
    MlxArray out = fwd::forward_and_logits_mode(cfg, weights, ctx, cache, 0, fwd::kLogitsModeCacheOnly);
    mlx_sys::eval({&out});
    cache.advance(ctx.size());
    const uint32_t first[1] = {3};
    MlxArray pending = mlx_sys::ops::argmax(
        fwd::forward_and_logits_mode(cfg, weights, first, cache, cache.seq_len(), fwd::kLogitsModeGreedy));
    cache.advance(1);
    mlx_sys::eval({&pending});
    // The evaluation runs on another thread: with one thread the clock is the process's CPU
    // time (both threads' work; the thread's own would miss the evaluation), else wall time.
    auto clock = [] {
      if (zo::array::num_threads() != 1) return now();
      timespec ts;
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    };
    constexpr int kBlock = 8;
    const int blocks = 2 * std::max(1, (o.decode + 2 * kBlock - 1) / (2 * kBlock));
    double total[2] = {0, 0};
    int steps[2] = {0, 0};
    for (int b = 0; b < blocks + 2; ++b) {  // the first two blocks warm up
      const int barrier = b % 2;
      // Every block starts with nothing in flight and ends with its last step read, so each
      // block times exactly its own steps' evaluations.
      const double t0 = clock();
      for (int s = 0; s < kBlock; ++s) {
        MlxArray logits =
            fwd::forward_ids_and_logits_mode(cfg, weights, pending, cache, cache.seq_len(), fwd::kLogitsModeGreedy);
        cache.advance(1);
        MlxArray next = mlx_sys::ops::argmax(logits);
        mlx_sys::async_eval({&next});
        if (barrier) mlx_sys::eval({&next});
        mlx_sys::eval({&pending});
        (void)pending.first_u32_unchecked();
        pending = std::move(next);
      }
      mlx_sys::eval({&pending});
      if (b >= 2) {
        total[barrier] += clock() - t0;
        steps[barrier] += kBlock;
      }
    }
    const double overlap = total[0] / steps[0], barrier = total[1] / steps[1];
    std::printf(
        "direct pipeline decode (%d steps each): overlap %.2f ms (%.1f tok/s), barrier %.2f ms (%.1f tok/s); "
        "overlap/barrier step time %.3f\n",
        steps[0], overlap * 1e3, 1.0 / overlap, barrier * 1e3, 1.0 / barrier, overlap / barrier);
  }
  std::printf("load average after: %.1f\n", zo::tools::bench::load_average());
  return 0;
}
