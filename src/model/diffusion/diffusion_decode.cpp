#include "model/diffusion/diffusion_decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/embedding.h"
#include "model/forward/forward_error.h"
#include "model/forward/layer_geometry.h"
#include "model/forward/standard_layer.h"
#include "model/layers/attention.h"
#include "model/layers/attention_projection.h"
#include "model/layers/projection.h"
#include "model/layers/rope.h"
#include "model/layers/utils.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

// Per-head norm and rotation of projected canvas rows from rotary position `offset`:
// [1, C, H*D] -> [1, H, C, D].
MlxArray canvas_norm_rope(const ModelConfig& config, const forward::LayerGeometry& g, const MlxArray& proj,
                          const std::optional<MlxArray>& norm, int32_t heads, int32_t rows, int32_t offset) {
  MlxArray x =
      layers::qk_norm_bhsd_from_proj(proj, norm ? &*norm : nullptr, heads, g.head_dim, rows, config.rms_norm_eps);
  if (g.rope_dims > 0) x = layers::rope_bhsd_batch_offset_safe(x, g.rope_dims, g.rope_theta, offset, g.rope_freqs);
  return x;
}

MlxArray keys_from(const MlxArray& x, int32_t first) {
  const std::vector<int32_t> s = x.shape();
  return ops::slice(x, {0, 0, first, 0}, {s[0], s[1], s[2], s[3]}, {1, 1, 1, 1});
}

uint32_t saturating_u32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

uint32_t micros_since(std::chrono::steady_clock::time_point t0) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  return saturating_u32(us < 0 ? 0 : static_cast<uint64_t>(us));
}

float scalar_of(const MlxArray& a) {
  MlxArray f = ops::astype(a, MlxDtype::Float32);
  mlx_sys::eval({&f});
  return f.data_f32()[0];
}

// One staged denoise step's arrays.
struct DenoiseStep {
  MlxArray prediction;              // [C] u32
  MlxArray accepted;                // [C] bool
  std::optional<MlxArray> entropy;  // [1, C] f32
  MlxArray new_canvas;              // [C] u32
};

DenoiseStep staged_denoise_step(const DiffusionBlockWorkspace& w, const ModelConfig& config,
                                const ModelWeights& weights, const MlxKVCache& cache, SamplingRng& rng, float t,
                                bool check) {
  const int32_t c = static_cast<int32_t>(w.canvas_len);
  MlxArray logits = forward_bidirectional(config, weights, w.canvas, cache, w.prefix_len);
  if (std::fabs(t - 1.0f) > 1e-6f) logits = ops::divide(logits, MlxArray::from_f32(t));
  const MlxArray p = ops::softmax(logits, 2);  // [1, C, V]
  DenoiseStep out;
  const MlxArray pred = ops::astype(ops::argmax(p), MlxDtype::Uint32);  // [1, C]
  out.prediction = ops::reshape(pred, {c});
  const bool confidence = w.settings.confidence_sampler;
  if (!confidence || check) {
    const MlxArray plogp = ops::multiply(p, ops::log(ops::add(p, MlxArray::from_f32(1e-10f))));
    out.entropy = ops::negative(ops::sum_axis(plogp, 2, false));  // [1, C]
  }
  MlxArray accepted;
  if (confidence) {
    const MlxArray chosen = ops::take_along_axis(p, ops::reshape(pred, {1, c, 1}), 2);  // [1, C, 1]
    accepted = ops::greater_equal(ops::reshape(chosen, {1, c}), MlxArray::from_f32(w.settings.confidence_threshold));
  } else {
    // Positions by ascending entropy; accept while the running sum stays within the bound, and
    // always the lowest-entropy one.
    const MlxArray order = ops::argsort_axis(*out.entropy);  // [1, C]
    const MlxArray running = ops::cumsum(ops::take_along_axis(*out.entropy, order, 1), 1);
    MlxArray marks = ops::less_equal(running, MlxArray::from_f32(w.settings.entropy_bound));
    std::vector<float> first(static_cast<size_t>(c), 0.0f);
    first[0] = 1.0f;
    const MlxArray first_col = ops::reshape(MlxArray::from_f32_slice(first), {1, c});
    marks = ops::not_equal(ops::maximum(ops::astype(marks, MlxDtype::Float32), first_col), MlxArray::from_f32(0.0f));
    accepted = ops::take_along_axis(marks, ops::argsort_axis(order), 1);
  }
  out.accepted = ops::reshape(accepted, {c});
  std::vector<uint32_t> scratch;
  const MlxArray noise = random_tokens_from_scratch(scratch, w.canvas_len, config.vocab_size, rng);
  out.new_canvas = ops::where_cond(out.accepted, out.prediction, noise);
  return out;
}

}  // namespace

