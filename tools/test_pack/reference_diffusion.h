// A plain reference of block-diffusion denoising, for tests only: one block's canvas procedure
// written out on the host in double precision, from logits the caller supplies.
//
// The canvas starts as C draws of a xorshift generator (13, 7, 17; each draw the new state
// modulo the vocabulary). Each step: temperature from the schedule; P = softmax(logits / T)
// (logits left alone when T is 1); the prediction is the arg-max; entropy H = -sum P ln(P +
// 1e-10); accepted positions are those whose chosen probability reaches the confidence
// threshold (confidence sampler) or, ordered by ascending entropy, those whose running entropy
// sum stays within the bound, the lowest always (entropy-bound sampler); the other positions get
// fresh draws (C draws every step). On check steps the acceptance rate, the changed-prediction
// count and the mean entropy update the convergence flags. The block ends on convergence or
// after the step budget; its tokens are the last prediction.
//
//   RefDiffusionBlock b = reference_diffusion_block(settings, vocab, seed_state, logits_of_canvas, table);
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zo::tools {

struct RefDiffusionSettings {
  std::size_t canvas = 8;
  std::uint64_t max_steps = 8;
  std::uint64_t convergence_steps = 2;
  std::uint64_t check_interval = 1;  // 0: every step
  double entropy_bound = 0.1, entropy_threshold = 0.02;
  double temperature_start = 0.8, temperature_end = 0.4;
  double acceptance_rate_threshold = 0.075, entropy_plateau_delta = 0.005, confidence_threshold = 0.9;
  bool confidence_sampler = true;
  bool exponential_schedule = false;
  // Self-conditioning: after each step, while the block has not converged and the acceptance
  // rate of the latest check is below sc_skip_acceptance_rate (1 before the first check), the
  // next step's input is the expected embedding sum_v P(i, v) table[v] of every position.
  bool self_conditioning = false;
  double sc_skip_acceptance_rate = 0.95;
};

struct RefDiffusionBlock {
  std::vector<std::uint32_t> tokens;
  std::vector<std::vector<std::uint32_t>> canvases;  // the canvas each step saw, in order
  std::uint64_t steps = 0;
  double min_mean_entropy = 0, min_acceptance_rate = 1;
  bool converged = false, strict = false, acceptance = false, plateau = false;
  std::uint64_t rng_state = 0;  // the generator after the block
};

// `logits(canvas, sc)`: one row of `vocab` logits per canvas position; `sc` is the
// self-conditioning input ([C][hidden]), null before the first refresh.
using RefCanvasLogits = std::function<std::vector<std::vector<double>>(const std::vector<std::uint32_t>& canvas,
                                                                       const std::vector<std::vector<double>>* sc)>;

// `table`: the vocabulary embedding table ([vocab][hidden]) of self-conditioning; may be null
// without it.
RefDiffusionBlock reference_diffusion_block(const RefDiffusionSettings& s, std::uint32_t vocab, std::uint64_t rng_state,
                                            const RefCanvasLogits& logits,
                                            const std::vector<std::vector<double>>* table = nullptr);

}  // namespace zo::tools
