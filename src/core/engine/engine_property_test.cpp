// Random sequences of submit, step and cancel against the deterministic runner keep the KV
// block and reference-count invariants: no block leaks, none is freed twice, every record's
// table copy matches the KV manager, and a drained core returns every block.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/engine/engine_core.h"
#include "core/engine/engine_test_support.h"

namespace zo::core {
namespace {

void check_invariants(EngineCore& core, const std::string& where) {
  auto audit = core.kv_manager.audit();
  ASSERT_TRUE(audit.ok()) << where << ": " << audit.error();
  ASSERT_EQ(core.kv_manager.block_table_count(), core.request_manager.live_count()) << where;
  ASSERT_EQ(core.kv_manager.prompt_entry_count(), core.request_manager.live_count()) << where;
  for (RequestId id : core.request_manager.ids_by_request_id()) {
    const BlockTable* table = core.kv_manager.block_table(id);
    ASSERT_NE(table, nullptr) << where << " " << debug_string(id);
    ASSERT_EQ(*table, core.request_manager.find(id)->block_table) << where << " " << debug_string(id);
    ASSERT_FALSE(is_terminal(core.request_manager.find(id)->state)) << where;
  }
}

void run_sequence(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto uniform = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  EngineCore core({4, 12, 0});
  core.prefix_reuse_enabled = seed % 3 != 0;
  core.fair_multi_prefill_enabled = seed % 4 == 1;
  // Odd seeds keep the deterministic runner; even seeds let the runner fail requests, stop them
  // at an end-of-sequence token or emit several tokens at once, all within the contract.
  const bool scripted = seed % 2 == 0;
  if (scripted) {
    core.runner = std::make_unique<testing::ScriptedRunner>([&rng](const RunnerInput& in, RunnerOutput& out) {
      for (RequestExecutionUpdate& u : out.updates) {
        auto handle = std::find(out.logits_handles.begin(), out.logits_handles.end(), u.request_id);
        if (handle == out.logits_handles.end()) continue;  // only decode items carry handles
        const RunnerRequestContext* ctx = nullptr;
        for (const RunnerRequestContext& c : in.request_contexts) {
          if (c.request_id == u.request_id) ctx = &c;
        }
        const std::uint32_t room = ctx->max_output_tokens - ctx->output_len;
        switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
          case 0:
            out.logits_handles.erase(handle);
            u.error = "scripted failure";
            break;
          case 1:
            out.logits_handles.erase(handle);
            u.output_token = 7;
            u.stop_reason = StopReason::EosToken;
            break;
          case 2:
            out.logits_handles.erase(handle);
            for (std::uint32_t i = std::uniform_int_distribution<std::uint32_t>(1, std::min(room, 5u))(rng); i > 0;
                 --i) {
              u.output_tokens.push_back(i);
            }
            break;
          default: break;
        }
      }
    });
  }
  // A few base prompts so that requests share prefixes, live and retained.
  std::vector<std::vector<std::uint32_t>> bases;
  for (int b = 0; b < 3; ++b) bases.push_back(testing::tokens(24, 100 * (b + 1)));
  std::vector<std::uint64_t> ids(60);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), rng);  // admission order differs from submission order
  std::size_t next = 0;
  std::set<std::uint64_t> submitted;

  for (int op = 0; op < 160; ++op) {
    const std::string where = "seed " + std::to_string(seed) + " op " + std::to_string(op);
    const std::uint32_t kind = uniform(0, 9);
    if (kind < 3 && next < ids.size()) {
      std::vector<std::uint32_t> prompt;
      const auto& base = bases[uniform(0, 2)];
      prompt.assign(base.begin(), base.begin() + uniform(1, 20));
      for (std::uint32_t i = uniform(0, 3); i > 0; --i) prompt.push_back(uniform(1, 5000));
      const std::uint64_t id = ids[next++];
      auto r = core.submit(testing::submission(id, prompt, uniform(1, 6)));
      ASSERT_TRUE(r.ok()) << where << ": " << r.error().message();
      submitted.insert(id);
    } else if (kind < 4 && !submitted.empty()) {
      auto it = submitted.begin();
      std::advance(it, uniform(0, static_cast<std::uint32_t>(submitted.size() - 1)));
      const bool live = core.request_manager.contains_live(RequestId{*it});
      auto r = core.cancel(RequestId{*it});
      ASSERT_EQ(r.ok(), live) << where;
      if (!live) {
        EXPECT_EQ(r.error().message(), "request manager error: unknown request: " + debug_string(RequestId{*it}));
      }
    } else {
      auto r = core.step(uniform(1, 24), false);
      ASSERT_TRUE(r.ok()) << where << ": " << r.error().message();
      ASSERT_EQ(r->kv_usage_blocks, 12 - r->kv.free_blocks) << where;
    }
    check_invariants(core, where);
    if (::testing::Test::HasFatalFailure()) return;
  }

  // Drain: cancel everything live and step until no record is left.
  for (RequestId id : core.request_manager.ids_by_request_id()) ASSERT_TRUE(core.cancel(id).ok());
  ASSERT_TRUE(core.step(8, false).ok());
  check_invariants(core, "drained");
  EXPECT_EQ(core.request_manager.live_count(), 0u);
  EXPECT_EQ(core.kv_manager.free_block_count() + core.kv_manager.reclaimable_cached_blocks(), 12u);
  EXPECT_EQ(core.kv_manager.block_ref_entry_count(), core.kv_manager.cached_block_count());
  EXPECT_EQ(core.kv_manager.live_prefix_request_refs(), 0u);

  // Every finished request produced consecutive tokens within its limit.
  for (std::uint64_t id : submitted) {
    auto s = core.request_manager.snapshot(RequestId{id});
    ASSERT_TRUE(s.has_value());
    if (scripted || s->state != RequestState::Finished) continue;
    EXPECT_EQ(s->terminal_stop_reason, StopReason::MaxOutputTokens);
    ASSERT_EQ(s->output_tokens.size(), s->max_output_tokens);
    for (std::size_t i = 1; i < s->output_tokens.size(); ++i) {
      EXPECT_EQ(s->output_tokens[i], s->output_tokens[i - 1] + 1);
    }
  }
}

TEST(EngineCoreProperty, RandomSequencesKeepBlockInvariants) {
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    run_sequence(seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zo::core
