/*
 * Checks ServerEnvConfig::from_env() by changing real process variables, reading a fresh record
 * and comparing its fields. The table test overrides one variable per row, so a row shows one rule
 * in isolation. The other two tests handle ZO_SERVER_SCHED_DEBUG directly, because its mere
 * presence is what counts. The expected defaults hold only when the process starts without the
 * other settings in its environment.
 */
#include "server/config/env_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env.h"

namespace zo::server::config {
namespace {

using Env = base::ScopedEnvOverride;
using std::chrono::milliseconds;

TEST(ServerEnvConfigTest, DefaultsWhenNothingIsSet) {
  ::unsetenv("ZO_SERVER_SCHED_DEBUG");
  ServerEnvConfig c = ServerEnvConfig::from_env();
  EXPECT_EQ(c, ServerEnvConfig{});
  // Repeats six defaults as literals. The comparison above takes its expected values from the
  // struct itself and would still pass if a default there were changed.
  EXPECT_EQ(c.exec_arbiter_max_concurrent, 1u);
  EXPECT_TRUE(c.long_prefill_exclusive);
  EXPECT_EQ(c.embed_timeout_ms, 30000u);
  EXPECT_EQ(c.embed_records_timeout_ms, 60000u);
  EXPECT_EQ(c.embed_microbatch_window, milliseconds(2));
  EXPECT_EQ(c.batched_decode_max, 8u);
}

TEST(ServerEnvConfigTest, RulesPerVariable) {
  struct Case {
    const char* var;
    const char* value;
    // Receives the whole record rather than one field, since one variable may feed two fields, as
    // ZO_ENGINE_EMBED_TIMEOUT_MS does.
    std::function<bool(const ServerEnvConfig&)> holds;
  };
  // Numbers out of range move to the nearer bound: a concurrency of 20 becomes 8, a burst of 100
  // becomes 64. A number too large for its type gives the default instead: 4294967296 is one past
  // the 32-bit maximum, so 64 stays. Blanks around the number are accepted for concurrency and
  // embed tokens, but not for the microbatch window, where " 5" leaves 2. Zero is a real value for
  // that window, while for the batched decode maximum it gives the default 8.
  const Case cases[] = {
      {"ZO_SERVER_EXEC_ARBITER_MAX_CONCURRENT", "20", [](auto& c) { return c.exec_arbiter_max_concurrent == 8; }},
      {"ZO_SERVER_EXEC_ARBITER_MAX_CONCURRENT", "0", [](auto& c) { return c.exec_arbiter_max_concurrent == 1; }},
      {"ZO_SERVER_EXEC_ARBITER_MAX_CONCURRENT", " 3 ", [](auto& c) { return c.exec_arbiter_max_concurrent == 3; }},
      {"ZO_SERVER_LONG_PREFILL_EXCLUSIVE", "OFF", [](auto& c) { return !c.long_prefill_exclusive; }},
      {"ZO_SERVER_LONG_PREFILL_EXCLUSIVE", "False", [](auto& c) { return !c.long_prefill_exclusive; }},
      {"ZO_SERVER_LONG_PREFILL_EXCLUSIVE", "no", [](auto& c) { return c.long_prefill_exclusive; }},
      {"ZO_SERVER_LONG_PREFILL_EXCLUSIVE", "", [](auto& c) { return c.long_prefill_exclusive; }},
      {"ZO_SERVER_LONG_PREFILL_WARM", "True", [](auto& c) { return !c.long_prefill_warm; }},
      {"ZO_SERVER_LONG_PREFILL_WARM", " 1", [](auto& c) { return !c.long_prefill_warm; }},
      {"ZO_SERVER_LONG_PREFILL_WARM", "YES", [](auto& c) { return c.long_prefill_warm; }},
      {"ZO_SERVER_ADAPTIVE_PREFILL_LATENCY_TOKENS", "4294967296",
       [](auto& c) { return c.adaptive_prefill_latency_tokens == 64; }},
      {"ZO_SERVER_WORKER_RECYCLE_AFTER_TICKS", "+12", [](auto& c) { return c.worker_recycle_after_ticks == 12; }},
      {"ZO_SERVER_SIBLING_ENGINE_STEP_BURST", "100", [](auto& c) { return c.sibling_engine_step_burst == 64; }},
      {"ZO_ENGINE_EMBED_TIMEOUT_MS", "5000",
       [](auto& c) { return c.embed_timeout_ms == 5000 && c.embed_records_timeout_ms == 5000; }},
      {"ZO_ENGINE_EMBED_TIMEOUT_MS", "0",
       [](auto& c) { return c.embed_timeout_ms == 30000 && c.embed_records_timeout_ms == 60000; }},
      {"ZO_ENGINE_EMBED_MAX_TOKENS", " 77 ", [](auto& c) { return c.embed_max_tokens == 77; }},
      {"ZO_ENGINE_EMBED_MICROBATCH_WINDOW_MS", "500",
       [](auto& c) { return c.embed_microbatch_window == milliseconds(100); }},
      {"ZO_ENGINE_EMBED_MICROBATCH_WINDOW_MS", "0",
       [](auto& c) { return c.embed_microbatch_window == milliseconds(0); }},
      {"ZO_ENGINE_EMBED_MICROBATCH_WINDOW_MS", " 5",
       [](auto& c) { return c.embed_microbatch_window == milliseconds(2); }},
      {"ZO_ENGINE_EMBED_MICROBATCH_MAX_BATCH", "0", [](auto& c) { return c.embed_microbatch_max_batch == 1; }},
      {"ZO_ENGINE_EMBED_MICROBATCH_MAX_BATCH", "1000", [](auto& c) { return c.embed_microbatch_max_batch == 512; }},
      {"ZO_ENGINE_EMBED_MICROBATCH_QUEUE_CAPACITY", "10",
       [](auto& c) { return c.embed_microbatch_queue_capacity == 64; }},
      {"ZO_ENGINE_EMBED_MICROBATCH_QUEUE_CAPACITY", "100000",
       [](auto& c) { return c.embed_microbatch_queue_capacity == 8192; }},
      {"ZO_MLX_BATCHED_DECODE_MAX", "64", [](auto& c) { return c.batched_decode_max == 64; }},
      {"ZO_MLX_BATCHED_DECODE_MAX", "0", [](auto& c) { return c.batched_decode_max == 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    // Lives for one iteration, so a row's override is gone before the next row reads the
    // environment.
    Env env(c.var, c.value);
    EXPECT_TRUE(c.holds(ServerEnvConfig::from_env()));
  }
}

TEST(ServerEnvConfigTest, SchedDebugIsOnWhenTheVariableExistsAtAll) {
  ::setenv("ZO_SERVER_SCHED_DEBUG", "", 1);
  EXPECT_TRUE(ServerEnvConfig::from_env().sched_debug);
  ::setenv("ZO_SERVER_SCHED_DEBUG", "0", 1);
  // The last argument of setenv asks for overwriting, so "0" has replaced the empty text by now. A
  // value that looks like "off" still turns the flag on.
  EXPECT_TRUE(ServerEnvConfig::from_env().sched_debug);
  ::unsetenv("ZO_SERVER_SCHED_DEBUG");
  EXPECT_FALSE(ServerEnvConfig::from_env().sched_debug);
}

}  // namespace
}  // namespace zo::server::config
