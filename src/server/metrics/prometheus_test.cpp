/*
 * Renders the metrics page as text and checks it by searching that text for whole lines. The page
 * tests build a deterministic app state, record steps, finished streams and arbiter turns directly
 * on the objects it hands out, and then render; recording has to come first, because the page is a
 * plain string fixed at the moment of the call. The memory tests go around the app state and pass
 * hand-made samples to the memory functions, so every byte count is known in advance. The last two
 * tests share one fully populated state: one pins the family headers word for word and in order,
 * the other feeds the page to an external parser.
 */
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
  // The match is on the text as printed, so a labelled series has to be given with its braces, its
  // quotes and its label escapes. Asking for the bare name finds just the aggregate line: in
  // "zo_engine_steps_total{model=..." the character after the name is a brace and not a space.
  // Help and type lines start with "#", so they cannot match a metric name. The first hit wins,
  // which matters when a caller appends two pages to one string.
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    // The size test has to come first, since it is what keeps the index line[series.size()] inside
    // the line. It also drops a line that consists of the series name with no value behind it.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return line.substr(series.size() + 1);
    }
  }
  return std::nullopt;
}

// Looks at the type line and not at samples, so a family that prints its header without any value
// still counts as present. The space after the name stops a longer name with the same beginning
// from matching.
bool has_family(const std::string& page, std::string_view name) {
  return page.find("# TYPE " + std::string(name) + " ") != std::string::npos;
}

// Every line of the page that names the family (help, type and samples).
std::vector<std::string> family_lines(const std::string& page, std::string_view name) {
  // The lines come back in page order and unchanged, so a caller can compare the whole block at
  // once: help, type, aggregate and then the per-model lines. A missing family gives an empty
  // vector.
  std::vector<std::string> out;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    // Both prefixes are 7 characters long, so one cut leaves the metric name at the front for
    // either kind. Only the view is shortened; the full line is what gets stored below.
    if (l.starts_with("# HELP ") || l.starts_with("# TYPE ")) l.remove_prefix(7);
    // The name must end right there: at the end of the line, at the space before a value or a help
    // text, or at the brace that opens the labels. Without this check a longer family name that
    // begins with the same text would be mixed in.
    if (l.starts_with(name) && (l.size() == name.size() || l[name.size()] == ' ' || l[name.size()] == '{')) {
      out.push_back(line);
    }
  }
  return out;
}

// Builds one step report with small fixed figures, so that the sums expected on the page can be
// worked out by hand: 1 request, 4 tokens, 2 waiting, 7 blocks allocated and 100 free. Callers
// vary the KV usage and the route counters.
sdk::EngineStepReport step_report(std::uint32_t kv_usage, std::map<std::string, std::uint32_t> routes = {}) {
  sdk::EngineStepReport r;
  r.scheduled_requests = 1;
  r.scheduled_tokens = 4;
  r.kv_usage_blocks = kv_usage;
  r.waiting_requests = 2;
  r.kv.allocated_blocks_total = 7;
  r.kv.free_blocks = 100;
  // The route is optional in the report and stays unset when no counters are given. Tests use both
  // forms, because a model whose steps carried no route must still get its route-based lines, with
  // the value 0.
  if (!routes.empty()) {
    r.route.emplace();
    r.route->crossover_decisions = std::move(routes);
  }
  return r;
}

// Shows what a freshly loaded model exports: traffic, worker and memory families with zero or
// configured values, while everything that needs an observation is left out entirely instead of
// being reported as 0.
TEST(MetricsPage, OneModelBeforeItsFirstStep) {
  state::AppState app = deterministic_app_state("m1");
  const std::string page = metrics_page(app);
  EXPECT_EQ(sample(page, "zo_engine_http_requests_total"), "0");
  EXPECT_EQ(sample(page, "zo_engine_model_jobs_in_flight{model=\"m1\"}"), "0");
  // The 256 here is the capacity of the command queue. The 256 of zo_runtime_kv_pages_total below
  // is a different setting, the KV blocks of the one loaded model, and it is the divisor of the
  // utilization values checked in later tests.
  EXPECT_EQ(sample(page, "zo_engine_generation_command_queue_capacity"), "256");
  EXPECT_EQ(sample(page, "zo_engine_generation_worker_ready"), "1");
  EXPECT_EQ(sample(page, "zo_runtime_kv_pages_total"), "256");
  EXPECT_EQ(sample(page, "zo_runtime_queue_depth"), "0");
  EXPECT_EQ(sample(page, "zo_engine_model_memory_kv_report_available{model=\"m1\"}"), "0");
  EXPECT_EQ(sample(page, "zo_engine_model_memory_weight_artifact_available{model=\"m1\"}"), "0");
  // Each name stands for a missing input. Step totals and KV utilization need an engine step, the
  // first-token and decode figures need a finished stream, the error rate needs at least one
  // request, the execution turns need an arbiter entry, and the topology line needs a KV report.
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
  // Holds the offset of the family found last. Comparing pos + 1 with it, and not pos, lets the
  // very first family sit at offset 0 of the page, where a plain pos > 0 would fail.
  std::size_t at = 0;
  for (const char* name : order) {
    std::size_t pos = page.find("# HELP " + std::string(name) + " ");
    // Has to stop the test and not just record a failure: npos + 1 wraps around to 0, and storing
    // npos in `at` would then make all later families look out of order.
    ASSERT_NE(pos, std::string::npos) << name;
    EXPECT_GT(pos + 1, at) << name;
    at = pos;
  }
  // The handler is checked for status and content type alone. Its body is not compared, as the
  // string from metrics_page has already been examined above.
  http::Response res = prometheus_metrics(app);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type"), "text/plain; version=0.0.4");
}

