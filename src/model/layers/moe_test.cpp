// The routers and the expert dispatch against plain host computations on random inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>

#include "array/kernels/scalar_io.h"
#include "base/check.h"
#include "base/env.h"
#include "base/temp_dir.h"
#include "mlx_sys/ops.h"
#include "model/families/gemma4/gemma4_dual_path.h"
#include "model/fastpath/switch_cell.h"
#include "model/layers/activations.h"
#include "model/layers/fused_ops.h"
#include "model/layers/layer_test_util.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"

namespace zo::model::layers {
namespace {

namespace ops = mlx_sys::ops;
using families::moe_router_gemma4;
using testing::host;
using testing::random_array;

// Per token: expert -> weight (the order within a token is unspecified).
using TokenRouting = std::map<uint32_t, double>;

// Entry i of the flat arrays belongs to token i / k, so with k = 3 entries 3 to 5 form token 1. An
// expert listed twice for a token would collapse into one map key, which the size check in
// expect_routing then reports.
std::vector<TokenRouting> routing_of(const MoeRouting& r, size_t k) {
  std::vector<float> idx = host(r.first), w = host(r.second);
  EXPECT_EQ(r.first.dtype(), mlx_sys::MlxDtype::Uint32);
  std::vector<TokenRouting> out(idx.size() / k);
  for (size_t i = 0; i < idx.size(); ++i) out[i / k][static_cast<uint32_t>(idx[i])] = w[i];
  return out;
}

// Host model of one token's routing from its scores: `select` ranks the experts, `weight_of`
// gives the weight of a selected expert from the selection.
std::vector<double> row_matvec(const std::vector<float>& w, const std::vector<float>& x, size_t e, size_t h, size_t t) {
  // Computes the logits of token t in double. The weights are row-major [e, h], one row per
  // expert, and x is a flat run of tokens with h values each, so the batch must be 1.
  std::vector<double> out(e);
  for (size_t r = 0; r < e; ++r) {
    double s = 0;
    for (size_t c = 0; c < h; ++c) s += double(w[r * h + c]) * x[t * h + c];
    out[r] = s;
  }
  return out;
}

std::vector<uint32_t> top_indices(const std::vector<double>& scores, size_t k) {
  std::vector<uint32_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0u);
  // A stable sort over ascending indices leaves equal scores in index order. Ties therefore go to
  // the lower expert, which is the order the fused kernel test expects.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
  order.resize(k);
  return order;
}

void expect_routing(const std::vector<TokenRouting>& got, const std::vector<TokenRouting>& want, double tol,
                    const std::string& label) {
  // An ASSERT leaves this helper only, so the calling test goes on with its next case.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t t = 0; t < got.size(); ++t) {
    // Equal sizes together with each wanted expert being found mean that both sides selected the
    // same set, whatever its order within the token.
    ASSERT_EQ(got[t].size(), want[t].size()) << label << " token " << t;
    for (const auto& [e, w] : want[t]) {
      auto it = got[t].find(e);
      ASSERT_NE(it, got[t].end()) << label << " token " << t << " misses expert " << e;
      EXPECT_NEAR(it->second, w, tol) << label << " token " << t << " expert " << e;
    }
  }
}

// One random layer with a dense router and a correction bias, plus host copies of the same numbers
// for the reference computation. The seed is constant, so each new fixture holds the same values
// and a case may edit its own without touching the next.
struct RouterFixture {
  static constexpr int32_t kTokens = 5, kHidden = 32, kExperts = 8;
  std::mt19937 rng{17};
  ModelConfig config;
  LayerWeights layer;
  MlxArray x;
  std::vector<float> xh, wh, bias;

  RouterFixture() {
    config.expert_count = kExperts;
    config.experts_per_token = 3;
    x = random_array({1, kTokens, kHidden}, mlx_sys::MlxDtype::Float32, rng);
    MlxArray w = random_array({kExperts, kHidden}, mlx_sys::MlxDtype::Float32, rng);
    layer.router_proj = QuantizedWeight::dense(w);
    MlxArray b = random_array({kExperts}, mlx_sys::MlxDtype::Float32, rng, -0.3f, 0.3f);
    layer.router_correction_bias = b;
    // Read back from the arrays after they are built, so the host side works on exactly the values
    // the router sees.
    xh = host(x), wh = host(w), bias = host(b);
  }
  std::vector<double> logits(size_t t) const { return row_matvec(wh, xh, kExperts, kHidden, t); }
};

std::vector<double> sigmoid_of(const std::vector<double>& v) {
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = 1.0 / (1.0 + std::exp(-v[i]));
  return out;
}

// Host group limit: keep the topk_group groups of the highest two-best sums, zero the others.
std::vector<double> group_limited(std::vector<double> s, size_t groups, size_t keep) {
  // Takes s by value and returns the limited copy. Each group must hold at least two experts
  // because part[1] is read; 8 scores in 4 groups give per = 2.
  const size_t per = s.size() / groups;
  std::vector<double> score(groups);
  for (size_t g = 0; g < groups; ++g) {
    std::vector<double> part(s.begin() + g * per, s.begin() + (g + 1) * per);
    // Sorting through reverse iterators puts the largest first. It works on a copy of the group,
    // so the scores in s keep their expert positions.
    std::sort(part.rbegin(), part.rend());
    score[g] = part[0] + part[1];
  }
  std::vector<uint32_t> kept = top_indices(score, keep);
  for (size_t g = 0; g < groups; ++g) {
    if (std::find(kept.begin(), kept.end(), g) == kept.end())
      std::fill(s.begin() + g * per, s.begin() + (g + 1) * per, 0.0);
  }
  return s;
}

// Each case edits a new fixture, routes its five tokens and compares the selected experts and
// weights with a host computation in double. The expected values are computed after the edit, from
// the same config the router gets.
TEST(MoeRouter, RoutersMatchHostComputation) {
  struct Case {
    const char* name;
    std::function<void(ModelConfig&)> edit;
    std::function<MoeRouting(const ModelConfig&, const LayerWeights&, const MlxArray&, QmmRows)> route;
    // scores of a token -> (selection scores, weights of the selection)
    std::function<TokenRouting(const ModelConfig&, const RouterFixture&, size_t)> want;
  };
  auto softmax_want = [](const ModelConfig& c, const RouterFixture& f, size_t t) {
    std::vector<double> l = f.logits(t);
    // Subtracting the largest logit keeps the exponentials at or below 1. The shift cancels when
    // they are divided by their sum.
    const double m = *std::max_element(l.begin(), l.end());
    double sum = 0;
    for (double& v : l) sum += (v = std::exp(v - m));
    for (double& v : l) v /= sum;
    std::vector<uint32_t> sel = top_indices(l, c.experts_per_token);
    double chosen = 0;
    for (uint32_t e : sel) chosen += l[e];
    TokenRouting r;
    // Dividing by the selected sum stands for both normalised routes, the narrow softmax and the
    // renormalised full one, since they agree up to rounding.
    for (uint32_t e : sel) r[e] = c.norm_topk_prob ? l[e] / chosen : l[e];
    return r;
  };
  // Builds the expectation for a sigmoid router: scale multiplies the weights, bias switches the
  // correction bias on, and a group limit applies when groups is at least 2 and keep is below it.
  // A call with groups 1 and keep 1 means no limit.
  auto sigmoid_want = [](double scale, bool bias, size_t groups, size_t keep) {
    // Captures by value, because the returned function is used after this call and its parameters
    // are gone.
    return [=](const ModelConfig& c, const RouterFixture& f, size_t t) {
      std::vector<double> s = sigmoid_of(f.logits(t)), biased = s;
      if (bias) {
        for (size_t e = 0; e < s.size(); ++e) biased[e] += f.bias[e];
      }
      if (groups >= 2 && keep < groups) biased = group_limited(biased, groups, keep);
      std::vector<uint32_t> sel = top_indices(biased, c.experts_per_token);
      double chosen = 0;
      for (uint32_t e : sel) chosen += s[e];
      TokenRouting r;
      // The biased scores chose the experts, but the weight comes from the plain sigmoid s. The
      // test on sel.size() mirrors the router, which leaves a single expert's score as it is.
      for (uint32_t e : sel) r[e] = (c.norm_topk_prob && sel.size() > 1 ? s[e] / chosen : s[e]) * scale;
      return r;
    };
  };
  const Case cases[] = {
      {"qwen3 narrow softmax", [](ModelConfig& c) { c.norm_topk_prob = true; }, moe_router_qwen3, softmax_want},
      {"qwen3 raw probabilities", [](ModelConfig&) {}, moe_router_qwen3, softmax_want},
      {"glm grouped",
       [](ModelConfig& c) {
         c.norm_topk_prob = true;
         // A factor of 2.5 and four groups of two experts, of which two are kept; the expectation
         // beside it uses the same three numbers.
         c.glm_router = GlmRouterConfig{0, 2.5f, 4, 2, false};
       },
       moe_router_glm, sigmoid_want(2.5, true, 4, 2)},
      {"glm ungrouped",
       [](ModelConfig& c) {
         // Two groups with both kept drops nothing, so the expected routing is the ungrouped one.
         c.glm_router = GlmRouterConfig{0, 1.5f, 2, 2, false};
       },
       moe_router_glm, sigmoid_want(1.5, true, 1, 1)},
      {"deepseek v3 grouped scaled",
       [](ModelConfig& c) {
         c.norm_topk_prob = true;
         c.n_group = 2;
         c.topk_group = 1;
         c.routed_scaling_factor = 1.000002f;
       },
       moe_router_deepseek_v3, sigmoid_want(1.000002, true, 2, 1)},
      {"deepseek v3 factor within 1e-6 is not applied", [](ModelConfig& c) { c.routed_scaling_factor = 1.0000005f; },
       moe_router_deepseek_v3, sigmoid_want(1.0, true, 1, 1)},
  };
  for (const Case& c : cases) {
    RouterFixture f;
    c.edit(f.config);
    std::vector<TokenRouting> want;
    for (size_t t = 0; t < RouterFixture::kTokens; ++t) want.push_back(c.want(f.config, f, t));
    expect_routing(routing_of(c.route(f.config, f.layer, f.x, QmmRows::kAlone), f.config.experts_per_token), want, 2e-5,
                   c.name);
  }
}

