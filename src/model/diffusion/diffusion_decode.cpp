/*
 * Opens a canvas of random tokens, denoises it step by step, then writes the final tokens into the
 * request's cache. Opening settles whether self-conditioning runs; advancing loops over steps and
 * may be called repeatedly, since all progress lives in the workspace; committing consumes the
 * workspace. Within a step, logits pass through the temperature, softmax and the acceptance rule,
 * either inside one compiled graph or in stages that share the same sampler function. The cache is
 * read while denoising and written at commit, so it must still end at the workspace's prefix
 * length when the commit starts.
 */
#include "model/diffusion/diffusion_decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "mlx_sys/closure.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_error.h"
#include "model/layers/embedding.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

// The maximum with a one-hot row forces column 0 on: marks [0, 0, 0] become [1, 0, 0], and [1, 1,
// 0] stay as they are. Needs n >= 1, because element 0 is written unconditionally.
MlxArray include_lowest_entropy_position(const MlxArray& marks, int32_t n) {
  std::vector<float> first(static_cast<size_t>(n), 0.0f);
  first[0] = 1.0f;
  const MlxArray first_col = ops::reshape(MlxArray::from_f32_slice(first), {1, n});
  return ops::not_equal(ops::maximum(ops::astype(marks, MlxDtype::Float32), first_col), MlxArray::from_f32(0.0f));
}

namespace {

// Clamps instead of wrapping: 5000000000 becomes 4294967295.
uint32_t diffusion_saturating_u32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

uint32_t diffusion_micros_since(std::chrono::steady_clock::time_point t0) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  return diffusion_saturating_u32(us < 0 ? 0 : static_cast<uint64_t>(us));
}

// Forces evaluation, so the caller waits for the device. The cast lets any numeric array be read
// through the f32 accessor; only element 0 is returned.
float diffusion_scalar(const MlxArray& a) {
  MlxArray f = ops::astype(a, MlxDtype::Float32);
  mlx_sys::eval({&f});
  return f.data_f32()[0];
}

// One denoise step's arrays.
struct DenoiseStep {
  MlxArray new_canvas;              // [C] u32
  MlxArray prediction;              // [C] u32
  MlxArray accepted;                // [C] bool
  std::optional<MlxArray> entropy;  // [1, C] f32
  MlxArray p;                       // [1, C, V] f32
};

// The sampler's half of a step, from logits already divided by the temperature.
DenoiseStep denoise_from_logits(const MlxArray& logits, const DiffusionSettings& s, int32_t c, bool want_entropy,
                                const MlxArray& noise) {
  // Everything here stays a lazy array expression with no host read, which lets the same function
  // be traced into the full graph and run op by op in the staged step.
  DenoiseStep out;
  out.p = ops::softmax(logits, 2);                                          // [1, C, V]
  const MlxArray pred = ops::astype(ops::argmax(out.p), MlxDtype::Uint32);  // [1, C]
  out.prediction = ops::reshape(pred, {c});
  // The entropy sampler needs entropy on every step for its ordering. The confidence sampler needs
  // it just for the convergence bookkeeping, so its other steps leave the optional empty.
  if (!s.confidence_sampler || want_entropy) {
    // The 1e-10 keeps the logarithm finite at p = 0; without it 0 * -inf would give NaN and spoil
    // the position's whole sum.
    const MlxArray plogp = ops::multiply(out.p, ops::log(ops::add(out.p, MlxArray::from_f32(1e-10f))));
    out.entropy = ops::negative(ops::sum_axis(plogp, 2, false));  // [1, C]
  }
  MlxArray accepted;
  if (s.confidence_sampler) {
    // Picks each position's arg-max probability; the trailing axis of 1 is what take_along_axis
    // needs to index the vocabulary axis.
    const MlxArray chosen = ops::take_along_axis(out.p, ops::reshape(pred, {1, c, 1}), 2);  // [1, C, 1]
    accepted = ops::greater_equal(ops::reshape(chosen, {1, c}), MlxArray::from_f32(s.confidence_threshold));
  } else {
    // Positions by ascending entropy; accept while the running sum stays within the bound, and
    // always the lowest-entropy one.
    const MlxArray order = ops::argsort_axis(*out.entropy);  // [1, C]
    const MlxArray running = ops::cumsum(ops::take_along_axis(*out.entropy, order, 1), 1);
    // With entropies [0.5, 0.1, 0.3] and a bound of 0.45, the order is [1, 2, 0], the running sums
    // are [0.1, 0.4, 0.9] and the marks are [1, 1, 0].
    const MlxArray marks =
        include_lowest_entropy_position(ops::less_equal(running, MlxArray::from_f32(s.entropy_bound)), c);
    // The argsort of a permutation is its inverse, which carries the marks from sorted order back
    // to canvas order. For the order [1, 2, 0] it is [2, 0, 1], so marks [1, 1, 0] become [0, 1,
    // 1]: positions 1 and 2 are accepted.
    accepted = ops::take_along_axis(marks, ops::argsort_axis(order), 1);
  }
  out.accepted = ops::reshape(accepted, {c});
  // Acceptance is not sticky. The next step predicts and judges every position again, so a token
  // kept here can still be replaced.
  out.new_canvas = ops::where_cond(out.accepted, out.prediction, noise);
  return out;
}