// Separates the two ways an unlabelled line is formed. A counter starts from the base left by
// retired models and adds the loaded ones, here 10 + 3 + 4 = 17 steps. A gauge adds up the latest
// values of the loaded models and nothing else, here 5 + 6 = 11 used blocks, which over 2 * 256
// configured blocks gives 11 / 512 = 0.021484375.
TEST(MetricsPage, StepFamiliesSumLoadedModelsOverTheRetiredBase) {
  state::AppState app = deterministic_app_state("m1");
  (void)app.publish_live(deterministic_live_state("m2"), false);
  state::ServerMetrics& m = *app.metrics();
  for (int i = 0; i < 10; ++i) m.record_step("gone", step_report(1));
  // Retiring moves the ten steps of "gone" from a per-model entry into the unlabelled base. The
  // order matters: an entry that is recorded but not retired and has no loaded model, like "ghost"
  // below, adds nothing to the aggregate, so the total would come to 7 instead of 17.
  m.retire_model_steps("gone");
  for (int i = 0; i < 3; ++i) m.record_step("m1", step_report(5, {{"zo_mtp_draft_tokens", 9}}));
  for (int i = 0; i < 4; ++i) m.record_step("m2", step_report(6));
  m.record_step("ghost", step_report(1));  // a step entry without a loaded model shows nowhere
  const std::string page = metrics_page(app);

  // Comparing the complete block fixes the order as well: header, aggregate, then one line per
  // loaded model. The labelled lines add up to 7 and not to 17, because the retired share has no
  // label of its own. A dashboard that sums the labelled lines will therefore not reproduce the
  // aggregate once a model has been retired.
  EXPECT_EQ(family_lines(page, "zo_engine_steps_total"),
            (std::vector<std::string>{
                "# HELP zo_engine_steps_total Successful engine steps observed by the current server process "
                "(unlabeled: summed across loaded models).",
                "# TYPE zo_engine_steps_total counter", "zo_engine_steps_total 17",
                "zo_engine_steps_total{model=\"m1\"} 3", "zo_engine_steps_total{model=\"m2\"} 4"}));
  // Gauges have no base: the latest values of the loaded models only.
  EXPECT_EQ(sample(page, "zo_engine_step_kv_usage_blocks"), "11");
  // Each of the three steps of m1 reported the value 9, and the page shows 9 and not 27. Route
  // counters of this kind are thus taken as running totals from the runner and are not added up
  // step by step.
  EXPECT_EQ(sample(page, "zo_engine_mtp_draft_tokens_total{model=\"m1\"}"), "9");
  // The block counter behaves the same way: "gone" reported 7 in each of its ten steps, and its
  // share of the base is 7 and not 70.
  EXPECT_EQ(sample(page, "zo_engine_kv_allocated_blocks_total"), "21");  // 7 retired + 7 + 7
  // Free blocks are a gauge, so the 100 reported by the retired model is left out: 100 + 100 =
  // 200.
  EXPECT_EQ(sample(page, "zo_engine_kv_free_blocks"), "200");
  EXPECT_EQ(page.find("ghost"), std::string::npos);
  // Per-model-only families have no aggregate line.
  EXPECT_FALSE(sample(page, "zo_engine_mtp_accept_rate_ewma_x1000").has_value());
  // The steps of m2 carried no route at all. Having been observed is enough for its line to
  // appear, with 0 as the value.
  EXPECT_EQ(sample(page, "zo_engine_mtp_accept_rate_ewma_x1000{model=\"m2\"}"), "0");
  // The seven fallback reasons, in table order, with their help texts built from the reason.
  EXPECT_EQ(family_lines(page, "zo_engine_flash_next_mtp_direct_fallback_no_budget_total").front(),
            "# HELP zo_engine_flash_next_mtp_direct_fallback_no_budget_total Deraz Ariz MTP decode steps served "
            "direct because of `no_budget` across observed engine steps (unlabeled: summed across loaded models).");
  EXPECT_LT(page.find("direct_fallback_not_strict_greedy_total"), page.find("direct_fallback_step_error_total"));
  // KV utilization: blocks used over blocks configured (256 each).
  EXPECT_EQ(sample(page, "zo_runtime_kv_utilization"), "0.021484375");
  // Both loaded models report 2 waiting requests in their latest step, and no command is queued in
  // their workers, so the depth is 2 + 2 = 4. The waiting requests of "gone" and "ghost" do not
  // count.
  EXPECT_EQ(sample(page, "zo_runtime_queue_depth"), "4");
}

// Covers a process whose loaded model has not stepped yet while an earlier model has already been
// retired. The counters must stay on the page, since a total that vanished and came back lower
// would look like a restart to whoever scrapes it.
TEST(MetricsPage, RetiredTotalsAloneKeepTheCounterFamilies) {
  state::AppState app = deterministic_app_state("m1");
  for (int i = 0; i < 5; ++i) app.metrics()->record_step("gone", step_report(1));
  app.metrics()->retire_model_steps("gone");
  const std::string page = metrics_page(app);
  EXPECT_EQ(sample(page, "zo_engine_steps_total"), "5");
  // The latest-step gauges that have an aggregate stay on the page together with the counters, but
  // read 0: no loaded model has a latest step, and the retired one leaves no gauge value behind.
  EXPECT_EQ(sample(page, "zo_engine_step_scheduled_requests"), "0");
  EXPECT_EQ(sample(page, "zo_engine_kv_allocated_blocks_total"), "7");
  EXPECT_TRUE(has_family(page, "zo_engine_flash_next_mtp_step_errors_total"));
  EXPECT_TRUE(has_family(page, "vi_vazare_rur_prefill_generation_state_wall_us_total"));
  // These families get their lines from loaded models that have stepped, and there is none here.
  // They are dropped including their headers, unlike the aggregated gauge checked above, which
  // remains with the value 0.
  for (const char* absent :
       {"zo_engine_mtp_accept_rate_ewma_x1000", "vi_vazare_rur_mtp_model_policy_active", "zo_engine_kv_free_blocks",
        "zo_engine_request_terminal_snapshot_bytes", "zo_runtime_kv_utilization"}) {
    EXPECT_FALSE(has_family(page, absent)) << absent;
  }
  // The loaded model m1 gets no line with 0 either, because a labelled line requires a step entry
  // of its own.
  EXPECT_EQ(family_lines(page, "zo_engine_steps_total").size(), 3u);  // help, type, aggregate: no model line
}