// Checks the optional bias of the DeepSeek router and the dtype of the weights: that router
// returns them in x's dtype, while the GLM one keeps float32 for the same bfloat16 input.
TEST(MoeRouter, DeepseekWithoutBiasAndDtypes) {
  RouterFixture f;
  f.layer.router_correction_bias.reset();
  f.config.norm_topk_prob = true;
  MlxArray xb = ops::astype(f.x, mlx_sys::MlxDtype::Bfloat16);
  auto r = moe_router_deepseek_v3(f.config, f.layer, xb, QmmRows::kAlone);
  EXPECT_EQ(r.second.dtype(), mlx_sys::MlxDtype::Bfloat16);  // x's dtype
  f.config.glm_router = GlmRouterConfig{0, 1.0f, 1, 1, false};
  // The GLM router stops without a correction bias, so a zero bias replaces the one reset above;
  // it leaves the selection to the scores alone.
  f.layer.router_correction_bias = ops::zeros({RouterFixture::kExperts}, mlx_sys::MlxDtype::Float32);
  EXPECT_EQ(moe_router_glm(f.config, f.layer, xb, QmmRows::kAlone).second.dtype(), mlx_sys::MlxDtype::Float32);
}

TEST(MoeRouter, GroupMaskByHand) {
  // Two groups of two per token; group 0 sums to 0.3, group 1 to 1.1: keep group 1.
  MlxArray s = testing::from_values({0.1f, 0.2f, 0.5f, 0.6f}, {1, 1, 4});
  EXPECT_EQ(host(deepseek_group_expert_mask(4, s, 2, 1)), (std::vector<float>{0, 0, 0.5f, 0.6f}));
  EXPECT_EQ(host(deepseek_group_expert_mask(4, s, 2, 2)), host(s));  // topk_group >= n_group: a copy
  // One group falls under n_group < 2, so the scores come back as they were.
  EXPECT_EQ(host(deepseek_group_expert_mask(4, s, 1, 1)), host(s));
}

// The two ends of the allowed range of k. With k = 4 of 4 the slice starts at slot 0 and covers
// all experts; with k = 1 it holds just the last slot, expert 1 with score 3.0, and the softmax of
// a single value is 1.
TEST(MoeRouter, TopKWithKEqualToExpertsAndOne) {
  MlxArray s = testing::from_values({0.1f, 3.0f, -1.0f, 2.0f}, {1, 1, 4});
  auto all = top_k_by_argpartition(s, 4, 4, true);
  std::vector<float> w = host(all.second);
  // The softmaxed weights are summed, not compared one by one, because the order of the four
  // experts is not specified.
  EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0f), 1.0f, 1e-6f);
  auto one = top_k_by_argpartition(s, 4, 1, true);
  EXPECT_EQ(host(one.first), std::vector<float>{1});
  EXPECT_EQ(host(one.second), std::vector<float>{1});
}

// The fused one-token kernel: the k largest logits in descending order (equal values to the
// lower index) with the softmax over them; other shapes and sizes decline.
TEST(MoeRouter, FusedKernelPicksTheLargestLogitsInOrder) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::vector<int32_t> shape;
    uint64_t k;
    std::optional<std::vector<uint32_t>> want;  // none: declined
  };
  // 1024 is the largest expert count the kernel accepts. The sine spreads high and low values over
  // the whole range, so the top 8 do not sit together at one end.
  std::vector<float> wide(1024);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = std::sin(static_cast<float>(i) * 1.37f);
  const std::vector<uint32_t> wide_top = top_indices(std::vector<double>(wide.begin(), wide.end()), 8);
  const std::vector<Case> cases = {
      {"eight experts, top 3", {0.3f, -1.0f, 2.5f, 0.1f, 1.7f, -0.2f, 0.9f, 2.4f}, {1, 1, 8}, 3, {{2, 7, 4}}},
      {"ties go to the lower index", {1.0f, 5.0f, 5.0f, 0.0f}, {1, 1, 4}, 2, {{1, 2}}},
      {"every expert", {0.1f, 3.0f, -1.0f, 2.0f}, {1, 1, 4}, 4, {{1, 3, 0, 2}}},
      {"1024 experts", wide, {1, 1, 1024}, 8, wide_top},
      {"1025 experts", std::vector<float>(1025, 0.5f), {1, 1, 1025}, 2, std::nullopt},
      {"k = 0", {0.1f, 3.0f}, {1, 1, 2}, 0, std::nullopt},
      {"two tokens", {0.1f, 3.0f, 1.0f, 2.0f}, {1, 2, 2}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const MlxArray logits = testing::from_values(c.logits, c.shape);
    const uint64_t experts = static_cast<uint64_t>(c.shape.back());
    auto got = moe_router_fused(logits, experts, c.k);
    // Comparing presence first covers both kinds of case: one that should decline but returns a
    // routing fails here, and so does the reverse.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->first.dtype(), mlx_sys::MlxDtype::Uint32) << c.name;
    EXPECT_EQ(got->second.dtype(), mlx_sys::MlxDtype::Float32) << c.name;
    std::vector<float> idx = host(got->first), w = host(got->second);
    ASSERT_EQ(idx.size(), c.want->size()) << c.name;
    double sum = 0;
    // The first wanted expert has the largest logit, so subtracting it makes the first term exp(0)
    // = 1 and the others at most 1. The expected weight of slot j divides its term by this sum.
    for (uint32_t e : *c.want) sum += std::exp(double(c.logits[e]) - c.logits[(*c.want)[0]]);
    for (size_t j = 0; j < idx.size(); ++j) {
      // Compared slot by slot, unlike the routings held in maps, because this kernel gives its
      // experts in descending order.
      EXPECT_EQ(static_cast<uint32_t>(idx[j]), (*c.want)[j]) << c.name << " slot " << j;
      EXPECT_NEAR(w[j], std::exp(double(c.logits[(*c.want)[j]]) - c.logits[(*c.want)[0]]) / sum, 1e-6)
          << c.name << " slot " << j;
    }
  }
}

