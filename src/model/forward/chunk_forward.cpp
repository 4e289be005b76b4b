/*
 * Runs one chunk of token ids through embedding, the decoder layers and the LM head, and returns a
 * flat logits vector for the last position, or the last layer's hidden state in cache-only mode.
 * Chunk length, family traits and optional tuning hooks first decide the embed hints, layer flags
 * and masks, and these must be in place before the layer graph is built. Two further entry points
 * start from ready-made hidden rows for media prompts and run at position zero. Families with a
 * trunk either leave through that trunk or are refused. Stage counts and the decode profile switch
 * are thread-local and are set through nesting scope objects.
 */
#include "model/forward/chunk_forward.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/error.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/forward/layer_dispatch.h"
#include "model/forward/standard_layer.h"
#include "model/hardware/hardware.h"
#include "model/hooks/family_hooks.h"
#include "model/hooks/layer_graph.h"
#include "model/layers/embedding.h"
#include "model/layers/family.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/masks.h"
#include "model/layers/projection.h"
#include "model/layers/utils.h"
#include "model/profile/forward_profile.h"
#include "model/vision/qwen3_vl_weights.h"

namespace zo::model::forward {

namespace ops = mlx_sys::ops;

namespace {

// The layer-operation hints of a chunk that stay set through all layers.
struct LayerHints {
  // Can be set from 128 rows up; the two fields below need at least kLongPrefillTokens rows.
  bool skip_f32_sdpa = false;
  bool native_offset_causal = false;
  bool skip_swiglu_compile = false;
};

using ChunkHook = bool (*families::ChunkTuningHooks::*)(const ModelConfig&, int64_t);

// `hook` of the family's chunk tuning `t` for a chunk of `rows` rows; false without one.
bool chunk_tuned(const families::ChunkTuningHooks* t, ChunkHook hook, const ModelConfig& config, int64_t rows) {
  // The hook is a pointer to a member that itself holds a function pointer, so the table, the
  // member and the call are tested in that order; a null table or an unset member counts as false.
  return t != nullptr && t->*hook != nullptr && (t->*hook)(config, rows);
}

// Each hint has two independent sources: the built-in rule for long Qwen hybrid chunks, and the
// family's own hook. The hook is asked at every chunk length, so a family can turn a hint on below
// kLongPrefillTokens.
EmbedHints embed_hints_for(const ModelConfig& config, int64_t n, const families::ChunkTuningHooks* tuning) {
  EmbedHints h;
  const bool qwen_hybrid = layers::is_qwen_hybrid_family(config);
  h.skip_clip =
      (n >= fastpath::kLongPrefillTokens && fastpath::qwen_prefill_skip_unused_embed_clip_enabled() && qwen_hybrid) ||
      chunk_tuned(tuning, &families::ChunkTuningHooks::embed_skips_clip, config, n);
  h.bf16_dequant =
      (n >= fastpath::kLongPrefillTokens && fastpath::qwen_prefill_bf16_embed_dequant_enabled() && qwen_hybrid) ||
      chunk_tuned(tuning, &families::ChunkTuningHooks::embed_bf16_dequant, config, n);
  return h;
}

// Chunks under 128 rows get every hint false unless kLongPrefillTokens is itself smaller, since
// the two length tests are separate and not nested.
LayerHints layer_hints_for(const ModelConfig& config, int64_t n, const families::ChunkTuningHooks* tuning) {
  LayerHints h;
  const core::FamilyTraits& traits = config.traits_ignoring_case();
  const bool qwen_hybrid = traits.prefill_tuning == core::PrefillTuning::QwenHybrid;
  if (n >= 128) {
    // The Qwen and HyV3 traits are governed by their own switch alone; the tuning hook is
    // consulted just for families with neither trait.
    if (traits.f32_sdpa_skip == core::F32SdpaSkip::Qwen) {
      h.skip_f32_sdpa = fastpath::qwen_prefill_skip_unused_f32_sdpa_enabled();
    } else if (traits.f32_sdpa_skip == core::F32SdpaSkip::HyV3) {
      h.skip_f32_sdpa = fastpath::hy_v3_prefill_skip_f32_sdpa_enabled();
    } else {
      h.skip_f32_sdpa = chunk_tuned(tuning, &families::ChunkTuningHooks::skips_f32_sdpa, config, n);
    }
  }
  if (n >= fastpath::kLongPrefillTokens) {
    const bool qwen = fastpath::qwen_prefill_native_offset_causal_enabled() && qwen_hybrid;
    bool nax = false;
    // The hardware query comes last, so it is skipped when the Qwen rule already decided the
    // result or when the switch or the family trait rules it out.
    if (!qwen && fastpath::nax_attention_allowed() && traits.nax_attention) {
      nax = hardware::hardware_capabilities().neural_accelerator_active();
    }
    h.native_offset_causal = qwen || nax;
    h.skip_swiglu_compile = fastpath::qwen_prefill_skip_unused_swiglu_compile_enabled() && qwen_hybrid;
  }
  return h;
}

// Smallest sliding window of the layer rows, else the model-wide window.
std::optional<uint64_t> smallest_window(const ModelConfig& config) {
  std::optional<uint64_t> w;
  for (const LayerConfig& row : config.layers) {
    // Rows without a window are ignored, so rows of 4096, none and 512 give 512. The model-wide
    // window counts only when no row has one, even if it is smaller than every row's.
    if (row.sliding_window && (!w || *row.sliding_window < *w)) w = row.sliding_window;
  }
  return w ? w : config.sliding_window;
}

// Builds the masks of one chunk, or returns an empty set, which run_decoder_layers reads as no
// mask for any layer. Here offset is the plain cache offset, not the rotary position.
layers::LayerMasks masks_for_chunk(const ModelConfig& config, size_t n_layers, uint64_t n, uint64_t offset,
                                   const MlxKVCache& cache, const families::ChunkTuningHooks* tuning) {
  const bool ring = cache.rotating_decode();
  // Clamped before the cast so that a huge unsigned count can't reach the hook as a negative row
  // number.
  const auto rows = static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max()));
  if (!ring && offset == 0 && chunk_tuned(tuning, &families::ChunkTuningHooks::skips_first_chunk_masks, config, rows)) {
    // Even when the hook allows it, masks are dropped only if the whole chunk fits in the smallest
    // window: with a window of 512, a chunk of 512 skips them and one of 513 goes on to build
    // them.
    const std::optional<uint64_t> w = smallest_window(config);
    if (!w || *w >= n) return {};
  }
  // A single row has no later row to hide, so it needs no mask, except with a rotating cache,
  // which still goes through the builder.
  if (n <= 1 && !ring) return {};
  // The fourth argument is the total length after this chunk: offset 100 with 28 new tokens passes
  // 128.
  return layers::build_layer_masks_for_forward(config, n_layers, n, offset + n, cache);
}

}  // namespace

