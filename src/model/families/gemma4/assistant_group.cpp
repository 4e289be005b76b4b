// Coalesced verification of the Gemma 4 assistant drafts of several greedy rows: every row
// builds its verify forward over [last token, draft...] on its own cache, one evaluation runs
// them all, and then each row is accepted, rolled back, drafted again and committed on its own,
// exactly as its MTP decode cycle would do it alone.
#include <chrono>

#include "base/log.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/execution/row_exact_group.h"
#include "model/execution/stop_pipeline.h"
#include "model/families/gemma4/assistant_group.h"
#include "model/families/gemma4/gemma4_assistant_cycle.h"
#include "model/fastpath/speculation_switches.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/verify_window.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

// One verified request, out of the registry for the whole group.
struct AssistantRow {
  std::size_t index = 0;
  const core::ExecutionItem* item = nullptr;
  const core::RunnerRequestContext* context = nullptr;
  RequestState state;
  SamplingParams params;  // the request's sampling settings, without its seed
  std::vector<std::uint32_t> draft;
  std::vector<DraftSource> sources;
  bool had_distributions = false;
  std::uint32_t last = 0;
  std::uint64_t start = 0;  // the committed length before the verify
  std::optional<forward::WindowForward> verify;
  std::optional<MlxArray> argmax;  // [K + 1] u32
  std::uint32_t forward_us = 0;
  bool banded = false;  // the verify kept the sensitive float32 band

  explicit AssistantRow(RequestState s) : state(std::move(s)) {}
};

}  // namespace

bool assistant_row_ready(const RequestState& s) {
  if (!s.mtp_cycle || s.mtp_off || s.mtp_cycle->mtp_off || !s.mtp_cycle->drafter) return false;
  const PendingMtpProposal& p = s.mtp_cycle->pending;
  if (p.tokens.empty() || p.lazy_tokens || p.sources.size() != p.tokens.size()) return false;
  for (DraftSource src : p.sources) {
    if (src != DraftSource::Assistant) return false;
  }
  return !s.pending_direct_token.has_value() && s.decided_tokens.empty() && !s.report_logprobs;
}

// A refused head trim leaves the head cache as it was: only the target cache's trim decides
// whether the row fails.
void roll_back_assistant_head(MtpCycleState& m, std::size_t drafted, std::size_t accepted) {
  if (accepted >= drafted) return;
  const std::uint64_t rejected = drafted - accepted;
  m.head_committed = m.head_committed > rejected ? m.head_committed - rejected : 0;
  if (m.head_cache.seq_len() > m.head_committed) static_cast<void>(m.head_cache.trim_to(m.head_committed));
}

namespace {

// The request side of a row's cycle: its sampling settings and generator (the next draft is
// drawn with them in the assistant's sampled mode), its n-gram table and its output so far.
MtpCycleRequest row_request(AssistantRow& row) {
  MtpCycleRequest r;
  r.params = &row.params;
  r.rng = &row.state.rng;
  r.ngram_table = &row.state.ngram_table;
  r.history = row.state.generated_tokens;
  return r;
}

std::uint32_t us_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
  return us <= 0 ? 0 : us >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(us);
}

// Takes out of the registry the states of the members that still qualify (a state that does not
// goes back at once).
std::vector<AssistantRow> take_assistant_rows(
    RequestStateRegistry& states, const std::vector<std::pair<std::size_t, const core::ExecutionItem*>>& members,
    const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts) {
  std::vector<AssistantRow> rows;
  rows.reserve(members.size());
  for (const auto& [index, item] : members) {
    auto c = contexts.find(item->request_id);
    if (c == contexts.end()) continue;
    std::optional<RequestState> taken = states.take(item->request_id);
    if (!taken) continue;
    if (!assistant_row_ready(*taken)) {
      states.insert(item->request_id, std::move(*taken));
      continue;
    }
    AssistantRow& row = rows.emplace_back(std::move(*taken));
    row.index = index;
    row.item = item;
    row.context = c->second;
    row.params = c->second->sampling;
    row.params.seed = 0;
  }
  return rows;
}

