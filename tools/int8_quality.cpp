// Quality of the int8 prefill products (array/kernels/quantized_int8.h) on a model pack: the
// last-position logits of one prefill with them against the same prefill on the exact float
// path (largest |difference|, the logits' spread, KL(exact || int8) of the next-token
// distribution), and how many of the greedy tokens decoded after each prefill agree (decode
// steps take the exact kernels either way: only the prefill's cache and logits differ).
//
// With --decode the prefill stays exact and the decode steps are compared instead: every step's
// products on int8 (ZO_MLX_INT8_DECODE, one-row decode included) against the exact float
// kernels. Both decode the exact run's greedy tokens (teacher forcing), so each step compares
// the same position: largest |logit difference|, mean and largest KL(exact || int8), the share
// of steps whose greedy token agrees; then, decoding freely, how many leading greedy tokens
// agree. --sharpen S multiplies the final norm's weight by S, which makes the random pack's
// next-token distributions as peaked as a trained model's (its logits S times wider).
// Not a test; run by hand on a pack (e.g. one bench_decode --pack DIR filled):
//   build/tools/int8_quality --pack DIR [--tokens 512] [--steps 32] [--threads N]
//                            [--tokenizer tokenizer.json --text FILE] [--decode 1] [--sharpen S]
// Without --tokenizer the prompt is --tokens random ids below the pack's vocabulary; with it,
// the first --tokens ids of FILE's text as that tokenizer encodes it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "array/kernels/quantized_int8.h"
#include "array/thread_pool.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/array.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/forward/chunk_forward.h"
#include "model/kv/kv_cache.h"
#include "model/runner/load_weights.h"
#include "model/weights/model_weights.h"
#include "tokenizer/tokenizer.h"
#include "tool_usage.h"

