#include "server/metrics/prometheus.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/temp_dir.h"
#include "server/state/test_support.h"

namespace zo::server::metrics {
namespace {

using namespace state::testing;  // NOLINT

// The value text of the sample line that starts with `series` and a space; none when absent.
std::optional<std::string> sample(const std::string& page, std::string_view series) {
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return line.substr(series.size() + 1);
    }
  }
  return std::nullopt;
}

bool has_family(const std::string& page, std::string_view name) {
  return page.find("# TYPE " + std::string(name) + " ") != std::string::npos;
}

// Every line of the page that names the family (help, type and samples).
std::vector<std::string> family_lines(const std::string& page, std::string_view name) {
  std::vector<std::string> out;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    if (l.starts_with("# HELP ") || l.starts_with("# TYPE ")) l.remove_prefix(7);
    if (l.starts_with(name) && (l.size() == name.size() || l[name.size()] == ' ' || l[name.size()] == '{')) {
      out.push_back(line);
    }
  }
  return out;
}

sdk::EngineStepReport step_report(std::uint32_t kv_usage, std::map<std::string, std::uint32_t> routes = {}) {
  sdk::EngineStepReport r;
  r.scheduled_requests = 1;
  r.scheduled_tokens = 4;
  r.kv_usage_blocks = kv_usage;
  r.waiting_requests = 2;
  r.kv.allocated_blocks_total = 7;
  r.kv.free_blocks = 100;
  if (!routes.empty()) {
    r.route.emplace();
    r.route->crossover_decisions = std::move(routes);
  }
  return r;
}

TEST(MetricsPage, OneModelBeforeItsFirstStep) {
  state::AppState app = deterministic_app_state("m1");
  const std::string page = metrics_page(app);
  EXPECT_EQ(sample(page, "zo_engine_http_requests_total"), "0");
  EXPECT_EQ(sample(page, "zo_engine_model_jobs_in_flight{model=\"m1\"}"), "0");
  EXPECT_EQ(sample(page, "zo_engine_generation_command_queue_capacity"), "256");
  EXPECT_EQ(sample(page, "zo_engine_generation_worker_ready"), "1");
  EXPECT_EQ(sample(page, "zo_runtime_kv_pages_total"), "256");
  EXPECT_EQ(sample(page, "zo_runtime_queue_depth"), "0");
  EXPECT_EQ(sample(page, "zo_engine_model_memory_kv_report_available{model=\"m1\"}"), "0");
  EXPECT_EQ(sample(page, "zo_engine_model_memory_weight_artifact_available{model=\"m1\"}"), "0");
  for (const char* absent :
       {"zo_engine_steps_total", "zo_runtime_kv_utilization", "zo_runtime_ttft_p95_ms", "zo_runtime_decode_tok_per_sec",
        "zo_runtime_error_rate", "zo_engine_model_execution_turns_total", "zo_engine_model_kv_topology_info"}) {
    EXPECT_FALSE(has_family(page, absent)) << absent;
  }
  // The groups come in their fixed order.
  const char* order[] = {"zo_engine_http_requests_total",
                         "zo_engine_grpc_status_error_total",
                         "zo_engine_jobs_in_flight",
                         "zo_engine_generation_completed_requests_total",
                         "zo_engine_request_owners",
                         "zo_engine_request_terminal_owner_queues",
                         "zo_runtime_kv_pages_total",
                         "zo_runtime_queue_depth",
                         "zo_engine_model_memory_weight_artifact_bytes",
                         "zo_engine_memory_attributed_device_lower_bound_bytes"};
  std::size_t at = 0;
  for (const char* name : order) {
    std::size_t pos = page.find("# HELP " + std::string(name) + " ");
    ASSERT_NE(pos, std::string::npos) << name;
    EXPECT_GT(pos + 1, at) << name;
    at = pos;
  }
  http::Response res = prometheus_metrics(app);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type"), "text/plain; version=0.0.4");
}