// The compiled graphs of one advance call and what they capture.
struct DenoiseGraphs {
  std::optional<mlx_sys::MlxClosure> full_step;       // [canvas, sc, T, noise] -> step arrays
  std::optional<mlx_sys::MlxClosure> canvas_forward;  // [canvas, sc] -> logits
};

// A failed compilation is reported as an empty optional, not an error, so the caller can fall back
// to a slower form.
std::optional<mlx_sys::MlxClosure> compile_denoise_graph(mlx_sys::MlxClosure::GraphFn body) {
  auto c = mlx_sys::MlxClosure::new_dyn(std::move(body)).compile(false);
  if (!c.ok()) return std::nullopt;
  return std::move(c).value();
}

// Leaves the K/V buffers and the embedding cache null. A compiled body is traced and then
// replayed, so host-side state it changed would not be updated on later calls.
CanvasForwardArgs graph_forward_args(const ModelConfig& config, const ModelWeights& weights, const MlxArray& canvas,
                                     const MlxKVCache& cache, uint64_t prefix_len, const MlxArray* sc) {
  CanvasForwardArgs a{config, weights, canvas, cache, prefix_len};
  a.self_conditioning = sc;
  return a;
}

// The closures hold raw pointers to the config, weights and cache, so the graphs must not outlive
// them; the advance call keeps them as locals. Prefix length, canvas length, settings and the
// self-conditioning flag are frozen by value, while whatever varies per step comes in as an
// operand.
DenoiseGraphs build_denoise_graphs(const DiffusionBlockWorkspace& w, const ModelConfig& config,
                                   const ModelWeights& weights, const MlxKVCache& cache, const DiffusionPaths& paths) {
  DenoiseGraphs g;
  const ModelConfig* cfg = &config;
  const ModelWeights* wts = &weights;
  const MlxKVCache* kv = &cache;
  const uint64_t prefix = w.prefix_len;
  const bool sc_active = w.self_conditioning_active;
  const int32_t c = static_cast<int32_t>(w.canvas_len);
  const DiffusionSettings s = w.settings;
  if (paths.full_pipeline) {
    auto full = compile_denoise_graph([cfg, wts, kv, prefix, sc_active, c, s](const mlx_sys::MlxVectorArray& in) {
      const MlxArray canvas = in.get(0), sc = in.get(1), t = in.get(2), noise = in.get(3);
      const MlxArray logits =
          forward_bidirectional(graph_forward_args(*cfg, *wts, canvas, *kv, prefix, sc_active ? &sc : nullptr));
      // Entropy is requested unconditionally because the graph has a fixed list of five outputs.
      // The temperature is an operand, so its schedule does not require a new graph.
      DenoiseStep d = denoise_from_logits(ops::divide(logits, t), s, c, true, noise);
      return std::vector<MlxArray>{d.new_canvas, d.prediction, d.accepted, *d.entropy, d.p};
    });
    if (full) g.full_step.emplace(std::move(*full));
  }
  // Built only when there is no full graph. If a full graph exists but fails when applied, the
  // step therefore goes straight to the direct forward.
  if (!g.full_step && paths.compiled_forward) {
    auto forward = compile_denoise_graph([cfg, wts, kv, prefix, sc_active](const mlx_sys::MlxVectorArray& in) {
      const MlxArray canvas = in.get(0), sc = in.get(1);
      return std::vector<MlxArray>{
          forward_bidirectional(graph_forward_args(*cfg, *wts, canvas, *kv, prefix, sc_active ? &sc : nullptr))};
    });
    if (forward) g.canvas_forward.emplace(std::move(*forward));
  }
  return g;
}

