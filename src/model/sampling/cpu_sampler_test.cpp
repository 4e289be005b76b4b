/*
 * Checks the CPU sampler, the penalties, the generator and the token distribution against
 * hand-worked cases and against a slow second implementation of the same rules. The random tests
 * take rows and settings from fixed std::mt19937 seeds and run both sides on the same input; the
 * sampler test also gives each side an equal generator and compares its state afterwards. Sampled
 * tokens must match exactly, so the reference repeats the production float operations and
 * summation order. Changing the arithmetic on one side only can move a running sum across a
 * threshold and fail a test although both sides follow the rules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "model/sampling/cpu_sampler.h"
#include "model/sampling/token_distribution.h"

namespace zo::model {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A plain transcription of the sampling rules, written for clarity over speed: full sorts,
// a std::set for distinct ids, fresh vectors every call.
struct Reference {
  static std::uint32_t greedy(const std::vector<float>& row) {
    // The value -1 stands for "no candidate yet", so a row of NaN falls through to token 0.
    int best = -1;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (std::isnan(row[i])) continue;
      if (best < 0 || row[i] > row[static_cast<std::size_t>(best)]) best = static_cast<int>(i);
    }
    return best < 0 ? 0 : static_cast<std::uint32_t>(best);
  }
  static bool usable(float t) { return std::isfinite(t) && t != 0.0f; }

  // The row arrives by value, so the edits stay local and the test can still hand the original to
  // the production code.
  static std::vector<float> penalise(std::vector<float> row, const SamplingParams& p,
                                     const std::vector<std::uint32_t>& h) {
    if (p.repetition_penalty_active()) {
      std::size_t w = h.size();
      if (p.repetition_context_size) w = std::min<std::size_t>(w, *p.repetition_context_size);
      std::set<std::uint32_t> seen;
      for (std::size_t i = h.size() - w; i < h.size(); ++i) {
        // The insert reports false for an id seen before, which keeps the penalty to one
        // application per id without sorting.
        if (!seen.insert(h[i]).second || h[i] >= row.size()) continue;
        float& l = row[h[i]];
        l = l >= 0 ? l / p.repetition_penalty : l * p.repetition_penalty;
      }
    }
    std::size_t n = p.no_repeat_ngram_size;
    if (n != 0 && h.size() >= n) {
      std::size_t w = std::min<std::size_t>(h.size(), std::max<std::size_t>(n, p.ngram_window));
      std::vector<std::uint32_t> win(h.end() - static_cast<long>(w), h.end());
      for (std::size_t u = 0; u + n <= w; ++u) {
        bool match = true;
        // For n = 1 this loop has no iterations and match stays true, so each id in the window is
        // banned without a separate branch. Writing j + 1 < n avoids an unsigned n - 1 in the
        // bound.
        for (std::size_t j = 0; j + 1 < n; ++j) match = match && win[u + j] == win[w - (n - 1) + j];
        if (match && win[u + n - 1] < row.size()) row[win[u + n - 1]] = -kInf;
      }
    }
    return row;
  }

  // Returns the kept (index, weight) list, or nothing when the greedy pick must be used.
  static std::optional<std::vector<IndexedWeight>> filter(const std::vector<float>& row, const SamplingParams& p) {
    float mx = -kInf;
    for (float l : row)
      if (!std::isnan(l)) mx = std::max(mx, l);
    std::vector<IndexedWeight> e;
    float total = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Multiplies by the reciprocal instead of dividing by the temperature, as the production
      // code does; the two can round differently, and exact token equality depends on the same
      // rounding.
      float w = std::exp((row[i] - mx) * (1.0f / p.temperature));
      if (!std::isfinite(w)) w = 0;
      e.emplace_back(i, w);
      total += w;
    }
    if (!usable(total)) return std::nullopt;
    if (p.min_p_active()) {
      float big = 0;
      for (auto& x : e) big = std::max(big, x.second);
      std::vector<IndexedWeight> k;
      for (auto& x : e)
        if (x.second >= *p.min_p * big) k.push_back(x);
      if (k.empty()) return std::nullopt;
      e = k;
    }
    // The condition repeats the production one, because sorting changes the order in which the
    // draw walks the entries, and with it the token chosen for a given random number, even when
    // nothing is cut.
    if (p.top_k != 0 || p.top_p < 1.0f) {
      // Plain float comparison is enough here: the weights come from exp with non-finite results
      // set to 0, so no NaN or negative zero can disturb the order.
      std::stable_sort(e.begin(), e.end(),
                       [](auto& a, auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
      if (p.top_p_active()) {
        float s = 0;
        for (auto& x : e) s += x.second;
        float run = 0;
        for (std::size_t i = 0; i < e.size(); ++i) {
          run += e[i].second;
          if (run >= p.top_p * s) {
            e.resize(i + 1);
            break;
          }
        }
      }
      // Applied after the nucleus cut, so top_k does not change the sum that top-p is measured
      // against.
      if (p.top_k != 0 && e.size() > p.top_k) e.resize(p.top_k);
    }
    float kept = 0;
    for (auto& x : e) kept += x.second;
    if (!usable(kept)) return std::nullopt;
    return e;
  }

  // Consumes exactly one random number per call, which the state comparison in the random test
  // relies on.
  static std::size_t draw(const std::vector<IndexedWeight>& e, SamplingRng& rng) {
    float total = 0;
    for (auto& x : e) total += x.second;
    float thr = total * rng.next_unit_f32();
    float run = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
      run += e[i].second;
      if (e[i].second > 0 && run >= thr) return i;
    }
    // Fallback when rounding leaves the running sum short. The >= lets the later of equal weights
    // win, as in largest_weight_position.
    std::size_t best = 0;
    for (std::size_t i = 1; i < e.size(); ++i)
      if (e[i].second >= e[best].second) best = i;
    return best;
  }

  static std::uint32_t sample(std::vector<float> row, const SamplingParams& p, const std::vector<std::uint32_t>& h,
                              SamplingRng& rng) {
    if (row.empty()) return 0;
    if (!h.empty() && p.penalized()) row = penalise(row, p, h);
    // Both greedy exits return before draw is called, so they leave the generator unchanged.
    if (p.temperature <= 0) return greedy(row);
    auto e = filter(row, p);
    if (!e) return greedy(row);
    return static_cast<std::uint32_t>((*e)[draw(*e, rng)].first);
  }
};

// Picks settings that include odd values such as NaN, negative and out-of-range numbers. Repeating
// a value in a list raises its odds: top_p is 1.0 in two of seven cases.
SamplingParams random_params(std::mt19937& gen) {
  auto pick = [&](auto... v) {
    std::vector<std::common_type_t<decltype(v)...>> xs{v...};
    return xs[std::uniform_int_distribution<std::size_t>(0, xs.size() - 1)(gen)];
  };
  SamplingParams p;
  p.temperature = pick(0.0f, -1.0f, 0.3f, 0.7f, 1.0f, 2.5f);
  // NaN and 1.5 are both not below 1, so neither satisfies the top_p < 1.0f test; 0.0 does satisfy
  // it.
  p.top_p = pick(1.0f, 1.0f, 0.9f, 0.5f, 0.0f, kNaN, 1.5f);
  // 1000 is larger than any row built here, so it cuts nothing but still takes the sorting path.
  p.top_k = pick(0u, 0u, 1u, 3u, 10u, 1000u);
  // Three of the five outcomes (0, 0 and 3) leave min_p unset; 1 gives ordinary thresholds and 2
  // gives zero, negative or NaN ones.
  switch (pick(0, 0, 1, 2, 3)) {
    case 1: p.min_p = pick(0.05f, 0.3f, 1.0f); break;
    case 2: p.min_p = pick(0.0f, -0.2f, kNaN); break;
    default: break;
  }
  p.repetition_penalty = pick(1.0f, 1.0f, 1.3f, 0.7f, kNaN, kInf);
  // Half the time the size stays unset, meaning the whole history; a set value of 0 means an empty
  // window instead.
  if (pick(0, 1) == 1) p.repetition_context_size = pick(0u, 2u, 5u, 64u);
  p.no_repeat_ngram_size = pick(0u, 0u, 1u, 2u, 3u);
  // A window of 0 is raised to n by the max in the ban step, leaving just one n-gram to compare.
  p.ngram_window = pick(0u, 4u, 16u);
  return p;
}

TEST(CpuSampler, MatchesReferenceOnRandomRows) {
  std::mt19937 gen(1234);
  SamplingBuffers buffers;  // reused across calls, as in a request
  for (int iter = 0; iter < 4000; ++iter) {
    // Row sizes go up and down between iterations, so leftovers of a longer row in the reused
    // buffers would show up as a mismatch.
    std::size_t vocab = std::uniform_int_distribution<std::size_t>(1, 48)(gen);
    std::vector<float> row(vocab);
    // The spread varies per row: a small one gives nearly flat weights with long nuclei, a large
    // one gives a few dominant tokens.
    std::normal_distribution<float> nd(0.0f, std::uniform_real_distribution<float>(0.1f, 8.0f)(gen));
    for (float& l : row) l = nd(gen);
    // Sprinkle specials and ties.
    if (iter % 7 == 0) row[gen() % vocab] = kNaN;
    if (iter % 11 == 0) row[gen() % vocab] = -kInf;
    // Copies one value onto another position, so equal weights test the tie order.
    if (iter % 13 == 0) row[gen() % vocab] = row[gen() % vocab];
    // Lengths run from 0 to 11, covering the empty history that skips penalties and histories
    // shorter than n.
    std::vector<std::uint32_t> history(gen() % 12);
    for (auto& t : history) t = static_cast<std::uint32_t>(gen() % (vocab + 3));  // some out of range
    SamplingParams p = random_params(gen);
    // Setting bit 1 keeps the state from being 0, which an xorshift step would map to 0 again.
    std::uint64_t state = gen() | 2;
    SamplingRng a = SamplingRng::from_state(state, true), b = SamplingRng::from_state(state, true);
    std::uint32_t got = sample_categorical_into(row, p, history, a, buffers);
    std::uint32_t want = Reference::sample(row, p, history, b);
    ASSERT_EQ(got, want) << "iteration " << iter;
    // Also catches a random number spent on a greedy path, which the token alone would not reveal.
    ASSERT_EQ(a.state(), b.state()) << "the generator advances once per draw, iteration " << iter;
  }
}

TEST(CpuSampler, EdgeCases) {
  SamplingBuffers buf;
  SamplingRng rng = SamplingRng::for_request(7, 1);
  SamplingParams greedy_penalised;
  greedy_penalised.repetition_penalty = 1.1f;
  std::vector<std::uint32_t> hist{0};
  // Argmax of the penalised row: 1.05 / 1.1 < 1.0.
  EXPECT_EQ(sample_categorical_into(std::vector<float>{1.05f, 1.0f}, greedy_penalised, hist, rng, buf), 1u);
  // Leaves the temperature at its default, which these cases expect to select the greedy pick.
  SamplingParams greedy;
  EXPECT_EQ(sample_categorical_into(std::vector<float>{}, greedy, {}, rng, buf), 0u);
  // Indices 1 and 2 tie at 5; only a strictly greater value replaces the best, so the first one
  // stays.
  EXPECT_EQ(sample_categorical_into(std::vector<float>{2.0f, 5.0f, 5.0f}, greedy, {}, rng, buf), 1u);
  EXPECT_EQ(sample_categorical_into(std::vector<float>{kNaN, kNaN}, greedy, {}, rng, buf), 0u);
  // The NaN is skipped and the first -inf is taken although it is below the initial best value of
  // 0.0; the second -inf is not greater.
  EXPECT_EQ(greedy_pick(std::vector<float>{kNaN, -kInf, -kInf}), 1u);
  std::uint64_t before = rng.state();
  SamplingParams hot;
  hot.temperature = 1.0f;
  // All weights NaN: greedy fallback, no draw.
  EXPECT_EQ(sample_categorical_into(std::vector<float>{kInf, kInf}, hot, {}, rng, buf), 0u);
  EXPECT_EQ(rng.state(), before);
}

// Calls apply_penalties directly, so the caller's check whether penalties apply plays no part. One
// scratch vector serves all cases, so stale ids from an earlier case would surface in a later one.
TEST(CpuSampler, PenaltiesAndBans) {
  std::vector<std::uint32_t> scratch;
  struct Case {
    SamplingParams p;
    std::vector<std::uint32_t> history;
    std::vector<float> want;
  };
  // The default for ctx is an unset optional, which is not the same as 0: unset penalises the
  // whole history, 0 penalises nothing.
  auto params = [](float pen, std::uint32_t n, std::uint32_t window, std::optional<std::uint32_t> ctx = {}) {
    SamplingParams p;
    p.repetition_penalty = pen;
    p.no_repeat_ngram_size = n;
    p.ngram_window = window;
    p.repetition_context_size = ctx;
    return p;
  };
  const float I = -kInf;
  for (const Case& c : std::vector<Case>{
           // A repeated token is penalised once; negative logits are multiplied.
           {params(2.0f, 0, 0), {1, 1, 1, 2}, {4, 2, -4, 4, 4, 4, 4, 4}},
           // The context size limits the window to the last token.
           {params(2.0f, 0, 0, 1), {1, 2}, {4, 4, -4, 4, 4, 4, 4, 4}},
           {params(2.0f, 0, 0, 0), {1, 2}, {4, 4, -2, 4, 4, 4, 4, 4}},
           // n = 3, window 5, history 5 6 7 5 6: only 7 is banned.
           {params(1.0f, 3, 5), {5, 6, 7, 5, 6}, {4, 4, -2, 4, 4, 4, 4, I}},
           // n = 1 bans the window; window = max(n, ngram_window) = 2 here.
           {params(1.0f, 1, 2), {3, 4, 5}, {4, 4, -2, 4, I, I, 4, 4}},
           // Too short a history bans nothing; ids beyond the row are skipped.
           {params(1.0f, 3, 8), {5, 6}, {4, 4, -2, 4, 4, 4, 4, 4}},
           {params(2.0f, 2, 8), {99, 99, 99}, {4, 4, -2, 4, 4, 4, 4, 4}},
       }) {
    // Rebuilt for each case because the penalties edit it in place. The values and the penalty 2
    // are powers of two, so the results are exact and == on floats is reliable.
    std::vector<float> row{4, 4, -2, 4, 4, 4, 4, 4};
    apply_penalties(row, c.p, c.history, scratch);
    EXPECT_EQ(row, c.want);
  }
}

TEST(CpuSampler, SeededDrawIsReproducibleAndFollowsTheWeights) {
  SamplingParams p;
  p.temperature = 1.0f;
  p.top_k = 2;
  // Logarithms make the weights proportional to 1, 3 and 0.001. Top-k 2 drops the third, which
  // leaves probabilities 1/4 and 3/4.
  std::vector<float> row{std::log(1.0f), std::log(3.0f), std::log(0.001f)};
  SamplingBuffers buf;
  // Same seed with different request ids, so both generators must produce the same sequence.
  SamplingRng a = SamplingRng::for_request(42, 9), b = SamplingRng::for_request(42, 1000);
  int ones = 0;
  for (int i = 0; i < 4000; ++i) {
    std::uint32_t t = sample_categorical_into(row, p, {}, a, buf);
    ASSERT_EQ(t, sample_categorical_into(row, p, {}, b, buf));  // the seed decides, not the id
    ASSERT_NE(t, 2u);                                           // cut by top-k
    ones += t == 1;
  }
  // The standard error for 4000 draws at 0.75 is about 0.0068, so 0.03 allows more than four of
  // them; the fixed seed makes the count repeatable.
  EXPECT_NEAR(ones / 4000.0, 0.75, 0.03);
}

TEST(SamplingRng, SeedsAndSteps) {
  SamplingRng seeded = SamplingRng::for_request(5, 77);
  EXPECT_TRUE(seeded.seeded());
  EXPECT_EQ(seeded.state(), 5 + 0x9E3779B97F4A7C15ull);
  // A seed of 0 means unseeded, and the request id takes its place in the starting state.
  SamplingRng unseeded = SamplingRng::for_request(0, 77);
  EXPECT_FALSE(unseeded.seeded());
  EXPECT_EQ(unseeded.state(), 77 + 0x9E3779B97F4A7C15ull);
  // A base that wraps to 0 or 1 becomes 1.
  EXPECT_EQ(SamplingRng::for_request(0 - 0x9E3779B97F4A7C15ull, 0).state(), 1u);
  // The subtraction is unsigned and wraps modulo 2^64, so adding the constant back gives exactly
  // 1.
  EXPECT_EQ(SamplingRng::for_request(1 - 0x9E3779B97F4A7C15ull, 0).state(), 1u);
  SamplingRng one = SamplingRng::from_state(1, false);
  // 1 -> 1 ^ 1<<13 = 0x2001; ^ >>7 = 0x2001 ^ 0x40 = 0x2041; ^ <<17.
  std::uint64_t x = 0x2041;
  EXPECT_EQ(one.next_u64(), x ^ (x << 17));
  SamplingRng top = SamplingRng::from_state(1, false);
  // The half-open range matters because draw_position multiplies the weight total by this number
  // to get its threshold.
  for (int i = 0; i < 1000; ++i) {
    float u = top.next_unit_f32();
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
  }
}

// Compares the whole filtered distribution instead of single draws. No history is passed, so the
// penalty settings that random_params fills in have nothing to act on.
TEST(TokenDistribution, MatchesReferenceFilter) {
  std::mt19937 gen(99);
  for (int iter = 0; iter < 2000; ++iter) {
    std::size_t vocab = 1 + gen() % 40;
    std::vector<float> row(vocab);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    for (float& l : row) l = nd(gen);
    SamplingParams p = random_params(gen);
    auto d = token_distribution(row, p);
    ASSERT_TRUE(d.has_value());
    std::vector<std::pair<std::uint32_t, float>> want;
    if (p.temperature <= 0) {
      want = {{Reference::greedy(row), 1.0f}};
    } else if (auto e = Reference::filter(row, p)) {
      float s = 0;
      for (auto& x : *e) s += x.second;
      // The reference filter can keep entries whose weight underflowed to 0, while the expected
      // distribution holds only positive ones.
      for (auto& x : *e)
        if (x.second > 0) want.emplace_back(x.first, x.second);
      s = 0;
      for (auto& x : want) s += x.second;
      for (auto& x : want) x.second /= s;
    } else {
      // Where the sampler would fall back to the greedy pick, the distribution is that one token
      // with probability 1.
      want = {{Reference::greedy(row), 1.0f}};
    }
    ASSERT_EQ(d->size(), want.size()) << iter;
    // Compares position by position, so the order of the entries counts too; only the
    // probabilities have a tolerance.
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(d->entries()[i].first, want[i].first);
      ASSERT_NEAR(d->entries()[i].second, want[i].second, 1e-6f);
    }
  }
  EXPECT_FALSE(token_distribution(std::vector<float>{}, SamplingParams{}).has_value());
  EXPECT_FALSE(TokenDistribution::create({{1, 0.0f}, {2, kNaN}, {3, -1.0f}}).has_value());
  // The infinite weight is dropped instead of dominating, and 1 and 3 are divided by their sum 4.
  auto norm = TokenDistribution::create({{4, 1.0f}, {2, kInf}, {9, 3.0f}});
  ASSERT_TRUE(norm.has_value());
  EXPECT_EQ(norm->entries(), (std::vector<TokenDistribution::Entry>{{4, 0.25f}, {9, 0.75f}}));
}

TEST(TokenDistribution, LogprobSampler) {
  SamplingRng rng = SamplingRng::for_request(3, 0);
  SamplingParams greedy;
  LogprobSample g = sample_categorical_with_logprob_and_distribution(std::vector<float>{1, 9, 3}, greedy, rng);
  EXPECT_EQ(g.token, 1u);
  // The greedy token has probability 1, and ln 1 is exactly 0.
  EXPECT_EQ(g.logprob, 0.0f);
  ASSERT_TRUE(g.distribution.has_value());
  EXPECT_EQ(g.distribution->size(), 1u);

  // A token far below e^-30 still reports -30, never -inf.
  SamplingParams hot;
  hot.temperature = 1.0f;
  // exp(-200) is about 1e-87, far below the smallest positive f32 of about 1.4e-45, so the second
  // weight becomes 0.
  std::vector<float> row{0.0f, -200.0f};
  SamplingRng r2 = SamplingRng::from_state(1, true);
  for (int i = 0; i < 50; ++i) {
    LogprobSample s = sample_categorical_with_logprob_and_distribution(row, hot, r2);
    EXPECT_EQ(s.token, 0u);  // the tiny weight underflows and drops out
    EXPECT_GE(s.logprob, -30.0f);
  }
  // Two near-equal tokens: log-probabilities near ln(0.5).
  std::vector<float> even{0.0f, 0.0f};
  LogprobSample e = sample_categorical_with_logprob_and_distribution(even, hot, r2);
  EXPECT_NEAR(e.logprob, std::log(0.5f), 1e-6f);
  EXPECT_FALSE(sample_categorical_with_logprob_and_distribution(std::vector<float>{}, hot, r2).distribution);
}

}  // namespace
}  // namespace zo::model