TEST(MetricsPage, AggregateSaturatesAndModelIdsAreEscaped) {
  // The id holds, in this order, q, a quote, b, a backslash, the letter n, a real line feed, x and
  // a carriage return. The backslash followed by n sits right before the real line feed so that
  // the two cannot be confused: the first must come out as two backslashes and n, the second as
  // one backslash and n.
  const std::string id = "q\"b\\n\nx\r";
  state::AppState app = deterministic_app_state(id);
  sdk::EngineStepReport big = step_report(1);
  // This is the largest 32-bit value. Three such steps amount to 3 * 4294967295 = 12884901885
  // tokens, more than 32 bits can hold, and the step count next to it must still come out right as
  // 3 retired + 1 live = 4.
  big.scheduled_tokens = 0xffffffffu;
  for (int i = 0; i < 3; ++i) app.metrics()->record_step("gone", big);
  app.metrics()->retire_model_steps("gone");
  app.metrics()->record_step(id, step_report(1));
  const std::string page = metrics_page(app);
  // Quote, backslash and line feed are escaped, while the carriage return passes through as it is.
  // An unescaped line feed would cut the sample in two, and the search would find nothing, because
  // `sample` reads line by line.
  EXPECT_EQ(sample(page, "zo_engine_model_jobs_in_flight{model=\"q\\\"b\\\\n\\nx\r\"}"), "0");
  EXPECT_EQ(sample(page, "zo_engine_steps_total"), "4");
}

// Feeds the fleet summary with figures that make every result easy to check by hand. Completed
// streams give the latency and throughput values, the traffic counters give the error rate, and
// one step of m1 gives the utilization.
TEST(MetricsPage, FleetDispatchGauges) {
  state::AppState app = deterministic_app_state("m1");
  state::ServerMetrics& m = *app.metrics();
  // The first field is in microseconds and the page reports milliseconds, so the samples run from
  // 1 to 20 ms. The nearest-rank p95 of 20 values is the one at rank 0.95 * 20 = 19, which is 19
  // ms. The decode rate is the same for every stream, so its moving average stays at 50 whatever
  // the weighting is.
  for (std::uint64_t ms = 1; ms <= 20; ++ms) m.record_terminal({ms * 1000, 50.0});
  // The counters are set by hand, since no request passes through a server in this test. With the
  // gRPC counters still at zero, the error rate is 1 / 4 = 0.25.
  m.http_requests_total = 4;
  m.http_status_5xx_total = 1;
  // The step claims 1000 used blocks against 256 configured ones. The quotient would be about 3.9,
  // and the page must cap it at 1 to keep the documented range of 0.0 to 1.0.
  m.record_step("m1", step_report(1000));
  const std::string page = metrics_page(app);
  EXPECT_EQ(sample(page, "zo_runtime_ttft_p95_ms"), "19");
  EXPECT_EQ(sample(page, "zo_runtime_decode_tok_per_sec"), "50");
  EXPECT_EQ(sample(page, "zo_runtime_error_rate"), "0.25");
  EXPECT_EQ(sample(page, "zo_runtime_kv_utilization"), "1");
  EXPECT_EQ(sample(page, "zo_engine_generation_completed_requests_total"), "20");
}

// Each turn below lives in its own braces, so it ends before the next one is requested. The
// arbiter is shared by the whole process, and keeping one turn while asking for another on the
// same thread would have the test wait for itself.
TEST(MetricsPage, ArbiterFamiliesOnlyForLoadedModels) {
  state::AppState app = deterministic_app_state("m1");
  { auto turn = app.execution_arbiter()->acquire("m1", generation::ExecutionWorkClass::BulkCommand); }
  { auto turn = app.execution_arbiter()->acquire("m1", generation::ExecutionWorkClass::EngineStep); }
  { auto turn = app.execution_arbiter()->acquire("gone", generation::ExecutionWorkClass::EngineStep); }
  const std::string page = metrics_page(app);
  // The engine_step line comes first although the bulk command ran first, so the order is that of
  // the work classes and not that of acquisition. The turn taken by "gone" has no line, because
  // that model is not loaded.
  EXPECT_EQ(family_lines(page, "zo_engine_model_execution_turns_total"),
            (std::vector<std::string>{
                "# HELP zo_engine_model_execution_turns_total Device execution turns acquired by model and work class.",
                "# TYPE zo_engine_model_execution_turns_total counter",
                "zo_engine_model_execution_turns_total{model=\"m1\",work_class=\"engine_step\"} 1",
                "zo_engine_model_execution_turns_total{model=\"m1\",work_class=\"bulk_command\"} 1"}));
}