// One step: the full graph when it applies, else the staged form (the canvas forward graph or
// the direct forward, then the sampler op by op).
DenoiseStep run_denoise_step(const DiffusionBlockWorkspace& w, const ModelConfig& config, const ModelWeights& weights,
                             const MlxKVCache& cache, const DenoiseGraphs& graphs, std::vector<KVConcatBuffer>* buffers,
                             EmbeddingCache* embeddings, const MlxArray& graph_sc, float t, bool check,
                             const MlxArray& noise, bool profile) {
  const int32_t c = static_cast<int32_t>(w.canvas_len);
  if (graphs.full_step) {
    const MlxArray temperature = MlxArray::from_f32(t);
    auto out = graphs.full_step->try_apply({&w.canvas, &graph_sc, &temperature, &noise});
    // Outputs are matched by position: the order of the graph's return list must equal the member
    // order of DenoiseStep. A failed call or a different count falls through to the staged form.
    if (out.ok() && out.value().size() == 5) {
      std::vector<MlxArray>& v = out.value();
      return DenoiseStep{std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3]), std::move(v[4])};
    }
  }
  std::optional<MlxArray> logits;
  if (graphs.canvas_forward) {
    auto out = graphs.canvas_forward->try_apply({&w.canvas, &graph_sc});
    if (out.ok() && out.value().size() == 1) logits = std::move(out.value()[0]);
  }
  if (!logits) {
    CanvasForwardArgs a{config, weights, w.canvas, cache, w.prefix_len};
    // The direct forward gets null until a step has produced an expected embedding, whereas the
    // graphs need an array in that slot and take the zero input.
    a.self_conditioning = w.self_conditioning_input ? &*w.self_conditioning_input : nullptr;
    a.kv_buffers = buffers;
    a.embedding_cache = embeddings;
    a.profile = profile;
    logits = forward_bidirectional(a);
  }
  // The division is skipped when the temperature is 1 to within 1e-6.
  if (std::fabs(t - 1.0f) > 1e-6f) logits = ops::divide(*logits, MlxArray::from_f32(t));
  return denoise_from_logits(*logits, w.settings, c, check, noise);
}

}  // namespace

// Four of the switches are negative, hence the inversions: a form stays enabled unless its switch
// turns it off. Profiling is the one that has to be asked for.
DiffusionPaths DiffusionPaths::from_switches() {
  DiffusionPaths p;
  p.profile = fastpath::diffusion_profile_enabled();
  p.full_pipeline = !fastpath::diffusion_no_full_pipeline();
  p.compiled_forward = !fastpath::diffusion_no_compiled_forward();
  p.kv_buffers = !fastpath::diffusion_no_kv_concat_buffer();
  p.embedding_cache = !fastpath::diffusion_no_embedding_cache();
  return p;
}

