// Batched prefill staging: cohort decisions, the padded forward against the sequential
// forward of each prompt, and whole requests whose prompts ran padded giving the tokens of
// sequential prefill.
#include "model/execution/batched_prefill.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>

#include "base/env.h"
#include "mlx_sys/ops.h"
#include "model/execution/execution_test_util.h"
#include "model/fastpath/switch_cell.h"

namespace zo::model {
namespace {

using testing::ExecutionFixture;
using testing::prompt_of;

core::ExecutionItem prefill_item(std::uint64_t id, std::vector<std::uint32_t> tokens, std::uint32_t start = 0) {
  core::ExecutionItem item;
  item.request_id = core::RequestId{id};
  item.mode = core::ExecutionMode::Prefill;
  item.position_start = start;
  item.position_end = start + static_cast<std::uint32_t>(tokens.size());
  item.scheduled_token_count = static_cast<std::uint32_t>(tokens.size());
  item.input_tokens = std::move(tokens);
  return item;
}

float max_abs_diff(const mlx_sys::MlxArray& a, const mlx_sys::MlxArray& b) {
  mlx_sys::MlxArray fa = mlx_sys::ops::contiguous(mlx_sys::ops::astype(a, mlx_sys::MlxDtype::Float32));
  mlx_sys::MlxArray fb = mlx_sys::ops::contiguous(mlx_sys::ops::astype(b, mlx_sys::MlxDtype::Float32));
  mlx_sys::eval({&fa, &fb});
  const auto x = fa.data_f32(), y = fb.data_f32();
  if (x.size() != y.size()) return INFINITY;
  float m = 0;
  for (std::size_t i = 0; i < x.size(); ++i) m = std::max(m, std::fabs(x[i] - y[i]));
  return m;
}

tools::TestPackOptions qwen3_bf16() {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.bits = 16;
  return o;
}

TEST(BatchedPrefill, TokenBudget) {
  struct Case {
    std::uint32_t rows;
    std::optional<std::uint32_t> override_budget;
    std::uint64_t chunk;
    std::uint32_t want;
  };
  for (const Case& c :
       {Case{8, std::nullopt, 0, 8192}, Case{8, std::nullopt, 2048, 32768}, Case{0, std::nullopt, 100, 200},
        Case{8, 77, 2048, 77}, Case{UINT32_MAX, std::nullopt, 1ull << 40, UINT32_MAX}}) {
    BatchedPrefillSettings s;
    s.max_rows = c.rows;
    s.token_budget = c.override_budget;
    EXPECT_EQ(batched_prefill_token_budget(s, c.chunk), c.want) << c.rows << " rows, chunk " << c.chunk;
  }
}

// Which decisions a step writes, and that only whole fresh prompts are staged.
TEST(BatchedPrefill, StageDecisions) {
  ExecutionFixture real(std::nullopt, {16, 256, 0}, qwen3_bf16());
  ExecutionFixture toy(testing::toy_forward(1152));
  std::unordered_map<core::RequestId, const core::RunnerRequestContext*> none;
  auto input_of = [](std::vector<core::ExecutionItem> items) {
    core::RunnerInput in;
    in.execution_batch.items = std::move(items);
    return in;
  };
  BatchedPrefillSettings on;
  on.enabled = true;
  struct Case {
    const char* name;
    const ExecutionModel* model;
    BatchedPrefillSettings settings;
    core::RunnerInput input;
    std::vector<std::pair<std::string, std::uint32_t>> decisions;
    std::size_t staged;
  };
  const std::vector<std::uint32_t> a = prompt_of(5, 1), b = prompt_of(3, 2), c = prompt_of(7, 3);
  std::vector<Case> cases;
  cases.push_back({"one prefill item", &real.runner->model(), on, input_of({prefill_item(1, a)}), {}, 0});
  cases.push_back({"switch off",
                   &real.runner->model(),
                   BatchedPrefillSettings{},
                   input_of({prefill_item(1, a), prefill_item(2, b), prefill_item(3, c)}),
                   {{"zo_mlx_batched_prefill_rejected_flag_disabled", 3}},
                   0});
  cases.push_back({"model without the padded forward",
                   &toy.runner->model(),
                   on,
                   input_of({prefill_item(1, a), prefill_item(2, b)}),
                   {{"zo_mlx_batched_prefill_rejected_model_capability", 2}},
                   0});
  cases.push_back({"two whole prompts",
                   &real.runner->model(),
                   on,
                   input_of({prefill_item(1, a), prefill_item(2, b)}),
                   {{"zo_mlx_batched_prefill_rows", 2}, {"zo_mlx_batched_prefill_cohorts", 1}},
                   2});
  cases.push_back({"a continued prompt stays out",
                   &real.runner->model(),
                   on,
                   input_of({prefill_item(1, a), prefill_item(3, c), prefill_item(2, b, 16)}),
                   {{"zo_mlx_batched_prefill_rows", 2}, {"zo_mlx_batched_prefill_cohorts", 1}},
                   2});
  for (const Case& k : cases) {
    std::vector<core::RouteDecision> d;
    StagedPrefills staged = stage_batched_prefill(*k.model, k.settings, k.input, none, d);
    EXPECT_EQ(staged.size(), k.staged) << k.name;
    ASSERT_EQ(d.size(), k.decisions.size()) << k.name;
    for (std::size_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d[i].name, k.decisions[i].first) << k.name;
      EXPECT_EQ(d[i].value, k.decisions[i].second) << k.name;
    }
    if (k.staged != 0) {
      EXPECT_FALSE(staged.contains(core::RequestId{2}) && k.input.execution_batch.items.size() == 3)
          << "the continued prompt was staged";
    }
  }
}

// Two prompts of lengths 5 and 3 in one padded forward: each row's keys, values and
// last-position logits are those of the prompt alone, within bf16 tolerance.
TEST(BatchedPrefill, PaddedRowsMatchTheSequentialForward) {
  ExecutionFixture f(std::nullopt, {16, 256, 0}, qwen3_bf16());
  const ExecutionModel& model = f.runner->model();
  ASSERT_TRUE(model.padded_prefill);
  const std::vector<std::vector<std::uint32_t>> prompts = {prompt_of(5, 11), prompt_of(3, 12), prompt_of(9, 13)};
  std::vector<std::span<const std::uint32_t>> spans(prompts.begin(), prompts.end());
  const std::vector<StagedBatchedPrefill> staged = model.padded_prefill(spans);
  ASSERT_EQ(staged.size(), 3u);
  for (std::size_t r = 0; r < prompts.size(); ++r) {
    const StagedBatchedPrefill& s = staged[r];
    EXPECT_EQ(s.prompt_len, prompts[r].size());
    EXPECT_EQ(s.prompt_tokens, prompts[r]);
    MlxKVCache cache(model.layer_count);
    mlx_sys::MlxArray want = model.forward(prompts[r], cache, 0, ForwardLogitsMode::Final);
    cache.advance(prompts[r].size());
    mlx_sys::eval({&want});
    const auto got_logits = s.last_logits.data_f32();
    const auto want_logits = want.data_f32();
    ASSERT_EQ(got_logits.size(), want_logits.size());
    float scale = 0, err = 0;
    for (std::size_t i = 0; i < want_logits.size(); ++i) {
      scale = std::max(scale, std::fabs(want_logits[i]));
      err = std::max(err, std::fabs(got_logits[i] - want_logits[i]));
    }
    EXPECT_LE(err, 0.03f * scale + 1e-3f) << "row " << r;
    ASSERT_EQ(s.layer_kv.size(), model.layer_count);
    for (std::size_t layer = 0; layer < model.layer_count; ++layer) {
      const KvPair kv = *cache.logical_layer_kv(layer);
      const auto& [k, v] = s.layer_kv[layer];
      EXPECT_EQ(k.shape(), kv.k.shape()) << "row " << r << " layer " << layer;
      EXPECT_EQ(v.shape(), kv.v.shape());
      EXPECT_LE(max_abs_diff(k, kv.k), 0.05f) << "keys of row " << r << " layer " << layer;
      EXPECT_LE(max_abs_diff(v, kv.v), 0.05f) << "values of row " << r << " layer " << layer;
    }
  }
}

// Several new requests arriving together: with staging on their prompts run padded and every
// request gives the tokens and log-probabilities it gives with sequential prefill, bit for bit,
// on bf16 weights. The llama case takes the greedy prefill's split road when alone (every
// prompt token but the last into the cache, the last as a one-token step), which the padded
// forward does not; prompts of 32 tokens and more take the many-row products alone too.
// Quantised weights are left out: their many-row kernels (the int8 path and the float prefill
// kernel, both from 32 rows) round apart from the few-row ones, and a padded forward of rows x
// longest positions puts short prompts and every last position into many-row products.
TEST(BatchedPrefill, RequestsGiveTheTokensOfSequentialPrefill) {
  struct Case {
    const char* name;
    tools::TestPackFamily family;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {"qwen3 bf16", tools::TestPackFamily::Qwen3, 16},
      {"llama3 bf16", tools::TestPackFamily::Llama3, 16},
  };
  const std::vector<std::vector<std::uint32_t>> prompts = {prompt_of(40, 21), prompt_of(5, 22), prompt_of(36, 23),
                                                           prompt_of(1, 24)};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tools::TestPackOptions pack;
    pack.family = k.family;
    pack.bits = k.bits;
    struct Outputs {
      std::vector<std::vector<std::uint32_t>> tokens;
      std::vector<std::vector<std::optional<float>>> logprobs;
    };
    auto run = [&](bool batched, std::uint32_t* staged_rows) {
      base::ScopedEnvOverride sw("ZO_MLX_BATCHED_PREFILL", batched ? "1" : "0");
      // The stage reads its switch once per process; each run reads it afresh.
      fastpath::reset_switch_cells_for_testing();
      ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
      for (std::uint32_t i = 0; i < prompts.size(); ++i) {
        auto s = f.submission(i + 1, prompts[i], 8);
        s.sampling.ignore_eos = true;
        s.sampling.logprobs = true;
        EXPECT_TRUE(f.core.submit(s).ok());
      }
      f.run_to_completion(128);
      *staged_rows = testing::summed(f.outcomes, "zo_mlx_batched_prefill_rows");
      Outputs out;
      for (std::uint32_t i = 0; i < prompts.size(); ++i) {
        const core::RequestSnapshot s = f.snapshot(i + 1);
        out.tokens.push_back(s.output_tokens);
        out.logprobs.push_back(s.output_token_logprobs);
      }
      return out;
    };
    std::uint32_t batched_rows = 0, sequential_rows = 0;
    const Outputs batched = run(true, &batched_rows);
    const Outputs sequential = run(false, &sequential_rows);
    fastpath::reset_switch_cells_for_testing();
    EXPECT_EQ(batched_rows, prompts.size());
    EXPECT_EQ(sequential_rows, 0u);
    EXPECT_EQ(batched.tokens, sequential.tokens);
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      EXPECT_EQ(batched.tokens[i].size(), 8u);
      ASSERT_EQ(batched.logprobs[i].size(), sequential.logprobs[i].size()) << "request " << i;
      for (std::size_t t = 0; t < batched.logprobs[i].size(); ++t) {
        ASSERT_TRUE(batched.logprobs[i][t].has_value() && sequential.logprobs[i][t].has_value())
            << "request " << i << " token " << t;
        // Bit for bit: the same float, not a close one.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*batched.logprobs[i][t]),
                  std::bit_cast<std::uint32_t>(*sequential.logprobs[i][t]))
            << "request " << i << " token " << t << ": " << *batched.logprobs[i][t] << " against "
            << *sequential.logprobs[i][t];
      }
    }
  }
}

}  // namespace
}  // namespace zo::model