// Every Qwen3 routing appends "tokens;indices" to the trace file; a file that cannot be opened
// is said on standard error and routing goes on without a trace.
TEST(MoeRouter, TraceFileGetsOneLinePerQwen3Routing) {
  base::TempDir dir("zo-router-trace");
  const std::string path = (std::filesystem::path(dir.path()) / "trace.txt").string();
  // Each later routing in the process would append here too, so the trace is turned off again
  // before the file is read.
  set_moe_router_trace_for_testing(path);
  RouterFixture f;
  // The two calls go through different branches of the router, first without norm_topk_prob and
  // then with it, so both places that write a trace are covered. Five tokens rule out the
  // one-token kernel.
  const MoeRouting first = moe_router_qwen3(f.config, f.layer, f.x, QmmRows::kAlone);
  f.config.norm_topk_prob = true;
  const MoeRouting second = moe_router_qwen3(f.config, f.layer, f.x, QmmRows::kAlone);
  set_moe_router_trace_for_testing(std::nullopt);
  auto line_of = [](const MoeRouting& r) {
    // Rebuilds the line from the returned indices in their own order. With five tokens and k = 3
    // that is "5;" followed by 15 numbers, and the trace must list them in the same sequence.
    std::string line = std::to_string(RouterFixture::kTokens) + ";";
    std::vector<float> idx = host(r.first);
    for (size_t i = 0; i < idx.size(); ++i) line += (i == 0 ? "" : ",") + std::to_string(static_cast<uint32_t>(idx[i]));
    return line + "\n";
  };
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, line_of(first) + line_of(second));

  // Append mode creates a file but not its parent directories, so opening this path fails with the
  // "no such file" error expected below.
  const std::string missing = (std::filesystem::path(dir.path()) / "no" / "such" / "trace.txt").string();
  ::testing::internal::CaptureStderr();
  set_moe_router_trace_for_testing(missing);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ZO_MLX_MOE_ROUTER_TRACE: cannot open " + missing + ": No such file or directory (os error 2)\n");
  // Compared with second, not first, because norm_topk_prob is still set from that call. Routing
  // gives the same indices when the trace could not be opened.
  EXPECT_EQ(host(moe_router_qwen3(f.config, f.layer, f.x, QmmRows::kAlone).first), host(second.first));
  EXPECT_FALSE(std::filesystem::exists(missing));
  set_moe_router_trace_for_testing(std::nullopt);
}

// Each case removes or changes one thing so that a particular check in the router is the first to
// fail, then compares the whole text. The order of the router's checks therefore matters to these
// cases.
TEST(MoeRouter, MissingWeightsStopWithTheFamilyText) {
  struct Case {
    const char* want;
    std::function<void(ModelConfig&, LayerWeights&)> edit;
    std::function<MoeRouting(const ModelConfig&, const LayerWeights&, const MlxArray&, QmmRows)> route;
  };
  // The case "GLM router config" edits nothing: the fixture has a router and a bias but no GLM
  // block, so the first two checks pass and the third stops.
  const Case cases[] = {
      {"Qwen3 MoE layer must have router_proj", [](auto&, auto& l) { l.router_proj.reset(); }, moe_router_qwen3},
      {"GLM MoE layer must have router projection", [](auto&, auto& l) { l.router_proj.reset(); }, moe_router_glm},
      {"GLM MoE layer must have router correction bias", [](auto&, auto& l) { l.router_correction_bias.reset(); },
       moe_router_glm},
      {"GLM router config", [](auto&, auto&) {}, moe_router_glm},
      {"GLM expert count must divide evenly across router groups",
       [](auto& c, auto&) {
         // 8 experts in 3 groups leave a remainder of 2.
         c.glm_router = GlmRouterConfig{0, 1, 3, 1, false};
       },
       moe_router_glm},
      {"GLM topk_group must be <= n_group",
       [](auto& c, auto&) {
         // 8 divides evenly by 2, so the first group check passes and the next one sees 3 kept
         // groups out of 2.
         c.glm_router = GlmRouterConfig{0, 1, 2, 3, false};
       },
       moe_router_glm},
      {"GLM grouped router requires at least two experts per group",
       [](auto& c, auto&) {
         // 8 groups of 8 experts divide evenly and 2 kept groups are allowed, which leaves one
         // expert per group for the last check to reject.
         c.glm_router = GlmRouterConfig{0, 1, 8, 2, false};
       },
       moe_router_glm},
      {"DeepSeek V3 MoE layer must have router_proj", [](auto&, auto& l) { l.router_proj.reset(); },
       moe_router_deepseek_v3},
      {"Gemma4 MoE layer must have router_proj", [](auto&, auto& l) { l.router_proj.reset(); }, moe_router_gemma4},
      {"Gemma4 MoE layer must have precomputed router_combined_scale", [](auto&, auto&) {}, moe_router_gemma4},
  };
  for (const Case& c : cases) {
    RouterFixture f;
    c.edit(f.config, f.layer);
    try {
      c.route(f.config, f.layer, f.x, QmmRows::kAlone);
      // Reached only when the router returned normally, which would mean that the check did not
      // stop it.
      ADD_FAILURE() << c.want << ": no failure";
    } catch (const base::CheckFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

// Dense f32 expert stacks make the dispatch exact enough to compare with a host loop.
struct ExpertFixture {
  // Sizes are small and all different, so a swapped axis shows up in the shape or in the values.
  // Gate and up are [experts, inter, hidden] and down is [experts, hidden, inter].
  static constexpr int32_t kHidden = 16, kInter = 8, kExperts = 6, kK = 2;
  std::mt19937 rng{5};
  ModelConfig config;
  LayerWeights layer;
  std::vector<float> gate, up, down;

  ExpertFixture() {
    config.expert_count = kExperts;
    config.experts_per_token = kK;
    MlxArray g = random_array({kExperts, kInter, kHidden}, mlx_sys::MlxDtype::Float32, rng);
    MlxArray u = random_array({kExperts, kInter, kHidden}, mlx_sys::MlxDtype::Float32, rng);
    MlxArray d = random_array({kExperts, kHidden, kInter}, mlx_sys::MlxDtype::Float32, rng);
    layer.gate_exps = QuantizedWeight::dense(g);
    layer.up_exps = QuantizedWeight::dense(u);
    layer.down_exps = QuantizedWeight::dense(d);
    gate = host(g), up = host(u), down = host(d);
  }

  // sum_j w_j * down_e(silu(gate_e x) * up_e x) (or relu(up_e x)^2 without gate).
  std::vector<double> expect(const std::vector<float>& x, const std::vector<float>& idx, const std::vector<float>& w,
                             size_t tokens, bool relu2) const {
    // Reference for the routed sum, in double. Both relu2 and the gated form share the loops;
    // without a gate the gate product is still computed from the host copy but its value is not
    // used.
    std::vector<double> out(tokens * kHidden, 0.0);
    for (size_t t = 0; t < tokens; ++t) {
      for (size_t j = 0; j < kK; ++j) {
        const size_t e = static_cast<size_t>(idx[t * kK + j]);
        std::vector<double> act(kInter);
        for (size_t i = 0; i < kInter; ++i) {
          double g = 0, u = 0;
          for (size_t c = 0; c < kHidden; ++c) {
            // Row i of expert e starts at (e * kInter + i) * kHidden, so expert 2, row 3 begins at
            // (2 * 8 + 3) * 16 = 304.
            g += double(gate[(e * kInter + i) * kHidden + c]) * x[t * kHidden + c];
            u += double(up[(e * kInter + i) * kHidden + c]) * x[t * kHidden + c];
          }
          // g / (1 + exp(-g)) is SiLU, g times its sigmoid. The other form squares the positive
          // part of u.
          act[i] = relu2 ? std::max(u, 0.0) * std::max(u, 0.0) : g / (1 + std::exp(-g)) * u;
        }
        for (size_t h = 0; h < kHidden; ++h) {
          double s = 0;
          for (size_t i = 0; i < kInter; ++i) s += double(down[(e * kHidden + h) * kInter + i]) * act[i];
          // Adds each selected expert's output times its routing weight; out starts at zero, so
          // the order of j affects rounding alone.
          out[t * kHidden + h] += w[t * kK + j] * s;
        }
      }
    }
    return out;
  }
};

TEST(MoeExperts, DispatchMatchesHostLoopSortedAndUnsorted) {
  // 1 token: 2 pairs, unsorted; 3 tokens: 6 pairs, unsorted; 9 tokens: 18 pairs >= 8, sorted.
  for (int32_t tokens : {1, 3, 9}) {
    for (bool relu2 : {false, true}) {
      ExpertFixture f;
      // The dispatch takes the ReLU2 form when the layer has no gate stack.
      if (relu2) f.layer.gate_exps.reset();
      MlxArray x = random_array({1, tokens, ExpertFixture::kHidden}, mlx_sys::MlxDtype::Float32, f.rng);
      std::vector<float> idx;
      for (int32_t t = 0; t < tokens; ++t) {
        // The two ids of a token differ by 3 modulo 6, so a token does not pick one expert twice.
        // Token 0 gets experts 1 and 4, token 1 gets 0 and 3, token 2 gets 5 and 2.
        idx.push_back(static_cast<float>((t * 5 + 1) % ExpertFixture::kExperts));
        idx.push_back(static_cast<float>((t * 5 + 4) % ExpertFixture::kExperts));
      }
      MlxArray indices = ops::astype(testing::from_values(idx, {1, tokens, 2}), mlx_sys::MlxDtype::Uint32);
      MlxArray w = random_array({1, tokens, 2}, mlx_sys::MlxDtype::Float32, f.rng, 0.1f, 1.0f);
      MlxArray out = moe_experts_forward_impl(f.config, f.layer, x, indices, w, nullptr, nullptr);
      ASSERT_EQ(out.shape(), (std::vector<int32_t>{1, tokens, ExpertFixture::kHidden}));
      const std::vector<double> want = f.expect(host(x), idx, host(w), static_cast<size_t>(tokens), relu2);
      const std::vector<float> got = host(out);
      for (size_t i = 0; i < want.size(); ++i) {
        // The bound grows with the expected value, because float32 rounding does; for values near
        // zero it stays at about 1e-4.
        ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::fabs(want[i])))
            << tokens << " tokens, relu2 " << relu2 << " at " << i;
      }
    }
  }
}

TEST(MoeExperts, ExpertParallelDispatchMatchesHostLoop) {
  // With ZO_MLX_MOE_EXPERT_PARALLEL on, inputs of two or more positions put even a few pairs
  // in expert order and run each expert's pairs as one product; the result is the routed sum.
  base::ScopedEnvOverride env("ZO_MLX_MOE_EXPERT_PARALLEL", "1");
  // The switches are reset after the variable is set, so that a value read by an earlier test does
  // not stay in force.
  fastpath::reset_switch_cells_for_testing();
  for (int32_t tokens : {1, 2, 3, 9, 40}) {
    ExpertFixture f;
    MlxArray x = random_array({1, tokens, ExpertFixture::kHidden}, mlx_sys::MlxDtype::Float32, f.rng);
    std::vector<float> idx;
    for (int32_t t = 0; t < tokens; ++t) {
      idx.push_back(static_cast<float>((t * 5 + 1) % ExpertFixture::kExperts));
      idx.push_back(static_cast<float>((t * 5 + 4) % ExpertFixture::kExperts));
    }
    MlxArray indices = ops::astype(testing::from_values(idx, {1, tokens, 2}), mlx_sys::MlxDtype::Uint32);
    MlxArray w = random_array({1, tokens, 2}, mlx_sys::MlxDtype::Float32, f.rng, 0.1f, 1.0f);
    // The two added axes turn [1, T, H] into [1, T, 1, 1, H], one row matrix per token for the
    // gathered products. The last argument asks for sorting at any number of pairs, which is why
    // even the single token with two pairs must come out sorted.
    const SwitchGatherInputs g = switch_gather_inputs(ops::expand_dims_axes(x, {-2, -3}), indices, true);
    EXPECT_TRUE(g.sorted) << tokens;
    MlxArray out = moe_experts_forward_impl(f.config, f.layer, x, indices, w, nullptr, nullptr);
    ASSERT_EQ(out.shape(), (std::vector<int32_t>{1, tokens, ExpertFixture::kHidden}));
    const std::vector<double> want = f.expect(host(x), idx, host(w), static_cast<size_t>(tokens), false);
    const std::vector<float> got = host(out);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << tokens << " tokens at " << i;
    }
  }
  fastpath::reset_switch_cells_for_testing();
  // Without sort_always two tokens' four pairs stay in routing order.
  std::mt19937 rng(4);
  // Four pairs in the order 3, 1, 0, 2. Left alone they keep that order, and with sort_always they
  // must read 0, 1, 2, 3.
  MlxArray two = ops::astype(testing::from_values({3, 1, 0, 2}, {1, 2, 2}), mlx_sys::MlxDtype::Uint32);
  MlxArray rows = ops::expand_dims_axes(random_array({1, 2, 4}, mlx_sys::MlxDtype::Float32, rng), {-2, -3});
  EXPECT_FALSE(switch_gather_inputs(rows, two).sorted);
  const SwitchGatherInputs sorted = switch_gather_inputs(rows, two, true);
  ASSERT_TRUE(sorted.sorted);
  const std::vector<float> order = host(sorted.indices);
  EXPECT_EQ(order, (std::vector<float>{0, 1, 2, 3}));
}