// Clearing keeps the vector's capacity, so a scratch already reserved for n ids does not
// reallocate. The generator advances exactly n times, whatever the vocabulary size.
MlxArray random_tokens_gpu_from_scratch(std::vector<uint32_t>& scratch, size_t n, uint64_t vocab, SamplingRng& rng) {
  scratch.clear();
  const uint64_t v = std::max<uint64_t>(vocab, 1);
  for (size_t i = 0; i < n; ++i) scratch.push_back(static_cast<uint32_t>(rng.next_u64() % v));
  return MlxArray::from_raw_data(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(scratch.data()), scratch.size() * sizeof(uint32_t)),
      {static_cast<int32_t>(n)}, MlxDtype::Uint32);
}

// Interpolates from start to end over the step budget. With start 0.8, end 0.4, a budget of 4 and
// 2 steps done, the linear value is 0.6 and the exponential one 0.8 * sqrt(0.5), about 0.57. The
// last step of that budget has a fraction of 3/4, so it does not quite reach the end value.
float diffusion_temperature(const DiffusionSettings& s, uint32_t steps_done) {
  const float frac = static_cast<float>(steps_done) / static_cast<float>(std::max<uint64_t>(s.max_denoise_steps, 1));
  const float start = s.temperature_start, end = s.temperature_end;
  float t = start + frac * (end - start);
  if (s.exponential_temperature) {
    // A geometric path needs two positive ends. A non-positive start jumps to the end value; a
    // positive start with a non-positive end keeps the linear value.
    if (start <= 0) {
      t = end;
    } else if (end > 0) {
      t = start * std::pow(end / start, frac);
    }
  }
  // NaN needs its own test because std::max(t, x) returns t when the comparison with NaN is false.
  // The floor keeps the later division of the logits away from zero.
  if (std::isnan(t)) return 0.0001f;
  return std::max(t, 0.0001f);
}

MlxArray diffusion_vocabulary_table(const ModelConfig& config, const ModelWeights& weights) {
  const auto v = static_cast<double>(config.vocab_size);
  const MlxArray ids = ops::arange(0, v, 1, MlxDtype::Uint32);
  const int32_t hidden = static_cast<int32_t>(config.hidden_size);
  MlxArray table = ops::reshape(forward::embed_tokens_arr(ids, weights.embedding, hidden),
                                {static_cast<int32_t>(config.vocab_size), hidden});
  if (config.hidden_states_scale) {
    // The scaling is done in f32, so rounding to bf16 happens once, at the end.
    table = ops::multiply(ops::astype(table, MlxDtype::Float32), MlxArray::from_f32(*config.hidden_states_scale));
  }
  return ops::astype(table, MlxDtype::Bfloat16);
}

DiffusionBlockWorkspace open_diffusion_block(const ModelConfig& config, const DiffusionSettings& settings,
                                             const ModelWeights& weights, SamplingRng& rng, size_t prefix_len,
                                             std::optional<MlxArray>& vocab_table) {
  if (config.vocab_size == 0) ZO_FATAL_TEXT("block diffusion needs a vocabulary");
  const bool sc_active = settings.self_conditioning && weights.diffusion_self_conditioning != nullptr;
  // The table is written through the caller's optional, so later blocks given the same optional
  // skip this work.
  if (sc_active && !vocab_table) vocab_table = diffusion_vocabulary_table(config, weights);
  std::vector<uint32_t> scratch;
  MlxArray canvas = random_tokens_gpu_from_scratch(scratch, settings.canvas_size, config.vocab_size, rng);
  return DiffusionBlockWorkspace::opened(settings, std::move(canvas), prefix_len, sc_active);
}