// Follows the bytes from single models up to the process. Each model gets a physical KV figure,
// the weight bytes are added to give the lower bound, and that bound is then compared with the
// active bytes measured for the process.
TEST(MemoryMetrics, AttributionCoverageAndTopology) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  ModelMemorySample paged;
  paged.model_id = "a";
  paged.kv.emplace();
  paged.kv->kv_capacity_bytes = 4096;
  paged.kv->kv_linear_state_bytes = 1024;
  // With a paged pool the slabs are the real storage, and the contiguous capacity may describe
  // views into them. The physical figure is therefore 8192 + 1024 = 9216: slabs plus recurrent
  // state, with the 4096 of capacity left out so that no byte is counted twice.
  paged.kv->kv_paged_pool_slab_bytes = 8192;
  paged.kv->kv_paged_pool_slabs = 2;
  // The layer counts choose the topology labels. Ring layers give sliding_storage "rotating_ring"
  // and linear-state layers give recurrent_state "present". This model has to restore and replay
  // in order to roll back, while the plain model below, having neither kind of layer, is reported
  // with "o1_trim".
  paged.kv->kv_rotated_ring_layers = 3;
  paged.kv->kv_linear_state_layers = 4;
  ModelMemorySample plain;
  plain.model_id = "b";
  plain.kv.emplace();
  // Without a pool the contiguous capacity is itself the physical storage, so this model counts
  // with its full 4096 bytes.
  plain.kv->kv_capacity_bytes = 4096;
  plain.kv->kv_full_attention_layers = 2;
  // A model with weights but no KV report still gets a physical KV line with the value 0. It gets
  // no topology line, since there is no layout to describe.
  ModelMemorySample weights_only;
  weights_only.model_id = "c";
  weights_only.weight_artifact_bytes = kGiB;
  weights_only.weight_artifact_available = true;

  std::string out;
  // An empty ProcessMemory has no optional reading set, which lets the model side be checked
  // without depending on what the machine measures.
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
  // Coverage is a share of the active bytes, so without that reading both families are left out,
  // headers included. The total does not need the reading and is still written: 1073741824 + 9216
  // + 4096 = 1073755136.
  EXPECT_FALSE(has_family(out, "zo_engine_memory_mlx_active_bytes"));
  EXPECT_FALSE(has_family(out, "zo_engine_memory_attribution_coverage_basis_points"));

  // The first case has no active bytes, so there is nothing to divide by and coverage must be 0.
  // In the second, 3 GiB over 2 GiB would give 15000 basis points; it is capped at 10000, and the
  // surplus of 1 GiB shows up as excess. In the third, 1 GiB of 3 GiB is 3333.3, cut to 3333, with
  // 2 GiB left unattributed. Unattributed and excess bytes are one difference split by sign, so at
  // least one of them is 0.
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
    // The availability flag stays false here, yet the bytes count towards the bound. The sum uses
    // the byte figure alone, and the flag is reported separately.
    m.weight_artifact_bytes = c.lower_bound;
    ProcessMemory p;
    p.active_bytes = c.active;
    // Needed because the function appends to the string. `sample` returns the first match, so
    // without clearing, each case would be compared with the values of the page before it.
    out.clear();
    append_memory_metrics(out, {m}, p);
    EXPECT_EQ(sample(out, "zo_engine_memory_attribution_coverage_basis_points"), c.coverage) << c.active;
    EXPECT_EQ(sample(out, "zo_engine_memory_unattributed_active_bytes"), c.unattributed) << c.active;
    EXPECT_EQ(sample(out, "zo_engine_memory_attribution_excess_bytes"), c.excess) << c.active;
  }
  out.clear();
  // With no models at all the per-model memory families keep their help and type lines without any
  // sample, hence the 2 lines, and the total is written as 0.
  append_memory_metrics(out, {}, ProcessMemory{});
  EXPECT_EQ(family_lines(out, "zo_engine_model_memory_kv_logical_bytes").size(), 2u);
  EXPECT_EQ(sample(out, "zo_engine_memory_attributed_device_lower_bound_bytes"), "0");
}

// Measures a real directory: the 1000 bytes of the safetensors file are counted and the text file
// beside it is not.
TEST(MemoryMetrics, WeightBytesOfTheArtifactsDirectory) {
  base::TempDir dir;
  // The stream is a temporary that is destroyed at the end of the statement, so the file is
  // flushed and closed before anything measures its size. The same goes for the line below.
  std::ofstream(dir.path() / "model.safetensors") << std::string(1000, 'x');
  std::ofstream(dir.path() / "notes.txt") << "ignored";
  DeterministicModelOptions o;
  state::LiveState live = deterministic_live_state("m1", o);
  // The configuration is shared and constant, so it cannot be edited in place. It is copied, the
  // copy gets the new directory, and a new shared pointer replaces the old one in `live`; whoever
  // holds the earlier configuration sees no change.
  sdk::EngineSessionConfig config = *live.session_config;
  config.mlx_model_artifacts_dir = dir.path();
  live.session_config = std::make_shared<const sdk::EngineSessionConfig>(config);
  // The braces copy `live` into the list, which leaves the original available for retirement at
  // the end of the test. The empty map means that no KV report is attached to the sample.
  auto samples = model_memory_samples({live}, {});
  // Stops the test when the count is wrong, since the next lines index the first element.
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].weight_artifact_bytes, 1000u);
  EXPECT_TRUE(samples[0].weight_artifact_available);
  (void)state::AppState::retire(std::move(live));
}

// Two loaded models (one id needing escapes) with steps, a KV report, a served stream, traffic
// and an arbiter turn: a state whose page carries every family.
state::AppState full_page_app_state() {
  state::AppState app = deterministic_app_state("m1");
  (void)app.publish_live(deterministic_live_state("m\"2"), false);
  // These two route counters supply the KV report of m1, without which the topology family would
  // be missing. The second model steps without a route, so the page mixes a model that has a
  // report with one that has none.
  app.metrics()->record_step("m1", step_report(3, {{"zo_mlx_kv_request_snapshots", 1}, {"zo_mlx_kv_capacity_kib", 4}}));
  app.metrics()->record_step("m\"2", step_report(3));
  // One finished stream is enough to bring in both the first-token and the decode-rate family;
  // 1500 microseconds correspond to 1.5 ms.
  app.metrics()->record_terminal({1500, 20.0});
  // The error-rate family needs a request count above zero, even when no request failed.
  app.metrics()->http_requests_total = 3;
  { auto turn = app.execution_arbiter()->acquire("m1", generation::ExecutionWorkClass::EngineStep); }
  return app;
}

