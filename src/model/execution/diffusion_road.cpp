#include "model/execution/diffusion_road.h"

#include <algorithm>
#include <cmath>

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
  std::uint64_t& e = t.at(CoreKey::DiffusionMinEntropyBp);
  std::uint64_t& a = t.at(CoreKey::DiffusionMinAcceptanceRateBp);
  e = first ? entropy : std::min(e, entropy);
  a = first ? rate : std::min(a, rate);
}

std::vector<std::uint32_t> run_diffusion_decode(const ExecutionModel& model, RequestState& state,
                                                const DecodeRequest& req) {
  const DiffusionStopInputs stop{req.remaining_output, model.terminal_tokens, req.stop_tokens};
  const DiffusionBlockReport block = model.diffusion_block(state.cache, state.rng, stop);
  record_diffusion_block(state.telemetry, block);
  if (block.tokens.empty()) return {};
  state.decided_tokens.insert(state.decided_tokens.end(), block.tokens.begin() + 1, block.tokens.end());
  state.last_token = block.tokens.back();
  return {block.tokens.front()};
}

}  // namespace zo::model