DiffusionAdvanceReport advance_diffusion_workspace(DiffusionBlockWorkspace& w, const ModelConfig& config,
                                                   const ModelWeights& weights, const MlxKVCache& cache,
                                                   SamplingRng& rng, const std::optional<MlxArray>& vocab_table,
                                                   std::optional<uint32_t> step_limit, const DiffusionPaths& paths) {
  const DiffusionSettings& s = w.settings;
  // The comparison guards the unsigned subtraction. With a budget of 48, 45 steps done and a step
  // limit of 8, 3 steps remain.
  uint64_t remaining = s.max_denoise_steps > w.denoise_steps ? s.max_denoise_steps - w.denoise_steps : 0;
  if (step_limit) remaining = std::min<uint64_t>(remaining, *step_limit);
  uint32_t steps_run = 0;
  const float c = static_cast<float>(w.canvas_len);
  // A converged or exhausted block skips graph building altogether and still gets a report of its
  // stored state.
  if (remaining > 0 && !w.converged) {
    const DenoiseGraphs graphs = build_denoise_graphs(w, config, weights, cache, paths);
    if (graphs.full_step) w.full_pipeline_used = true;
    // Both caches are scoped to this call, during which the K/V cache is const and the prefix they
    // were filled from stays the same.
    std::vector<KVConcatBuffer> buffers;
    EmbeddingCache embeddings;
    // Without the full graph, the compiled-forward preparation counts the K/V buffers.
    if (!graphs.full_step && paths.compiled_forward && paths.kv_buffers) w.kv_buffer_used = true;
    if (w.self_conditioning_active && !w.zero_self_conditioning_input) {
      w.zero_self_conditioning_input = ops::zeros(
          {1, static_cast<int32_t>(w.canvas_len), static_cast<int32_t>(config.hidden_size)}, MlxDtype::Bfloat16);
    }
    // The graphs' self-conditioning operand: a placeholder when self-conditioning is off.
    const MlxArray placeholder = MlxArray::from_f32(0.0f);
    const auto t0 = std::chrono::steady_clock::now();
    while (!w.converged && steps_run < remaining) {
      const float t = diffusion_temperature(s, w.denoise_steps);
      // An interval of 0 checks every step; 4 checks steps 0, 4, 8. Counting from the block's
      // first step keeps this rhythm when the block is split over several calls. Step 0 is a check
      // for any interval.
      const bool check = s.convergence_check_interval == 0 || w.denoise_steps % s.convergence_check_interval == 0;
      w.current_step = w.denoise_steps;
      const MlxArray& graph_sc = w.self_conditioning_input        ? *w.self_conditioning_input
                                 : w.zero_self_conditioning_input ? *w.zero_self_conditioning_input
                                                                  : placeholder;
      // Drawn on every step, even if all positions end up accepted, so the generator's use does
      // not depend on results or on which form runs the step.
      const MlxArray noise = random_tokens_gpu_from_scratch(w.noise_scratch, w.canvas_len, config.vocab_size, rng);
      DenoiseStep step =
          run_denoise_step(w, config, weights, cache, graphs, paths.kv_buffers ? &buffers : nullptr,
                           paths.embedding_cache ? &embeddings : nullptr, graph_sc, t, check, noise, paths.profile);
      if (check) {
        if (!step.entropy) ZO_FATAL_TEXT("entropy must be present on check steps");
        MlxArray count = ops::sum_axis(ops::astype(step.accepted, MlxDtype::Float32), 0, false);
        MlxArray entropy_sum =
            ops::sum_axis(ops::reshape(*step.entropy, {static_cast<int32_t>(w.canvas_len)}), 0, false);
        std::optional<MlxArray> changed;
        // Compares with the step just before, not with the previous check, as the prediction is
        // replaced on every step. The first step has nothing to compare with and counts as
        // changed.
        if (w.prediction) {
          changed =
              ops::sum_axis(ops::astype(ops::not_equal(step.prediction, *w.prediction), MlxDtype::Float32), 0, false);
        }
        std::vector<const MlxArray*> reads{&count, &entropy_sum};
        if (changed) reads.push_back(&*changed);
        // Evaluates the scalars together, so the reads below do not each trigger a separate run of
        // the step's graph.
        mlx_sys::eval(reads);
        const float rate = diffusion_scalar(count) / c;
        const float mean_entropy = diffusion_scalar(entropy_sum) / c;
        const bool any_changed = !changed || diffusion_scalar(*changed) != 0.0f;
        w.acceptance_rate = rate;
        w.min_acceptance_rate = std::min(w.min_acceptance_rate, rate);
        // Counts consecutive checks without a changed token; one changed position resets it to 0.
        w.stable_checks = any_changed ? 0 : w.stable_checks + 1;
        // Must come before the new mean is stored, or the plateau test would compare the value
        // with itself.
        w.previous_mean_entropy = w.mean_entropy;
        w.mean_entropy = mean_entropy;
        w.min_mean_entropy = std::min(w.min_mean_entropy, mean_entropy);
        // Stops when the rejected share is small: with 30 of 32 positions accepted the rate is
        // 0.9375, so a threshold of 0.1 is met by 0.0625. Step 0 cannot end the block this way.
        w.acceptance = w.current_step != 0 && 1.0f - rate < s.acceptance_rate_threshold;
        // Requires both confident and settled predictions: the mean entropy under its threshold
        // and enough unchanged checks in a row.
        w.strict = w.mean_entropy < s.entropy_threshold && w.stable_checks >= s.convergence_steps;
        // Compares the means of two successive checks. Step index 8, the ninth step, is the
        // earliest that can stop here.
        w.plateau = std::fabs(w.previous_mean_entropy - w.mean_entropy) < s.entropy_plateau_delta && w.current_step > 7;
        w.converged = w.acceptance || w.strict || w.plateau;
      }
      // Moved after the comparison above, which still needs the old prediction.
      w.prediction = std::move(step.prediction);
      w.canvas = std::move(step.new_canvas);
      // The next step sees the expected embedding of this step's distribution.
      if (w.self_conditioning_active && !w.converged && w.acceptance_rate < s.sc_skip_acceptance_rate && vocab_table) {
        // [1, C, V] times [V, hidden] gives the probability-weighted mean embedding of each
        // position. When the condition fails, any earlier input stays in place.
        const MlxArray expected = ops::matmul(step.p, ops::astype(*vocab_table, MlxDtype::Float32));
        // Back to bf16, the type of the zero input, so the graph operand keeps its type and shape
        // from step to step and needs no retrace.
        w.self_conditioning_input = ops::astype(expected, MlxDtype::Bfloat16);
      }
      w.denoise_steps = w.denoise_steps == UINT32_MAX ? UINT32_MAX : w.denoise_steps + 1;
      ++steps_run;
    }
    // Adds to the time of earlier advance calls on the same block.
    w.denoise_wall_us = diffusion_saturating_u32(uint64_t{w.denoise_wall_us} + diffusion_micros_since(t0));
  }
  DiffusionAdvanceReport r;
  r.steps_run = steps_run;
  r.denoise_steps = w.denoise_steps;
  r.acceptance_rate = w.acceptance_rate;
  r.min_mean_entropy = w.min_mean_entropy;
  r.min_acceptance_rate = w.min_acceptance_rate;
  r.strict = w.strict;
  r.acceptance = w.acceptance;
  r.plateau = w.plateau;
  r.converged = w.converged;
  // A call ended by the step limit alone reports false here, telling the caller to advance the
  // block again.
  r.finished = w.converged || w.denoise_steps >= s.max_denoise_steps;
  return r;
}