// Every family of the page, in page order: its name, type and help text. Dashboards and alert
// rules key on these, so a changed word is a changed interface.
TEST(MetricsPage, EveryFamilyWithItsTypeAndHelpInPageOrder) {
  // One row per family, with its text held as literals and not taken from the code that writes the
  // page. That is what lets the test notice a reworded help text.
  struct Family {
    const char* name;
    const char* type;
    const char* help;
  };
  // The position of a row is part of the check. A new family goes where the page writes it, and a
  // renamed or moved one has to change here as well. Conditional families are listed too, so the
  // shared state must satisfy the condition of each, and the process must deliver an active-bytes
  // reading, without which the coverage rows would have no counterpart on the page.
  static const Family kFamilies[] = {
      {"zo_engine_http_requests_total", "counter", "Total HTTP requests observed by zo-engine-server."},
      {"zo_engine_http_requests_in_flight", "gauge", "HTTP requests currently executing inside zo-engine-server."},
      {"zo_engine_http_status_2xx_total", "counter", "HTTP responses with 2xx status."},
      {"zo_engine_http_status_4xx_total", "counter", "HTTP responses with 4xx status."},
      {"zo_engine_http_status_5xx_total", "counter", "HTTP responses with 5xx status."},
      {"zo_engine_grpc_requests_total", "counter", "Total gRPC requests observed by zo-engine-server."},
      {"zo_engine_grpc_requests_in_flight", "gauge", "gRPC requests currently executing inside zo-engine-server."},
      {"zo_engine_grpc_status_ok_total", "counter",
       "gRPC responses observed with an OK status. Successful unary and all streaming responses carry their real "
       "status in HTTP/2 trailers, invisible at this layer, so those are counted here by default."},
      {"zo_engine_grpc_status_error_total", "counter",
       "gRPC responses observed with a non-OK grpc-status response header (e.g. auth rejections)."},
      {"zo_engine_jobs_in_flight", "gauge", "Engine jobs holding shared HTTP and gRPC admission capacity."},
      {"zo_engine_model_jobs_in_flight", "gauge", "Engine jobs holding one loaded model generation's admission scope."},
      {"zo_engine_generation_jobs_pending", "gauge",
       "Commands and active streams owned by loaded model generation workers."},
      {"zo_engine_generation_commands_queued", "gauge",
       "Commands waiting in loaded model generation workers' bounded queues."},
      {"zo_engine_generation_command_queue_capacity", "gauge",
       "Combined queue capacity of loaded model generation workers."},
      {"zo_engine_generation_active_streams", "gauge", "Native streams owned by loaded model generation workers."},
      {"zo_engine_generation_buffered_stream_events", "gauge",
       "Loaded model generation events buffered behind backpressured consumers."},
      {"zo_engine_generation_saturated_commands_total", "counter",
       "Commands rejected because the bounded native generation queue was full."},
      {"zo_engine_generation_stream_backlog_overflows_total", "counter",
       "Native streams cancelled after exceeding the bounded worker event backlog."},
      {"zo_engine_generation_worker_ready", "gauge",
       "Whether every loaded model generation worker can accept commands."},
      {"zo_engine_generation_completed_requests_total", "counter",
       "Native generation requests that reached a terminal response in this server process."},
      {"zo_engine_request_owners", "gauge", "Request-owner records retained by the process."},
      {"zo_engine_request_active_owners", "gauge", "Non-terminal request-owner records retained by the process."},
      {"zo_engine_request_terminal_owners", "gauge",
       "Terminal request-owner records retained by the bounded owner index."},
      {"zo_engine_request_terminal_owner_queue_entries", "gauge",
       "Request ids retained across bounded terminal-owner queues."},
      {"zo_engine_request_terminal_owner_queues", "gauge",
       "Generation-scoped terminal-owner queues retained by the process."},
      {"zo_engine_steps_total", "counter",
       "Successful engine steps observed by the current server process (unlabeled: summed across loaded models)."},
      {"zo_engine_scheduled_requests_total", "counter",
       "Requests scheduled across successful engine steps (unlabeled: summed across loaded models)."},
      {"zo_engine_scheduled_tokens_total", "counter",
       "Tokens scheduled across successful engine steps (unlabeled: summed across loaded models)."},
      {"zo_engine_step_scheduled_requests", "gauge",
       "Requests scheduled in the latest observed engine step (unlabeled: summed across loaded models)."},
      {"zo_engine_step_scheduled_tokens", "gauge",
       "Tokens scheduled in the latest observed engine step (unlabeled: summed across loaded models)."},
      {"zo_engine_step_kv_usage_blocks", "gauge",
       "KV cache blocks used in the latest observed engine step (unlabeled: summed across loaded models)."},
      {"zo_engine_step_waiting_requests", "gauge",
       "Requests waiting for scheduler admission in the latest observed engine step (unlabeled: summed across loaded "
       "models)."},
      {"zo_engine_step_prefix_hits_total", "counter",
       "Prefix cache hits accumulated across observed engine steps (unlabeled: summed across loaded models)."},
      {"zo_engine_mtp_draft_tokens_total", "counter",
       "Speculative draft tokens proposed across observed engine steps (unlabeled: summed across loaded models)."},
      {"zo_engine_mtp_accepted_tokens_total", "counter",
       "Speculative draft tokens accepted across observed engine steps (unlabeled: summed across loaded models)."},
      {"zo_engine_mtp_direct_fallback_steps_total", "counter",
       "Decode steps that fell back to direct (non-speculative) decode across observed engine steps (unlabeled: summed "
       "across loaded models)."},
      {"zo_engine_flash_next_mtp_direct_fallback_not_strict_greedy_total", "counter",
       "Deraz Ariz MTP decode steps served direct because of `not_strict_greedy` across observed engine steps "
       "(unlabeled: summed across loaded models)."},
      {"zo_engine_flash_next_mtp_direct_fallback_think_control_total", "counter",
       "Deraz Ariz MTP decode steps served direct because of `think_control` across observed engine steps (unlabeled: "
       "summed across loaded models)."},
      {"zo_engine_flash_next_mtp_direct_fallback_pending_direct_total", "counter",
       "Deraz Ariz MTP decode steps served direct because of `pending_direct` across observed engine steps (unlabeled: "
       "summed across loaded models)."},
      {"zo_engine_flash_next_mtp_direct_fallback_no_budget_total", "counter",
       "Deraz Ariz MTP decode steps served direct because of `no_budget` across observed engine steps (unlabeled: "
       "summed across loaded models)."},
      {"zo_engine_flash_next_mtp_direct_fallback_cursor_unavailable_total", "counter",
       "Deraz Ariz MTP decode steps served direct because of `cursor_unavailable` across observed engine steps "
       "(unlabeled: summed across loaded models)."},
      {"zo_engine_flash_next_mtp_direct_fallback_components_unavailable_total", "counter",
       "Deraz Ariz MTP decode steps served direct because of `components_unavailable` across observed engine steps "
       "(unlabeled: summed across loaded models)."},
      {"zo_engine_flash_next_mtp_direct_fallback_step_error_total", "counter",
       "Deraz Ariz MTP decode steps served direct because of `step_error` across observed engine steps (unlabeled: "
       "summed across loaded models)."},
      {"zo_engine_flash_next_mtp_attach_failed_total", "counter",
       "Deraz Ariz MTP steps observed while the candidate's draft head had failed to attach across observed engine "
       "steps (unlabeled: summed across loaded models)."},
      {"zo_engine_flash_next_mtp_cursor_initialized_total", "counter",
       "Deraz Ariz MTP cold prefills that created a draft cursor across observed engine steps (unlabeled: summed "
       "across loaded models)."},
      {"zo_engine_flash_next_mtp_cursor_restored_total", "counter",
       "Deraz Ariz MTP draft cursors restored from a prefix-cache snapshot sidecar across observed engine steps "
       "(unlabeled: summed across loaded models)."},
      {"zo_engine_flash_next_mtp_resumed_without_cursor_total", "counter",
       "Deraz Ariz MTP prefill quanta that resumed a cached prefix without a draft cursor across observed engine steps "
       "(unlabeled: summed across loaded models)."},
      {"zo_engine_flash_next_mtp_prefill_absorb_failures_total", "counter",
       "Deraz Ariz MTP prefill quanta whose draft cursor was discarded by an absorb failure across observed engine "
       "steps (unlabeled: summed across loaded models)."},
      {"zo_engine_flash_next_mtp_cursor_dropped_total", "counter",
       "Deraz Ariz MTP draft cursors dropped by fallback, misalignment, or step errors across observed engine steps "
       "(unlabeled: summed across loaded models)."},
      {"zo_engine_flash_next_mtp_cursor_paused_steps_total", "counter",
       "Deraz Ariz MTP decode steps served direct while the draft cursor was paused for a later catch-up across "
       "observed engine steps (unlabeled: summed across loaded models)."},
      {"zo_engine_flash_next_mtp_cursor_resumed_total", "counter",
       "Deraz Ariz MTP paused draft cursors that caught up through their buffered rows and resumed proposing across "
       "observed engine steps (unlabeled: summed across loaded models)."},
      {"zo_engine_flash_next_mtp_cursor_pause_overflows_total", "counter",
       "Deraz Ariz MTP paused draft cursors dropped because their catch-up buffer filled across observed engine steps "
       "(unlabeled: summed across loaded models)."},
      {"zo_engine_flash_next_mtp_verified_steps_total", "counter",
       "Deraz Ariz MTP draft steps that completed verification across observed engine steps (unlabeled: summed across "
       "loaded models)."},
      {"zo_engine_flash_next_mtp_accepted_steps_total", "counter",
       "Deraz Ariz MTP verified steps whose draft token was accepted across observed engine steps (unlabeled: summed "
       "across loaded models)."},
      {"zo_engine_flash_next_mtp_step_errors_total", "counter",
       "Deraz Ariz MTP cursor steps that failed with an error before publishing state across observed engine steps "
       "(unlabeled: summed across loaded models)."},
      {"zo_engine_mtp_accept_rate_ewma_x1000", "gauge",
       "Latest cascade-corrected MTP-only draft acceptance EWMA, scaled by 1000, per loaded model (a sum across models "
       "would not be a rate)."},
      {"vi_vazare_rur_prefix_cache_hits_total", "counter",
       "Physical MLX prefix-cache hits accumulated across observed engine steps."},
      {"vi_vazare_rur_prefix_cache_misses_total", "counter",
       "Physical MLX prefix-cache misses accumulated across observed engine steps."},
      {"vi_vazare_rur_prefix_cache_reused_tokens_total", "counter",
       "Prompt tokens physically restored from the MLX prefix cache."},
      {"vi_vazare_rur_prefix_cache_warmup_tokens_total", "counter",
       "Prompt tokens recomputed after an MLX prefix-cache miss."},
      {"vi_vazare_rur_prefix_cache_blocked_entry_too_large_total", "counter",
       "MLX prefix snapshots skipped before serialization because their lower-bound size exceeded the portable cache "
       "budget."},
      {"vi_vazare_rur_flash_next_selected_expert_gathers_total", "counter",
       "Successful selected-expert stack gathers observed in engine steps."},
      {"vi_vazare_rur_flash_next_selected_expert_payload_kib_total", "counter",
       "Selected-expert payload KiB from successful gathers; excludes headers, whole-layer reads and failed gathers."},
      {"vi_vazare_rur_prefill_wall_us_total", "counter", "Total MLX prefill wall time observed in microseconds."},
      {"vi_vazare_rur_prefill_forward_wall_us_total", "counter",
       "Total MLX prefill forward-pass wall time observed in microseconds."},
      {"vi_vazare_rur_prefill_prefix_cache_wall_us_total", "counter",
       "Total MLX prefill prefix-cache work observed in microseconds."},
      {"vi_vazare_rur_prefill_generation_state_wall_us_total", "counter",
       "Total MLX post-prefill generation-state initialization observed in microseconds."},
      {"vi_vazare_rur_mtp_model_policy_active", "gauge",
       "Whether packaged MTP was active in the latest observed route."},
      {"vi_vazare_rur_mtp_model_policy_route_safe", "gauge",
       "Whether the latest observed model route was safe for packaged MTP."},
      {"vi_vazare_rur_mtp_certified_default_on", "gauge",
       "Whether the model pack certifies packaged MTP for default use."},
      {"vi_vazare_rur_mtp_runtime_enabled_by_default", "gauge",
       "Whether the model pack runtime metadata enables packaged MTP by default."},
      {"zo_engine_kv_allocated_blocks_total", "counter",
       "Logical KV blocks allocated over the current model generation lifetime."},
      {"zo_engine_kv_released_blocks_total", "counter",
       "Logical KV blocks returned to the free list over the current model generation lifetime."},
      {"zo_engine_kv_cache_evictions_total", "counter",
       "Retained KV cache entries evicted over the current model generation lifetime."},
      {"zo_engine_kv_free_blocks", "gauge", "Logical KV blocks currently on the free list."},
      {"zo_engine_kv_block_tables", "gauge", "Live request block tables retained by the KV manager."},
      {"zo_engine_kv_prompt_entries", "gauge", "Live request prompt entries retained by the KV manager."},
      {"zo_engine_kv_block_ref_entries", "gauge", "Logical KV block refcount entries currently retained."},
      {"zo_engine_kv_live_prefix_index_keys", "gauge", "Keys currently retained by the live-prefix request index."},
      {"zo_engine_kv_live_prefix_request_refs", "gauge",
       "Request references currently retained by the live-prefix index."},
      {"zo_engine_kv_cached_blocks", "gauge", "Retained prefix-cache block entries currently held by the KV manager."},
      {"zo_engine_kv_cached_child_index_keys", "gauge", "Parent keys currently retained by the cached-child index."},
      {"zo_engine_kv_cached_child_edges", "gauge", "Parent-child edges currently retained by the cached-child index."},
      {"zo_engine_request_active_records", "gauge",
       "Non-terminal request records currently held by the engine request manager."},
      {"zo_engine_request_terminal_snapshots", "gauge",
       "Terminal request snapshots currently retained by the bounded request manager store."},
      {"zo_engine_request_terminal_snapshot_order", "gauge",
       "Request ids currently retained by the terminal-snapshot eviction order."},
      {"zo_engine_request_terminal_snapshot_bytes", "gauge",
       "Prompt, output, and logprob payload bytes retained by terminal request snapshots."},
      {"zo_runtime_kv_pages_total", "gauge",
       "Total KV cache blocks configured across loaded models (DA Ruvidir fleet-dispatch contract)."},
      {"zo_runtime_kv_utilization", "gauge",
       "KV cache block utilization in the latest observed engine step, 0.0-1.0 (DA Ruvidir fleet-dispatch contract)."},
      {"zo_runtime_queue_depth", "gauge",
       "Requests waiting for admission: generation-worker command queue plus scheduler-waiting requests (DA Ruvidir "
       "fleet-dispatch contract)."},
      {"zo_runtime_max_batch_size", "gauge",
       "Configured batched-decode cohort cap (ZO_MLX_BATCHED_DECODE_MAX; DA Ruvidir fleet-dispatch contract). Subtract "
       "the latest per-step scheduled-request gauge for batch headroom. Exported only while at least one native MLX "
       "model is loaded."},
      {"zo_runtime_ttft_p95_ms", "gauge",
       "Nearest-rank p95 of worker-measured time-to-first-token over recent completed native streams, milliseconds (DA "
       "Ruvidir fleet-dispatch contract)."},
      {"zo_runtime_decode_tok_per_sec", "gauge",
       "EWMA of worker-measured decode throughput across completed native streams, tokens/second (DA Ruvidir "
       "fleet-dispatch contract)."},
      {"zo_runtime_error_rate", "gauge",
       "Cumulative server-side error ratio (HTTP 5xx plus gRPC errors over all observed requests), 0.0-1.0 (DA Ruvidir "
       "fleet-dispatch contract)."},
      {"zo_engine_model_execution_turns_total", "counter", "Device execution turns acquired by model and work class."},
      {"zo_engine_model_execution_wait_microseconds_total", "counter",
       "Total time spent waiting for the process-wide device arbiter."},
      {"zo_engine_model_execution_wait_microseconds_max", "gauge",
       "Longest observed wait for the process-wide device arbiter."},
      {"zo_engine_model_execution_hold_microseconds_total", "counter",
       "Total time spent holding the process-wide device arbiter."},
      {"zo_engine_model_execution_hold_microseconds_max", "gauge",
       "Longest observed process-wide device-arbiter turn."},
      {"zo_engine_memory_mlx_active_bytes", "gauge",
       "Process-wide active bytes measured by mlx_get_active_memory; not attributable to one model by MLX."},
      {"zo_engine_memory_mlx_cache_bytes", "gauge",
       "Process-wide reusable allocator-cache bytes measured by mlx_get_cache_memory."},
      {"zo_engine_memory_mlx_peak_bytes", "gauge", "Process-wide peak active bytes measured by mlx_get_peak_memory."},
      {"zo_engine_memory_metal_recommended_working_set_bytes", "gauge",
       "Metal recommended maximum working-set size used as the server memory budget."},
      {"zo_engine_memory_host_resident_bytes", "gauge",
       "Current process resident bytes from task_info; this is host RSS, not MLX-only memory."},
      {"zo_engine_model_memory_weight_artifact_bytes", "gauge",
       "Exact bytes of safetensors files in each loaded model artifact directory; an on-disk attribution input, not an "
       "allocator measurement."},
      {"zo_engine_model_memory_weight_artifact_available", "gauge",
       "Whether exact safetensors artifact bytes are available for this model."},
      {"zo_engine_model_memory_kv_report_available", "gauge",
       "Whether the model has produced a native runner KV memory report."},
      {"zo_engine_model_memory_kv_logical_bytes", "gauge",
       "Logical KV bytes represented by request caches in the latest native runner report."},
      {"zo_engine_model_memory_kv_capacity_bytes", "gauge",
       "Allocated contiguous KV capacity bytes in the latest native runner report; paged views may overlap the pool "
       "slab metric."},
      {"zo_engine_model_memory_kv_linear_state_bytes", "gauge",
       "Recurrent and convolution state bytes not included in attention KV capacity."},
      {"zo_engine_model_memory_kv_paged_pool_slab_bytes", "gauge",
       "Real fixed-slab bytes reserved by a model's shared physical FA block pool."},
      {"zo_engine_model_memory_kv_physical_bytes", "gauge",
       "Derived physical KV attribution: paged pool slabs or contiguous capacity, plus recurrent state, without "
       "double-counting paged views."},
      {"zo_engine_model_memory_prefix_cache_payload_bytes", "gauge",
       "Portable in-memory prefix-cache payload bytes reported by the model runner; excludes disk files."},
      {"zo_engine_model_memory_attributed_device_lower_bound_bytes", "gauge",
       "Model-attributed lower bound from exact weight artifact bytes plus non-double-counted physical KV geometry; "
       "excludes graphs, temporary tensors, and allocator overhead."},
      {"zo_engine_model_kv_topology_info", "gauge",
       "Typed hybrid-KV topology and rollback contract from the latest runner report."},
      {"zo_engine_memory_attributed_device_lower_bound_bytes", "gauge",
       "Sum of per-model weight-artifact plus physical-KV lower-bound attribution."},
      {"zo_engine_memory_unattributed_active_bytes", "gauge",
       "Measured MLX active bytes not covered by the model lower-bound attribution (graphs, temporaries, overhead, or "
       "unavailable artifacts)."},
      {"zo_engine_memory_attribution_excess_bytes", "gauge",
       "Amount by which lower-bound attribution exceeds measured MLX active bytes; non-zero flags attribution "
       "assumptions that need review."},
      {"zo_engine_memory_attribution_coverage_basis_points", "gauge",
       "Attributed lower-bound share of measured MLX active bytes, capped at 10000 basis points; inspect excess_bytes "
       "when capped."},
  };
  state::AppState app = full_page_app_state();
  const std::string page = metrics_page(app);
  std::vector<std::string> expected, actual;
  for (const Family& f : kFamilies) {
    // Each family yields two entries, help first and type second, which matches the order on the
    // page. A header pair written the other way round would fail.
    expected.push_back(std::string("# HELP ") + f.name + " " + f.help);
    expected.push_back(std::string("# TYPE ") + f.name + " " + f.type);
  }
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    // Keeps the header lines and drops the samples, which begin with a metric name. Sample values
    // may therefore vary from run to run, such as the memory readings, without affecting the
    // comparison.
    if (line.starts_with("# ")) actual.push_back(line);
  }
  // Comparing the whole lists catches a missing, additional, duplicated, reordered or reworded
  // header, each of which would slip past a lookup by name.
  EXPECT_EQ(actual, expected);
  // Every line ends with a single line feed: no carriage return, no blank line.
  EXPECT_TRUE(page.ends_with("\n"));
  // This relies on the model ids in use, which contain no carriage return. As the escaping test
  // above shows, one inside an id is written out unchanged.
  EXPECT_EQ(page.find('\r'), std::string::npos);
  EXPECT_EQ(page.find("\n\n"), std::string::npos);
  (void)state::AppState::retire(app.snapshot_for_model("m\"2").value());
}