// Shifts the cache offset by the M-RoPE delta kept in the cache, so that text after visual content
// continues at the right rotary position. Without vision weights or with a zero delta the offset
// is returned as it is. The result saturates at both ends instead of wrapping.
uint64_t rotary_position_offset(const ModelWeights& weights, const MlxKVCache& cache, uint64_t offset) {
  const int32_t delta = cache.mrope_position_delta();
  if (family_weights_as<Qwen3VlModelWeights>(weights).vision == nullptr || delta == 0) return offset;
  if (delta < 0) {
    // Widened to 64 bits before the negation because the smallest int32 has no positive int32
    // counterpart. A delta of -5 turns offset 12 into 7 and offset 3 into 0.
    const uint64_t down = static_cast<uint64_t>(-static_cast<int64_t>(delta));
    return offset > down ? offset - down : 0;
  }
  const uint64_t up = static_cast<uint64_t>(delta);
  // The limit is tested by subtraction, since offset + up could itself wrap and hide the overflow.
  return offset > std::numeric_limits<uint64_t>::max() - up ? std::numeric_limits<uint64_t>::max() : offset + up;
}

namespace {

// Decides after layer i whether to start evaluating the lazy graph built so far. Waiting for the
// whole graph would leave the device idle while the host is still building layers.
void schedule_pipeline(const ModelConfig& config, const families::ChunkTuningHooks* tuning, int64_t n, size_t i,
                       size_t layer_count, const MlxArray& hidden) {
  // Nothing is scheduled after the last layer; its output is evaluated later, together with
  // whatever the caller builds on it.
  if (i + 1 >= layer_count) return;
  const fastpath::PipelineGranularity& pg = fastpath::pipeline_granularity();
  bool async = false;
  if (pg.mode == fastpath::PipelineGranularity::Mode::Layer) {
    async = true;
  } else if (pg.mode == fastpath::PipelineGranularity::Mode::Block) {
    // The n > 0 test guards the modulo against zero. With a block of 4, evaluation starts after
    // layers 3, 7, 11 and so on, counted from zero.
    async = pg.n > 0 && (i + 1) % pg.n == 0;
  } else {
    // In the remaining mode the choice depends on chunk and layer, and the family hook is asked
    // only for chunks of exactly 128 rows.
    const auto il = static_cast<int64_t>(i);
    const auto nl = static_cast<int64_t>(layer_count);
    async =
        fastpath::should_qwen_prefill_pipeline_block(config.traits_ignoring_case(), n, il, nl) ||
        (n == 128 && tuning != nullptr && tuning->pipeline_hint != nullptr && tuning->pipeline_hint(config, n, il, nl));
  }
  // async_eval hands the work over and returns at once, while the eval below blocks until the
  // result is ready. The two tests are independent, so both can happen for one layer.
  if (async) mlx_sys::async_eval({&hidden});
  if (fastpath::pipeline_eval_should_fire(n, static_cast<int64_t>(i), static_cast<int64_t>(layer_count))) {
    mlx_sys::eval({&hidden});
  }
}

// Every decoder layer in order with its per-layer input and mask, each scheduled for pipelined
// evaluation; the last layer asks only for its last row (or only for its cache writes) when
// `last_row_only`.
thread_local ForwardStageCounts* t_stage_counts = nullptr;
// Read only for one-token chunks, and per thread, so a profile scope on one thread leaves forwards
// on others unaffected.
thread_local bool t_pipeline_decode_profile = false;

// A negative difference becomes zero, because the cast to unsigned would otherwise turn it into a
// huge count.
uint64_t stage_elapsed_us(ProfileClock::time_point since) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(ProfileClock::now() - since).count();
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

// Shared by the token path and the media path. Each layer's output replaces hidden and feeds the
// next, so the order of layers is fixed. per_layer and a non-empty masks must hold an entry for
// every layer, as both are indexed by layer number.
MlxArray run_decoder_layers(const ModelConfig& config, const ModelWeights& weights, MlxArray hidden, MlxKVCache& cache,
                            uint64_t position, const std::optional<std::vector<MlxArray>>& per_layer,
                            const layers::LayerMasks& masks, bool last_row_only, bool cache_only, int64_t n_signed) {
  const size_t layer_count = weights.layers.size();
  const families::FamilyModuleTable& families = families::family_modules_of(weights);
  const families::ChunkTuningHooks* tuning = families::chunk_tuning_of(families, config);
  // Read once, so the whole loop reports to the same counter object; null turns all counting off.
  ForwardStageCounts* const stages = t_stage_counts;
  layers::clear_pending_prefill_ffn();
  for (size_t i = 0; i < layer_count; ++i) {
    const uint64_t ops_before = stages != nullptr ? mlx_sys::op_count::get() : 0;
    const MlxArray* pli = per_layer ? &per_layer->at(i) : nullptr;
    const MlxArray* mask = nullptr;
    // An empty set must be caught before at(i), and a layer may also have no mask of its own
    // within a filled set. Both cases pass null.
    if (!masks.empty()) {
      const std::optional<MlxArray>& m = masks.at(i);
      if (m) mask = &*m;
    }
    const LayerWeights& layer = weights.layers[i];
    // Earlier layers must keep all rows because later layers attend over them; the last layer's
    // other rows matter for its cache entries but not for the logits.
    if (i + 1 == layer_count && last_row_only) {
      hidden = layer_forward_last_only(families, config, layer, hidden, cache, i, position, pli, mask, cache_only);
    } else {
      hidden = layer_forward(families, config, layer, hidden, cache, i, position, pli, mask, QmmRows::kAlone);
    }
    schedule_pipeline(config, tuning, n_signed, i, layer_count, hidden);
    if (stages != nullptr) {
      // The difference is taken after scheduling, so any operations counted there are charged to
      // this layer too. It counts operations added to the graph, not time.
      const uint64_t added = mlx_sys::op_count::get() - ops_before;
      if (layer.linear_attention) {
        stages->linear_attention_ops += added;
        ++stages->linear_attention_layers;
      } else {
        stages->full_attention_ops += added;
        ++stages->full_attention_layers;
      }
    }
  }
  return hidden;
}

}  // namespace