// Sorting the pairs by expert must be undone afterwards, or outputs would be added to the wrong
// tokens. The random rows serve as outputs here, so a misplaced pair shows as a different row.
TEST(MoeExperts, SortedPairsComeBackInRoutingOrder) {
  std::mt19937 rng(3);
  MlxArray rows = ops::expand_dims_axes(random_array({1, 6, 4}, mlx_sys::MlxDtype::Float32, rng), {-2, -3});
  // Each of the four experts occurs three times, spread over the tokens, and token 3 picks expert
  // 1 twice. Sorting therefore has to deal with equal keys inside one token as well as across
  // tokens.
  MlxArray idx =
      ops::astype(testing::from_values({3, 1, 0, 2, 2, 3, 1, 1, 0, 3, 2, 0}, {1, 6, 2}), mlx_sys::MlxDtype::Uint32);
  SwitchGatherInputs g = switch_gather_inputs(rows, idx);
  ASSERT_TRUE(g.sorted);  // 12 pairs, several tokens per sequence: threshold 8
  const std::vector<float> sorted = host(g.indices);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  // The gathered rows, unsorted, are each token's row repeated k times.
  MlxArray back = g.unsort(ops::reshape(g.x, {12, 4}));
  // Pairs 4 and 5 belong to token 2, so both must hold row 2 after unsorting. The broadcast writes
  // this pattern for all six tokens.
  MlxArray want = ops::broadcast_to(ops::reshape(rows, {1, 6, 1, 4}), {1, 6, 2, 4});
  EXPECT_EQ(host(back), host(want));
  // One token with k = 8 stays unsorted (threshold 64).
  MlxArray one = ops::astype(testing::from_values({0, 1, 2, 3, 4, 5, 6, 7}, {1, 1, 8}), mlx_sys::MlxDtype::Uint32);
  EXPECT_FALSE(switch_gather_inputs(
                   ops::expand_dims_axes(random_array({1, 1, 4}, mlx_sys::MlxDtype::Float32, rng), {-2, -3}), one)
                   .sorted);
}