// promtool (Debian's prometheus package) reads a full page: it must parse, and its lint may
// only object to the naming style of names fixed by the catalogue (unit words and
// abbreviations, the "_total" of the zo_runtime_kv_pages_total gauge).
TEST(MetricsPage, PromtoolAcceptsThePage) {
  // A trial run with a short limit finds out whether the tool exists. Failing to start it and
  // getting a failing exit status both lead to a skip, so a machine without it does not report a
  // broken page.
  auto version = base::run({"promtool", "--version"}, {}, std::chrono::seconds(10));
  if (!version.ok() || !version->status.success()) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh)";
  state::AppState app = full_page_app_state();
  base::TempDir dir;
  const auto file = dir.path() / "page.prom";
  // The temporary stream is closed at the semicolon, so the complete page is on disk before the
  // shell opens the file.
  std::ofstream(file) << metrics_page(app);
  // A shell is used because the tool reads the page from standard input and because its messages
  // have to be merged into the captured output. The second "sh" fills $0, which makes the path $1;
  // passed as a quoted argument and not pasted into the script, a path with spaces still works.
  auto out = base::run({"sh", "-c", "promtool check metrics < \"$1\" 2>&1", "sh", file.string()}, {},
                       std::chrono::seconds(30));
  // Has to end the test on failure, as the following lines read the result through `out`.
  ASSERT_TRUE(out.ok());
  // Exit 0: clean; 3: lint findings only; anything else: the page did not parse.
  EXPECT_TRUE(out->status.code == 0 || out->status.code == 3) << out->status.text() << "\n" << out->stdout_data;
  // Without any findings the loop body does not run and the test passes. Otherwise each line of
  // output has to be one of the accepted naming remarks, so a new kind of finding fails even
  // though exit status 3 is allowed.
  std::istringstream lines(out->stdout_data);
  std::string line;
  while (std::getline(lines, line)) {
    // The first two remarks are matched as part of a line, because they may concern several
    // metrics, for example zo_engine_model_execution_wait_microseconds_total. The third is
    // compared as a whole line, so the "_total" exception covers that single gauge and another
    // gauge with the same suffix would be reported.
    const bool naming = line.find("use base unit \"seconds\" instead of \"microseconds\"") != std::string::npos ||
                        line.find("metric names should not contain abbreviated units") != std::string::npos ||
                        line == "zo_runtime_kv_pages_total non-counter metrics should not have \"_total\" suffix";
    EXPECT_TRUE(naming) << line;
  }
  (void)state::AppState::retire(app.snapshot_for_model("m\"2").value());
}

}  // namespace
}  // namespace zo::server::metrics