namespace {

// The prediction is preferred because the canvas holds fresh noise at rejected positions; the
// canvas serves when no step has run. The copy is made contiguous so its data can be read as one
// flat run.
std::vector<uint32_t> diffusion_block_tokens(const DiffusionBlockWorkspace& w) {
  MlxArray t = ops::contiguous(w.prediction ? *w.prediction : w.canvas);
  mlx_sys::eval({&t});
  return std::vector<uint32_t>(t.data_u32().begin(), t.data_u32().end());
}

bool diffusion_contains(std::span<const uint32_t> ids, uint32_t t) {
  return std::find(ids.begin(), ids.end(), t) != ids.end();
}

}  // namespace

std::vector<uint32_t> commit_block(const DiffusionBlockWorkspace& w, const ModelConfig& config,
                                   const ModelWeights& weights, MlxKVCache& cache, size_t prefix_len) {
  std::vector<uint32_t> tokens = diffusion_block_tokens(w);
  // The forward is run for its keys and values, not for logits. Its length is recorded separately
  // by the advance that follows.
  forward::forward_and_logits_mode(config, weights, tokens, cache, prefix_len, forward::kLogitsModeCacheOnly);
  cache.advance(tokens.size());
  // Catches a cache that was not at prefix_len beforehand: a prefix of 100 and 32 tokens must end
  // at 132.
  if (cache.seq_len() != prefix_len + tokens.size()) {
    ZO_FATAL_TEXT("block diffusion commit left the cache at " + std::to_string(cache.seq_len()) + " tokens, expected " +
                  std::to_string(prefix_len + tokens.size()));
  }
  return tokens;
}