// The first half checks that a per-expert scale acts like a change of the routing weights and that
// the shared output is added on top. The second half checks the shared expert's own formula.
TEST(MoeExperts, SharedExpertAndPerExpertScale) {
  ExpertFixture f;
  std::mt19937 rng(9);
  MlxArray x = random_array({1, 2, ExpertFixture::kHidden}, mlx_sys::MlxDtype::Float32, rng);
  MlxArray idx = ops::astype(testing::from_values({0, 5, 2, 3}, {1, 2, 2}), mlx_sys::MlxDtype::Uint32);
  MlxArray w = testing::from_values({0.5f, 0.25f, 1.0f, 2.0f}, {1, 2, 2});
  // Expert e has the scale e + 1, so a scale looked up by slot instead of by expert would give
  // other numbers.
  MlxArray scale = testing::from_values({1, 2, 3, 4, 5, 6}, {6});
  MlxArray shared = random_array({1, 2, ExpertFixture::kHidden}, mlx_sys::MlxDtype::Float32, rng);
  MlxArray base = moe_experts_forward_impl(f.config, f.layer, x, idx, w, nullptr, nullptr);
  // The selected experts 0, 5, 2 and 3 have the scales 1, 6, 3 and 4. Since the sum is linear in
  // the weights, multiplying these in beforehand must give the same result.
  MlxArray scaled_w = testing::from_values({0.5f * 1, 0.25f * 6, 1.0f * 3, 2.0f * 4}, {1, 2, 2});
  MlxArray want = ops::add(moe_experts_forward_impl(f.config, f.layer, x, idx, scaled_w, nullptr, nullptr), shared);
  MlxArray got = moe_experts_forward_impl(f.config, f.layer, x, idx, w, &scale, &shared);
  EXPECT_LT(testing::max_abs_diff(got, want), 1e-5f);
  // Guards the comparison above from passing for nothing: the scale and shared output have to
  // change the result visibly.
  EXPECT_GT(testing::max_abs_diff(got, base), 1e-3f);

  // Shared expert: sigmoid(x Wsᵀ) * down(silu(gate x) * up x), f32 throughout.
  LayerWeights l;
  MlxArray sg = random_array({8, ExpertFixture::kHidden}, mlx_sys::MlxDtype::Float32, rng);
  MlxArray su = random_array({8, ExpertFixture::kHidden}, mlx_sys::MlxDtype::Float32, rng);
  MlxArray sd = random_array({ExpertFixture::kHidden, 8}, mlx_sys::MlxDtype::Float32, rng);
  // A single output row, so the gate is one number per token that scales the whole shared output.
  MlxArray gi = random_array({1, ExpertFixture::kHidden}, mlx_sys::MlxDtype::Float32, rng);
  l.shared_gate_proj = QuantizedWeight::dense(sg);
  l.shared_up_proj = QuantizedWeight::dense(su);
  l.shared_down_proj = QuantizedWeight::dense(sd);
  l.shared_expert_gate = QuantizedWeight::dense(gi);
  ASSERT_TRUE(has_shared_expert(l));
  // Dense weights are stored as [outputs, inputs], so they are transposed for a product with x on
  // the left.
  auto tr = [](const MlxArray& m) { return ops::transpose(m, {1, 0}); };
  MlxArray g = ops::matmul(x, tr(sg)), u = ops::matmul(x, tr(su));
  // Multiplying g by its sigmoid gives SiLU, and the up projection is multiplied in after that.
  MlxArray act = ops::multiply(ops::multiply(g, ops::sigmoid(g)), u);
  MlxArray expect = ops::multiply(ops::sigmoid(ops::matmul(x, tr(gi))), ops::matmul(act, tr(sd)));
  EXPECT_LT(testing::max_abs_diff(shared_expert_forward(f.config, l, x, QmmRows::kAlone), expect), 1e-5f);
}

// The combination routes against a plain loop: float32 accumulation over ascending k of
// y x w (x the selected expert's scale), the shared output added in float (fold) or after the
// rounding to the output type (every other route), one rounding to the output type.
TEST(MoeExperts, WeightedSumRoutesMatchThePlainLoop) {
  using mlx_sys::MlxDtype;
  // Names which route a case is meant to reach. The test uses it to decide whether to pass a scale
  // or a shared output and where the reference loop adds them.
  enum class Route { kPlain, kFold, kAddShared, kGemma4, kGemma4Scaled, kScaledShared };
  struct Case {
    const char* label;
    int32_t tokens, k, hidden;
    MlxDtype y, w, out;
    Route route;
    bool gemma4 = false;
  };
  const Case cases[] = {
      {"decode bf16, k 8", 1, 8, 64, MlxDtype::Bfloat16, MlxDtype::Bfloat16, MlxDtype::Bfloat16, Route::kPlain},
      {"float32 weights", 3, 4, 24, MlxDtype::Bfloat16, MlxDtype::Float32, MlxDtype::Bfloat16, Route::kPlain},
      {"float16 to float32", 2, 2, 7, MlxDtype::Float16, MlxDtype::Float16, MlxDtype::Float32, Route::kPlain},
      {"k 1, odd hidden", 5, 1, 33, MlxDtype::Float32, MlxDtype::Float32, MlxDtype::Float32, Route::kPlain},
      {"hidden beyond one slice of columns", 2, 3, 600, MlxDtype::Bfloat16, MlxDtype::Float32, MlxDtype::Bfloat16,
       Route::kPlain},
      {"shared folded, wide", 2, 4, 520, MlxDtype::Bfloat16, MlxDtype::Bfloat16, MlxDtype::Bfloat16, Route::kFold},
      {"shared folded", 4, 8, 40, MlxDtype::Bfloat16, MlxDtype::Bfloat16, MlxDtype::Bfloat16, Route::kFold},
      {"shared beyond the fold threshold", 65, 2, 8, MlxDtype::Bfloat16, MlxDtype::Bfloat16, MlxDtype::Bfloat16,
       Route::kAddShared},
      {"gemma 4", 2, 4, 16, MlxDtype::Bfloat16, MlxDtype::Float32, MlxDtype::Bfloat16, Route::kGemma4, true},
      {"gemma 4 scaled, repeated experts", 3, 4, 12, MlxDtype::Bfloat16, MlxDtype::Bfloat16, MlxDtype::Bfloat16,
       Route::kGemma4Scaled, true},
      // The scale is applied (never dropped by the fold), the shared output added after.
      {"scale and shared outside Gemma 4", 2, 3, 10, MlxDtype::Bfloat16, MlxDtype::Bfloat16, MlxDtype::Bfloat16,
       Route::kScaledShared},
  };
  constexpr int32_t kExperts = 6;
  for (const Case& c : cases) {
    // The seed depends on the sizes, so cases differ from each other but each one repeats exactly
    // from run to run.
    std::mt19937 rng(static_cast<uint32_t>(c.tokens * 131 + c.k * 17 + c.hidden));
    ModelConfig config;
    config.gemma4_family = c.gemma4;
    MlxArray y = random_array({1, c.tokens, c.k, c.hidden}, c.y, rng);
    MlxArray w = random_array({1, c.tokens, c.k}, c.w, rng, 0.0f, 1.0f);
    // Expert ids with repeats (a token may pick the same expert twice).
    std::vector<float> ids;
    // For k = 8 the first token gets experts 0, 2, 4, 1, 3, 5, 2, 4, so 2 and 4 both appear twice.
    for (int32_t i = 0; i < c.tokens * c.k; ++i) ids.push_back(static_cast<float>((i * 7 / 3) % kExperts));
    MlxArray idx = ops::astype(testing::from_values(ids, {1, c.tokens, c.k}), MlxDtype::Uint32);
    MlxArray scale = random_array({kExperts}, MlxDtype::Bfloat16, rng, 0.5f, 2.0f);
    MlxArray shared = random_array({1, c.tokens, c.hidden}, c.out, rng);
    // These routes add the shared output to the already rounded sum. The fold route adds it to the
    // float32 accumulator, and the two can differ in the last bit.
    const bool add_after = c.route == Route::kAddShared || c.route == Route::kScaledShared;
    const bool with_shared = c.route == Route::kFold || add_after;
    const bool scaled = c.route == Route::kGemma4Scaled || c.route == Route::kScaledShared;
    MlxArray got = moe_weighted_sum(config, y, w, idx, scaled ? &scale : nullptr, with_shared ? &shared : nullptr,
                                    c.out, c.tokens);
    ASSERT_EQ(got.shape(), (std::vector<int32_t>{1, c.tokens, c.hidden})) << c.label;
    ASSERT_EQ(got.dtype(), c.out) << c.label;
    const std::vector<float> yv = host(y), wv = host(w), sv = host(scale), shv = host(shared);
    std::vector<float> acc(static_cast<size_t>(c.tokens * c.hidden), 0.0f);
    for (int32_t t = 0; t < c.tokens; ++t) {
      for (int32_t h = 0; h < c.hidden; ++h) {
        // Kept in float32 and summed over ascending j on purpose: the result is compared for
        // equality, so the reference must round at the same points as the code under test.
        float a = 0.0f;
        for (int32_t j = 0; j < c.k; ++j) {
          float term = yv[static_cast<size_t>((t * c.k + j) * c.hidden + h)] * wv[static_cast<size_t>(t * c.k + j)];
          // The scale is found through the expert id of the pair, so repeated experts in one token
          // use the same factor.
          if (scaled) term = term * sv[static_cast<size_t>(ids[static_cast<size_t>(t * c.k + j)])];
          a += term;
        }
        if (c.route == Route::kFold) a += shv[static_cast<size_t>(t * c.hidden + h)];
        acc[static_cast<size_t>(t * c.hidden + h)] = a;
      }
    }
    // Building the array in the output type is the one rounding of the accumulated sums.
    MlxArray want = testing::from_values(acc, {1, c.tokens, c.hidden}, c.out);
    // Done as an array addition in the output type, which rounds a second time, as those routes
    // do.
    if (add_after) want = ops::add(want, shared);
    EXPECT_EQ(host(got), host(want)) << c.label;
  }
}

