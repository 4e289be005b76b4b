// Quality of the int8 products (array/kernels/quantized_int8.h) on a model pack, against the
// exact float kernels on the same weights, one route at a time:
//
// Prefill (the default): the products of long prefills (ZO_MLX_INT8_PREFILL_ROWS). One prefill
// of the prompt with them against the same prefill on the exact float path: the last position's
// logits (largest |difference|, the logits' spread, KL(exact || int8)), every position's logits
// teacher forced (the layers on either path, the LM head exact on both: mean KL and the share of
// positions whose top-1 token agrees), and how many of the greedy tokens decoded after each
// prefill agree (decode steps take the exact kernels either way).
//
// --decode 1: the prefill stays exact and the decode steps are compared instead: every step's
// products on int8 (ZO_MLX_INT8_DECODE, one-row decode included) against the exact float
// kernels. Both are fed the same tokens (teacher forcing): the text's tokens after the prompt
// where --text has them, else the exact run's greedy tokens; largest |logit difference|, mean and
// largest KL(exact || int8), the share of steps whose top-1 token agrees; then, decoding freely,
// how many leading greedy tokens agree.
//
// --rows R: R requests (the text's next R stretches of --tokens prompt and --steps
// continuation) decoded together by the batched decode session, as a server with batched
// decode allowed steps them, teacher forced on their continuations. Per profile (float;
// ZO_MLX_INT8_DECODE; ZO_MLX_INT8_SHARED_ROWS=2) the batched rows against the exact one-row
// decode of each request alone (mean KL, top-1 agreement), and against the same profile's
// one-row decode (steps whose logits are bit for bit equal: batched rows equal to requests
// served alone).
//
// --sharpen S multiplies the final norm's weight by S, which makes the random pack's
// next-token distributions as peaked as a trained model's (its logits S times wider).
// Not a test; run by hand on a pack (e.g. one bench_decode --pack DIR filled):
//   build/tools/int8_quality --pack DIR [--tokens 512] [--steps 32] [--threads N]
//                            [--tokenizer tokenizer.json --text FILE] [--decode 1 | --rows R]
//                            [--sharpen S]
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
#include "model/execution/batched_decode.h"
#include "model/fastpath/switches.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/verify_window.h"
#include "model/kv/batched_decode_session.h"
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
      "[--tokenizer tokenizer.json --text FILE] [--decode 1 | --rows R] [--sharpen S]\n",
      help);
}

double kl_of(const std::vector<double>& exact, const std::vector<double>& other) {
  const std::vector<double> a = log_softmax(exact), b = log_softmax(other);
  double kl = 0;
  for (size_t i = 0; i < a.size(); ++i) kl += std::exp(a[i]) * (a[i] - b[i]);
  return kl;
}

uint32_t argmax(const std::vector<double>& l) { return uint32_t(std::max_element(l.begin(), l.end()) - l.begin()); }

// Differences of compared logit rows, exact (or reference) against the other path.
struct Tally {
  double max_diff = 0, kl_sum = 0, kl_max = 0, spread = 0, margin_sum = 0, top1_sum = 0;
  int agree = 0, equal = 0, n = 0;
  void add(const std::vector<double>& exact, const std::vector<double>& other) {
    double diff = 0;
    for (size_t j = 0; j < exact.size(); ++j) diff = std::max(diff, std::fabs(exact[j] - other[j]));
    max_diff = std::max(max_diff, diff);
    equal += diff == 0 ? 1 : 0;
    const double kl = kl_of(exact, other);
    kl_sum += kl;
    kl_max = std::max(kl_max, kl);
    const auto [lo, hi] = std::minmax_element(exact.begin(), exact.end());
    spread = std::max(spread, *hi - *lo);
    std::vector<double> top(exact);
    std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<double>());
    margin_sum += top[0] - top[1];
    top1_sum += std::exp(log_softmax(exact)[argmax(exact)]);
    agree += argmax(exact) == argmax(other) ? 1 : 0;
    ++n;
  }
  double mean_kl() const { return kl_sum / std::max(n, 1); }
  double top1_share() const { return 100.0 * agree / std::max(n, 1); }
};