namespace {

using mlx_sys::MlxArray;
namespace fwd = zo::model::forward;

std::vector<double> to_doubles(const MlxArray& a) {
  MlxArray f = a.dtype() == mlx_sys::MlxDtype::Float32 ? a : mlx_sys::ops::astype(a, mlx_sys::MlxDtype::Float32);
  mlx_sys::eval({&f});
  std::span<const float> v = f.data_f32();
  return std::vector<double>(v.begin(), v.end());
}

struct Run {
  std::vector<double> logits;    // last position of the prompt
  std::vector<uint32_t> greedy;  // greedy tokens after the prompt
};

Run prefill_then_decode(const zo::model::ModelConfig& cfg, const zo::model::ModelWeights& w,
                        const std::vector<uint32_t>& prompt, int steps) {
  Run out;
  zo::model::MlxKVCache cache(w.layers.size());
  out.logits = to_doubles(fwd::forward_and_logits_mode(cfg, w, prompt, cache, 0, fwd::kLogitsModeSampling));
  cache.advance(prompt.size());
  uint32_t next = uint32_t(std::max_element(out.logits.begin(), out.logits.end()) - out.logits.begin());
  for (int i = 0; i < steps; ++i) {
    out.greedy.push_back(next);
    const std::vector<double> l = to_doubles(fwd::forward_and_logits_mode(
        cfg, w, std::span<const uint32_t>(&next, 1), cache, cache.seq_len(), fwd::kLogitsModeSampling));
    cache.advance(1);
    next = uint32_t(std::max_element(l.begin(), l.end()) - l.begin());
  }
  return out;
}

std::vector<double> log_softmax(const std::vector<double>& l) {
  const double mx = *std::max_element(l.begin(), l.end());
  double sum = 0;
  for (double v : l) sum += std::exp(v - mx);
  std::vector<double> out(l.size());
  for (size_t i = 0; i < l.size(); ++i) out[i] = l[i] - mx - std::log(sum);
  return out;
}

// The usage line; --help prints it on standard output and exits 0.
int usage(bool help = false) {
  return zo::tools::print_usage(
      "usage: int8_quality --pack DIR [--tokens N] [--steps N] [--threads N] "
      "[--tokenizer tokenizer.json --text FILE] [--decode 1] [--sharpen S]\n",
      help);
}

double kl_of(const std::vector<double>& exact, const std::vector<double>& other) {
  const std::vector<double> a = log_softmax(exact), b = log_softmax(other);
  double kl = 0;
  for (size_t i = 0; i < a.size(); ++i) kl += std::exp(a[i]) * (a[i] - b[i]);
  return kl;
}

uint32_t argmax(const std::vector<double>& l) { return uint32_t(std::max_element(l.begin(), l.end()) - l.begin()); }

// The decode comparison of --decode: the prompt prefilled exactly into two caches, then `steps`
// steps on each, exact and int8, fed the exact run's greedy tokens; then int8 decoding freely.
void compare_decode(const zo::model::ModelConfig& cfg, const zo::model::ModelWeights& w,
                    const std::vector<uint32_t>& prompt, int steps) {
  namespace k = zo::array::kernels;
  auto step = [&](zo::model::MlxKVCache& cache, uint32_t token, bool int8) {
    k::qmm_int8_decode_for_test(int8);
    std::vector<double> l = to_doubles(fwd::forward_and_logits_mode(cfg, w, std::span<const uint32_t>(&token, 1), cache,
                                                                    cache.seq_len(), fwd::kLogitsModeSampling));
    cache.advance(1);
    return l;
  };
  auto prefilled = [&]() {
    k::qmm_int8_decode_for_test(false);
    zo::model::MlxKVCache cache(w.layers.size());
    std::vector<double> l =
        to_doubles(fwd::forward_and_logits_mode(cfg, w, prompt, cache, 0, fwd::kLogitsModeSampling));
    cache.advance(prompt.size());
    return std::pair{std::move(cache), argmax(l)};
  };
  auto [exact_cache, first] = prefilled();
  auto [int8_cache, first_again] = prefilled();
  (void)first_again;
  double max_diff = 0, kl_sum = 0, kl_max = 0, spread = 0, margin_sum = 0, top1_sum = 0;
  int agree = 0;
  std::vector<uint32_t> greedy = {first};
  for (int i = 0; i < steps; ++i) {
    const std::vector<double> e = step(exact_cache, greedy.back(), false);
    const std::vector<double> q = step(int8_cache, greedy.back(), true);
    for (size_t j = 0; j < e.size(); ++j) max_diff = std::max(max_diff, std::fabs(e[j] - q[j]));
    const double kl = kl_of(e, q);
    kl_sum += kl;
    kl_max = std::max(kl_max, kl);
    const auto [lo, hi] = std::minmax_element(e.begin(), e.end());
    spread = std::max(spread, *hi - *lo);
    std::vector<double> top(e);
    std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<double>());
    margin_sum += top[0] - top[1];
    top1_sum += std::exp(log_softmax(e)[argmax(e)]);
    agree += argmax(e) == argmax(q) ? 1 : 0;
    greedy.push_back(argmax(e));
  }
  // Free decoding on int8 from the same prefill: the leading tokens that agree.
  auto [free_cache, token] = prefilled();
  size_t lead = 0;
  while (lead + 1 < greedy.size() && token == greedy[lead]) {
    token = argmax(step(free_cache, token, true));
    ++lead;
  }
  if (lead + 1 == greedy.size() && token == greedy[lead]) ++lead;
  k::qmm_int8_decode_for_test(std::nullopt);
  std::printf("int8 decode products on %s\n", k::qmm_int8_instruction());
  std::printf(
      "decode of %d steps after a %zu-token prompt: max |int8 - exact| logit %.4g (largest spread %.3g), "
      "KL(exact || int8) mean %.3g max %.3g; mean top-2 margin %.3g, mean top-1 probability %.3g; greedy agrees at %d "
      "of %d steps "
      "(teacher forced); free-running greedy tokens agree for %zu of %zu\n",
      steps, prompt.size(), max_diff, spread, kl_sum / std::max(steps, 1), kl_max, margin_sum / std::max(steps, 1),
      top1_sum / std::max(steps, 1), agree, steps, lead, greedy.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (zo::tools::asks_for_help(argc, argv)) return usage(true);
  std::string pack, tokenizer_path, text_path;
  int tokens = 512, steps = 32, threads = 0;
  bool decode = false;
  double sharpen = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--pack") {
      pack = v;
    } else if (a == "--tokens") {
      tokens = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--steps") {
      steps = std::max(0, std::atoi(v.c_str()));
    } else if (a == "--threads") {
      threads = std::atoi(v.c_str());
    } else if (a == "--tokenizer") {
      tokenizer_path = v;
    } else if (a == "--text") {
      text_path = v;
    } else if (a == "--decode") {
      decode = std::atoi(v.c_str()) != 0;
    } else if (a == "--sharpen") {
      sharpen = std::atof(v.c_str());
      if (!(sharpen > 0)) return usage();
    } else {
      return usage();
    }
  }
  if (pack.empty() || argc % 2 == 0 || tokenizer_path.empty() != text_path.empty()) return usage();
  if (threads > 0) zo::array::set_num_threads(threads);

  auto art = zo::core::NativeModelArtifacts::from_dir(pack);
  if (!art.ok()) {
    std::fprintf(stderr, "int8_quality: %s\n", art.error().to_string().c_str());
    return 1;
  }
  auto config = zo::model::ModelConfig::from_manifest(art.value().manifest);
  if (!config.ok()) {
    std::fprintf(stderr, "int8_quality: %s\n", config.error().c_str());
    return 1;
  }
  auto loaded = zo::model::load_weights_with_session_budget(art.value(), std::nullopt);
  if (!loaded.ok()) {
    std::fprintf(stderr, "int8_quality: %s\n", loaded.error().to_string().c_str());
    return 1;
  }
  const zo::model::ModelConfig& cfg = config.value();
  zo::model::ModelWeights& weights = loaded.value();
  if (sharpen != 1.0 && weights.final_norm) {
    const MlxArray factor = mlx_sys::ops::astype(MlxArray::from_f32(float(sharpen)), weights.final_norm->dtype());
    MlxArray wider = mlx_sys::ops::multiply(*weights.final_norm, factor);
    mlx_sys::eval({&wider});
    weights.final_norm = std::move(wider);
  }
  const uint32_t vocab = uint32_t(cfg.vocab_size);

  std::vector<uint32_t> prompt;
  std::string source;
  if (!tokenizer_path.empty()) {
    auto tok = zo::tokenizer::Tokenizer::from_file(tokenizer_path);
    if (!tok.ok()) {
      std::fprintf(stderr, "int8_quality: %s\n", tok.error().c_str());
      return 1;
    }
    std::ifstream in(text_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto ids = tok.value()->encode(ss.str(), true);
    if (!in || !ids.ok()) {
      std::fprintf(stderr, "int8_quality: cannot encode %s\n", text_path.c_str());
      return 1;
    }
    for (uint32_t id : ids.value()) {
      if (prompt.size() == size_t(tokens)) break;
      if (id < vocab) prompt.push_back(id);
    }
    source = text_path + " through " + tokenizer_path;
  } else {
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> dist(0, std::min<uint32_t>(vocab, 32000) - 1);
    for (int i = 0; i < tokens; ++i) prompt.push_back(dist(rng));
    source = "random ids";
  }

  if (decode) {
    compare_decode(cfg, weights, prompt, steps);
    return 0;
  }
  zo::array::kernels::qmm_int8_enable_for_test(false);
  const Run exact = prefill_then_decode(cfg, weights, prompt, steps);
  zo::array::kernels::qmm_int8_enable_for_test(true);
  const Run int8 = prefill_then_decode(cfg, weights, prompt, steps);

  double max_diff = 0;
  for (size_t i = 0; i < exact.logits.size(); ++i)
    max_diff = std::max(max_diff, std::fabs(exact.logits[i] - int8.logits[i]));
  const auto [lo, hi] = std::minmax_element(exact.logits.begin(), exact.logits.end());
  const std::vector<double> a = log_softmax(exact.logits), b = log_softmax(int8.logits);
  double kl = 0;
  for (size_t i = 0; i < a.size(); ++i) kl += std::exp(a[i]) * (a[i] - b[i]);
  // The exact logits' margin between the best and the second-best token: a difference of the
  // int8 logits larger than half of it can turn the greedy choice.
  std::vector<double> top(exact.logits);
  std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<double>());
  const double margin = top[0] - top[1];
  size_t agree = 0;
  while (agree < exact.greedy.size() && exact.greedy[agree] == int8.greedy[agree]) ++agree;
  std::printf("int8 products on %s\n", zo::array::kernels::qmm_int8_instruction());
  std::printf(
      "prompt of %zu tokens (%s): last-position logits max |int8 - exact| %.4g (spread %.3g, %.2g of it), "
      "KL(exact || int8) %.3g; top-2 margin %.3g; greedy tokens after the prompt agree %zu of %zu\n",
      prompt.size(), source.c_str(), max_diff, *hi - *lo, max_diff / (*hi - *lo), kl, margin, agree,
      exact.greedy.size());
  return 0;
}