// Builds the row's verify forward over [last token, draft...] on its own cache, unevaluated.
//
// The forward is the one the request's own multi-token verify runs when it decodes alone: the
// greedy window forward and, at long context on a dense target, the numerically sensitive band
// of its layers kept in float32 for the window's attention. The plain window forward rounds
// otherwise, so a grouped row could accept other drafts and emit other tokens than the same
// request decoding alone, and its output would depend on which requests shared its step. The
// band is read while the forward is built, so it covers this row's forward only; it is counted
// when the row takes the group's verdict (a sequential re-verify discards the forward).
void build_assistant_row_verify(const ModelWeights& weights, const ModelConfig& config, AssistantRow& row) {
  RequestState& s = row.state;
  MtpCycleState& m = *s.mtp_cycle;
  if (m.decode_steps_since_depth_call != UINT32_MAX) ++m.decode_steps_since_depth_call;
  row.draft = m.pending.tokens;
  row.sources = m.pending.sources;
  row.had_distributions = !m.pending.distributions.empty();
  // After a precomputed primary token, the token a decode step of this request feeds: the last
  // decoded token when the state keeps one, else the item's input token, so that the grouped
  // row verifies from the same token as the request decoding alone.
  row.last = m.precomputed_primary_token.value_or(s.last_token.value_or(row.item->input_tokens.back()));
  m.precomputed_primary_token.reset();
  row.start = s.cache.seq_len();
  std::vector<std::uint32_t> window;
  window.reserve(row.draft.size() + 1);
  window.push_back(row.last);
  window.insert(window.end(), row.draft.begin(), row.draft.end());
  std::optional<fastpath::ScopedDenseLongMtF32Range> f32_band;
  if (const auto band = gemma4_assistant_sensitive_f32_band(config, row.start, window.size())) {
    f32_band.emplace(band);
    row.banded = true;
  }
  const auto t0 = std::chrono::steady_clock::now();
  row.verify = forward::forward_all_positions_with_post_norm_greedy(config, weights, window, s.cache, row.start);
  s.cache.advance(window.size());
  row.argmax = ops::astype(ops::argmax(ops::reshape(row.verify->logits, {static_cast<int32_t>(window.size()), -1})),
                           mlx_sys::MlxDtype::Uint32);
  row.forward_us = us_between(t0, std::chrono::steady_clock::now());
}

// One evaluation barrier for every row's verify and cache.
void evaluate_assistant_rows(std::vector<AssistantRow>& rows) {
  std::vector<const MlxArray*> refs;
  for (AssistantRow& row : rows) {
    refs.push_back(&*row.argmax);
    refs.push_back(&row.verify->post_norm);
    for (const MlxArray* r : row.state.cache.collect_eval_refs()) refs.push_back(r);
  }
  mlx_sys::eval(refs);
}

// The process-wide switches that send a row to a sequential re-verify.
struct AssistantGroupSwitches {
  bool oracle = false;        // every row re-verifies sequentially
  bool guard = false;         // a draft continuing a committed cycle re-verifies sequentially
  bool early_switch = false;  // rows early in their generation re-verify sequentially

  static AssistantGroupSwitches from_process() {
    return AssistantGroupSwitches{fastpath::gemma4_assistant_mtp_sequential_oracle_enabled(),
                                  fastpath::gemma4_assistant_mtp_cycle_guard_enabled(),
                                  fastpath::gemma4_assistant_mtp_early_gen_pure_direct_enabled()};
  }
};

// Whether the row is re-verified sequentially instead of taking the group's verdict; marks the
// cycle guard (sticky) and counts its steps.
bool assistant_row_sequential(const AssistantGroupSwitches& sw, const AssistantRow& row, MtpCycleState& m,
                              const MtpCycleRequest& request) {
  bool cycle = m.assistant_cycle_guard;
  if (sw.guard && !sw.oracle) {
    const bool loop =
        draft_continues_committed_cycle(gemma4_assistant_guard_tail(request.history, row.last), row.draft);
    if (loop) m.assistant_cycle_guard = true;
    cycle = cycle || loop;
  }
  std::uint32_t& guard_steps = m.telemetry.gemma_cycle_guard_steps;
  if (!sw.oracle && cycle && guard_steps != UINT32_MAX) ++guard_steps;
  return sw.oracle || (request.history.size() < 32 && sw.early_switch) || (cycle && sw.guard);
}