// Expects a single hidden row that has not been normed yet, since it applies the final norm
// itself. Weights without a final norm are fatal.
MlxArray lm_head_logits(const ModelConfig& config, const ModelWeights& weights, const MlxArray& last_hidden,
                        uint8_t logits_mode) {
  if (!weights.final_norm) ZO_FATAL_TEXT(kNoFinalNormMessage);
  const MlxArray normed = mlx_sys::fast::rms_norm(last_hidden, &*weights.final_norm, config.rms_norm_eps);
  MlxArray logits = layers::qw_with_policy(normed, weights.lm_head, false, QmmRows::kAlone);
  // Other modes get the head's output in its own dtype and without the softcap; the cast comes
  // first so that the softcap works on float32.
  if (logits_mode == kLogitsModeSampling) {
    if (logits.dtype() != mlx_sys::MlxDtype::Float32) logits = ops::astype(logits, mlx_sys::MlxDtype::Float32);
    logits = layers::apply_final_logit_softcap(config, logits);
  }
  const std::vector<int32_t> s = logits.shape();
  // Flattens {1, 1, V} to {V}. With more than one row the element count would not match, which is
  // why callers slice down to the last row first.
  return ops::reshape(logits, {s.empty() ? 1 : s.back()});
}

MlxArray forward_and_logits_mode(const ModelConfig& config, const ModelWeights& weights,
                                 std::span<const uint32_t> token_ids, MlxKVCache& cache, uint64_t position_offset,
                                 uint8_t logits_mode, HiddenCaptureSlot* /*capture*/) {
  // A trunk family runs every forward through its trunk.
  if (const families::FamilyModule* trunk = families::family_modules_of(weights).trunk(config)) {
    // This returns before the empty check below, so a trunk receives an empty span as it is.
    return trunk->trunk.chunk(config, weights, token_ids, cache, position_offset, logits_mode);
  }
  // An empty chunk has no last row for the logits modes to slice (an out-of-range read).
  if (token_ids.empty()) ZO_FATAL_TEXT("forward_and_logits_mode requires at least one token");
  return forward_ids_and_logits_mode(config, weights, token_ids_array(token_ids), cache, position_offset, logits_mode);
}

