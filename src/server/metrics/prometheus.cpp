/*
 * Assembles the metrics page as one string from server counters, worker and admission state,
 * engine-step values, device-arbiter statistics and memory readings, and serves it as a plain-text
 * response. metrics_page takes the live-model list once and hands it, or the id set built from it,
 * to the groups that need it, so they agree on which models are loaded. The groups then append
 * their families to the same buffer in a fixed order. Values are read one after another from a
 * running server, so two of them need not describe the same instant. Between calls only the static
 * family tables remain.
 */
#include "server/metrics/prometheus.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "base/saturating.h"
#include "server/metrics/exposition.h"
#include "server/metrics/step_gauges.h"

namespace zo::server::metrics {
namespace {

using base::sat_add;
using StepList = std::vector<std::pair<std::string, EngineStepGauges>>;

// 256 commands per generation worker.
constexpr std::uint64_t kWorkerQueueCapacity = 256;
// Ends the sentence itself, so a help text that goes through summed must come without a closing
// full stop.
constexpr std::string_view kSummedSuffix = " (unlabeled: summed across loaded models).";

// Group 1: server traffic.
void append_traffic(std::string& out, const state::ServerMetrics& m) {
  // Relaxed loads are enough because each number is printed on its own and no other data is
  // reached through it. The price is that related counters may be slightly out of step, for
  // example the request total and the status totals.
  auto load = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  append_metric(out, "zo_engine_http_requests_total", "Total HTTP requests observed by zo-engine-server.", "counter",
                load(m.http_requests_total));
  append_metric(out, "zo_engine_http_requests_in_flight", "HTTP requests currently executing inside zo-engine-server.",
                "gauge", load(m.http_requests_in_flight));
  append_metric(out, "zo_engine_http_status_2xx_total", "HTTP responses with 2xx status.", "counter",
                load(m.http_status_2xx_total));
  append_metric(out, "zo_engine_http_status_4xx_total", "HTTP responses with 4xx status.", "counter",
                load(m.http_status_4xx_total));
  append_metric(out, "zo_engine_http_status_5xx_total", "HTTP responses with 5xx status.", "counter",
                load(m.http_status_5xx_total));
  append_metric(out, "zo_engine_grpc_requests_total", "Total gRPC requests observed by zo-engine-server.", "counter",
                load(m.grpc_requests_total));
  append_metric(out, "zo_engine_grpc_requests_in_flight", "gRPC requests currently executing inside zo-engine-server.",
                "gauge", load(m.grpc_requests_in_flight));
  append_metric(out, "zo_engine_grpc_status_ok_total",
                "gRPC responses observed with an OK status. Successful unary and all streaming responses carry their "
                "real status in HTTP/2 trailers, invisible at this layer, so those are counted here by default.",
                "counter", load(m.grpc_status_ok_total));
  append_metric(out, "zo_engine_grpc_status_error_total",
                "gRPC responses observed with a non-OK grpc-status response header (e.g. auth rejections).", "counter",
                load(m.grpc_status_error_total));
}

// Group 2: admission and generation workers.
void append_workers(std::string& out, const state::AppState& app, const std::vector<state::LiveState>& live) {
  // This figure is the shared admission count; the per-model family further down uses each model's
  // own admission object.
  append_metric(out, "zo_engine_jobs_in_flight", "Engine jobs holding shared HTTP and gRPC admission capacity.",
                "gauge", app.admission()->in_flight());
  std::vector<ModelSample> jobs;
  std::uint64_t pending = 0, queued = 0, streams = 0, buffered = 0;
  // Starts false for an empty list, so a server with no model reports not ready; from here on the
  // loop can only clear it.
  bool ready = !live.empty();
  for (const state::LiveState& l : live) {
    // Added before the service check, so every live model gets a line, with 0 when it has no
    // admission object.
    jobs.emplace_back(*l.model_id, l.admission ? l.admission->in_flight() : 0);
    // A model without a service makes the whole server not ready and adds nothing to the sums. The
    // continue is required because the service is dereferenced right after.
    if (!l.service) {
      ready = false;
      continue;
    }
    const generation::ServiceState& s = *l.service->state();
    // The four counts are separate loads, so a command that moves from queued to active in between
    // can show up in both sums or in neither.
    pending += s.pending_jobs.load(std::memory_order_acquire);
    queued += s.queued_commands.load(std::memory_order_acquire);
    streams += s.active_streams.load(std::memory_order_acquire);
    buffered += s.buffered_stream_events.load(std::memory_order_acquire);
    // Once one worker is not ready the flag stays false, and later flags are no longer even
    // loaded.
    ready = ready && s.ready.load(std::memory_order_acquire);
  }
  append_model_gauge(out, "zo_engine_model_jobs_in_flight",
                     "Engine jobs holding one loaded model generation's admission scope.", jobs);
  append_metric(out, "zo_engine_generation_jobs_pending",
                "Commands and active streams owned by loaded model generation workers.", "gauge", pending);
  append_metric(out, "zo_engine_generation_commands_queued",
                "Commands waiting in loaded model generation workers' bounded queues.", "gauge", queued);
  // Follows from the length of the live list: three models give 3 * 256 = 768.
  append_metric(out, "zo_engine_generation_command_queue_capacity",
                "Combined queue capacity of loaded model generation workers.", "gauge",
                kWorkerQueueCapacity * live.size());
  append_metric(out, "zo_engine_generation_active_streams", "Native streams owned by loaded model generation workers.",
                "gauge", streams);
  append_metric(out, "zo_engine_generation_buffered_stream_events",
                "Loaded model generation events buffered behind backpressured consumers.", "gauge", buffered);
  const state::ServerMetrics& m = *app.metrics();
  append_metric(out, "zo_engine_generation_saturated_commands_total",
                "Commands rejected because the bounded native generation queue was full.", "counter",
                m.generation_saturated_commands_total.load(std::memory_order_relaxed));
  append_metric(out, "zo_engine_generation_stream_backlog_overflows_total",
                "Native streams cancelled after exceeding the bounded worker event backlog.", "counter",
                m.generation_stream_backlog_overflows_total.load(std::memory_order_relaxed));
  append_metric(out, "zo_engine_generation_worker_ready",
                "Whether every loaded model generation worker can accept commands.", "gauge", ready ? 1 : 0);
  append_metric(out, "zo_engine_generation_completed_requests_total",
                "Native generation requests that reached a terminal response in this server process.", "counter",
                m.generation_completed_requests_total.load(std::memory_order_relaxed));
}

// Group 3: request-owner index.
void append_request_owners(std::string& out, const state::RequestOwnerCounts& c) {
  // The two counts are compared before subtracting because an unsigned difference would wrap. 5
  // owners with 2 terminal give 3 active, while 2 owners with 5 terminal give 0 and not a number
  // near 2^64.
  const std::uint64_t active = c.owners > c.terminal_owners ? c.owners - c.terminal_owners : 0;
  append_metric(out, "zo_engine_request_owners", "Request-owner records retained by the process.", "gauge", c.owners);
  append_metric(out, "zo_engine_request_active_owners", "Non-terminal request-owner records retained by the process.",
                "gauge", active);
  append_metric(out, "zo_engine_request_terminal_owners",
                "Terminal request-owner records retained by the bounded owner index.", "gauge", c.terminal_owners);
  append_metric(out, "zo_engine_request_terminal_owner_queue_entries",
                "Request ids retained across bounded terminal-owner queues.", "gauge", c.queue_entries);
  append_metric(out, "zo_engine_request_terminal_owner_queues",
                "Generation-scoped terminal-owner queues retained by the process.", "gauge", c.queues);
}

// An engine-step family: aggregate (base + per-model sum) unless `per_model_only`, then one
// `model` line per entry.
void append_step_metric(std::string& out, std::string_view name, std::string_view help, bool counter,
                        const StepList& models, std::uint64_t base, int field, bool per_model_only = false) {
  // The counter flag decides the TYPE line only; whether a base is added was settled by the
  // caller, which passes 0 for gauges.
  append_family_header(out, name, help, counter ? "counter" : "gauge");
  if (!per_model_only) {
    std::uint64_t sum = 0;  // wraps modulo 2^64, the base is added with saturation
    for (const auto& [id, g] : models) sum += g.at(field);
    // With a base of 10 and two models at 3 and 4 this line shows 17. The labelled lines that
    // follow show 3 and 4 without the base, so they need not add up to it.
    append_sample(out, name, sat_add(base, sum));
  }
  for (const auto& [id, g] : models) append_model_sample(out, name, id, g.at(field));
}

// One row of a family table. The name and help are views that own nothing, so the text behind them
// must live until the family has been written. The field number is the index given to
// EngineStepGauges::at, and counter selects both the TYPE word and whether the retired base
// applies.
struct StepFamily {
  std::string_view name;
  std::string_view help;
  bool counter;
  int field;
};

// Returns an owning string. Callers store it in a local before building a StepFamily from it,
// because the view in the struct would otherwise point at a destroyed temporary.
std::string summed(std::string_view help) { return std::string(help).append(kSummedSuffix); }

// Group 4: engine steps. `retired` supplies the base of every counter family.
void append_engine_steps(std::string& out, const StepList& models, const EngineStepGauges& retired) {
  // Counters start from the retired totals, so work recorded there still counts in the aggregate
  // when its model is no longer listed. Gauges start from 0, since they describe a present state
  // that a retired model no longer has.
  auto family = [&](const StepFamily& f, bool per_model_only = false) {
    append_step_metric(out, f.name, f.help, f.counter, models, f.counter ? retired.at(f.field) : 0, f.field,
                       per_model_only);
  };
  // The last number of a row picks the value, so a row and the indexes of EngineStepGauges must
  // change together; a wrong number would publish another metric's value under this name without
  // any error. Row order is page order. These help texts have no full stop because the loop below
  // sends them through summed.
  static const StepFamily kLeading[] = {
      {"zo_engine_steps_total", "Successful engine steps observed by the current server process", true, 1},
      {"zo_engine_scheduled_requests_total", "Requests scheduled across successful engine steps", true, 2},
      {"zo_engine_scheduled_tokens_total", "Tokens scheduled across successful engine steps", true, 3},
      {"zo_engine_step_scheduled_requests", "Requests scheduled in the latest observed engine step", false, 4},
      {"zo_engine_step_scheduled_tokens", "Tokens scheduled in the latest observed engine step", false, 5},
      {"zo_engine_step_kv_usage_blocks", "KV cache blocks used in the latest observed engine step", false, 6},
      {"zo_engine_step_waiting_requests", "Requests waiting for scheduler admission in the latest observed engine step",
       false, 7},
      {"zo_engine_step_prefix_hits_total", "Prefix cache hits accumulated across observed engine steps", true, 8},
      {"zo_engine_mtp_draft_tokens_total", "Speculative draft tokens proposed across observed engine steps", true, 25},
      {"zo_engine_mtp_accepted_tokens_total", "Speculative draft tokens accepted across observed engine steps", true,
       26},
      {"zo_engine_mtp_direct_fallback_steps_total",
       "Decode steps that fell back to direct (non-speculative) decode across observed engine steps", true, 27},
  };
  for (const StepFamily& f : kLeading) {
    // The string lives for one pass of the loop, which is long enough because family writes the
    // text out before returning.
    std::string help = summed(f.help);
    family({f.name, help, f.counter, f.field});
  }
  // One counter family per fallback reason, with both the metric name and the help text built from
  // the key. Adding a key to the list therefore adds a family here without another table row.
  for (std::size_t i = 0; i < kDirectFallbackReasonKeys.size(); ++i) {
    // Each key is expected to begin with the prefix, and only the prefix's length is cut off. A
    // key shorter than the prefix would make substr throw.
    std::string_view reason = kDirectFallbackReasonKeys[i].substr(kDirectFallbackKeyPrefix.size());
    std::string name = "zo_engine_flash_next_mtp_direct_fallback_" + std::string(reason) + "_total";
    std::string help = summed("Deraz Ariz MTP decode steps served direct because of `" + std::string(reason) +
                              "` across observed engine steps");
    // The position in the key list is the link to the value: the third key, i = 2, reads index 42.
    // Reordering the keys without the indexes would swap the counts between reasons. Index 47 is
    // used by the acceptance rate below, so there is room for seven reasons, 40 to 46.
    family({name, help, true, 40 + static_cast<int>(i)});
  }
  // All rows are counters, so their totals include the retired base. Like the first table, the
  // texts rely on summed for their ending.
  static const StepFamily kMtp[] = {
      {"zo_engine_flash_next_mtp_attach_failed_total",
       "Deraz Ariz MTP steps observed while the candidate's draft head had failed to attach across observed engine "
       "steps",
       true, 28},
      {"zo_engine_flash_next_mtp_cursor_initialized_total",
       "Deraz Ariz MTP cold prefills that created a draft cursor across observed engine steps", true, 29},
      {"zo_engine_flash_next_mtp_cursor_restored_total",
       "Deraz Ariz MTP draft cursors restored from a prefix-cache snapshot sidecar across observed engine steps", true,
       30},
      {"zo_engine_flash_next_mtp_resumed_without_cursor_total",
       "Deraz Ariz MTP prefill quanta that resumed a cached prefix without a draft cursor across observed engine steps",
       true, 31},
      {"zo_engine_flash_next_mtp_prefill_absorb_failures_total",
       "Deraz Ariz MTP prefill quanta whose draft cursor was discarded by an absorb failure across observed engine "
       "steps",
       true, 32},
      {"zo_engine_flash_next_mtp_cursor_dropped_total",
       "Deraz Ariz MTP draft cursors dropped by fallback, misalignment, or step errors across observed engine steps",
       true, 33},
      {"zo_engine_flash_next_mtp_cursor_paused_steps_total",
       "Deraz Ariz MTP decode steps served direct while the draft cursor was paused for a later catch-up across "
       "observed engine steps",
       true, 34},
      {"zo_engine_flash_next_mtp_cursor_resumed_total",
       "Deraz Ariz MTP paused draft cursors that caught up through their buffered rows and resumed proposing across "
       "observed engine steps",
       true, 35},
      {"zo_engine_flash_next_mtp_cursor_pause_overflows_total",
       "Deraz Ariz MTP paused draft cursors dropped because their catch-up buffer filled across observed engine steps",
       true, 36},
      {"zo_engine_flash_next_mtp_verified_steps_total",
       "Deraz Ariz MTP draft steps that completed verification across observed engine steps", true, 37},
      {"zo_engine_flash_next_mtp_accepted_steps_total",
       "Deraz Ariz MTP verified steps whose draft token was accepted across observed engine steps", true, 38},
      {"zo_engine_flash_next_mtp_step_errors_total",
       "Deraz Ariz MTP cursor steps that failed with an error before publishing state across observed engine steps",
       true, 39},
  };
  for (const StepFamily& f : kMtp) {
    std::string help = summed(f.help);
    family({f.name, help, f.counter, f.field});
  }
  // This family has no aggregate line, so without models it would be a header with no samples.
  if (!models.empty()) {
    // Passed as a per-model family by the final true. The value is an integer in thousandths, so
    // 850 stands for a rate of 0.85.
    family({"zo_engine_mtp_accept_rate_ewma_x1000",
            "Latest cascade-corrected MTP-only draft acceptance EWMA, scaled by 1000, per loaded model (a sum across "
            "models would not be a rate).",
            false, 47},
           true);
  }
  // These help texts are whole sentences and go to family directly, without the summed suffix,
  // although the unlabelled line is still the sum over the models plus the base. The indexes are
  // not in ascending order, so a new row needs its number checked against the table and not
  // guessed from its neighbours.
  static const StepFamily kRur[] = {
      {"vi_vazare_rur_prefix_cache_hits_total",
       "Physical MLX prefix-cache hits accumulated across observed engine steps.", true, 50},
      {"vi_vazare_rur_prefix_cache_misses_total",
       "Physical MLX prefix-cache misses accumulated across observed engine steps.", true, 51},
      {"vi_vazare_rur_prefix_cache_reused_tokens_total", "Prompt tokens physically restored from the MLX prefix cache.",
       true, 52},
      {"vi_vazare_rur_prefix_cache_warmup_tokens_total", "Prompt tokens recomputed after an MLX prefix-cache miss.",
       true, 53},
      {"vi_vazare_rur_prefix_cache_blocked_entry_too_large_total",
       "MLX prefix snapshots skipped before serialization because their lower-bound size exceeded the portable cache "
       "budget.",
       true, 54},
      {"vi_vazare_rur_flash_next_selected_expert_gathers_total",
       "Successful selected-expert stack gathers observed in engine steps.", true, 48},
      {"vi_vazare_rur_flash_next_selected_expert_payload_kib_total",
       "Selected-expert payload KiB from successful gathers; excludes headers, whole-layer reads and failed gathers.",
       true, 49},
      {"vi_vazare_rur_prefill_wall_us_total", "Total MLX prefill wall time observed in microseconds.", true, 55},
      {"vi_vazare_rur_prefill_forward_wall_us_total",
       "Total MLX prefill forward-pass wall time observed in microseconds.", true, 56},
      {"vi_vazare_rur_prefill_prefix_cache_wall_us_total",
       "Total MLX prefill prefix-cache work observed in microseconds.", true, 57},
      {"vi_vazare_rur_prefill_generation_state_wall_us_total",
       "Total MLX post-prefill generation-state initialization observed in microseconds.", true, 58},
  };
  for (const StepFamily& f : kRur) family(f);
  // The policy gauges answer yes-or-no questions about one model. A sum over models would no
  // longer be such an answer, so they are written per model only, and not at all when the list is
  // empty.
  if (!models.empty()) {
    static const StepFamily kPolicy[] = {
        {"vi_vazare_rur_mtp_model_policy_active", "Whether packaged MTP was active in the latest observed route.",
         false, 59},
        {"vi_vazare_rur_mtp_model_policy_route_safe",
         "Whether the latest observed model route was safe for packaged MTP.", false, 60},
        {"vi_vazare_rur_mtp_certified_default_on", "Whether the model pack certifies packaged MTP for default use.",
         false, 61},
        {"vi_vazare_rur_mtp_runtime_enabled_by_default",
         "Whether the model pack runtime metadata enables packaged MTP by default.", false, 62},
    };
    for (const StepFamily& f : kPolicy) family(f, true);
  }
  // Counters with a retired base, which is why they come before the early return below and are
  // written even when no model is loaded.
  static const StepFamily kKvTotals[] = {
      {"zo_engine_kv_allocated_blocks_total", "Logical KV blocks allocated over the current model generation lifetime.",
       true, 9},
      {"zo_engine_kv_released_blocks_total",
       "Logical KV blocks returned to the free list over the current model generation lifetime.", true, 10},
      {"zo_engine_kv_cache_evictions_total",
       "Retained KV cache entries evicted over the current model generation lifetime.", true, 11},
  };
  for (const StepFamily& f : kKvTotals) family(f);
  // With no models left only retired totals have something to say, so the size gauges are dropped
  // instead of being shown as 0.
  if (models.empty()) return;
  // Current sizes, all gauges: the unlabelled line is the plain sum over the loaded models and
  // each model's own line follows it.
  static const StepFamily kKvSizes[] = {
      {"zo_engine_kv_free_blocks", "Logical KV blocks currently on the free list.", false, 12},
      {"zo_engine_kv_block_tables", "Live request block tables retained by the KV manager.", false, 13},
      {"zo_engine_kv_prompt_entries", "Live request prompt entries retained by the KV manager.", false, 14},
      {"zo_engine_kv_block_ref_entries", "Logical KV block refcount entries currently retained.", false, 15},
      {"zo_engine_kv_live_prefix_index_keys", "Keys currently retained by the live-prefix request index.", false, 16},
      {"zo_engine_kv_live_prefix_request_refs", "Request references currently retained by the live-prefix index.",
       false, 17},
      {"zo_engine_kv_cached_blocks", "Retained prefix-cache block entries currently held by the KV manager.", false,
       18},
      {"zo_engine_kv_cached_child_index_keys", "Parent keys currently retained by the cached-child index.", false, 19},
      {"zo_engine_kv_cached_child_edges", "Parent-child edges currently retained by the cached-child index.", false,
       20},
      {"zo_engine_request_active_records", "Non-terminal request records currently held by the engine request manager.",
       false, 21},
      {"zo_engine_request_terminal_snapshots",
       "Terminal request snapshots currently retained by the bounded request manager store.", false, 22},
      {"zo_engine_request_terminal_snapshot_order",
       "Request ids currently retained by the terminal-snapshot eviction order.", false, 23},
      {"zo_engine_request_terminal_snapshot_bytes",
       "Prompt, output, and logprob payload bytes retained by terminal request snapshots.", false, 24},
  };
  for (const StepFamily& f : kKvSizes) family(f);
}

// Nearest-rank p95 of a non-empty window.
std::uint64_t ttft_p95(std::vector<std::uint64_t> window) {
  // The window was passed by value, so sorting reorders only this function's own vector.
  std::sort(window.begin(), window.end());
  // Integer form of rounding 0.95 * n up. For 20 values it is 1999 / 100 = 19, the 19th smallest;
  // for a single value it is 194 / 100 = 1. An empty window would give k = 0 and an index below
  // the start, which is why the caller checks first.
  const std::size_t k = (95 * window.size() + 99) / 100;
  return window[k - 1];
}

// Group 5: fleet-dispatch summary.
void append_fleet_dispatch(std::string& out, const state::AppState& app, const std::vector<state::LiveState>& live,
                           const StepList& models) {
  // The first loop gathers what the live list knows, namely configured blocks, queued commands and
  // the backend; the second gathers what the step values know. The gauges below combine the two.
  std::uint64_t pages = 0, queued = 0;
  bool native = false;
  for (const state::LiveState& l : live) {
    // A model without a session config adds no blocks to the total.
    if (l.session_config) pages += l.session_config->kv_config.total_blocks;
    if (l.service) queued += l.service->state()->queued_commands.load(std::memory_order_acquire);
    // One model with the selected backend is enough, and models without a runtime report are
    // passed over.
    native = native || (l.runtime_report && l.runtime_report->selected_backend == sdk::SelectedBackend::Mlx);
  }
  std::uint64_t used = 0, waiting = 0;
  for (const auto& [id, g] : models) {
    // Indexes 6 and 7 are the same values the step tables publish as used KV blocks and waiting
    // requests.
    used += g.at(6);
    waiting = sat_add(waiting, g.at(7));
  }
  append_metric(out, "zo_runtime_kv_pages_total",
                "Total KV cache blocks configured across loaded models (DA Ruvidir fleet-dispatch contract).", "gauge",
                pages);
  // The utilization needs a step entry for the used blocks and a non-zero total for the division,
  // so it is left out when either is missing. Both numbers are turned into doubles first, as
  // integer division would give 0 for any partial use: 30 of 120 blocks gives 0.25. The used count
  // comes from a step and the total from configuration, so the ratio is held to 1.0.
  if (!models.empty() && pages != 0) {
    append_gauge_f64(out, "zo_runtime_kv_utilization",
                     "KV cache block utilization in the latest observed engine step, 0.0-1.0 (DA Ruvidir "
                     "fleet-dispatch contract).",
                     std::min(1.0, static_cast<double>(used) / static_cast<double>(pages)));
  }
  // The two waiting places are added: 3 commands in worker queues and 5 requests waiting in the
  // schedulers give 8. This family is written even when both are 0.
  append_metric(out, "zo_runtime_queue_depth",
                "Requests waiting for admission: generation-worker command queue plus scheduler-waiting requests (DA "
                "Ruvidir fleet-dispatch contract).",
                "gauge", sat_add(queued, waiting));
  // The cap comes from the environment configuration and not from a model, so a loaded model on
  // this backend is the condition for showing it.
  if (native) {
    append_metric(out, "zo_runtime_max_batch_size",
                  "Configured batched-decode cohort cap (ZO_MLX_BATCHED_DECODE_MAX; DA Ruvidir fleet-dispatch "
                  "contract). Subtract the latest per-step scheduled-request gauge for batch headroom. Exported only "
                  "while at least one native MLX model is loaded.",
                  "gauge", app.env_config().batched_decode_max);
  }
  const state::ServerMetrics& m = *app.metrics();
  std::vector<std::uint64_t> window;
  {
    // The statistics object is needed only until its window has been copied, and the block ends
    // its life there.
    state::ServingStats serving = m.serving();
    window.assign(serving.ttft_window_ms.begin(), serving.ttft_window_ms.end());
  }
  // ttft_p95 must not be called with an empty window, so the family is absent until a first
  // measurement exists.
  if (!window.empty()) {
    append_metric(out, "zo_runtime_ttft_p95_ms",
                  "Nearest-rank p95 of worker-measured time-to-first-token over recent completed native streams, "
                  "milliseconds (DA Ruvidir fleet-dispatch contract).",
                  "gauge", ttft_p95(std::move(window)));
  }
  // Asks for the statistics a second time, so the rate may already include a stream that the
  // window above does not. Without a value the family is left out; a non-finite value is dropped
  // later by append_gauge_f64.
  if (std::optional<double> rate = m.serving().decode_tok_per_sec_ewma) {
    append_gauge_f64(out, "zo_runtime_decode_tok_per_sec",
                     "EWMA of worker-measured decode throughput across completed native streams, tokens/second (DA "
                     "Ruvidir fleet-dispatch contract).",
                     *rate);
  }
  const std::uint64_t requests = sat_add(m.http_requests_total.load(std::memory_order_relaxed),
                                         m.grpc_requests_total.load(std::memory_order_relaxed));
  // Only 5xx responses and gRPC errors count here; 4xx responses raise the number of requests but
  // not the number of errors.
  const std::uint64_t errors = sat_add(m.http_status_5xx_total.load(std::memory_order_relaxed),
                                       m.grpc_status_error_total.load(std::memory_order_relaxed));
  // Guards the division, so the ratio is missing before the first request. 3 responses with 5xx
  // and 1 gRPC error over 200 requests give 0.02.
  if (requests != 0) {
    append_gauge_f64(out, "zo_runtime_error_rate",
                     "Cumulative server-side error ratio (HTTP 5xx plus gRPC errors over all observed requests), "
                     "0.0-1.0 (DA Ruvidir fleet-dispatch contract).",
                     static_cast<double>(errors) / static_cast<double>(requests));
  }
}

// Group 6: device arbiter.
void append_arbiter(std::string& out, const generation::ModelExecutionArbiter& arbiter,
                    const std::set<std::string>& live_ids) {
  using Key = std::pair<std::string, generation::ExecutionWorkClass>;
  // The lambda returns the statistics by value, so all the filtering and formatting below works on
  // a copy, outside the call to with_state.
  auto stats = arbiter.with_state([](const generation::ModelExecutionState& s) { return s.stats; });
  std::vector<std::pair<Key, generation::ModelExecutionStats>> entries;
  for (auto& [key, value] : stats) {
    // Entries are keyed by model id and work class. Those of models that are not in the live set
    // are passed over, so this group names the same models as the rest of the page.
    if (live_ids.count(key.first)) entries.emplace_back(key, value);
  }
  // Leaves before any header is written, so the group is absent, not empty, when no live model has
  // an entry.
  if (entries.empty()) return;
  // Plays the part of StepFamily for arbiter statistics, but picks its value by member pointer
  // instead of by index, so the compiler checks that the field exists.
  struct ArbiterFamily {
    std::string_view name;
    std::string_view help;
    bool counter;
    std::uint64_t generation::ModelExecutionStats::*field;
  };
  static const ArbiterFamily kFamilies[] = {
      {"zo_engine_model_execution_turns_total", "Device execution turns acquired by model and work class.", true,
       &generation::ModelExecutionStats::turns},
      {"zo_engine_model_execution_wait_microseconds_total",
       "Total time spent waiting for the process-wide device arbiter.", true,
       &generation::ModelExecutionStats::wait_us_total},
      {"zo_engine_model_execution_wait_microseconds_max", "Longest observed wait for the process-wide device arbiter.",
       false, &generation::ModelExecutionStats::wait_us_max},
      {"zo_engine_model_execution_hold_microseconds_total", "Total time spent holding the process-wide device arbiter.",
       true, &generation::ModelExecutionStats::hold_us_total},
      {"zo_engine_model_execution_hold_microseconds_max", "Longest observed process-wide device-arbiter turn.", false,
       &generation::ModelExecutionStats::hold_us_max},
  };
  // Families form the outer loop because the text format wants all samples of one metric together
  // below its header. Looping over the entries first would scatter each family across the group.
  for (const ArbiterFamily& f : kFamilies) {
    append_family_header(out, f.name, f.help, f.counter ? "counter" : "gauge");
    for (const auto& [key, s] : entries) {
      // The expression reads the member that f.field points to inside s, since the dot binds
      // tighter than the member-pointer operator. A model with two work classes gets two lines
      // that differ only in the work_class label.
      append_model_sample(out, f.name, key.first, s.*f.field, {{"work_class", generation::label(key.second)}});
    }
  }
}

}  // namespace

// Collects its inputs in dependency order: the live list, then the id set, then the step list
// filtered by that set, because the later groups take these as arguments. The order of the append
// calls is the order of the groups on the page.
std::string metrics_page(const state::AppState& app) {
  // 1. The live-model list, ascending model id.
  const std::vector<state::LiveState> live = app.snapshots();
  std::string out;
  append_traffic(out, *app.metrics());
  append_workers(out, app, live);
  append_request_owners(out, app.request_owner_counts());
  // The per-model step list of loaded models only, and the retired totals.
  std::set<std::string> live_ids;
  // The set makes the membership tests below and in append_arbiter cheap.
  for (const state::LiveState& l : live) live_ids.insert(*l.model_id);
  StepList models;
  // The step statistics may hold ids that are not in the live list, so each entry is checked
  // before it is converted. A live model without step statistics has no entry in models, yet still
  // appears in the worker and memory groups.
  for (const auto& [id, stats] : app.metrics()->step_stats()) {
    if (live_ids.count(id)) models.emplace_back(id, EngineStepGauges::from(stats));
  }
  const EngineStepGauges retired = EngineStepGauges::from(app.metrics()->retired_step_totals());
  // Index 1 is the number of successful steps. On a server with no step entries and no retired
  // steps the whole group is skipped; once steps have been retired it is still written, with an
  // empty model list, so the counters keep their totals.
  if (!models.empty() || retired.at(1) != 0) append_engine_steps(out, models, retired);
  // Takes both lists because its gauges mix configuration from the live models with values from
  // their latest steps.
  append_fleet_dispatch(out, app, live, models);
  append_arbiter(out, *app.execution_arbiter(), live_ids);
  // Fetches the step statistics again for the KV reports, so these may be a little newer than the
  // step values printed above. The live list is the one taken at the start, which keeps the set of
  // models the same.
  append_memory_metrics(out, model_memory_samples(live, app.metrics()->step_stats()), read_process_memory());
  return out;
}

// Builds the page anew for each call and answers with status 200. The content type carries the
// version of the text format, which tells a scraper how to parse the body.
http::Response prometheus_metrics(const state::AppState& state) {
  http::Response res = http::Response::text(200, metrics_page(state));
  res.headers.set("content-type", "text/plain; version=0.0.4");
  return res;
}

}  // namespace zo::server::metrics