// The sequential re-verify: the cache goes back to the row's start and the window runs step by
// step. Returns the failure text when the rollback is refused.
std::optional<std::string> verify_assistant_row_sequentially(const ModelWeights& weights, const ModelConfig& config,
                                                             AssistantRow& row, Gemma4AssistantVerified& v) {
  RequestState& s = row.state;
  if (!s.cache.trim_to(row.start)) return "coalesced Gemma assistant-MTP sequential rollback was refused";
  const auto t0 = std::chrono::steady_clock::now();
  v.emitted = gemma4_assistant_sequential_verify(weights, config, s.cache, row.last, row.draft);
  v.accepted = v.emitted.size() - 1;
  v.accept_us = us_between(t0, std::chrono::steady_clock::now());
  v.next_hidden = ops::zeros({1, 1, static_cast<int32_t>(config.hidden_size)}, mlx_sys::MlxDtype::Bfloat16);
  roll_back_assistant_head(*s.mtp_cycle, row.draft.size(), v.accepted);
  return std::nullopt;
}

// The group's verdict: the leading drafts equal to the verify's argmax, then the target's own
// token; the cache is trimmed past the first rejected position. Returns the failure text when
// the trim is refused.
std::optional<std::string> take_assistant_group_verdict(const ModelConfig& config, AssistantRow& row,
                                                        Gemma4AssistantVerified& v) {
  RequestState& s = row.state;
  std::optional<std::string> failure;
  if (row.banded) {
    std::uint32_t& banded = s.mtp_cycle->telemetry.gemma_sensitive_f32_steps;
    if (banded != UINT32_MAX) ++banded;
  }
  const std::size_t k = row.draft.size();
  const auto t0 = std::chrono::steady_clock::now();
  MlxArray host = ops::contiguous(*row.argmax);
  mlx_sys::eval({&host});
  std::span<const std::uint32_t> greedy = host.data_u32();
  std::size_t n = 0;
  while (n < std::min(k, greedy.size()) && row.draft[n] == greedy[n]) ++n;
  v.accepted = n;
  v.emitted.assign(row.draft.begin(), row.draft.begin() + static_cast<std::ptrdiff_t>(n));
  v.emitted.push_back(n < greedy.size() ? greedy[n] : 0);
  v.accept_us = us_between(t0, std::chrono::steady_clock::now());
  const auto t1 = std::chrono::steady_clock::now();
  const bool trimmed = s.cache.trim_to(row.start + n + 1);
  roll_back_assistant_head(*s.mtp_cycle, k, n);
  if (!trimmed) failure = "coalesced Gemma assistant-MTP rollback trim was refused";
  v.rollback_us = us_between(t1, std::chrono::steady_clock::now());
  const int32_t width = static_cast<int32_t>(config.hidden_size);
  v.next_hidden = ops::slice(row.verify->post_norm, {0, static_cast<int32_t>(n), 0},
                             {1, static_cast<int32_t>(n) + 1, width}, {1, 1, 1});
  return failure;
}

}  // namespace

bool assistant_group_item_eligible(const core::ExecutionItem& item, const core::RunnerRequestContext* ctx) {
  if (!fastpath::gemma4_assistant_mtp_coalesced_verify_enabled()) return false;
  if (item.mode != core::ExecutionMode::Decode || item.input_tokens.size() != 1 || ctx == nullptr) return false;
  if (ctx->workload_hints.max_think_tokens || ctx->workload_hints.answer_reserve_tokens) return false;
  if (ctx->sampling.repetition_penalty_active()) return false;
  // A row reporting log-probabilities stays out: the group's verdict computes none.
  return ctx->sampling.no_repeat_ngram_size == 0 && ctx->greedy && !ctx->sampling.logprobs;
}