MlxArray build_bidirectional_canvas_mask(int32_t canvas, int32_t visible_prefix, uint64_t window, MlxDtype dtype) {
  const int32_t cols = visible_prefix + canvas;
  std::vector<float> m(static_cast<size_t>(canvas) * static_cast<size_t>(cols), 0.0f);
  for (int32_t i = 0; i < canvas; ++i) {
    for (int32_t j = 0; j < canvas; ++j) {
      const uint64_t gap = static_cast<uint64_t>(i > j ? i - j : j - i);
      if (gap >= window) m[static_cast<size_t>(i) * cols + visible_prefix + j] = -INFINITY;
    }
  }
  MlxArray a = ops::reshape(MlxArray::from_f32_slice(m), {1, 1, canvas, cols});
  return dtype == MlxDtype::Float32 ? a : ops::astype(a, dtype);
}

MlxArray forward_bidirectional(const ModelConfig& config, const ModelWeights& weights, const MlxArray& canvas,
                               const MlxKVCache& cache, uint64_t prefix_len) {
  const int32_t c = canvas.shape().at(0);
  const int32_t heads = static_cast<int32_t>(config.attention_head_count);
  const float eps = config.rms_norm_eps;
  MlxArray h = forward::embed_tokens_arr(canvas, weights.embedding, static_cast<int32_t>(config.hidden_size));
  h = forward::prepare_embedded(config, std::move(h), static_cast<uint64_t>(c));
  const bool profiled = fastpath::diffusion_profile_enabled();
  for (size_t il = 0; il < weights.layers.size(); ++il) {
    const auto layer_start = std::chrono::steady_clock::now();
    const LayerWeights& layer = weights.layers[il];
    const forward::LayerGeometry g = forward::layer_geometry(config, il);
    const int32_t d = g.head_dim;
    if (d == 0) forward::forward_fatal("k projection output must divide by head_dim");
    const MlxArray n = mlx_sys::fast::rms_norm(h, &layer.attn_norm, eps);
    layers::QkvProjection p = layers::qkv_project_inner(config, layer, n, d, false, false, nullptr, eps, nullptr);
    const int32_t kv_heads = p.k.shape().at(2) / d;
    const int32_t offset = static_cast<int32_t>(prefix_len);
    const MlxArray values = layers::prepare_value_bhsd_from_proj(p.v, g.v_norm, kv_heads, d, c, eps);
    const MlxArray q = canvas_norm_rope(config, g, p.q, layer.q_norm, heads, c, offset);
    const MlxArray k = canvas_norm_rope(config, g, p.k, layer.k_norm, kv_heads, c, offset);

    std::optional<KvPair> prefix = cache.logical_layer_kv(il);
    if (!prefix) forward::forward_fatal("bidirectional layer requires cached prompt KV from prefill");
    MlxArray pk = prefix->k, pv = prefix->v;
    const uint64_t prefix_keys = static_cast<uint64_t>(pk.shape().at(2));
    const uint64_t w = g.w();
    if (g.sliding() && w <= prefix_len && prefix_len - w != 0 && prefix_len - w < prefix_keys) {
      pk = keys_from(pk, static_cast<int32_t>(prefix_len - w));
      pv = keys_from(pv, static_cast<int32_t>(prefix_len - w));
    }
    const MlxArray keys = ops::concatenate({&pk, &k}, 2);
    const MlxArray vals = ops::concatenate({&pv, &values}, 2);
    const int32_t visible = keys.shape().at(2) - c;
    // Full-attention layers see every prefix and canvas key; sliding layers the canvas band.
    const MlxArray mask =
        g.sliding() ? build_bidirectional_canvas_mask(c, visible, w, q.dtype()) : MlxArray::from_f32(0.0f);
    const MlxArray attn = layers::full_precision_attention_with_window(q, keys, vals, c, &mask, std::nullopt, false,
                                                                       config.attention_scale);
    const MlxArray rows = layers::flatten_attention_output_bhsd(attn, c, heads, d);
    if (!layer.o_proj) forward::forward_fatal("bidirectional attention layer must have o_proj");
    const MlxArray* post_norm = layer.attn_post_norm ? &*layer.attn_post_norm : nullptr;
    const MlxArray a = layers::attention_output_projection_with_post_norm_policy(rows, p.gate ? &*p.gate : nullptr,
                                                                                 *layer.o_proj, post_norm, false, eps);
    h = forward::layer_shell_post_attention(config, layer, h, a, c, il, nullptr, false, 0, std::nullopt);
    if (profiled) {
      // Timing a layer evaluates it: the profile serialises the graph at layer boundaries.
      mlx_sys::eval({&h});
      const std::string line = "[diffusion-profile] layer " + std::to_string(il) + "/" +
                               std::to_string(weights.layers.size()) +
                               "\t wall_us=" + std::to_string(micros_since(layer_start)) + "\n";
      if (std::fputs(line.c_str(), stderr) < 0) forward::forward_fatal("failed writing the diffusion profile line");
    }
  }
  if (!weights.final_norm) forward::forward_fatal(forward::kNoFinalNormMessage);
  const MlxArray x = mlx_sys::fast::rms_norm(h, &*weights.final_norm, eps);
  const MlxArray logits = ops::astype(layers::qw_with_policy(x, weights.lm_head, false), MlxDtype::Float32);
  return layers::apply_final_logit_softcap(config, logits);
}