// Callers holding ids as a device array must ask this first: forward_ids_and_logits_mode is fatal
// for a trunk model, whose chunk function takes host ids.
bool forward_takes_device_ids(const ModelConfig& config, const ModelWeights& weights) {
  return families::family_modules_of(weights).trunk(config) == nullptr;
}

// The main path, taking ids as a scalar or a flat array. In cache-only mode the result is the last
// layer's output and not logits.
MlxArray forward_ids_and_logits_mode(const ModelConfig& config, const ModelWeights& weights, const MlxArray& ids_in,
                                     MlxKVCache& cache, uint64_t position_offset, uint8_t logits_mode) {
  if (!forward_takes_device_ids(config, weights)) ZO_FATAL_TEXT("this model's trunk takes host token ids");
  // A sampled token can arrive as a scalar; making it {1} lets the rest treat it as a chunk of
  // one.
  const MlxArray ids = ids_in.ndim() == 0 ? ops::reshape(ids_in, {1}) : ids_in;
  const std::vector<int32_t> id_shape = ids.shape();
  if (id_shape.size() != 1 || id_shape[0] < 1) ZO_FATAL_TEXT("forward_ids_and_logits_mode requires at least one token");
  const uint64_t n = static_cast<uint64_t>(id_shape[0]);
  const auto n_signed = static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int32_t>::max()));
  // This needs at least two tokens and decode profiling exactly one, so a call never writes to
  // both records.
  const bool profiling = n >= 2 && profile_env_enabled(kPrefillProfileSwitch);
  // A one-token step of the direct decode pipeline times its inputs and head in the decode record.
  const bool decode_profiling = n == 1 && t_pipeline_decode_profile;
  // This shifted position goes to the layers only; the masks below take position_offset, because
  // they are measured in cache entries.
  const uint64_t position = rotary_position_offset(weights, cache, position_offset);
  const int32_t hidden_size = static_cast<int32_t>(config.hidden_size);

  const families::ChunkTuningHooks* tuning = families::chunk_tuning_of(families::family_modules_of(weights), config);
  // Embedding, with the embed hints set only around the lookup.
  MlxArray hidden;
  {
    EmbedHintScope scope(embed_hints_for(config, n_signed, tuning));
    hidden = embed_tokens_arr(ids, weights.embedding, hidden_size);
  }
  const LayerHints lh = layer_hints_for(config, n_signed, tuning);
  // These three scopes last until the function returns, so the flags cover the preparation,
  // per-layer inputs, layers and head, and are undone on every return.
  layers::ScopedLayerFlag f32_scope(layers::LayerFlag::kQwenPrefillSkipF32Sdpa, lh.skip_f32_sdpa);
  layers::ScopedLayerFlag causal_scope(layers::LayerFlag::kQwenPrefillNativeOffsetCausal, lh.native_offset_causal);
  layers::ScopedLayerFlag swiglu_scope(layers::LayerFlag::kQwenPrefillSkipSwigluCompile, lh.skip_swiglu_compile);

  hidden = prepare_embedded(config, std::move(hidden), n,
                            chunk_tuned(tuning, &families::ChunkTuningHooks::keeps_embedded_dtype, config, n_signed));
  layers::qwen_prefill_maybe_async_embed(hidden, config, n);

  const size_t layer_count = weights.layers.size();
  layers::LayerMasks masks = masks_for_chunk(config, layer_count, n, position_offset, cache, tuning);

  const ProfileClock::time_point t_pli = ProfileClock::now();
  std::optional<std::vector<MlxArray>> per_layer =
      compute_per_layer_inputs_arr(config, weights, ids, hidden, QmmRows::kAlone);
  // MLX is lazy, so without forcing evaluation here the elapsed time would cover just the building
  // of the graph. This adds a sync point, and so it is done only while profiling.
  if ((profiling || decode_profiling) && per_layer) {
    std::vector<const MlxArray*> arrays;
    for (const MlxArray& a : *per_layer) arrays.push_back(&a);
    forward_profile_eval_elapsed(decode_profiling, profiling, kStagePerLayerInput, t_pli, arrays);
  }

  const bool cache_only = logits_mode == kLogitsModeCacheOnly;
  const ProfileClock::time_point t_layers = ProfileClock::now();
  // A single token outside cache-only mode takes the ordinary layer path, as its one row is
  // already the last row.
  hidden = run_decoder_layers(config, weights, std::move(hidden), cache, position, per_layer, masks,
                              n > 1 || cache_only, cache_only, n_signed);
  // Covers building the graph plus any blocking evaluation inside the loop; work still pending on
  // the device is not included.
  if (t_stage_counts != nullptr) t_stage_counts->layer_loop_us += stage_elapsed_us(t_layers);

  if (logits_mode == kLogitsModeCacheOnly) {
    if (profiling) record_prefill_profile_step(layer_count, n);
    return hidden;
  }

  const ProfileClock::time_point t_head = ProfileClock::now();
  const std::vector<int32_t> hs = hidden.shape();
  // Some families ignore the last-row request and return every row, so the shape is checked again:
  // {1, 7, 2048} becomes {1, 1, 2048}, while an output that is already one row stays untouched.
  if (hs.size() >= 2 && hs[1] > 1) {
    hidden = ops::slice(hidden, {0, hs[1] - 1, 0}, {1, hs[1], hs.back()}, {1, 1, 1});
  }
  MlxArray logits = lm_head_logits(config, weights, hidden, logits_mode);
  // Taken before the profiling branches evaluate the logits, so it measures graph building for the
  // head.
  if (t_stage_counts != nullptr) t_stage_counts->head_us += stage_elapsed_us(t_head);
  if (profiling) {
    forward_profile_eval_elapsed(false, true, kStageLmHead, t_head, {&logits});
    record_prefill_profile_step(layer_count, n);
  } else if (decode_profiling) {
    forward_profile_eval_elapsed(true, false, kStageLmHead, t_head, {&logits});
    record_decode_profile_step(layer_count);
  }
  return logits;
}