std::vector<std::pair<std::size_t, MlxItemRun>> run_gemma4_assistant_mtp_coalesced_group(
    MlxExecutionRunner& runner, const std::vector<std::pair<std::size_t, const core::ExecutionItem*>>& members,
    const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts) {
  using Clock = std::chrono::steady_clock;
  RequestStateRegistry& states = runner.request_states();
  std::vector<std::pair<std::size_t, MlxItemRun>> out;
  std::vector<AssistantRow> rows = take_assistant_rows(states, members, contexts);
  // A group needs two rows; the states go back before any forward touched their caches.
  if (rows.size() < 2) {
    for (AssistantRow& row : rows) states.insert(row.item->request_id, std::move(row.state));
    return out;
  }

  const ModelWeights& weights = *runner.host().weights();
  const ModelConfig& config = *runner.host().config();
  for (AssistantRow& row : rows) {
    row.state.telemetry = ItemTelemetry{};
    row.state.step_logprobs.clear();
    runner.apply_rotating_sliding(*row.item, true, row.state);
    build_assistant_row_verify(weights, config, row);
  }
  const auto barrier_start = Clock::now();
  evaluate_assistant_rows(rows);
  const std::uint32_t barrier_us = us_between(barrier_start, Clock::now());

  const AssistantGroupSwitches sw = AssistantGroupSwitches::from_process();
  bool dropped = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    AssistantRow& row = rows[i];
    RequestState& s = row.state;
    MtpCycleState& m = *s.mtp_cycle;
    const MtpCycleRequest request = row_request(row);
    const bool sequential = assistant_row_sequential(sw, row, m, request);

    Gemma4AssistantVerified v;
    v.cycle_start = barrier_start;
    v.coalesced = true;
    v.draft = row.draft;
    v.sources = row.sources;
    v.had_distributions = row.had_distributions;
    v.forward_us = row.forward_us;
    v.eval_us = share_of(barrier_us, rows.size(), i);
    const std::optional<std::string> failure = sequential ? verify_assistant_row_sequentially(weights, config, row, v)
                                                          : take_assistant_group_verdict(config, row, v);
    if (failure) {
      out.emplace_back(row.index, errored_item_run(row.item->request_id, *failure));
      dropped = true;
      continue;
    }

    // Counters, depth, bypass and the next proposal.
    clear_pending_mtp_proposal(m);
    finish_gemma4_assistant_cycle(weights, config, s.cache, m, v, request);
    if (m.mtp_off) s.mtp_off = true;
    s.telemetry.add(CoreKey::DecodeSteps, 1);
    s.telemetry.add(CoreKey::DecodeWallUs, share_of(us_between(barrier_start, Clock::now()), rows.size(), i));

    // Commit through the stop pipeline, as a row decoded alone: with its loop detection and
    // thinking bookkeeping. A commit that only cut at the budget and the first stop token would
    // let a grouped row run on past the loop at which the same request stops when it decodes
    // alone, so its output would depend on which other requests shared its step.
    if (s.cache.pool_exhausted_under_explicit_cap()) {
      out.emplace_back(
          row.index,
          errored_item_run(row.item->request_id,
                           "FA KV block pool exhausted under explicit ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS cap"));
      dropped = true;
      continue;
    }
    const std::span<const std::uint32_t> stop_tokens =
        row.context->sampling.ignore_eos ? std::span<const std::uint32_t>{}
                                         : std::span<const std::uint32_t>(runner.model().terminal_tokens);
    std::vector<std::uint32_t> tokens = apply_decode_result(s, v.emitted, stop_tokens);
    MlxItemRun run = runner.finish_decode_row(*row.item, row.context, std::move(s), std::move(tokens));
    dropped = dropped || run.update.stop_reason.has_value() || run.update.error.has_value();
    out.emplace_back(row.index, std::move(run));
  }
  // One clear for every state the group dropped (finish_decode_row leaves it to the group).
  if (dropped) mlx_sys::transforms::clear_cache();
  return out;
}

}  // namespace zo::model
