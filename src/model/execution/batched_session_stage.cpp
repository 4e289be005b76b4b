// The batched decode session stage of an engine step: keeps the runner's batched session in
// line with the step's decode items, then decodes every row with one batched forward.
#include <algorithm>
#include <unordered_set>

#include "base/check.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/execution/mlx_execution_runner_internal.h"
#include "model/execution/row_exact_group.h"
#include "model/execution/stop_pipeline.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/sampling/cpu_sampler.h"
#include "model/speculation/mtp_cycle.h"

namespace zo::model {

using core::RouteDecision;

namespace {

// A decode row whose request left the session gets its KV and linear states back as a cache of
// its own.
MlxKVCache cache_from_row(const BatchedDecodeSession& session, std::size_t row, std::size_t layers,
                          const ExecutionHost& runner, const ExecutionModel& model) {
  MlxKVCache cache = runner.new_request_cache();
  if (!model.kv_quant_table.empty()) cache.set_kv_quant_table(model.kv_quant_table);
  const uint64_t len = session.kv().row_lens()[row];
  std::size_t linear_ordinal = 0;
  for (std::size_t l = 0; l < layers && l < session.kv().n_layers(); ++l) {
    std::optional<KvPair> view = session.kv().row_view(l, row);
    if (!view) {
      // A layer without keys is a linear-attention layer: its row of the session's states.
      std::optional<std::pair<MlxArray, MlxArray>> states = session.linear_row(linear_ordinal++, row);
      if (!states) {
        if (model.linear_attention) ZO_FATAL_TEXT("active hybrid row must have every linear-layer state");
        continue;
      }
      MlxArray conv = mlx_sys::ops::contiguous(states->first);
      MlxArray recurrent = mlx_sys::ops::contiguous(states->second);
      mlx_sys::eval({&conv, &recurrent});
      cache.set_linear_state(l, std::move(conv), std::move(recurrent));
      continue;
    }
    MlxArray k = mlx_sys::ops::contiguous(view->k);
    MlxArray v = mlx_sys::ops::contiguous(view->v);
    mlx_sys::eval({&k, &v});
    cache.set_layer_kv_logical(l, k, v, len);
  }
  return cache;
}

// Whether a session row draws its token on the host from its logits row rather than taking the
// batched arg-max: penalised rows at temperature 0 or below, and sampled rows whose filters the
// device top-k does not take (a minimum probability, penalties, or top-k / top-p with the device
// top-k off).
bool row_samples_on_host(const core::RunnerRequestContext* ctx, bool gpu_topk) {
  if (ctx == nullptr || ctx->greedy) return false;
  const SamplingParams& p = ctx->sampling;
  const bool penalties = p.repetition_penalty_active() || p.no_repeat_ngram_size > 0;
  if (!(p.temperature > 0.0f)) return penalties;
  if (p.min_p_active()) return true;
  const bool nucleus = p.top_p > 0.0f && p.top_p < 1.0f;
  if (p.top_k == 0 && !nucleus) return penalties || p.min_p.has_value();
  return !gpu_topk;
}

// The first token of an in-flight direct pipeline step.
std::uint32_t resolve_pending(MlxArray pending) {
  mlx_sys::eval({&pending});
  const MlxArray flat = mlx_sys::ops::astype(mlx_sys::ops::reshape(pending, {-1}), MlxDtype::Uint32);
  mlx_sys::eval({&flat});
  return flat.data_u32().front();
}

// The MTP facts of the stage: whether the runner drafts with MTP, the step's multi-row mode,
// and the requests whose MTP is suspended or off.
struct MtpSessionRows {
  bool active = false;
  bool multirow = false;
  std::unordered_set<core::RequestId> suspended, off;
};

// One run of the stage over an engine step, with the runner's batched session held.
class SessionStage {
 public:
  SessionStage(const ExecutionModel& model, RequestStateRegistry& states, BatchedDecodeSession& session,
               const ExecutionHost& runner, const core::RunnerInput& input,
               const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts,
               std::vector<bool>& consumed, std::vector<core::RequestExecutionUpdate>& updates,
               std::vector<RouteDecision>& decisions, std::unordered_set<core::RequestId> pending, MtpSessionRows mtp)
      : model_(model),
        states_(states),
        session_(session),
        runner_(runner),
        input_(input),
        items_(input.execution_batch.items),
        contexts_(contexts),
        consumed_(consumed),
        updates_(updates),
        decisions_(decisions),
        pending_(std::move(pending)),
        mtp_(std::move(mtp)) {}