MlxArray random_tokens_from_scratch(std::vector<uint32_t>& scratch, size_t n, uint64_t vocab, SamplingRng& rng) {
  scratch.clear();
  const uint64_t v = std::max<uint64_t>(vocab, 1);
  for (size_t i = 0; i < n; ++i) scratch.push_back(static_cast<uint32_t>(rng.next_u64() % v));
  return MlxArray::from_raw_data(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(scratch.data()), scratch.size() * sizeof(uint32_t)),
      {static_cast<int32_t>(n)}, MlxDtype::Uint32);
}

float diffusion_temperature(const DiffusionSettings& s, uint32_t steps_done) {
  const float frac = static_cast<float>(steps_done) / static_cast<float>(std::max<uint64_t>(s.max_denoise_steps, 1));
  const float start = s.temperature_start, end = s.temperature_end;
  float t = start + frac * (end - start);
  if (s.exponential_temperature) {
    if (start <= 0) {
      t = end;
    } else if (end > 0) {
      t = start * std::pow(end / start, frac);
    }
  }
  if (std::isnan(t)) return 0.0001f;
  return std::max(t, 0.0001f);
}

DiffusionBlockWorkspace open_diffusion_block(const ModelConfig& config, const DiffusionSettings& settings,
                                             SamplingRng& rng, size_t prefix_len) {
  if (config.vocab_size == 0) forward::forward_fatal("block diffusion needs a vocabulary");
  std::vector<uint32_t> scratch;
  MlxArray canvas = random_tokens_from_scratch(scratch, settings.canvas_size, config.vocab_size, rng);
  return DiffusionBlockWorkspace::opened(settings, std::move(canvas), prefix_len, false);
}

DiffusionAdvanceReport advance_diffusion_workspace(DiffusionBlockWorkspace& w, const ModelConfig& config,
                                                   const ModelWeights& weights, const MlxKVCache& cache,
                                                   SamplingRng& rng, std::optional<uint32_t> step_limit) {
  const DiffusionSettings& s = w.settings;
  uint64_t remaining = s.max_denoise_steps > w.denoise_steps ? s.max_denoise_steps - w.denoise_steps : 0;
  if (step_limit) remaining = std::min<uint64_t>(remaining, *step_limit);
  uint32_t steps_run = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const float c = static_cast<float>(w.canvas_len);
  while (remaining > 0 && !w.converged && steps_run < remaining) {
    const float t = diffusion_temperature(s, w.denoise_steps);
    const bool check = s.convergence_check_interval == 0 || w.denoise_steps % s.convergence_check_interval == 0;
    w.current_step = w.denoise_steps;
    DenoiseStep step = staged_denoise_step(w, config, weights, cache, rng, t, check);
    if (check) {
      if (!step.entropy) forward::forward_fatal("entropy must be present on check steps");
      MlxArray count = ops::sum_axis(ops::astype(step.accepted, MlxDtype::Float32), 0, false);
      MlxArray entropy_sum = ops::sum_axis(ops::reshape(*step.entropy, {static_cast<int32_t>(w.canvas_len)}), 0, false);
      std::optional<MlxArray> changed;
      if (w.prediction) {
        changed =
            ops::sum_axis(ops::astype(ops::not_equal(step.prediction, *w.prediction), MlxDtype::Float32), 0, false);
      }
      std::vector<const MlxArray*> reads{&count, &entropy_sum};
      if (changed) reads.push_back(&*changed);
      mlx_sys::eval(reads);
      const float rate = scalar_of(count) / c;
      const float mean_entropy = scalar_of(entropy_sum) / c;
      const bool any_changed = !changed || scalar_of(*changed) != 0.0f;
      w.acceptance_rate = rate;
      w.min_acceptance_rate = std::min(w.min_acceptance_rate, rate);
      w.stable_checks = any_changed ? 0 : w.stable_checks + 1;
      w.previous_mean_entropy = w.mean_entropy;
      w.mean_entropy = mean_entropy;
      w.min_mean_entropy = std::min(w.min_mean_entropy, mean_entropy);
      w.acceptance = w.current_step != 0 && 1.0f - rate < s.acceptance_rate_threshold;
      w.strict = w.mean_entropy < s.entropy_threshold && w.stable_checks >= s.convergence_steps;
      w.plateau = std::fabs(w.previous_mean_entropy - w.mean_entropy) < s.entropy_plateau_delta && w.current_step > 7;
      w.converged = w.acceptance || w.strict || w.plateau;
    }
    w.prediction = std::move(step.prediction);
    w.canvas = std::move(step.new_canvas);
    w.denoise_steps = w.denoise_steps == UINT32_MAX ? UINT32_MAX : w.denoise_steps + 1;
    ++steps_run;
  }
  w.denoise_wall_us = saturating_u32(uint64_t{w.denoise_wall_us} + micros_since(t0));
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
  r.finished = w.converged || w.denoise_steps >= s.max_denoise_steps;
  return r;
}