// One-token decode step of `cache` with every few-row product on int8 or not.
std::vector<double> decode_step(const zo::model::ModelConfig& cfg, const zo::model::ModelWeights& w,
                                zo::model::MlxKVCache& cache, uint32_t token, bool int8) {
  zo::array::kernels::qmm_int8_decode_for_test(int8);
  std::vector<double> l = to_doubles(fwd::forward_and_logits_mode(cfg, w, std::span<const uint32_t>(&token, 1), cache,
                                                                  cache.seq_len(), fwd::kLogitsModeSampling));
  cache.advance(1);
  return l;
}

// The prompt prefilled exactly into a new cache, with the greedy token after it.
std::pair<zo::model::MlxKVCache, uint32_t> exact_prefill(const zo::model::ModelConfig& cfg,
                                                         const zo::model::ModelWeights& w,
                                                         const std::vector<uint32_t>& prompt) {
  zo::array::kernels::qmm_int8_decode_for_test(false);
  zo::model::MlxKVCache cache(w.layers.size());
  const std::vector<double> l =
      to_doubles(fwd::forward_and_logits_mode(cfg, w, prompt, cache, 0, fwd::kLogitsModeSampling));
  cache.advance(prompt.size());
  return {std::move(cache), argmax(l)};
}

// The decode comparison of --decode: the prompt prefilled exactly into two caches, then `steps`
// steps on each, exact and int8, fed `forced` (the text after the prompt) where it reaches and
// the exact run's greedy tokens after it; then int8 decoding freely against the exact greedy run.
void compare_decode(const zo::model::ModelConfig& cfg, const zo::model::ModelWeights& w,
                    const std::vector<uint32_t>& prompt, const std::vector<uint32_t>& forced, int steps) {
  namespace k = zo::array::kernels;
  auto [exact_cache, first] = exact_prefill(cfg, w, prompt);
  auto [int8_cache, first_again] = exact_prefill(cfg, w, prompt);
  (void)first_again;
  Tally t;
  std::vector<uint32_t> fed = {forced.empty() ? first : forced[0]};
  for (int i = 0; i < steps; ++i) {
    const std::vector<double> e = decode_step(cfg, w, exact_cache, fed.back(), false);
    const std::vector<double> q = decode_step(cfg, w, int8_cache, fed.back(), true);
    t.add(e, q);
    fed.push_back(size_t(i) + 1 < forced.size() ? forced[size_t(i) + 1] : argmax(e));
  }
  // Free decoding from the same prefill, exact and int8: the leading greedy tokens that agree.
  auto [exact_free, token] = exact_prefill(cfg, w, prompt);
  auto [int8_free, token_int8] = exact_prefill(cfg, w, prompt);
  int lead = 0;
  while (lead <= steps && token == token_int8) {
    ++lead;
    if (lead > steps) break;
    token = argmax(decode_step(cfg, w, exact_free, token, false));
    token_int8 = argmax(decode_step(cfg, w, int8_free, token_int8, true));
  }
  k::qmm_int8_decode_for_test(std::nullopt);
  std::printf("int8 decode products on %s\n", k::qmm_int8_instruction());
  std::printf(
      "decode of %d steps after a %zu-token prompt (%s): max |int8 - exact| logit %.4g (largest spread %.3g), "
      "KL(exact || int8) mean %.3g max %.3g; mean top-2 margin %.3g, mean top-1 probability %.3g; top-1 agrees at %d "
      "of %d steps (%.2f%%, teacher forced); free-running greedy tokens agree for %d of %d\n",
      steps, prompt.size(), forced.empty() ? "fed the exact greedy tokens" : "fed the text", t.max_diff, t.spread,
      t.mean_kl(), t.kl_max, t.margin_sum / std::max(t.n, 1), t.top1_sum / std::max(t.n, 1), t.agree, t.n,
      t.top1_share(), lead, steps + 1);
}