  BatchedSessionStageResult run() {
    select_eligible();
    write_back_unscheduled_rows();
    split_staying_and_candidates();
    apply_kv_pressure();
    // Joiners: the candidates that fit the free rows.
    const std::size_t max_rows = session_.kv().max_batch();
    const std::size_t free_rows = max_rows > session_.active() ? max_rows - session_.active() : 0;
    std::vector<std::size_t> joiners(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                                    candidates_.size(), free_rows)));
    std::vector<std::size_t> pending_joiners;
    for (std::size_t i : joiners) {
      if (pending_.contains(items_[i].request_id)) pending_joiners.push_back(i);
    }
    // Pending seeding: two or more pipelines in flight and no row yet.
    if (staying_.empty() && pending_joiners.size() >= 2) return seed_pending_pipelines(pending_joiners);
    std::erase_if(joiners, [&](std::size_t i) { return pending_.contains(items_[i].request_id); });
    if (staying_.empty() && joiners.size() < 2) return {};
    // A joiner with a step in flight runs alone this step; it drains its pipeline there so that
    // it joins the session on the next step instead of decoding beside it for good.
    for (std::size_t i : pending_joiners) mark_drain(items_[i].request_id);
    return batched_step(joiners);
  }

 private:
  const core::RunnerRequestContext* context_of(core::RequestId id) const {
    auto c = contexts_.find(id);
    return c == contexts_.end() ? nullptr : c->second;
  }

  void mark_drain(core::RequestId id) {
    states_.with_state(id, [](RequestState& s) { s.drain_pipeline_to_join = true; });
  }