// The fused activation against plain loops: pair j reads row order[j] of the packed gate/up
// rows; GeGLU runs the tanh-GELU chain with a rounding to T after every step (also the product
// inside [-10, 10]) and saturates outside it, stored in the output type; otherwise gate and up
// are read out as they are and go through the library's SiLU product.
TEST(MoeExperts, FusedActivationUnsortMatchesThePlainLoop) {
  using array::Dtype;
  using mlx_sys::MlxDtype;
  struct Case {
    const char* label;
    int32_t pairs, k, inter;
    std::vector<uint32_t> order;
    MlxDtype t, out;
    bool geglu;
  };
  const Case cases[] = {
      {"geglu bf16, k 8, identity", 8, 8, 24, {0, 1, 2, 3, 4, 5, 6, 7}, MlxDtype::Bfloat16, MlxDtype::Bfloat16, true},
      {"geglu f16, permuted", 4, 4, 9, {2, 0, 3, 1}, MlxDtype::Float16, MlxDtype::Float16, true},
      {"geglu f32 to bf16, repeated rows", 5, 3, 7, {4, 4, 0}, MlxDtype::Float32, MlxDtype::Bfloat16, true},
      {"geglu bf16 to f32, k 1", 3, 1, 33, {2}, MlxDtype::Bfloat16, MlxDtype::Float32, true},
      {"gate/up bf16, k 8", 8, 8, 40, {7, 6, 5, 4, 3, 2, 1, 0}, MlxDtype::Bfloat16, MlxDtype::Bfloat16, false},
      {"gate/up f32", 3, 2, 5, {1, 2}, MlxDtype::Float32, MlxDtype::Float32, false},
      {"gate/up f16 to f32", 6, 4, 16, {5, 0, 0, 3}, MlxDtype::Float16, MlxDtype::Float32, false},
  };
  // The rounding helper takes the array library's own dtype, so the three float types used in the
  // cases are mapped across.
  auto elem = [](MlxDtype d) {
    return d == MlxDtype::Bfloat16 ? Dtype::Bfloat16 : d == MlxDtype::Float16 ? Dtype::Float16 : Dtype::Float32;
  };
  for (const Case& c : cases) {
    std::mt19937 rng(static_cast<uint32_t>(c.pairs * 31 + c.inter));
    // Gates over [-14, 14], so some lie beyond the saturation bounds.
    MlxArray gu = random_array({1, 1, c.pairs, 1, 2 * c.inter}, c.t, rng, -14.0f, 14.0f);
    // The helper builds arrays from floats, so the row numbers pass through float and are then
    // cast to uint32; such small integers survive that exactly.
    std::vector<float> order_f(c.order.begin(), c.order.end());
    MlxArray order = ops::astype(testing::from_values(order_f, {c.k}), MlxDtype::Uint32);
    std::optional<MlxArray> got = moe_fused_activation_unsort_metal(gu, order, c.inter, c.k, c.out, c.geglu);
    ASSERT_TRUE(got) << c.label;
    ASSERT_EQ(got->shape(), (std::vector<int32_t>{1, 1, c.k, c.inter})) << c.label;
    ASSERT_EQ(got->dtype(), c.out) << c.label;
    const std::vector<float> v = host(gu);
    std::vector<float> gate, up;
    for (int32_t j = 0; j < c.k; ++j) {
      for (int32_t h = 0; h < c.inter; ++h) {
        // A packed row holds inter gate values followed by inter up values. With inter = 9 and
        // order[0] = 2 the gate starts at 2 * 2 * 9 = 36 and the up half at 45.
        const size_t row = static_cast<size_t>(c.order[static_cast<size_t>(j)]) * 2 * c.inter;
        gate.push_back(v[row + static_cast<size_t>(h)]);
        up.push_back(v[row + static_cast<size_t>(c.inter + h)]);
      }
    }
    MlxArray want;
    if (c.geglu) {
      const Dtype t = elem(c.t);
      auto r = [&](float x) { return array::kernels::round_to(t, x); };
      std::vector<float> a;
      for (size_t i = 0; i < gate.size(); ++i) {
        const float g = gate[i], u = up[i];
        // The polynomial and tanh work on the clamped gate, so the cube below stays within 1000 in
        // size. The saturated cases are decided from the unclamped g at the end.
        const float gc = r(std::fmin(std::fmax(g, -10.0f), 10.0f));
        // Squares, rounds, multiplies and rounds again. Computing the cube in one step would round
        // once and could differ in the last bit, which the equality check would report.
        const float g3 = r(r(gc * gc) * gc);
        const float inner = r(gc + r(r(0.044715f) * g3));
        const float th = r(std::tanh(r(r(0.7978846f) * inner)));
        // Half the gate times 1 + tanh(inner), the tanh form of GELU. The constants are rounded to
        // T as well, because the chain holds them in that type.
        const float act = r(r(r(0.5f) * gc) * r(r(1.0f) + th));
        // Above 10 GELU passes the gate through, so the product is g * u; below -10 the result is
        // 0. The bounds themselves still go through the chain, since both comparisons are strict.
        a.push_back(g > 10.0f ? g * u : g < -10.0f ? 0.0f : r(act * u));
      }
      want = testing::from_values(a, {1, 1, c.k, c.inter}, c.out);
    } else {
      // The non-GeGLU output is built in the output type first, so the SiLU product runs in that
      // type and not in the type of the packed input.
      want = fused::silu_mul(testing::from_values(gate, {1, 1, c.k, c.inter}, c.out),
                             testing::from_values(up, {1, 1, c.k, c.inter}, c.out));
    }
    EXPECT_EQ(host(*got), host(want)) << c.label;
    // bf16 GeGLU gives the unfused chain's bits.
    if (c.geglu && c.t == MlxDtype::Bfloat16 && c.out == MlxDtype::Bfloat16) {
      // Ties the kernel to the unfused activation in the library and not just to the loop above.
      // It is limited to bfloat16 in and out, where both routes are expected to give equal bits.
      const MlxArray chain = geglu(testing::from_values(gate, {1, 1, c.k, c.inter}, c.t),
                                   testing::from_values(up, {1, 1, c.k, c.inter}, c.t));
      EXPECT_EQ(host(*got), host(chain)) << c.label;
    }
  }
  // Declines: an integer dtype, I of 0, a last dimension that is not 2I, a short order.
  std::mt19937 rng(2);
  // Two rows of 8 values, so 4 is the only inter that fits. Each call below then changes one
  // argument: the input dtype, inter 0, inter 3 (which would need 6 values), k = 3 with two row
  // numbers, and an integer output type.
  MlxArray gu = random_array({1, 1, 2, 1, 8}, MlxDtype::Bfloat16, rng);
  MlxArray order = ops::astype(testing::from_values({0, 1}, {2}), MlxDtype::Uint32);
  EXPECT_FALSE(
      moe_fused_activation_unsort_metal(ops::astype(gu, MlxDtype::Int32), order, 4, 2, MlxDtype::Bfloat16, true));
  EXPECT_FALSE(moe_fused_activation_unsort_metal(gu, order, 0, 2, MlxDtype::Bfloat16, true));
  EXPECT_FALSE(moe_fused_activation_unsort_metal(gu, order, 3, 2, MlxDtype::Bfloat16, false));
  EXPECT_FALSE(moe_fused_activation_unsort_metal(gu, order, 4, 3, MlxDtype::Bfloat16, true));
  EXPECT_FALSE(moe_fused_activation_unsort_metal(gu, order, 4, 2, MlxDtype::Uint32, true));
  // A row number past the rows reads as zeros.
  MlxArray far = ops::astype(testing::from_values({1, 9}, {2}), MlxDtype::Uint32);
  std::optional<MlxArray> z = moe_fused_activation_unsort_metal(gu, far, 4, 2, MlxDtype::Float32, true);
  ASSERT_TRUE(z);
  const std::vector<float> zv = host(*z);
  // Two output rows of 4 values give 8 in all. The last four come from row 9, which does not exist
  // in an input of two rows.
  EXPECT_EQ(std::vector<float>(zv.begin() + 4, zv.end()), std::vector<float>(4, 0.0f));
}