TEST(MetricsPage, StepFamiliesSumLoadedModelsOverTheRetiredBase) {
  state::AppState app = deterministic_app_state("m1");
  (void)app.publish_live(deterministic_live_state("m2"), false);
  state::ServerMetrics& m = *app.metrics();
  for (int i = 0; i < 10; ++i) m.record_step("gone", step_report(1));
  m.retire_model_steps("gone");
  for (int i = 0; i < 3; ++i) m.record_step("m1", step_report(5, {{"zo_mtp_draft_tokens", 9}}));
  for (int i = 0; i < 4; ++i) m.record_step("m2", step_report(6));
  m.record_step("ghost", step_report(1));  // a step entry without a loaded model shows nowhere
  const std::string page = metrics_page(app);

  EXPECT_EQ(family_lines(page, "zo_engine_steps_total"),
            (std::vector<std::string>{
                "# HELP zo_engine_steps_total Successful engine steps observed by the current server process "
                "(unlabeled: summed across loaded models).",
                "# TYPE zo_engine_steps_total counter", "zo_engine_steps_total 17",
                "zo_engine_steps_total{model=\"m1\"} 3", "zo_engine_steps_total{model=\"m2\"} 4"}));
  // Gauges have no base: the latest values of the loaded models only.
  EXPECT_EQ(sample(page, "zo_engine_step_kv_usage_blocks"), "11");
  EXPECT_EQ(sample(page, "zo_engine_mtp_draft_tokens_total{model=\"m1\"}"), "9");
  EXPECT_EQ(sample(page, "zo_engine_kv_allocated_blocks_total"), "21");  // 7 retired + 7 + 7
  EXPECT_EQ(sample(page, "zo_engine_kv_free_blocks"), "200");
  EXPECT_EQ(page.find("ghost"), std::string::npos);
  // Per-model-only families have no aggregate line.
  EXPECT_FALSE(sample(page, "zo_engine_mtp_accept_rate_ewma_x1000").has_value());
  EXPECT_EQ(sample(page, "zo_engine_mtp_accept_rate_ewma_x1000{model=\"m2\"}"), "0");
  // The seven fallback reasons, in table order, with their help texts built from the reason.
  EXPECT_EQ(family_lines(page, "zo_engine_flash_next_mtp_direct_fallback_no_budget_total").front(),
            "# HELP zo_engine_flash_next_mtp_direct_fallback_no_budget_total Deraz Ariz MTP decode steps served "
            "direct because of `no_budget` across observed engine steps (unlabeled: summed across loaded models).");
  EXPECT_LT(page.find("direct_fallback_not_strict_greedy_total"), page.find("direct_fallback_step_error_total"));
  // KV utilization: blocks used over blocks configured (256 each).
  EXPECT_EQ(sample(page, "zo_runtime_kv_utilization"), "0.021484375");
  EXPECT_EQ(sample(page, "zo_runtime_queue_depth"), "4");
}

TEST(MetricsPage, RetiredTotalsAloneKeepTheCounterFamilies) {
  state::AppState app = deterministic_app_state("m1");
  for (int i = 0; i < 5; ++i) app.metrics()->record_step("gone", step_report(1));
  app.metrics()->retire_model_steps("gone");
  const std::string page = metrics_page(app);
  EXPECT_EQ(sample(page, "zo_engine_steps_total"), "5");
  EXPECT_EQ(sample(page, "zo_engine_step_scheduled_requests"), "0");
  EXPECT_EQ(sample(page, "zo_engine_kv_allocated_blocks_total"), "7");
  EXPECT_TRUE(has_family(page, "zo_engine_flash_next_mtp_step_errors_total"));
  EXPECT_TRUE(has_family(page, "vi_vazare_rur_prefill_generation_state_wall_us_total"));
  for (const char* absent :
       {"zo_engine_mtp_accept_rate_ewma_x1000", "vi_vazare_rur_mtp_model_policy_active", "zo_engine_kv_free_blocks",
        "zo_engine_request_terminal_snapshot_bytes", "zo_runtime_kv_utilization"}) {
    EXPECT_FALSE(has_family(page, absent)) << absent;
  }
  EXPECT_EQ(family_lines(page, "zo_engine_steps_total").size(), 3u);  // help, type, aggregate: no model line
}

TEST(MetricsPage, AggregateSaturatesAndModelIdsAreEscaped) {
  const std::string id = "q\"b\\n\nx\r";
  state::AppState app = deterministic_app_state(id);
  sdk::EngineStepReport big = step_report(1);
  big.scheduled_tokens = 0xffffffffu;
  for (int i = 0; i < 3; ++i) app.metrics()->record_step("gone", big);
  app.metrics()->retire_model_steps("gone");
  app.metrics()->record_step(id, step_report(1));
  const std::string page = metrics_page(app);
  EXPECT_EQ(sample(page, "zo_engine_model_jobs_in_flight{model=\"q\\\"b\\\\n\\nx\r\"}"), "0");
  EXPECT_EQ(sample(page, "zo_engine_steps_total"), "4");
}