// Teacher-forced comparison of a prefill's every position: the post-norm hidden states of the
// prompt with the layers' products on int8 or exact, each projected by the LM head on the exact
// kernels (a prefill's head sees only its last position, which is one row).
void compare_prefill_positions(const zo::model::ModelConfig& cfg, const zo::model::ModelWeights& w,
                               const std::vector<uint32_t>& prompt) {
  namespace k = zo::array::kernels;
  auto logits_of = [&](bool int8) {
    k::qmm_int8_enable_for_test(int8);
    zo::model::MlxKVCache cache(w.layers.size());
    MlxArray post = fwd::forward_all_positions_post_norm_last_lm_head(cfg, w, prompt, cache, 0).post_norm;
    mlx_sys::eval({&post});  // the layers run with the switch as set, before the head turns it off
    k::qmm_int8_enable_for_test(false);
    MlxArray l = fwd::lm_head_verify_window_projection(post, w.lm_head, cfg.traits(), prompt.size(), cfg.hidden_size);
    return to_doubles(mlx_sys::ops::reshape(l, {int32_t(prompt.size()), -1}));
  };
  const std::vector<double> exact = logits_of(false), int8 = logits_of(true);
  k::qmm_int8_enable_for_test(true);
  const size_t vocab = exact.size() / prompt.size();
  Tally t;
  for (size_t i = 0; i < prompt.size(); ++i) {
    const auto row = [&](const std::vector<double>& v) {
      return std::vector<double>(v.begin() + long(i * vocab), v.begin() + long((i + 1) * vocab));
    };
    t.add(row(exact), row(int8));
  }
  std::printf(
      "prefill of %zu positions, every position teacher forced: max |int8 - exact| logit %.4g, KL(exact || int8) "
      "mean %.3g max %.3g; top-1 agrees at %d of %d positions (%.2f%%)\n",
      prompt.size(), t.max_diff, t.mean_kl(), t.kl_max, t.agree, t.n, t.top1_share());
}

// The profiles a server may run batched decode under.
struct Profile {
  const char* name;
  bool int8_decode;
  int64_t shared_rows;  // 0: the shared-rows switch off
};
constexpr Profile kProfiles[] = {
    {"float", false, 0}, {"ZO_MLX_INT8_DECODE=1", true, 0}, {"ZO_MLX_INT8_SHARED_ROWS=2", false, 2}};