// A packed gate/up stack at decode: the fused activation (ZO_MLX_MOE_FUSED_EXPERT_BLOCK, reached
// when no packed kernel is tried) and the deep expert-block route (ZO_MLX_MOE_DEEP_EXPERT_BLOCK_METAL)
// give the default route's bits, for SwiGLU and GeGLU experts in bfloat16.
TEST(MoeExperts, FusedAndDeepExpertBlockRoutesKeepTheDecodeResult) {
  using mlx_sys::MlxDtype;
  constexpr int32_t kDim = 64, kMid = 24, kExperts = 6, kK = 4;
  std::mt19937 rng(12);
  LayerWeights layer;
  // Gate and up are packed in one stack, so it has 2 * 24 = 48 rows per expert while down takes
  // the 24 activated values.
  layer.gate_up_exps = QuantizedWeight::dense(random_array({kExperts, 2 * kMid, kDim}, MlxDtype::Bfloat16, rng));
  layer.down_exps = QuantizedWeight::dense(random_array({kExperts, kDim, kMid}, MlxDtype::Bfloat16, rng));
  MlxArray x = random_array({1, 1, kDim}, MlxDtype::Bfloat16, rng);
  MlxArray idx = ops::astype(testing::from_values({4, 0, 5, 2}, {1, 1, kK}), MlxDtype::Uint32);
  MlxArray w = random_array({1, 1, kK}, MlxDtype::Bfloat16, rng, 0.1f, 1.0f);
  struct Case {
    const char* label;
    bool gemma;
    std::vector<std::pair<const char*, const char*>> env;
  };
  const Case cases[] = {
      {"swiglu, fused activation",
       false,
       {{"ZO_MLX_MOE_FUSED_EXPERT_BLOCK", "1"}, {"ZO_MLX_MOE_SWIGLU_PACKED_METAL", "0"}}},
      {"swiglu, deep block", false, {{"ZO_MLX_MOE_DEEP_EXPERT_BLOCK_METAL", "1"}}},
      {"geglu, fused activation",
       true,
       {{"ZO_MLX_MOE_FUSED_EXPERT_BLOCK", "1"}, {"ZO_MLX_MOE_GEGLU_PACKED_METAL", "0"}}},
      {"geglu, deep block", true, {{"ZO_MLX_MOE_DEEP_EXPERT_BLOCK_METAL", "1"}}},
  };
  for (const Case& c : cases) {
    ModelConfig config;
    config.expert_count = kExperts;
    config.experts_per_token = kK;
    // Selects GeGLU experts when set and SwiGLU otherwise, on the same weights.
    config.gemma_family = c.gemma;
    // The baseline must run before the overrides and on freshly read switches, or it would be
    // measured on the route of the case before.
    fastpath::reset_switch_cells_for_testing();
    const std::vector<float> base = host(moe_experts_forward_impl(config, layer, x, idx, w, nullptr, nullptr));
    // The overrides are held in a container so that they last through the second forward and can
    // be ended together before the switches are read again.
    std::vector<std::unique_ptr<base::ScopedEnvOverride>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<base::ScopedEnvOverride>(name, value));
    fastpath::reset_switch_cells_for_testing();
    const std::vector<float> got = host(moe_experts_forward_impl(config, layer, x, idx, w, nullptr, nullptr));
    // The variables are restored first and the cells reset after, so the next case and later tests
    // read the default settings.
    env.clear();
    fastpath::reset_switch_cells_for_testing();
    // Exact equality is intended: choosing another route may change speed but not a single bit of
    // the decode result.
    EXPECT_EQ(got, base) << c.label;
  }
}

// A decode step of quantised split gate/up stacks takes the expert block node; it must give
// the bits of the separate steps (the node switched off), stay close to the float64 loop over
// the dequantised weights, and be left alone where the block does not apply (a shared output,
// two tokens).
TEST(MoeExperts, DecodeExpertBlockKeepsTheStepByStepResult) {
  using mlx_sys::MlxDtype;
  constexpr int32_t kDim = 128, kMid = 64, kExperts = 8, kK = 4;
  std::mt19937 rng(17);
  LayerWeights layer;
  std::vector<std::vector<float>> dense;  // the dequantised gate, up and down stacks
  // Gate and up map 128 inputs to 64 and down maps them back. The last dimension of each stack is
  // a multiple of the quantisation group size 64, as quantising requires.
  for (auto [slot, rows, cols] : {std::tuple{&layer.gate_exps, kMid, kDim}, std::tuple{&layer.up_exps, kMid, kDim},
                                  std::tuple{&layer.down_exps, kDim, kMid}}) {
    MlxArray w = random_array({kExperts, rows, cols}, MlxDtype::Bfloat16, rng, -0.5f, 0.5f);
    std::vector<MlxArray> q = ops::quantize(w, 64, 4);
    *slot = QuantizedWeight::with_quantization(q[0], q[1], q[2], nullptr);
    // The float64 loop uses the dequantised weights, so the loss from 4-bit quantisation does not
    // count as an error of the dispatch.
    dense.push_back(host(ops::dequantize(q[0], q[1], &q[2], 64, 4)));
  }
  ModelConfig config;
  config.expert_count = kExperts;
  config.experts_per_token = kK;
  MlxArray x = random_array({1, 1, kDim}, MlxDtype::Bfloat16, rng);
  // Expert 6 is selected twice, so the block has to treat the two pairs separately, each with its
  // own weight.
  const std::vector<float> experts = {6, 1, 6, 3};
  MlxArray idx = ops::astype(testing::from_values(experts, {1, 1, kK}), MlxDtype::Uint32);
  MlxArray w = random_array({1, 1, kK}, MlxDtype::Bfloat16, rng, 0.1f, 1.0f);
  // Runs one forward with the block switched on or off and reads the values while that setting
  // holds. The flag is put back to on afterwards, so no later call inherits the off state.
  auto forward = [&](bool block, const MlxArray& xs, const MlxArray& is, const MlxArray& ws, const MlxArray* shared) {
    set_moe_decode_expert_block_for_testing(block);
    MlxArray out = moe_experts_forward_impl(config, layer, xs, is, ws, nullptr, shared);
    std::vector<float> v = host(out);
    set_moe_decode_expert_block_for_testing(true);
    return std::make_pair(v, out.dtype());
  };
  const auto [steps, steps_dtype] = forward(false, x, idx, w, nullptr);
  const auto [block, block_dtype] = forward(true, x, idx, w, nullptr);
  EXPECT_EQ(block_dtype, MlxDtype::Bfloat16);
  EXPECT_EQ(block_dtype, steps_dtype);
  // Equality of bits, not closeness, since the block is meant to round at the same stages as the
  // separate steps.
  EXPECT_EQ(block, steps);
  // float64 over the dequantised weights: bf16 rounding of the stages bounds the difference.
  const std::vector<float> xv = host(x), wv = host(w);
  for (int32_t h = 0; h < kDim; ++h) {
    // want is the signed sum and scale the sum of absolute terms. When large terms cancel, want is
    // small but the rounding error is not, so the bound follows scale.
    double want = 0, scale = 0;
    for (int32_t j = 0; j < kK; ++j) {
      const size_t e = static_cast<size_t>(experts[size_t(j)]);
      double s = 0;
      for (int32_t i = 0; i < kMid; ++i) {
        double g = 0, u = 0;
        for (int32_t c = 0; c < kDim; ++c) {
          g += double(dense[0][(e * kMid + size_t(i)) * kDim + size_t(c)]) * xv[size_t(c)];
          u += double(dense[1][(e * kMid + size_t(i)) * kDim + size_t(c)]) * xv[size_t(c)];
        }
        s += double(dense[2][(e * kDim + size_t(h)) * kMid + size_t(i)]) * (g / (1 + std::exp(-g)) * u);
      }
      want += wv[size_t(j)] * s;
      scale += std::fabs(wv[size_t(j)] * s);
    }
    ASSERT_NEAR(block[size_t(h)], want, 0.03 * (1 + scale)) << "column " << h;
  }
  // Routes the block leaves to the separate steps give the same either way.
  MlxArray shared = random_array({1, 1, kDim}, MlxDtype::Bfloat16, rng);
  // A shared output keeps the block from applying, so the flag should make no difference here.
  EXPECT_EQ(forward(true, x, idx, w, &shared).first, forward(false, x, idx, w, &shared).first);
  MlxArray x2 = random_array({1, 2, kDim}, MlxDtype::Bfloat16, rng);
  // Eight ids for two tokens with k = 4; more than one token also leaves the step to the separate
  // route.
  MlxArray idx2 = ops::astype(testing::from_values({0, 1, 2, 3, 4, 5, 6, 7}, {1, 2, kK}), MlxDtype::Uint32);
  MlxArray w2 = random_array({1, 2, kK}, MlxDtype::Bfloat16, rng, 0.1f, 1.0f);
  EXPECT_EQ(forward(true, x2, idx2, w2, nullptr).first, forward(false, x2, idx2, w2, nullptr).first);
}