TEST(MetricsPage, FleetDispatchGauges) {
  state::AppState app = deterministic_app_state("m1");
  state::ServerMetrics& m = *app.metrics();
  for (std::uint64_t ms = 1; ms <= 20; ++ms) m.record_terminal({ms * 1000, 50.0});
  m.http_requests_total = 4;
  m.http_status_5xx_total = 1;
  m.record_step("m1", step_report(1000));
  const std::string page = metrics_page(app);
  EXPECT_EQ(sample(page, "zo_runtime_ttft_p95_ms"), "19");
  EXPECT_EQ(sample(page, "zo_runtime_decode_tok_per_sec"), "50");
  EXPECT_EQ(sample(page, "zo_runtime_error_rate"), "0.25");
  EXPECT_EQ(sample(page, "zo_runtime_kv_utilization"), "1");
  EXPECT_EQ(sample(page, "zo_engine_generation_completed_requests_total"), "20");
}

TEST(MetricsPage, ArbiterFamiliesOnlyForLoadedModels) {
  state::AppState app = deterministic_app_state("m1");
  { auto turn = app.execution_arbiter()->acquire("m1", generation::ExecutionWorkClass::BulkCommand); }
  { auto turn = app.execution_arbiter()->acquire("m1", generation::ExecutionWorkClass::EngineStep); }
  { auto turn = app.execution_arbiter()->acquire("gone", generation::ExecutionWorkClass::EngineStep); }
  const std::string page = metrics_page(app);
  EXPECT_EQ(family_lines(page, "zo_engine_model_execution_turns_total"),
            (std::vector<std::string>{
                "# HELP zo_engine_model_execution_turns_total Device execution turns acquired by model and work class.",
                "# TYPE zo_engine_model_execution_turns_total counter",
                "zo_engine_model_execution_turns_total{model=\"m1\",work_class=\"engine_step\"} 1",
                "zo_engine_model_execution_turns_total{model=\"m1\",work_class=\"bulk_command\"} 1"}));
}

TEST(MemoryMetrics, AttributionCoverageAndTopology) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  ModelMemorySample paged;
  paged.model_id = "a";
  paged.kv.emplace();
  paged.kv->kv_capacity_bytes = 4096;
  paged.kv->kv_linear_state_bytes = 1024;
  paged.kv->kv_paged_pool_slab_bytes = 8192;
  paged.kv->kv_paged_pool_slabs = 2;
  paged.kv->kv_rotated_ring_layers = 3;
  paged.kv->kv_linear_state_layers = 4;
  ModelMemorySample plain;
  plain.model_id = "b";
  plain.kv.emplace();
  plain.kv->kv_capacity_bytes = 4096;
  plain.kv->kv_full_attention_layers = 2;
  ModelMemorySample weights_only;
  weights_only.model_id = "c";
  weights_only.weight_artifact_bytes = kGiB;
  weights_only.weight_artifact_available = true;

  std::string out;
  append_memory_metrics(out, {paged, plain, weights_only}, ProcessMemory{});
  EXPECT_EQ(sample(out, "zo_engine_model_memory_kv_physical_bytes{model=\"a\"}"), "9216");
  EXPECT_EQ(sample(out, "zo_engine_model_memory_kv_physical_bytes{model=\"b\"}"), "4096");
  EXPECT_EQ(sample(out, "zo_engine_model_memory_kv_physical_bytes{model=\"c\"}"), "0");
  EXPECT_EQ(family_lines(out, "zo_engine_model_kv_topology_info"),
            (std::vector<std::string>{
                "# HELP zo_engine_model_kv_topology_info Typed hybrid-KV topology and rollback contract from the "
                "latest runner report.",
                "# TYPE zo_engine_model_kv_topology_info gauge",
                "zo_engine_model_kv_topology_info{model=\"a\",attention_storage=\"paged_pool\",sliding_storage="
                "\"rotating_ring\",recurrent_state=\"present\",rollback_strategy=\"restore_replay\"} 1",
                "zo_engine_model_kv_topology_info{model=\"b\",attention_storage=\"contiguous\",sliding_storage="
                "\"none\",recurrent_state=\"none\",rollback_strategy=\"o1_trim\"} 1"}));
  // No active-bytes reading: the process families that need it are absent, the total is not.
  EXPECT_EQ(sample(out, "zo_engine_memory_attributed_device_lower_bound_bytes"), std::to_string(kGiB + 9216 + 4096));
  EXPECT_FALSE(has_family(out, "zo_engine_memory_mlx_active_bytes"));
  EXPECT_FALSE(has_family(out, "zo_engine_memory_attribution_coverage_basis_points"));

  const struct {
    std::uint64_t lower_bound, active;
    const char* coverage;
    const char* unattributed;
    const char* excess;
  } cases[] = {
      {kGiB, 0, "0", "0", "1073741824"},
      {3 * kGiB, 2 * kGiB, "10000", "0", "1073741824"},
      {kGiB, 3 * kGiB, "3333", "2147483648", "0"},
  };
  for (const auto& c : cases) {
    ModelMemorySample m;
    m.model_id = "w";
    m.weight_artifact_bytes = c.lower_bound;
    ProcessMemory p;
    p.active_bytes = c.active;
    out.clear();
    append_memory_metrics(out, {m}, p);
    EXPECT_EQ(sample(out, "zo_engine_memory_attribution_coverage_basis_points"), c.coverage) << c.active;
    EXPECT_EQ(sample(out, "zo_engine_memory_unattributed_active_bytes"), c.unattributed) << c.active;
    EXPECT_EQ(sample(out, "zo_engine_memory_attribution_excess_bytes"), c.excess) << c.active;
  }
  out.clear();
  append_memory_metrics(out, {}, ProcessMemory{});
  EXPECT_EQ(family_lines(out, "zo_engine_model_memory_kv_logical_bytes").size(), 2u);
  EXPECT_EQ(sample(out, "zo_engine_memory_attributed_device_lower_bound_bytes"), "0");
}