// Directs this thread's stage counts to counts until destruction. The object must outlive the
// scope. Scopes may nest but must end in reverse order, as each restores the pointer it found;
// passing null pauses counting inside an outer scope.
ForwardStageScope::ForwardStageScope(ForwardStageCounts* counts) : previous_(t_stage_counts) {
  t_stage_counts = counts;
}

ForwardStageScope::~ForwardStageScope() { t_stage_counts = previous_; }

PipelineDecodeProfileScope::PipelineDecodeProfileScope() : previous_(t_pipeline_decode_profile) {
  t_pipeline_decode_profile = true;
}

PipelineDecodeProfileScope::~PipelineDecodeProfileScope() { t_pipeline_decode_profile = previous_; }

// Handles a whole prompt in one chunk from position zero, with masks that assume no earlier cache
// entries. Trunk models and empty prompts are fatal. When post_norm_rows is given it receives the
// normed hidden state of every position; the logits are the sampling kind either way.
MlxArray forward_with_initial_hidden_and_media_ranges(const ModelConfig& config, const ModelWeights& weights,
                                                      std::span<const uint32_t> token_ids, MlxArray initial_hidden,
                                                      const std::vector<std::pair<uint64_t, uint64_t>>& media_ranges,
                                                      MlxKVCache& cache, MlxArray* post_norm_rows) {
  if (const families::FamilyModule* trunk = families::family_modules_of(weights).trunk(config)) {
    ZO_FATAL_TEXT(trunk->trunk.initial_hidden_refusal);
  }
  // An empty prompt has no last row: the LM head's slice below would read out of range.
  if (token_ids.empty()) ZO_FATAL_TEXT("forward_with_initial_hidden_and_media_ranges requires at least one token");
  const uint64_t n = token_ids.size();
  const auto n_signed = static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int32_t>::max()));
  const size_t layer_count = weights.layers.size();
  layers::LayerMasks masks;
  // The length is passed twice because chunk and total are the same here; a lone token gets no
  // masks.
  if (n >= 2) masks = layers::build_layer_masks_with_media_ranges(config, layer_count, n, n, media_ranges);
  MlxArray hidden = std::move(initial_hidden);
  // The per-layer input tables are looked up by token id; a media position's id is only a
  // placeholder for the features spliced into its row, so every position inside a media range
  // looks up token 0 instead.
  std::vector<uint32_t> per_layer_ids(token_ids.begin(), token_ids.end());
  // Ranges include their end, so {2, 4} clears positions 2, 3 and 4; with n = 4 the pos < n test
  // stops after 3 and keeps the write inside the vector.
  for (const auto& [start, end] : media_ranges) {
    for (uint64_t pos = start; pos <= end && pos < n; ++pos) per_layer_ids[pos] = 0;
  }
  std::optional<std::vector<MlxArray>> per_layer =
      compute_per_layer_inputs_arr(config, weights, token_ids_array(per_layer_ids), hidden, QmmRows::kAlone);
  // A media prompt on a model with an MTP drafter: the drafter's history starts from the
  // target's post-norm hidden state of every prompt position (as the all-positions forwards give
  // it for a text prompt), so the last layer keeps all its rows; without a drafter the caller
  // passes no slot and the path below is the plain one.
  const bool all_rows = post_norm_rows != nullptr;
  // Asking for all rows turns off the last-row shortcut, since the dropped rows could not be
  // recovered for post_norm_rows.
  hidden = run_decoder_layers(config, weights, std::move(hidden), cache, 0, per_layer, masks, n > 1 && !all_rows, false,
                              n_signed);
  if (all_rows) {
    // The final norm is row by row: the last row of the normed rows is the normed last row.
    if (!weights.final_norm) ZO_FATAL_TEXT(kNoFinalNormMessage);
    *post_norm_rows = mlx_sys::fast::rms_norm(hidden, &*weights.final_norm, config.rms_norm_eps);
    const std::vector<int32_t> ps = post_norm_rows->shape();
    const MlxArray last = ps.size() >= 2 && ps[1] > 1
                              ? ops::slice(*post_norm_rows, {0, ps[1] - 1, 0}, {1, ps[1], ps.back()}, {1, 1, 1})
                              : *post_norm_rows;
    // The head steps are repeated here instead of calling lm_head_logits, which would apply the
    // final norm a second time to rows that already have it. The cast and softcap must stay in
    // step with that function's sampling mode.
    MlxArray logits = layers::qw_with_policy(last, weights.lm_head, false, QmmRows::kAlone);
    if (logits.dtype() != mlx_sys::MlxDtype::Float32) logits = ops::astype(logits, mlx_sys::MlxDtype::Float32);
    logits = layers::apply_final_logit_softcap(config, logits);
    const std::vector<int32_t> s = logits.shape();
    return ops::reshape(logits, {s.empty() ? 1 : s.back()});
  }
  const std::vector<int32_t> hs = hidden.shape();
  if (hs.size() >= 2 && hs[1] > 1) {
    hidden = ops::slice(hidden, {0, hs[1] - 1, 0}, {1, hs[1], hs.back()}, {1, 1, 1});
  }
  return lm_head_logits(config, weights, hidden, kLogitsModeSampling);
}