// y is [..., k, hidden] and w is [..., k], so they must agree on all axes of w, and neither k nor
// hidden may be zero. The cases break one of these conditions at a time.
TEST(MoeExperts, WeightedSumGeometryDeclines) {
  using mlx_sys::MlxDtype;
  std::mt19937 rng(4);
  auto arr = [&](std::vector<int32_t> shape) { return random_array(shape, MlxDtype::Float32, rng); };
  struct Case {
    const char* label;
    MlxArray y, w;
    bool ok;
  };
  const Case cases[] = {
      {"matching", arr({1, 2, 4, 8}), arr({1, 2, 4}), true},
      {"one row, no leading axes", arr({3, 5}), arr({3}), true},
      {"rank of w not one less", arr({1, 2, 4, 8}), arr({1, 2, 4, 1}), false},
      {"leading shapes differ", arr({1, 2, 4, 8}), arr({1, 3, 4}), false},
      {"k differs", arr({1, 2, 4, 8}), arr({1, 2, 2}), false},
      {"k 0", arr({1, 2, 0, 8}), arr({1, 2, 0}), false},
      {"hidden 0", arr({1, 2, 4, 0}), arr({1, 2, 4}), false},
  };
  for (const Case& c : cases) {
    const auto g = moe_weighted_sum_geometry(c.y, c.w, MlxDtype::Bfloat16);
    EXPECT_EQ(g.has_value(), c.ok) << c.label;
    if (!g) {
      // The kernel has to decline the same inputs that the geometry check rejects, leaving them to
      // the generic route.
      EXPECT_FALSE(qwen3_moe_weighted_sum_metal(c.y, c.w, MlxDtype::Bfloat16)) << c.label;
      continue;
    }
    EXPECT_EQ(g->k, c.w.shape().back()) << c.label;
    EXPECT_EQ(g->hidden, c.y.shape().back()) << c.label;
    // The output shape is w's with k replaced by hidden: weights [1, 2, 4] and y [1, 2, 4, 8] give
    // [1, 2, 8], and weights [3] with y [3, 5] give [5].
    std::vector<int32_t> want = c.w.shape();
    want.back() = c.y.shape().back();
    EXPECT_EQ(g->out_shape, want) << c.label;
  }
  // A non-float type declines; the generic route still combines.
  MlxArray y = arr({1, 1, 2, 4});
  // Integer weights 1 and 2 turn the kernel down but still have a plain meaning, first expert plus
  // twice the second, which the generic route must return.
  MlxArray wi = ops::astype(testing::from_values({1, 2}, {1, 1, 2}), MlxDtype::Int32);
  EXPECT_FALSE(qwen3_moe_weighted_sum_metal(y, wi, MlxDtype::Float32));
  MlxArray idx = ops::astype(testing::from_values({0, 1}, {1, 1, 2}), MlxDtype::Uint32);
  MlxArray out = moe_weighted_sum(ModelConfig{}, y, wi, idx, nullptr, nullptr, MlxDtype::Float32, 1);
  const std::vector<float> yv = host(y), ov = host(out);
  // With k = 2 and hidden = 4, the second expert's values start at offset 4.
  for (size_t h = 0; h < 4; ++h) EXPECT_FLOAT_EQ(ov[h], yv[h] * 1 + yv[4 + h] * 2) << h;
}

// Covers both ways of reporting trouble: a layer without an up stack stops with a check failure,
// while one without a down stack returns zeros and leaves a record for the caller to collect.
TEST(MoeExperts, FailuresAndThePagingRecord) {
  ExpertFixture f;
  std::mt19937 rng(1);
  MlxArray x = random_array({1, 1, ExpertFixture::kHidden}, mlx_sys::MlxDtype::Float32, rng);
  MlxArray idx = ops::astype(testing::from_values({0, 1}, {1, 1, 2}), mlx_sys::MlxDtype::Uint32);
  MlxArray w = testing::from_values({0.5f, 0.5f}, {1, 1, 2});
  struct Case {
    const char* want;
    std::function<void(LayerWeights&)> edit;
  };
  // The gate decides which text appears: with it the gated path reports the absent up stack, and
  // without it the ReLU2 path does.
  const Case cases[] = {
      {"MoE layer must have up_exps", [](LayerWeights& l) { l.up_exps.reset(); }},
      {"ReLU2 MoE layer must have up_exps",
       [](LayerWeights& l) {
         l.up_exps.reset();
         l.gate_exps.reset();
       }},
  };
  for (const Case& c : cases) {
    // Works on a copy, so that the stacks removed for one case are present again in the next.
    LayerWeights l = f.layer;
    c.edit(l);
    try {
      moe_experts_forward_impl(f.config, l, x, idx, w, nullptr, nullptr);
      ADD_FAILURE() << c.want;
    } catch (const base::CheckFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  // No down stack anywhere: zeros and the first record of the thread.
  ASSERT_FALSE(take_paging_failure());
  LayerWeights no_down = f.layer;
  no_down.down_exps.reset();
  // The forward still returns an array of the usual size here, so the caller learns of the failure
  // from the record and not from an exception.
  MlxArray z = moe_experts_forward_impl(f.config, no_down, x, idx, w, nullptr, nullptr);
  EXPECT_EQ(host(z), std::vector<float>(ExpertFixture::kHidden, 0.0f));
  // The first record is kept and this one is ignored, so the text taken next names the earlier
  // cause.
  record_paging_failure("a later failure");
  EXPECT_EQ(take_paging_failure(), "MoE layer has no down_exps: the expert stack is neither resident nor paged");
  // Taking the record also clears it, so a second take finds nothing.
  EXPECT_FALSE(take_paging_failure());

  // A packed shared expert is split into gate and up halves, so its output size must be even; 7
  // rows cannot be divided that way.
  LayerWeights packed;
  packed.shared_gate_up_proj =
      QuantizedWeight::dense(random_array({7, ExpertFixture::kHidden}, mlx_sys::MlxDtype::Float32, rng));
  packed.shared_down_proj =
      QuantizedWeight::dense(random_array({ExpertFixture::kHidden, 3}, mlx_sys::MlxDtype::Float32, rng));
  try {
    shared_expert_forward(f.config, packed, x, QmmRows::kAlone);
    ADD_FAILURE() << "odd packed shared expert";
  } catch (const base::CheckFailure& e) {
    // The message carries the actual size, so the comparison also checks that the 7 is reported.
    EXPECT_EQ(std::string(e.what()), "packed shared expert output last dimension must be positive and even, got 7");
  }
}

}  // namespace
}  // namespace zo::model::layers