TEST(MemoryMetrics, WeightBytesOfTheArtifactsDirectory) {
  base::TempDir dir;
  std::ofstream(dir.path() / "model.safetensors") << std::string(1000, 'x');
  std::ofstream(dir.path() / "notes.txt") << "ignored";
  DeterministicModelOptions o;
  state::LiveState live = deterministic_live_state("m1", o);
  sdk::EngineSessionConfig config = *live.session_config;
  config.mlx_model_artifacts_dir = dir.path();
  live.session_config = std::make_shared<const sdk::EngineSessionConfig>(config);
  auto samples = model_memory_samples({live}, {});
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].weight_artifact_bytes, 1000u);
  EXPECT_TRUE(samples[0].weight_artifact_available);
  (void)state::AppState::retire(std::move(live));
}

// promtool (Debian's prometheus package) reads a full page: it must parse, and its lint may
// only object to the naming style of names fixed by the catalogue (unit words and
// abbreviations, the "_total" of the zo_runtime_kv_pages_total gauge).
TEST(MetricsPage, PromtoolAcceptsThePage) {
  auto version = base::run({"promtool", "--version"}, {}, std::chrono::seconds(10));
  if (!version.ok() || !version->status.success()) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh)";
  state::AppState app = deterministic_app_state("m1");
  (void)app.publish_live(deterministic_live_state("m\"2"), false);
  app.metrics()->record_step("m1", step_report(3, {{"zo_mlx_kv_request_snapshots", 1}, {"zo_mlx_kv_capacity_kib", 4}}));
  app.metrics()->record_step("m\"2", step_report(3));
  app.metrics()->record_terminal({1500, 20.0});
  app.metrics()->http_requests_total = 3;
  { auto turn = app.execution_arbiter()->acquire("m1", generation::ExecutionWorkClass::EngineStep); }
  base::TempDir dir;
  const auto file = dir.path() / "page.prom";
  std::ofstream(file) << metrics_page(app);
  auto out = base::run({"sh", "-c", "promtool check metrics < \"$1\" 2>&1", "sh", file.string()}, {},
                       std::chrono::seconds(30));
  ASSERT_TRUE(out.ok());
  // Exit 0: clean; 3: lint findings only; anything else: the page did not parse.
  EXPECT_TRUE(out->status.code == 0 || out->status.code == 3) << out->status.text() << "\n" << out->stdout_data;
  std::istringstream lines(out->stdout_data);
  std::string line;
  while (std::getline(lines, line)) {
    const bool naming = line.find("use base unit \"seconds\" instead of \"microseconds\"") != std::string::npos ||
                        line.find("metric names should not contain abbreviated units") != std::string::npos ||
                        line == "zo_runtime_kv_pages_total non-counter metrics should not have \"_total\" suffix";
    EXPECT_TRUE(naming) << line;
  }
  (void)state::AppState::retire(app.snapshot_for_model("m\"2").value());
}

}  // namespace
}  // namespace zo::server::metrics