  // Rows take the greedy pick of the batched logits, so only rows that decode greedily are
  // admitted. While the runner drafts with MTP, rows join only under the multi-row mode, or,
  // without it, when MTP was suspended for them before.
  void select_eligible() {
    const BatchedEligibility rule{mtp_.active, batched_decode_sampling_switch(),
                                  fastpath::decode_sampling_gpu_topk_enabled()};
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const core::ExecutionItem& item = items_[i];
      // An item an earlier grouped stage of this step already executed has its update: running
      // it again here would decode its request twice in one step.
      if (consumed_[i]) continue;
      const bool decode = item.mode == core::ExecutionMode::Decode;
      const bool bypass = mtp_.multirow || mtp_.suspended.contains(item.request_id);
      if (!batched_item_eligible(rule, item.input_tokens.size(), decode, context_of(item.request_id), bypass)) continue;
      // A token beyond the vocabulary would gather outside the embedding table in the batched
      // forward; the item runs alone, where it fails with its own error text.
      if (item.input_tokens.front() >= model_.vocab_size) continue;
      if (eligible_ids_.insert(item.request_id.value).second) eligible_.push_back(i);
    }
  }

  // Rows not scheduled for batched decode this step take their KV back.
  void write_back_unscheduled_rows() {
    // Collected first, so that the rows leave in row order although a removal moves the last
    // row into the freed slot.
    std::vector<std::uint64_t> leaving;
    for (const std::uint64_t id : session_.row_ids()) {
      if (!eligible_ids_.contains(id)) leaving.push_back(id);
    }
    std::uint32_t left = 0;
    for (const std::uint64_t id : leaving) {
      const auto& rows = session_.row_ids();
      const auto r = static_cast<std::size_t>(std::find(rows.begin(), rows.end(), id) - rows.begin());
      MlxKVCache cache = cache_from_row(session_, r, model_.layer_count, runner_, model_);
      session_.remove(id);
      states_.with_state(core::RequestId{id}, [&](RequestState& s) {
        s.cache = std::move(cache);
        s.pending_direct_token.reset();
        s.last_token.reset();
        s.direct_pipeline_run = 0;
      });
      ++left;
    }
    if (left != 0) decisions_.push_back(RouteDecision{"zo_mlx_batched_decode_unscheduled_writebacks", left});
  }

  // Eligible items whose request already has a row stay; the others are join candidates when
  // their cache can seed a row.
  void split_staying_and_candidates() {
    std::uint32_t not_seedable = 0;
    for (std::size_t i : eligible_) {
      const core::RequestId id = items_[i].request_id;
      const auto& rows = session_.row_ids();
      if (std::find(rows.begin(), rows.end(), id.value) != rows.end()) {
        staying_.push_back(i);
        continue;
      }
      bool seedable = false;
      states_.with_state(id, [&](const RequestState& s) {
        // Tokens already decided ahead of the stream (drafts, a held first token) have their
        // KV in the cache but are not emitted yet. A session row emits only the tokens it
        // decodes, so those tokens would never reach the caller: such a cache stays out.
        seedable = s.decided_tokens.empty() && !s.held_first_token.has_value() &&
                   BatchedDecodeSession::can_seed(model_.layer_count, s.cache);
      });
      if (seedable) {
        candidates_.push_back(i);
      } else {
        ++not_seedable;
      }
    }
    if (not_seedable != 0) {
      decisions_.push_back(RouteDecision{"zo_mlx_batched_decode_rejected_compacted_cache", not_seedable});
    }
  }

  // Exhausted KV blocks admit no joiner; low free blocks are noted.
  void apply_kv_pressure() {
    const std::string note = input_.memory_pressure.value_or("");
    const auto candidate_count = static_cast<std::uint32_t>(candidates_.size());
    if ((note == "kv_exhausted" || note == "kv_exhausted_reclaimable_cache") && !candidates_.empty()) {
      decisions_.push_back(RouteDecision{"zo_mlx_batched_decode_admission_blocked_pressure", candidate_count});
      candidates_.clear();
    } else if (note.starts_with("kv_low_free_blocks:")) {
      decisions_.push_back(RouteDecision{"zo_mlx_batched_decode_admission_low_pressure", candidate_count});
    }
  }

  // One emitted token of a row: stop decision, history and the update.
  void emit(std::size_t index, std::uint32_t token) {
    const core::RequestId id = items_[index].request_id;
    const core::RunnerRequestContext* ctx = context_of(id);
    const bool ignore_eos = ctx != nullptr && ctx->sampling.ignore_eos;
    const std::span<const std::uint32_t> stops =
        ignore_eos ? std::span<const std::uint32_t>{} : std::span<const std::uint32_t>(model_.terminal_tokens);
    StopCut cut = truncate_sampled_tokens_for_stop({token}, ctx != nullptr ? ctx->output_len : 0,
                                                   ctx != nullptr ? ctx->max_output_tokens : 1, stops);
    if (!cut.stop_reason.has_value()) {
      states_.with_state(id, [&](RequestState& s) {
        s.generated_tokens.insert(s.generated_tokens.end(), cut.tokens.begin(), cut.tokens.end());
      });
    } else {
      (void)states_.take(id);
      session_.remove(id.value);
    }
    updates_.push_back(update_from_cut(id, 1, cut));
    consumed_[index] = true;
  }

  // A request's KV becomes a session row fed `next` first (its in-flight token when none); its
  // own cache empties. Returns the in-flight token it resolved, if any.
  std::optional<std::uint32_t> join(std::size_t index, std::optional<std::int32_t> next) {
    const core::RequestId id = items_[index].request_id;
    std::optional<std::uint32_t> resolved;
    states_.with_state(id, [&](RequestState& s) {
      std::int32_t seed = next.value_or(0);
      if (!next.has_value()) {
        resolved = resolve_pending(*s.pending_direct_token);
        seed = static_cast<std::int32_t>(*resolved);
      }
      s.pending_direct_token.reset();
      s.last_token.reset();
      s.direct_pipeline_run = 0;
      s.drain_pipeline_to_join = false;
      session_.add_with_seed_len(id.value, s.cache, seed);
      s.cache.reset();
    });
    return resolved;
  }

  // The in-flight pipeline tokens become the rows' emitted tokens and their seeds.
  // Under the multi-row mode the seeded rows' MTP is suspended too (after their in-flight tokens
  // were resolved), as for rows that join with their input token: the session decodes without
  // the draft head, so the head cache lacks every position decoded here. Left armed, the
  // request would fold and draft from a head cache behind its own cache once it leaves.
  BatchedSessionStageResult seed_pending_pipelines(const std::vector<std::size_t>& pending_joiners) {
    std::vector<std::pair<std::size_t, std::uint32_t>> seeded;
    std::vector<std::size_t> joined;
    for (std::size_t i : pending_joiners) {
      if (auto token = join(i, std::nullopt)) {
        seeded.emplace_back(i, *token);
        joined.push_back(i);
      }
    }
    BatchedSessionStageResult result;
    result.mtp_suspended_rows = mtp_.multirow ? suspend_mtp(joined) : 0;
    for (const auto& [i, token] : seeded) emit(i, token);
    result.stepped_rows = static_cast<std::uint32_t>(seeded.size());
    result.consumed_rows = result.stepped_rows;
    return result;
  }

  // Under the MTP multi-row mode a joiner stops drafting for the rest of its request: its
  // proposal and head cache go, and so do its in-flight token and last token. Returns the
  // joiners whose MTP is suspended (now or before).
  std::uint32_t suspend_mtp(const std::vector<std::size_t>& joiners) {
    std::uint32_t suspended = 0;
    for (std::size_t i : joiners) {
      const core::RequestId id = items_[i].request_id;
      if (mtp_.suspended.contains(id)) {
        ++suspended;
        continue;
      }
      if (mtp_.off.contains(id)) continue;
      states_.with_state(id, [&](RequestState& s) {
        if (s.family) s.family->drop_draft_cursor();
        if (s.mtp_cycle) s.mtp_cycle->reset_head();
        s.pending_direct_token.reset();
        s.last_token.reset();
        s.mtp_batch_suspended = true;
      });
      ++suspended;
    }
    return suspended;
  }

  // Joiners join with their input token, staying rows take theirs, and one batched forward
  // decodes every row.
  BatchedSessionStageResult batched_step(const std::vector<std::size_t>& joiners) {
    const std::uint32_t suspended = mtp_.multirow ? suspend_mtp(joiners) : 0;
    for (std::size_t i : joiners) join(i, static_cast<std::int32_t>(items_[i].input_tokens.front()));
    for (std::size_t i : staying_) {
      session_.set_next_token(items_[i].request_id.value, static_cast<std::int32_t>(items_[i].input_tokens.front()));
    }
    std::unordered_map<std::uint64_t, std::size_t> index_of;
    for (std::size_t i : staying_) index_of.emplace(items_[i].request_id.value, i);
    for (std::size_t i : joiners) index_of.emplace(items_[i].request_id.value, i);
    // Rows that draw on the host keep the batched logits; the others take the batched arg-max.
    const bool gpu_topk = fastpath::decode_sampling_gpu_topk_enabled();
    bool host_rows = false;
    for (const std::uint64_t id : session_.row_ids()) {
      host_rows = host_rows || row_samples_on_host(context_of(core::RequestId{id}), gpu_topk);
    }
    std::optional<MlxArray> logits;
    BatchedDecodeForwardFn forward = model_.batched_decode;
    if (host_rows && forward) {
      forward = [&](BatchedKvCache& kv, BatchedLinearState* linear, const std::vector<int32_t>& tokens) {
        logits = model_.batched_decode(kv, linear, tokens);
        return *logits;
      };
    }
    // The session's rows share one forward: no exact projections there.
    const fastpath::ScopedQwenLinearMtpExact batched_exact(false);
    auto stepped = session_.step(forward);
    if (!stepped.ok()) throw std::runtime_error(stepped.error());
    std::vector<std::pair<std::uint64_t, std::int32_t>> picks = std::move(stepped).value();
    if (logits.has_value()) draw_host_rows(*logits, picks, gpu_topk);
    for (const auto& [id, token] : picks) emit(index_of.at(id), static_cast<std::uint32_t>(token));
    BatchedSessionStageResult result;
    result.stepped_rows = static_cast<std::uint32_t>(picks.size());
    result.consumed_rows = result.stepped_rows;
    result.mtp_suspended_rows = suspended;
    return result;
  }

  // The host draws of a batched step: each row that samples on the host draws from its row of
  // the step's logits with its parameters, penalty history and generator, and the drawn token
  // becomes the row's next input.
  void draw_host_rows(const MlxArray& logits, std::vector<std::pair<std::uint64_t, std::int32_t>>& picks,
                      bool gpu_topk) {
    const std::vector<int32_t> shape = logits.shape();
    const auto rows = static_cast<std::int32_t>(picks.size());
    const std::int32_t vocab = shape.back();
    MlxArray host = mlx_sys::ops::reshape(mlx_sys::ops::to_f32(logits), {rows, vocab});
    mlx_sys::eval({&host});
    const std::span<const float> all = host.data_f32();
    for (std::size_t r = 0; r < picks.size(); ++r) {
      const core::RequestId id{picks[r].first};
      const core::RunnerRequestContext* ctx = context_of(id);
      if (!row_samples_on_host(ctx, gpu_topk)) continue;
      states_.with_state(id, [&](RequestState& s) {
        const std::vector<std::uint32_t> history = repetition_history(s, {}, ctx->sampling);
        const std::span<const float> row = all.subspan(r * static_cast<std::size_t>(vocab), vocab);
        const std::uint32_t token = sample_categorical_into(row, ctx->sampling, history, s.rng, s.buffers);
        picks[r].second = static_cast<std::int32_t>(token);
        session_.set_next_token(id.value, picks[r].second);
      });
    }
  }

  const ExecutionModel& model_;
  RequestStateRegistry& states_;
  BatchedDecodeSession& session_;
  const ExecutionHost& runner_;
  const core::RunnerInput& input_;
  const std::vector<core::ExecutionItem>& items_;
  const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts_;
  std::vector<bool>& consumed_;
  std::vector<core::RequestExecutionUpdate>& updates_;
  std::vector<RouteDecision>& decisions_;
  const std::unordered_set<core::RequestId> pending_;  // requests with a pipeline step in flight
  const MtpSessionRows mtp_;
  std::vector<std::size_t> eligible_;  // item indices
  std::unordered_set<std::uint64_t> eligible_ids_;
  std::vector<std::size_t> staying_;     // items whose request has a row
  std::vector<std::size_t> candidates_;  // items that may join
};

}  // namespace

BatchedSessionStageResult MlxExecutionRunner::run_batched_session_stage(
    const core::RunnerInput& input,
    const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts, std::vector<bool>& consumed,
    std::vector<core::RequestExecutionUpdate>& updates, std::vector<RouteDecision>& decisions, bool mtp_multirow) {
  std::unordered_set<core::RequestId> pending;
  MtpSessionRows mtp;
  mtp.active = mtp_decoding_enabled();
  mtp.multirow = mtp_multirow;
  states_.for_each([&](core::RequestId id, const RequestState& s) {
    if (s.pending_direct_token.has_value()) pending.insert(id);
    if (s.mtp_batch_suspended) mtp.suspended.insert(id);
    if (s.mtp_off) mtp.off.insert(id);
  });
  base::MutexLock session_lock(runner_->batched_decode_mutex());
  SessionStage stage(model_, states_, runner_->batched_decode_session(), *runner_, input, contexts, consumed, updates,
                     decisions, std::move(pending), std::move(mtp));
  return stage.run();
}

}  // namespace zo::model
