// Embedding throughput on a generated pack (qwen3 family, 4-bit, last-token pooling,
// normalised): N texts of about L tokens embedded one by one (one runner call per text, as
// lone requests are), in micro-batches of B (what the server's micro-batcher hands the runner
// when requests arrive together), and all in one call.
// Not a test; run by hand:
//   build/tools/bench_embed [--texts 512] [--tokens 64] [--spread 8] [--batch 32] [--layers N]
//                           [--hidden N] [--repeat 1] [--real] [--gemma] [--pack DIR]
// --real uses the 0.6B benchmark geometry (hidden 1024, 28 layers) instead of the small default
// (hidden 512, 8 layers). Lengths vary by +-spread tokens around L, so a batch is padded (--spread
// 0: equal lengths, no padding). --repeat R runs the three modes R times, interleaved, and keeps
// each mode's fastest run (a loaded machine's noise only ever slows a run down).
// --gemma uses a plain (bf16) EmbeddingGemma pack of the same geometry instead: the Gemma 3
// bidirectional encoder with padding masks, mean pooling and the sentence projections.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "bench_util.h"
#include "core/manifest/artifacts.h"
#include "model/config/model_config.h"
#include "model/embedding/embed_ops.h"
#include "model/runner/load_weights.h"
#include "test_pack/test_pack.h"
#include "tool_usage.h"

namespace {

namespace fs = std::filesystem;
using zo::tools::bench::now;

struct EmbedBenchOptions {
  int texts = 512;
  int tokens = 64;
  int spread = 8;
  int batch = 32;
  int repeat = 1;
  uint32_t layers = 0;
  uint32_t hidden = 0;
  bool real = false;
  bool gemma = false;
  std::string pack;
};

// The usage line; --help prints it on standard output and exits 0.
int embed_bench_usage(bool help = false) {
  return zo::tools::print_usage(
      "usage: bench_embed [--texts N] [--tokens L] [--spread S] [--batch B] [--layers N] [--hidden N] "
      "[--repeat R] [--real] "
      "[--gemma] [--pack DIR]\n",
      help);
}

}  // namespace