// A commit is skipped when the block is converged, nearly all of it was accepted, and its visible
// tokens end the request, so no later block needs their keys and values. The cache then stays at
// the prefix length, while the report still carries all tokens.
DiffusionBlockReport commit_diffusion_workspace(DiffusionBlockWorkspace w, const ModelConfig& config,
                                                const ModelWeights& weights, MlxKVCache& cache,
                                                const DiffusionStopInputs& stop) {
  DiffusionBlockReport r;
  const bool no_skip = fastpath::diffusion_no_skip_commit();
  bool skip = false;
  if (!no_skip && w.converged && w.acceptance_rate >= 0.99f) {
    r.tokens = diffusion_block_tokens(w);
    // Counts the tokens up to and including the first model end-of-sequence id. For tokens [5, 9,
    // 2, 7] and model id 2 this is 3, so the 7 cannot influence the decision.
    size_t emitted = r.tokens.size();
    for (size_t i = 0; i < r.tokens.size(); ++i) {
      if (diffusion_contains(stop.model_eos, r.tokens[i])) {
        emitted = i + 1;
        break;
      }
    }
    // A model end-of-sequence id does not cause a skip by itself: one of the counted tokens must
    // be in the request's own set, or the count must use up the remaining budget.
    for (size_t i = 0; i < emitted && !skip; ++i) skip = diffusion_contains(stop.request_eos, r.tokens[i]);
    if (stop.remaining_budget && emitted >= *stop.remaining_budget) skip = true;
  }
  if (!skip) {
    const auto t0 = std::chrono::steady_clock::now();
    // Reads the tokens again from the workspace, replacing any list the skip test made with the
    // same values.
    r.tokens = commit_block(w, config, weights, cache, w.prefix_len);
    r.commit_wall_us = diffusion_micros_since(t0);
  }
  r.commit_skipped = skip;
  r.prefix_len = w.prefix_len;
  r.denoise_steps = w.denoise_steps;
  r.min_mean_entropy = w.min_mean_entropy;
  r.min_acceptance_rate = w.min_acceptance_rate;
  r.denoise_wall_us = w.denoise_wall_us;
  // Measured from opening, so it includes any time the block waited between advance calls.
  r.block_wall_us = diffusion_micros_since(w.opened_at);
  r.converged = w.converged;
  r.strict = w.strict;
  r.acceptance = w.acceptance;
  r.plateau = w.plateau;
  r.full_pipeline_used = w.full_pipeline_used;
  r.kv_buffer_used = w.kv_buffer_used;
  return r;
}

}  // namespace zo::model
