#include "model/execution/diffusion_road.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "model/forward/forward_error.h"

namespace zo::model {

std::uint64_t diffusion_basis_points(float x) {
  const double v = std::round(static_cast<double>(x) * 10000.0);
  if (std::isnan(v) || v >= 4294967296.0) return UINT32_MAX;
  if (v < 0) return 0;
  return static_cast<std::uint64_t>(v);
}

void record_diffusion_block(ItemTelemetry& t, const DiffusionBlockReport& r) {
  const bool first = t.at(CoreKey::DiffusionBlocks) == 0;
  t.add(CoreKey::DiffusionBlocks, 1);
  t.add(CoreKey::DiffusionDenoiseSteps, r.denoise_steps);
  t.add(CoreKey::DiffusionConvergedBlocks, r.converged ? 1 : 0);
  t.add(CoreKey::DiffusionDenoiseWallUs, r.denoise_wall_us);
  t.add(CoreKey::DiffusionCommitWallUs, r.commit_wall_us);
  t.add(CoreKey::DiffusionBlockWallUs, r.block_wall_us);
  t.add(CoreKey::DiffusionConvergedStrict, r.strict ? 1 : 0);
  t.add(CoreKey::DiffusionConvergedAcceptance, r.acceptance ? 1 : 0);
  t.add(CoreKey::DiffusionConvergedPlateau, r.plateau ? 1 : 0);
  t.add(CoreKey::DiffusionCommitSkipped, r.commit_skipped ? 1 : 0);
  t.add(CoreKey::DiffusionFullPipelineUsed, r.full_pipeline_used ? 1 : 0);
  t.add(CoreKey::DiffusionKvBufferUsed, r.kv_buffer_used ? 1 : 0);
  const std::uint64_t entropy = diffusion_basis_points(r.min_mean_entropy);
  const std::uint64_t rate = diffusion_basis_points(r.min_acceptance_rate);
  // An item's counters start at 0, so min(old, value) would pin both minima at 0 whatever the
  // blocks gave; the item's first block sets them and later blocks take the minimum.
  std::uint64_t& e = t.at(CoreKey::DiffusionMinEntropyBp);
  std::uint64_t& a = t.at(CoreKey::DiffusionMinAcceptanceRateBp);
  e = first ? entropy : std::min(e, entropy);
  a = first ? rate : std::min(a, rate);
}

std::vector<std::uint32_t> run_diffusion_decode(const ExecutionModel& model, RequestState& state,
                                                const DecodeRequest& req) {
  const DiffusionStopInputs stop{req.remaining_output, model.terminal_tokens, req.stop_tokens};
  const DiffusionRequestSlots slots{state.cache, state.rng, state.diffusion_workspace, state.diffusion_vocab_table};
  const DiffusionStepResult step = model.diffusion_block(slots, stop, model.diffusion_steps_per_engine_step);
  if (!step.block) {
    // The block goes on in a later engine step: this one only advanced its schedule.
    state.diffusion_progress_steps = step.steps_run;
    state.diffusion_progress_finished = false;
    state.diffusion_progress_phase = false;
    return {};
  }
  const DiffusionBlockReport& block = *step.block;
  record_diffusion_block(state.telemetry, block);
  state.diffusion_progress_steps = block.denoise_steps;
  state.diffusion_progress_finished = true;
  state.diffusion_progress_phase = true;
  // Nothing after the model's first terminal token is emitted (whatever ignore_eos says).
  auto end = block.tokens.end();
  for (auto it = block.tokens.begin(); it != block.tokens.end(); ++it) {
    if (std::find(model.terminal_tokens.begin(), model.terminal_tokens.end(), *it) != model.terminal_tokens.end()) {
      end = it + 1;
      break;
    }
  }
  if (block.tokens.begin() == end) return {};
  // A request that ignores the terminal token goes on after it: the cache keeps only the
  // emitted part of the block, so the next block opens right after the terminal token.
  const bool goes_on = req.context != nullptr && req.context->sampling.ignore_eos;
  if (goes_on && end != block.tokens.end() && !block.commit_skipped) {
    const std::uint64_t kept = block.prefix_len + static_cast<std::uint64_t>(end - block.tokens.begin());
    if (state.cache.seq_len() > kept && !state.cache.trim_to(kept)) {
      ZO_FATAL_TEXT("block diffusion cannot take the cache back from " + std::to_string(state.cache.seq_len()) +
                    " to " + std::to_string(kept) + " tokens after a terminal token");
    }
  }
  state.decided_tokens.assign(block.tokens.begin() + 1, end);
  state.last_token = *(end - 1);
  state.diffusion_emitted_position = block.prefix_len;
  return {block.tokens.front()};
}

void settle_diffusion_thinking_close(const ExecutionModel& model, RequestState& state) {
  state.diffusion_workspace.reset();
  MlxKVCache& cache = state.cache;
  const std::uint64_t at = state.diffusion_emitted_position;
  if (cache.seq_len() > at && !cache.trim_to(at)) {
    ZO_FATAL_TEXT("block diffusion cannot take the cache back from " + std::to_string(cache.seq_len()) + " to " +
                  std::to_string(at) + " tokens at a thinking close");
  }
  // The cache's end up to the replaced position holds emitted tokens only when the block's
  // commit was skipped; the think-end token follows them.
  const std::uint64_t from = cache.seq_len();
  const std::uint64_t n = at - from + 1;
  const std::vector<std::uint32_t>& history = state.generated_tokens;
  if (history.size() < n) {
    ZO_FATAL_TEXT("block diffusion thinking close: " + std::to_string(n) +
                  " tokens to commit, the emitted history holds " + std::to_string(history.size()));
  }
  const std::span<const std::uint32_t> tokens(history.end() - static_cast<std::ptrdiff_t>(n), history.end());
  model.forward(tokens, cache, from, ForwardLogitsMode::CacheOnly);
  cache.advance(n);
}

void apply_diffusion_progress(const DiffusionProgress& p, core::RequestExecutionUpdate& u) {
  u.schedule_position = p.steps;
  u.schedule_flag = p.finished;
  if (!p.phase) return;
  u.schedule_phase = *p.phase ? 1 : 0;
  if (u.is_diffusion_schedule_progress_only()) u.tokens_executed = 0;
}

}  // namespace zo::model
