/*
 * Answers, from a model's config and a chunk's shape, which optional routes the shared layer and
 * chunk code should take for Gemma 4. The small predicates combine a family test, a row bound and
 * a switch, and are handed out through two tables built on first use. Only the early evaluation of
 * keys and values acts by itself; the rest just report a choice.
 */
#include "model/families/gemma4/gemma4_tuning.h"

#include "mlx_sys/stream.h"
#include "model/families/gemma4/gemma4_predicates.h"
#include "model/fastpath/switches.h"

namespace zo::model::families {
namespace {

// `traits`: the family's, its name compared ignoring case.
void async_first_kv(const MlxArray& k, const MlxArray& v, std::string_view family, const core::FamilyTraits& traits,
                    int32_t seq) {
  // The length must be exactly 128, so chunks of 127 or 129 rows are left to be evaluated with the
  // rest of the graph.
  if (fastpath::gemma4_async_first_kv_p128_enabled() && !family.empty() && seq == 128 && is_gemma4_pair_ci(traits)) {
    mlx_sys::async_eval({&k, &v});
  }
}

layers::FfnRouteTuning feed_forward_routes(const ModelConfig& config, std::int64_t rows, std::int64_t tokens) {
  layers::FfnRouteTuning t;
  const core::FamilyTraits& traits = config.traits_ignoring_case();
  t.compiled_packed_from_128 = should_gemma4_packed_ffn_compile_p128(traits, rows);
  // Depends on the line above: the split route gives way when the compiled packed route was
  // chosen, so the two are never both set. With the split switch on and the compiled route not
  // chosen, 128 rows of 128 tokens split, while 128 rows of 1 token or 126 of 126 do not.
  t.split_prefill = is_gemma4_pair_exact(config) && rows >= 127 && tokens >= 127 &&
                    fastpath::gemma4_split_prefill_ffn_enabled() && !t.compiled_packed_from_128;
  t.dual_stream_gate_up = should_gemma4_dual_stream_gate_up_p128(traits, rows);
  t.async_gate_up = fastpath::gemma4_async_dual_gate_up_p128_enabled() && rows == 128 && is_gemma4_pair_ci(traits);
  return t;
}

// The packed projection's one-sequence product is declined for the mid-length prefill chunks.
bool separate_qkv(const ModelConfig& config, std::int32_t rows) {
  // Both bounds are inclusive: 127 and 511 rows project separately, 126 and 512 do not.
  return is_gemma4_pair_exact(config) && rows >= 127 && rows <= 511;
}

bool embed_skips_clip(const ModelConfig& config, std::int64_t rows) {
  return rows >= 128 && fastpath::gemma4_prefill_skip_unused_embed_clip_enabled() && is_gemma4_pair_ci(config);
}

// Serves two hooks, the bfloat16 dequantisation and the keeping of the embedded type, so both give
// the same answer for a chunk.
bool bf16_embed(const ModelConfig& config, std::int64_t rows) {
  return should_gemma4_prefill_bf16_embed(config.traits_ignoring_case(), rows);
}

// Chosen by the family's own trait rather than by the tuning pair, and the same for every row
// count.
bool skips_f32_sdpa(const ModelConfig& config, std::int64_t /*rows*/) {
  return config.traits_ignoring_case().f32_sdpa_skip == core::F32SdpaSkip::Gemma4 &&
         fastpath::gemma4_prefill_skip_unused_f32_sdpa_enabled();
}

bool skips_first_chunk_masks(const ModelConfig& config, std::int64_t rows) {
  return fastpath::gemma4_prefill_skip_unused_layer_masks_enabled() && rows >= 128 && is_gemma4_pair_ci(config);
}

bool pipeline_hint(const ModelConfig& config, std::int64_t rows, std::int64_t il, std::int64_t n_layers) {
  return should_gemma4_prefill_pipeline_hint_p128(config.traits_ignoring_case(), rows, il, n_layers);
}

}  // namespace

void gemma4_prefill_maybe_async_first_kv(const MlxArray& k, const MlxArray& v, std::string_view family, int32_t seq) {
  async_first_kv(k, v, family, core::family_traits_ignoring_case(family), seq);
}

void gemma4_prefill_maybe_async_first_kv(const MlxArray& k, const MlxArray& v, const ModelConfig& config, int32_t seq) {
  async_first_kv(k, v, config.model_family, config.traits_ignoring_case(), seq);
}

const layers::LayerTuning& gemma4_layer_tuning() {
  // The table lives for the whole process, so callers may hold its address and compare tables by
  // pointer.
  static const layers::LayerTuning kTuning{.feed_forward = feed_forward_routes, .separate_qkv = separate_qkv};
  return kTuning;
}

const ChunkTuningHooks& gemma4_chunk_tuning() {
  static const ChunkTuningHooks kTuning{.embed_skips_clip = embed_skips_clip,
                                        .embed_bf16_dequant = bf16_embed,
                                        .keeps_embedded_dtype = bf16_embed,
                                        .skips_f32_sdpa = skips_f32_sdpa,
                                        .skips_first_chunk_masks = skips_first_chunk_masks,
                                        .pipeline_hint = pipeline_hint};
  return kTuning;
}

}  // namespace zo::model::families