// The comparison of --rows: `prompts.size()` requests decoded together by the batched decode
// session, each fed its own continuation, against each request's one-row decode alone.
void compare_batched_rows(const zo::model::ModelConfig& cfg, const zo::model::ModelWeights& w,
                          const std::vector<std::vector<uint32_t>>& prompts,
                          const std::vector<std::vector<uint32_t>>& continuations) {
  namespace k = zo::array::kernels;
  const size_t rows = prompts.size(), layers = w.layers.size();
  const int steps = int(continuations[0].size());
  const bool batch_invariant = !zo::model::fastpath::batched_shared_projections_enabled();
  struct ProfileRun {
    const Profile* profile;
    zo::model::BatchedDecodeSession session;
    std::vector<zo::model::MlxKVCache> alone;  // the profile's one-row decode of each request
    Tally against_exact, against_alone;
  };
  std::vector<zo::model::MlxKVCache> exact;  // the float one-row decode of each request
  std::vector<ProfileRun> runs;
  for (const Profile& p : kProfiles)
    runs.push_back(ProfileRun{&p, zo::model::BatchedDecodeSession(layers, rows), {}, {}, {}});
  for (size_t r = 0; r < rows; ++r) {
    exact.push_back(exact_prefill(cfg, w, prompts[r]).first);
    for (ProfileRun& run : runs) {
      run.session.add_with_seed_len(r + 1, exact.back(), int32_t(continuations[r][0]));
      run.alone.push_back(exact_prefill(cfg, w, prompts[r]).first);
    }
  }
  for (int i = 0; i < steps; ++i) {
    std::vector<std::vector<double>> want(rows);
    for (size_t r = 0; r < rows; ++r) want[r] = decode_step(cfg, w, exact[r], continuations[r][size_t(i)], false);
    for (ProfileRun& run : runs) {
      std::vector<double> batched;
      k::qmm_int8_decode_for_test(run.profile->int8_decode);
      k::qmm_int8_shared_min_rows_for_test(run.profile->shared_rows);
      const auto stepped = run.session.step([&](zo::model::BatchedKvCache& kv, zo::model::BatchedLinearState* linear,
                                                const std::vector<int32_t>& tokens) {
        MlxArray l = zo::model::decode_batched_forward(cfg, w, kv, linear, tokens, batch_invariant);
        batched = to_doubles(l);
        return l;
      });
      k::qmm_int8_shared_min_rows_for_test(std::nullopt);
      if (!stepped.ok()) {
        std::fprintf(stderr, "int8_quality: %s\n", stepped.error().c_str());
        std::exit(1);
      }
      const size_t vocab = batched.size() / rows;
      for (size_t r = 0; r < rows; ++r) {
        const std::vector<double> got(batched.begin() + long(r * vocab), batched.begin() + long((r + 1) * vocab));
        run.against_exact.add(want[r], got);
        run.against_alone.add(decode_step(cfg, w, run.alone[r], continuations[r][size_t(i)], run.profile->int8_decode),
                              got);
        if (size_t(i) + 1 < continuations[r].size()) {
          run.session.set_next_token(r + 1, int32_t(continuations[r][size_t(i) + 1]));
        }
      }
    }
  }
  k::qmm_int8_decode_for_test(std::nullopt);
  std::printf(
      "%zu rows decoded together for %d steps each (%zu-token prompts, teacher forced on the text), %s "
      "projections; int8 products on %s\n",
      rows, steps, prompts[0].size(), batch_invariant ? "batch-invariant" : "shared", k::qmm_int8_instruction());
  for (const ProfileRun& run : runs) {
    std::printf(
        "  %-27s against exact one-row decode: max |diff| %.4g, KL mean %.3g max %.3g, top-1 agrees %d of %d "
        "(%.2f%%); against its own one-row decode: %d of %d rows bit for bit equal (max |diff| %.4g)\n",
        run.profile->name, run.against_exact.max_diff, run.against_exact.mean_kl(), run.against_exact.kl_max,
        run.against_exact.agree, run.against_exact.n, run.against_exact.top1_share(), run.against_alone.equal,
        run.against_alone.n, run.against_alone.max_diff);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (zo::tools::asks_for_help(argc, argv)) return usage(true);
  std::string pack, tokenizer_path, text_path;
  int tokens = 512, steps = 32, threads = 0;
  bool decode = false;
  int rows = 0;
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
    } else if (a == "--rows") {
      rows = std::atoi(v.c_str());
      if (rows < 1) return usage();
    } else if (a == "--sharpen") {
      sharpen = std::atof(v.c_str());
      if (!(sharpen > 0)) return usage();
    } else {
      return usage();
    }
  }
  if (pack.empty() || argc % 2 == 0 || tokenizer_path.empty() != text_path.empty() || (decode && rows > 0)) {
    return usage();
  }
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

  // The ids the prompts and teacher-forced continuations are cut from: the text's, or random.
  const size_t stretch = size_t(tokens) + size_t(steps);
  const size_t needed = rows > 0 ? size_t(rows) * stretch : stretch;
  std::vector<uint32_t> ids;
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
    auto encoded = tok.value()->encode(ss.str(), true);
    if (!in || !encoded.ok()) {
      std::fprintf(stderr, "int8_quality: cannot encode %s\n", text_path.c_str());
      return 1;
    }
    for (uint32_t id : encoded.value()) {
      if (ids.size() == needed) break;
      if (id < vocab) ids.push_back(id);
    }
    source = text_path + " through " + tokenizer_path;
  } else {
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> dist(0, std::min<uint32_t>(vocab, 32000) - 1);
    for (size_t i = 0; i < needed; ++i) ids.push_back(dist(rng));
    source = "random ids";
  }
  const auto cut = [&](size_t from, size_t n) {
    from = std::min(from, ids.size());
    return std::vector<uint32_t>(ids.begin() + long(from), ids.begin() + long(std::min(ids.size(), from + n)));
  };
  const std::vector<uint32_t> prompt = cut(0, size_t(tokens));

  if (rows > 0) {
    if (ids.size() < needed || steps < 1) {
      std::fprintf(stderr, "int8_quality: --rows %d needs %zu ids of text (it has %zu) and --steps of at least 1\n",
                   rows, needed, ids.size());
      return 1;
    }
    std::vector<std::vector<uint32_t>> prompts, continuations;
    for (size_t r = 0; r < size_t(rows); ++r) {
      prompts.push_back(cut(r * stretch, size_t(tokens)));
      continuations.push_back(cut(r * stretch + size_t(tokens), size_t(steps)));
    }
    compare_batched_rows(cfg, weights, prompts, continuations);
    return 0;
  }
  if (decode) {
    // Random ids make no text to force: the exact run's greedy tokens are fed instead.
    compare_decode(cfg, weights, prompt,
                   tokenizer_path.empty() ? std::vector<uint32_t>{} : cut(prompt.size(), size_t(steps)), steps);
    return 0;
  }
  compare_prefill_positions(cfg, weights, prompt);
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