// Whole-prompt prefill at position zero with optional M-RoPE tables and DeepStack additions. An
// error is returned only when a visual addition fails, by which time the layers up to that one
// have already been called with the cache; unsupported models and empty prompts don't come back as
// a result.
base::Result<MlxArray, std::string> forward_with_visual_prefill(const ModelConfig& config, const ModelWeights& weights,
                                                                std::span<const uint32_t> token_ids,
                                                                MlxArray initial_hidden, const MropeTables* mrope,
                                                                const Qwen3VlDeepstackPrefill* deepstack,
                                                                MlxKVCache& cache) {
  const core::LayerForwardRoute route = config.traits().layer_forward_route;
  const families::FamilyModuleTable& families = families::family_modules_of(weights);
  if (families.trunk(config) != nullptr) forward_not_supported("the visual prefill of a trunk model");
  if (token_ids.empty()) ZO_FATAL_TEXT("forward_with_visual_prefill requires at least one token");
  const uint64_t n = token_ids.size();
  const MlxArray ids = token_ids_array(token_ids);
  const size_t layer_count = weights.layers.size();
  // The whole prompt's graph (vision, splice, layers, DeepStack additions) is evaluated together
  // by the first-token sampling; the loop schedules no evaluation of its own.
  layers::LayerMasks masks;
  if (n >= 2) masks = layers::build_layer_masks_with_media_ranges(config, layer_count, n, n, {});
  MlxArray hidden = std::move(initial_hidden);
  std::optional<std::vector<MlxArray>> per_layer =
      compute_per_layer_inputs_arr(config, weights, ids, hidden, QmmRows::kAlone);
  // Zero without DeepStack data, which keeps the loop from dereferencing the null pointer through
  // i < levels.
  const size_t levels = deepstack != nullptr ? deepstack->levels.size() : 0;
  layers::clear_pending_prefill_ffn();
  for (size_t i = 0; i < layer_count; ++i) {
    const MlxArray* pli = per_layer ? &per_layer->at(i) : nullptr;
    const MlxArray* mask = nullptr;
    if (!masks.empty() && masks.at(i)) mask = &*masks.at(i);
    const LayerWeights& layer = weights.layers[i];
    // Linear-attention layers take the plain path even when M-RoPE tables are given, so they don't
    // trigger the refusal below.
    const bool linear = config.linear_attention && !is_full_attention_layer(config, i);
    if (mrope != nullptr && !linear) {
      // Only the standard family layer takes the M-RoPE tables; another family's layer would
      // rotate the visual rows by their flat prompt index, a plainly wrong result, so the
      // prefill is refused instead.
      if (route != core::LayerForwardRoute::Standard)
        forward_not_supported("multi-axis rotary positions in this layer family");
      // The position is zero because the tables carry the rotary positions, and the flags are zero
      // because all rows are needed: the visual rows must still exist when DeepStack adds to them.
      hidden = layer_forward_internal(config, layer, hidden, cache, i, 0, pli, mask, 0, mrope, QmmRows::kAlone,
                                      families.standard_variant(config));
    } else {
      hidden = layer_forward(families, config, layer, hidden, cache, i, 0, pli, mask, QmmRows::kAlone);
    }
    // Level i is added to the output of layer i and so feeds layer i + 1. Three levels touch
    // layers 0, 1 and 2; later layers run unchanged.
    if (i < levels) {
      auto added = scatter_or_add_visual(hidden, deepstack->levels[i], deepstack->positions, true);
      if (!added.ok()) return base::err(added.error().message());
      hidden = std::move(*added);
    }
  }
  const std::vector<int32_t> hs = hidden.shape();
  // No layer here is asked for its last row alone, so a prompt of several tokens normally needs
  // this slice before the head.
  if (hs.size() >= 2 && hs[1] > 1) {
    hidden = ops::slice(hidden, {0, hs[1] - 1, 0}, {1, hs[1], hs.back()}, {1, 1, 1});
  }
  return lm_head_logits(config, weights, hidden, kLogitsModeSampling);
}

