/*
 * Runs a prompt that carries images or audio as one whole prefill, from choosing the encoder road
 * to handing the state over to decoding. One lookup over the family table decides the road, and
 * the refusal check, the messages and the timing name all go through it, so they agree on whose
 * media it is. The run itself does not validate, so the refusal check has to come before it. It
 * then clears the request state, runs the forward pass, samples the first token, and records the
 * prompt, the snapshots and the counters in that same state.
 */
#include "model/execution/multimodal_prefill.h"

#include <utility>

#include "base/saturating.h"
#include "core/multimodal/minicpm_v_inputs.h"
#include "core/multimodal/nemotron_omni_inputs.h"
#include "core/multimodal/qwen3_vl_inputs.h"
#include "core/multimodal/unlimited_ocr_inputs.h"
#include "mlx_sys/stream.h"
#include "model/execution/generation_ops.h"
#include "model/execution/generation_state.h"
#include "model/execution/item_telemetry.h"
#include "model/execution/prefix_restore.h"
#include "model/execution/prefix_store.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/hooks/family_hooks.h"

namespace zo::model {

namespace {

// The encoder hooks of the family module whose encoder takes `media`, or null.
const families::EncoderHooks* family_encoder(const families::FamilyModuleTable& families,
                                             const core::RequestMultimodalInputs& media) {
  // The first match wins, so table order decides when two modules would take the same media.
  // Modules without a takes_media hook are passed over. The result points into the table's module
  // and is not a copy.
  for (const families::FamilyModule* f : families.modules) {
    if (f->encoder.takes_media != nullptr && f->encoder.takes_media(media)) return &f->encoder;
  }
  return nullptr;
}

}  // namespace

// A family's own encoder goes before the built-in roads, even when one of their inputs is present.
// UnlimitedOcr is the remainder, picked without a presence check, so the media must hold something
// when this is called.
MultimodalRoad multimodal_road(const families::FamilyModuleTable& families,
                               const core::RequestMultimodalInputs& media) {
  if (family_encoder(families, media) != nullptr) return MultimodalRoad::kFamilyEncoder;
  if (media.qwen3_vl_present()) return MultimodalRoad::Qwen3Vl;
  if (media.minicpm_v46_present()) return MultimodalRoad::MiniCpmV46;
  if (media.nemotron_omni_present()) return MultimodalRoad::NemotronOmni;
  return MultimodalRoad::UnlimitedOcr;
}

namespace {

const char* road_family_text(const families::FamilyModuleTable& families, const core::RequestMultimodalInputs& media) {
  switch (multimodal_road(families, media)) {
    case MultimodalRoad::kFamilyEncoder: {
      // The second lookup cannot be null here, because the same arguments just yielded
      // kFamilyEncoder. The name itself may be null, and building a std::string from a null
      // pointer is undefined, hence the empty text.
      const char* name = family_encoder(families, media)->media_name;
      return name != nullptr ? name : "";
    }
    case MultimodalRoad::Qwen3Vl: return "Qwen3-VL";
    case MultimodalRoad::MiniCpmV46: return "MiniCPM-V 4.6";
    case MultimodalRoad::NemotronOmni: return "Nemotron H Nano Omni";
    case MultimodalRoad::UnlimitedOcr: return "Unlimited-OCR";
  }
  return "";
}

}  // namespace

std::string multimodal_incomplete_prompt_message(const families::FamilyModuleTable& families,
                                                 const core::RequestMultimodalInputs& media) {
  return std::string(road_family_text(families, media)) +
         " multimodal prefill requires the complete prompt in one execution item";
}

// Joins the tokens already consumed with the current slice, in that order, into a copy that owns
// its storage. With 3 preceding tokens and a slice of 2, the slice lands at positions 3 and 4 of
// 5. Either span may be empty.
std::vector<std::uint32_t> multimodal_full_prompt(std::span<const std::uint32_t> preceding,
                                                  std::span<const std::uint32_t> slice) {
  std::vector<std::uint32_t> full;
  full.reserve(preceding.size() + slice.size());
  full.insert(full.end(), preceding.begin(), preceding.end());
  full.insert(full.end(), slice.begin(), slice.end());
  return full;
}

// An empty optional means the prefill may go ahead; a text is the reason to refuse.
std::optional<std::string> multimodal_prefill_refusal(const families::FamilyModuleTable& families,
                                                      const core::RequestMultimodalInputs& media,
                                                      std::span<const std::uint32_t> full_prompt,
                                                      bool completes_prompt) {
  const MultimodalRoad road = multimodal_road(families, media);
  // Completeness comes first, since the checks below measure the media against the full prompt and
  // would judge a partial one wrongly.
  if (!completes_prompt) return multimodal_incomplete_prompt_message(families, media);
  const std::uint64_t n = full_prompt.size();
  switch (road) {
    // No prompt check is made here for media that a family module encodes.
    case MultimodalRoad::kFamilyEncoder: break;
    case MultimodalRoad::Qwen3Vl:
      if (auto r = media.qwen3_vl->validate_for_prompt_len(n); !r.ok()) return r.error().message();
      break;
    case MultimodalRoad::MiniCpmV46:
      if (auto r = media.minicpm_v46->validate_for_prompt_len(n); !r.ok()) return r.error().message();
      break;
    case MultimodalRoad::NemotronOmni:
      if (auto r = media.nemotron_omni->validate_for_prompt_len(n); !r.ok()) return r.error().message();
      break;
    case MultimodalRoad::UnlimitedOcr:
      // This road's check reads the tokens themselves, where the other built-in roads need only
      // the prompt length.
      if (auto r = media.unlimited_ocr->validate_for_prompt_tokens(full_prompt); !r.ok()) return r.error().message();
      break;
  }
  return std::nullopt;
}

const char* multimodal_prefill_time_name(const families::FamilyModuleTable& families,
                                         const core::RequestMultimodalInputs& media) {
  const families::EncoderHooks* own = family_encoder(families, media);
  return own != nullptr ? own->prefill_time_name : nullptr;
}

// A model without the family's encoder has no road for the media: the request is refused rather
// than prefilled as text, which would answer as if the images or audio had never been sent.
std::string multimodal_encoder_missing_message(const families::FamilyModuleTable& families,
                                               const core::RequestMultimodalInputs& media) {
  return std::string(road_family_text(families, media)) + " multimodal prefill is not supported yet";
}

namespace {

// The start of the road: the whole prompt runs with its media from an empty cache, so whatever
// the restore before it left (a cached prefix, a held first token) goes, and so does an earlier
// draft history.
void begin_multimodal_prefill(RequestState& state) {
  state.cache.reset();
  state.prompt_prefix_tokens.clear();
  state.held_first_token.reset();
  state.held_first_logprob.reset();
  // The run refills the draft history only when rows were asked for, so rows of an earlier prompt
  // would otherwise survive beside the new one.
  state.mtp_history_hidden.reset();
  state.mtp_history_tokens.clear();
}

// What the prefill's forward and sampling took.
struct MultimodalPrefillRecord {
  // Readings of the monotonic clock. The compute span lies inside the road: it opens after the
  // state is cleared and closes after sampling and the draft history.
  std::uint64_t road_start = 0;
  std::uint64_t compute_start = 0;
  std::uint64_t compute_end = 0;
};

// The end of the road: the prompt record, the snapshots, the counters and the decode preparation.
void complete_multimodal_prefill(const ExecutionModel& model, RequestState& state, const MultimodalPrefillRequest& req,
                                 std::vector<std::uint32_t> full_prompt, std::uint32_t first,
                                 const MultimodalPrefillRecord& record) {
  // The store request below is given no tokens, so the state must hold the prompt before the
  // snapshots are taken.
  state.prompt_prefix_tokens = std::move(full_prompt);
  state.prefill_compute_us =
      base::sat_add(state.prefill_compute_us, elapsed_us(record.compute_start, record.compute_end));
  std::uint64_t store_us = 0;
  // Without a media key nothing is stored: equal token ids can stand for different images, and the
  // key is what tells such prompts apart. The store time then stays 0.
  if (req.media_key.has_value() && model.prefix_caches && fastpath::multimodal_prefix_reuse_enabled()) {
    const std::uint64_t store_start = monotonic_ns();
    PrefixStoreRequest store;
    store.model_id = req.prefix_model_id;
    store.block_size = req.prefix_block_size;
    if (stored_first_token_usable(req.context, req.params)) store.first_token = first;
    // Clamped rather than cut to 32 bits: 5,000,000,000 us is kept as 4,294,967,295, where a plain
    // cast would leave 705,032,704.
    store.prefill_us = std::min<std::uint64_t>(state.prefill_compute_us, UINT32_MAX);
    store.media_identity = req.media_key;
    store.completes_prompt = true;
    state.telemetry.prefix_cache.merge_from(store_prompt_prefix_snapshots(model, state, store));
    store_us = elapsed_us(store_start, monotonic_ns());
  }
  const std::uint64_t init_start = monotonic_ns();
  // With no context, the budget is a single output token, the one already sampled.
  const std::uint32_t max_out = req.context != nullptr ? req.context->max_output_tokens : 1;
  initialize_generation_state(
      model, state, GenerationStart{max_out, first, req.greedy, req.params, req.think_token_cap, req.answer_reserve});
  ItemTelemetry& t = state.telemetry;
  t.add(CoreKey::PrefillSteps, 1);
  // The wall time ends at init_start, so it includes the snapshot store but not the decode
  // preparation. If compute runs from 1 to 9 ms, the store ends at 11 and preparation at 12, the
  // wall is 11 ms, the forward 8 and the preparation 1.
  t.add(CoreKey::PrefillWallUs, elapsed_us(record.road_start, init_start));
  t.add(CoreKey::PrefillForwardWallUs, elapsed_us(record.compute_start, record.compute_end));
  t.add(CoreKey::PrefillPrefixCacheWallUs, store_us);
  t.add(CoreKey::PrefillGenerationStateWallUs, elapsed_us(init_start, monotonic_ns()));
  t.add(CoreKey::PrefillEvalBarriers, 1);
}

}  // namespace

base::Result<std::uint32_t, std::string> run_multimodal_prefill(const ExecutionModel& model, RequestState& state,
                                                                std::vector<std::uint32_t> full_prompt,
                                                                const MediaSplice& splice,
                                                                const MultimodalPrefillRequest& req) {
  MultimodalPrefillRecord record;
  record.road_start = monotonic_ns();
  const std::uint64_t n = full_prompt.size();
  // Clearing comes before the repetition history is built, as that reads the state too. A later
  // failure therefore leaves the earlier prompt record gone.
  begin_multimodal_prefill(state);
  const SamplingParams& p = req.params;
  const std::vector<std::uint32_t> history = repetition_history(state, full_prompt, p);

  record.compute_start = monotonic_ns();
  std::optional<float> logprob;
  SamplerInputs sampler{p, history, state.rng, state.buffers, state.report_logprobs ? &logprob : nullptr};
  std::optional<mlx_sys::MlxArray> history_rows;
  auto logits =
      model.media_prefill_forward(full_prompt, splice, state.cache, req.keeps_draft_history ? &history_rows : nullptr);
  if (!logits.ok()) {
    mlx_sys::transforms::clear_cache();
    return base::err(std::move(logits).error());
  }
  // MLX is lazy, so the time up to here is mainly graph building; the debug line reports what
  // follows as evaluation.
  const std::uint64_t built = monotonic_ns();
  // A sampling error returns here, before any prompt record, snapshot or counter is written.
  ZO_TRY(const std::uint32_t first, finish_prefill_sampling(*logits, n, state.cache, sampler));
  if (req.prefill_time_name != nullptr && fastpath::prefill_time_debug_env()) {
    forward::prefill_debug_line("ZO_PREFILL_TIME_DEBUG " + std::string(req.prefill_time_name) +
                                " tokens=" + std::to_string(n) +
                                " build_us=" + std::to_string(elapsed_us(record.compute_start, built)) +
                                " eval_us=" + std::to_string(elapsed_us(built, monotonic_ns())));
  }
  // The draft head's history: every prompt position's final-norm row, each paired with the
  // token that follows it (the first output token after the last one).
  if (history_rows.has_value() && !full_prompt.empty()) {
    // Evaluated before compute_end is read, so this work counts as compute and the state keeps
    // finished rows instead of a pending graph.
    mlx_sys::eval({&*history_rows});
    state.mtp_history_hidden = std::move(history_rows);
    state.mtp_history_tokens.assign(full_prompt.begin() + 1, full_prompt.end());
    state.mtp_history_tokens.push_back(first);
  }
  record.compute_end = monotonic_ns();
  // Pushed even when the value is empty, so the first token still has its entry.
  if (state.report_logprobs) state.step_logprobs.push_back(logprob);
  // The prompt is moved away here, so every use of it has to come earlier.
  complete_multimodal_prefill(model, state, req, std::move(full_prompt), first, record);
  return first;
}

}  // namespace zo::model