namespace {

std::vector<uint32_t> block_tokens(const DiffusionBlockWorkspace& w) {
  MlxArray t = ops::contiguous(w.prediction ? *w.prediction : w.canvas);
  mlx_sys::eval({&t});
  return std::vector<uint32_t>(t.data_u32().begin(), t.data_u32().end());
}

bool contains(std::span<const uint32_t> ids, uint32_t t) { return std::find(ids.begin(), ids.end(), t) != ids.end(); }

}  // namespace

std::vector<uint32_t> commit_block(const DiffusionBlockWorkspace& w, const ModelConfig& config,
                                   const ModelWeights& weights, MlxKVCache& cache, size_t prefix_len) {
  std::vector<uint32_t> tokens = block_tokens(w);
  forward::forward_and_logits_mode(config, weights, tokens, cache, prefix_len, forward::kLogitsModeCacheOnly);
  cache.advance(tokens.size());
  if (cache.seq_len() != prefix_len + tokens.size()) {
    forward::forward_fatal("block diffusion commit left the cache at " + std::to_string(cache.seq_len()) +
                           " tokens, expected " + std::to_string(prefix_len + tokens.size()));
  }
  return tokens;
}

DiffusionBlockReport commit_diffusion_workspace(DiffusionBlockWorkspace w, const ModelConfig& config,
                                                const ModelWeights& weights, MlxKVCache& cache,
                                                const DiffusionStopInputs& stop) {
  DiffusionBlockReport r;
  const bool no_skip = fastpath::diffusion_no_skip_commit();
  bool skip = false;
  if (!no_skip && w.converged && w.acceptance_rate >= 0.99f) {
    r.tokens = block_tokens(w);
    size_t emitted = r.tokens.size();
    for (size_t i = 0; i < r.tokens.size(); ++i) {
      if (contains(stop.model_eos, r.tokens[i])) {
        emitted = i + 1;
        break;
      }
    }
    for (size_t i = 0; i < emitted && !skip; ++i) skip = contains(stop.request_eos, r.tokens[i]);
    if (stop.remaining_budget && emitted >= *stop.remaining_budget) skip = true;
  }
  if (!skip) {
    const auto t0 = std::chrono::steady_clock::now();
    r.tokens = commit_block(w, config, weights, cache, w.prefix_len);
    r.commit_wall_us = micros_since(t0);
  }
  r.commit_skipped = skip;
  r.denoise_steps = w.denoise_steps;
  r.min_mean_entropy = w.min_mean_entropy;
  r.min_acceptance_rate = w.min_acceptance_rate;
  r.denoise_wall_us = w.denoise_wall_us;
  r.block_wall_us = micros_since(w.opened_at);
  r.converged = w.converged;
  r.strict = w.strict;
  r.acceptance = w.acceptance;
  r.plateau = w.plateau;
  r.full_pipeline_used = w.full_pipeline_used;
  r.kv_buffer_used = w.kv_buffer_used;
  return r;
}

}  // namespace zo::model