int main(int argc, char** argv) {
  if (zo::tools::asks_for_help(argc, argv)) return embed_bench_usage(true);
  EmbedBenchOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--real") {
      o.real = true;
    } else if (a == "--gemma") {
      o.gemma = true;
    } else if ((a == "--texts" || a == "--tokens" || a == "--spread" || a == "--batch" || a == "--layers" ||
                a == "--hidden" || a == "--repeat" || a == "--pack") &&
               (v = next())) {
      if (a == "--texts") o.texts = std::atoi(v);
      if (a == "--tokens") o.tokens = std::atoi(v);
      if (a == "--spread") o.spread = std::atoi(v);
      if (a == "--repeat") o.repeat = std::atoi(v);
      if (a == "--batch") o.batch = std::atoi(v);
      if (a == "--layers") o.layers = static_cast<uint32_t>(std::atoi(v));
      if (a == "--hidden") o.hidden = static_cast<uint32_t>(std::atoi(v));
      if (a == "--pack") o.pack = v;
    } else {
      return embed_bench_usage();
    }
  }
  if (o.texts <= 0 || o.tokens <= 8 || o.batch <= 0 || o.spread < 0 || o.spread >= o.tokens || o.repeat <= 0) {
    return embed_bench_usage();
  }

  std::optional<zo::base::TempDir> tmp;
  fs::path dir = o.pack;
  if (dir.empty()) {
    tmp.emplace("zo-bench-embed");
    dir = tmp->path();
    zo::tools::TestPackOptions p = zo::tools::TestPackOptions::real_size(zo::tools::TestPackFamily::Qwen3);
    if (o.gemma) {
      p.family = zo::tools::TestPackFamily::EmbeddingGemma;
      p.bits = 16;
    }
    if (!o.real) {
      p.hidden = 512;
      p.layers = 8;
      p.heads = 8;
      p.kv_heads = 4;
      p.head_dim = 64;
      p.intermediate = 1536;
      p.vocab = 8192;
    }
    if (o.layers) p.layers = o.layers;
    if (o.hidden) p.hidden = o.hidden;
    if (auto s = zo::tools::write_test_pack(dir, p); !s.ok()) {
      std::fprintf(stderr, "pack: %s\n", s.error().c_str());
      return 1;
    }
  }
  auto art = zo::core::NativeModelArtifacts::from_dir(dir);
  if (!art.ok()) {
    std::fprintf(stderr, "artifacts: %s\n", art.error().to_string().c_str());
    return 1;
  }
  auto config = zo::model::ModelConfig::from_manifest(art->manifest);
  auto weights = zo::model::load_weights_with_session_budget(*art, std::nullopt);
  if (!config.ok() || !weights.ok()) {
    std::fprintf(stderr, "load failed\n");
    return 1;
  }
  const zo::model::ModelConfig& c = *config;
  const zo::model::ModelWeights& w = *weights;
  std::printf("geometry: hidden %llu, layers %llu, heads %llu/%llu\n", (unsigned long long)c.hidden_size,
              (unsigned long long)c.layer_count, (unsigned long long)c.attention_head_count,
              (unsigned long long)c.kv_head_count);

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> spread(-o.spread, o.spread);
  zo::model::embedding::TokenRows texts;
  size_t total_tokens = 0;
  for (int i = 0; i < o.texts; ++i) {
    const size_t n = static_cast<size_t>(std::max(1, o.tokens + spread(rng)));
    texts.push_back(zo::tools::bench::random_token_ids(n, 1000 + i, zo::tools::kTestPackBaseVocab));
    total_tokens += n;
  }
  // The Gemma encoder always pools by the mean.
  const auto pooling = o.gemma ? zo::core::EmbeddingPooling::Mean : zo::core::EmbeddingPooling::Last;

  auto run_batches = [&](size_t batch) {
    for (size_t start = 0; start < texts.size(); start += batch) {
      const size_t end = std::min(texts.size(), start + batch);
      zo::model::embedding::TokenRows part(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                           texts.begin() + static_cast<std::ptrdiff_t>(end));
      auto m = zo::model::embedding::embed_batch_flat(c, w, part, pooling, true);
      if (!m.ok() || m->rows != part.size()) std::abort();
    }
  };
  // Warm-up of every path.
  (void)zo::model::embedding::embed(c, w, texts[0], pooling, true);
  run_batches(static_cast<size_t>(o.batch));

  double one_by_one = 1e300, batched = 1e300, whole = 1e300;
  for (int r = 0; r < o.repeat; ++r) {
    double t0 = now();
    for (const auto& t : texts) {
      if (!zo::model::embedding::embed(c, w, t, pooling, true).ok()) std::abort();
    }
    one_by_one = std::min(one_by_one, now() - t0);
    t0 = now();
    run_batches(static_cast<size_t>(o.batch));
    batched = std::min(batched, now() - t0);
    t0 = now();
    run_batches(texts.size());
    whole = std::min(whole, now() - t0);
  }

  const double n = static_cast<double>(texts.size());
  std::printf("%d texts, %zu tokens (about %d each), %s pooling, normalised\n", o.texts, total_tokens, o.tokens,
              o.gemma ? "mean" : "last-token");
  std::printf("one by one        : %8.1f texts/s  %9.0f tokens/s  (%.2f s)\n", n / one_by_one,
              double(total_tokens) / one_by_one, one_by_one);
  std::printf("micro-batches of %-3d: %8.1f texts/s  %9.0f tokens/s  (%.2f s)  x%.2f\n", o.batch, n / batched,
              double(total_tokens) / batched, batched, one_by_one / batched);
  std::printf("one call          : %8.1f texts/s  %9.0f tokens/s  (%.2f s)  x%.2f\n", n / whole,
              double(total_tokens) / whole, whole, one_by_one / whole);
  return 0;
}