// Runs the final layer with as little output work as its family allows. Families without a
// shortcut fall back to layer_forward and return all rows, so callers must check the row count and
// not rely on getting one row.
MlxArray layer_forward_last_only(const families::FamilyModuleTable& families, const ModelConfig& config,
                                 const LayerWeights& layer, const MlxArray& hidden, MlxKVCache& cache,
                                 size_t layer_index, uint64_t position_offset, const MlxArray* per_layer_input,
                                 const MlxArray* mask, bool cache_only) {
  const core::LayerForwardRoute route = config.traits().layer_forward_route;
  if (route == core::LayerForwardRoute::Qwen4Exp) ZO_FATAL_TEXT(kQwen4ExpLayerMessage);
  // This route is sent off before the linear-attention test, so neither flag reaches it, even in
  // cache-only mode.
  if (route == core::LayerForwardRoute::NemotronH) {
    return layer_forward(families, config, layer, hidden, cache, layer_index, position_offset, per_layer_input, mask,
                         QmmRows::kAlone);
  }
  // Exactly one flag is set: cache-only takes the place of last-row-only and is never combined
  // with it.
  const uint32_t flags = (cache_only ? kLayerCacheOnly : 0u) | (cache_only ? 0u : kLayerLastRowOnly);
  // A table without the gated-delta layer leaves the layer to layer_forward, which refuses it.
  if (config.linear_attention && !is_full_attention_layer(config, layer_index) &&
      families.linear_attention_layer != nullptr) {
    const families::LayerCall call{config,          layer,           hidden, cache,          layer_index,
                                   position_offset, per_layer_input, mask,   QmmRows::kAlone};
    return families.linear_attention_layer(call, flags);
  }
  // The flags reach the standard layer only when the config also has a layer route; otherwise the
  // plain call below computes every row.
  if (route == core::LayerForwardRoute::Standard && config.layer_route().has_value()) {
    return layer_forward_internal(config, layer, hidden, cache, layer_index, position_offset, per_layer_input, mask,
                                  flags, nullptr, QmmRows::kAlone, families.standard_variant(config));
  }
  return layer_forward(families, config, layer, hidden, cache, layer_index, position_offset, per_layer_input, mask,
                       QmmRows::kAlone);
}

}  // namespace zo::model::forward
