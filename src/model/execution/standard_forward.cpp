/*
 * Builds the forward functions and media splices that request execution calls, as closures over a
 * model's configuration and weights. The factories copy the shared pointers out of the host, so
 * the closures do not refer back to it. A factory whose road the model lacks returns an empty
 * function. For a prompt with media, the provider first picks a splice from the request's inputs;
 * the media prefill forward then embeds the tokens, runs that splice and chooses a forward by what
 * it returned.
 */
#include "mlx_sys/ops.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/verify_window.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/embedding.h"
#include "model/ocr/unlimited_ocr_document.h"
#include "model/vision/minicpm_v46_encoder.h"
#include "model/vision/nemotron_omni.h"

namespace zo::model {

ChunkForwardFn standard_chunk_forward(const ExecutionHost& runner) {
  std::shared_ptr<const ModelConfig> config = runner.config();
  std::shared_ptr<const ModelWeights> weights = runner.weights();
  return [config, weights](std::span<const std::uint32_t> tokens, MlxKVCache& cache, std::uint64_t offset,
                           ForwardLogitsMode mode) {
    // The mode crosses as its raw number, so the values of ForwardLogitsMode must stay in step
    // with the mode numbers this forward expects.
    return forward::forward_and_logits_mode(*config, *weights, tokens, cache, offset, static_cast<std::uint8_t>(mode));
  };
}

DeviceTokenForwardFn standard_device_token_forward(const ExecutionHost& runner) {
  std::shared_ptr<const ModelConfig> config = runner.config();
  std::shared_ptr<const ModelWeights> weights = runner.weights();
  // An empty function tells the caller that this model cannot take a token as an array; test it
  // before calling.
  if (!forward::forward_takes_device_ids(*config, *weights)) return {};
  return [config, weights](const mlx_sys::MlxArray& token, MlxKVCache& cache, std::uint64_t offset) {
    // The reshape gives the forward a one-element list of ids whatever the token's rank, and fails
    // if the array holds more than one element. The logits mode is fixed to greedy, so this road
    // serves greedy rows only.
    return forward::forward_ids_and_logits_mode(*config, *weights, mlx_sys::ops::reshape(token, {1}), cache, offset,
                                                forward::kLogitsModeGreedy);
  };
}

namespace {

// The all-positions forward of a window, with the greedy logits or the full ones; none for a
// family trunk that runs no windows.
WindowLogitsFn window_forward(const ExecutionHost& runner, bool greedy) {
  std::shared_ptr<const ModelConfig> config = runner.config();
  std::shared_ptr<const ModelWeights> weights = runner.weights();
  // Only a trunk with neither window hook is refused. A model without a family trunk, or a trunk
  // with just one of the two hooks, still gets a window forward.
  if (const families::FamilyModule* trunk = families::family_modules_of(*weights).trunk(*config);
      trunk != nullptr && trunk->trunk.window_device_ids == nullptr && trunk->trunk.window_rows == nullptr) {
    return {};
  }
  return [config, weights, greedy](std::span<const std::uint32_t> tokens, MlxKVCache& cache, std::uint64_t offset) {
    return greedy
               ? forward::forward_all_positions_with_post_norm_greedy(*config, *weights, tokens, cache, offset).logits
               : forward::forward_all_positions_with_post_norm(*config, *weights, tokens, cache, offset).logits;
  };
}

}  // namespace

WindowLogitsFn standard_window_forward(const ExecutionHost& runner) { return window_forward(runner, false); }

WindowLogitsFn standard_greedy_window_forward(const ExecutionHost& runner) { return window_forward(runner, true); }

// The closure takes no offset, unlike the chunk forward. The splice runs before the cache is
// handed to a forward, so a splice error returns with the cache not yet used.
MediaPrefillForwardFn standard_media_prefill_forward(const ExecutionHost& runner) {
  std::shared_ptr<const ModelConfig> config = runner.config();
  std::shared_ptr<const ModelWeights> weights = runner.weights();
  return [config, weights](
             std::span<const std::uint32_t> tokens, const MediaSplice& splice, MlxKVCache& cache,
             std::optional<mlx_sys::MlxArray>* post_norm_rows) -> base::Result<mlx_sys::MlxArray, std::string> {
    const mlx_sys::MlxArray ids = forward::token_ids_array(tokens);
    mlx_sys::MlxArray embeddings =
        forward::embed_tokens_arr(ids, weights->embedding, static_cast<std::int32_t>(config->hidden_size));
    ZO_TRY(SplicedPrompt spliced, splice(std::move(embeddings), tokens));
    // Without rotary positions or deepstack data the embeddings and media ranges are enough. Only
    // this road writes post_norm_rows; on the other one the caller's optional keeps what it held.
    if (!spliced.mrope && !spliced.deepstack) {
      if (post_norm_rows == nullptr) {
        return forward::forward_with_initial_hidden_and_media_ranges(
            *config, *weights, tokens, std::move(spliced.embeddings), spliced.media_ranges, cache);
      }
      // The forward fills a plain array while the caller holds an optional, so the rows land in a
      // local first and are moved out only once the forward has returned.
      mlx_sys::MlxArray rows;
      mlx_sys::MlxArray logits = forward::forward_with_initial_hidden_and_media_ranges(
          *config, *weights, tokens, std::move(spliced.embeddings), spliced.media_ranges, cache, &rows);
      *post_norm_rows = std::move(rows);
      return logits;
    }
    // The two pointers refer into spliced, which outlives the call; null means that part is
    // absent. An error returns here, before the position delta reaches the cache.
    ZO_TRY(mlx_sys::MlxArray logits,
           forward::forward_with_visual_prefill(*config, *weights, tokens, std::move(spliced.embeddings),
                                                spliced.mrope ? &*spliced.mrope : nullptr,
                                                spliced.deepstack ? &*spliced.deepstack : nullptr, cache));
    // Later steps of the request continue the rotary positions after the media-compressed
    // prompt.
    cache.set_mrope_position_delta(spliced.position_delta);
    return logits;
  };
}

// The checks run in order and the first match wins. The splices keep pointers obtained from the
// media inputs, or a reference to them, so the inputs must outlive the returned splice.
MediaSpliceProvider standard_media_splices(const ExecutionHost& runner) {
  std::shared_ptr<const ModelConfig> config = runner.config();
  std::shared_ptr<const ModelWeights> weights = runner.weights();
  return [config, weights](const core::RequestMultimodalInputs& media) -> std::optional<MediaSplice> {
    if (const core::Qwen3VlRuntimeInputs* qwen = media.qwen3_vl_present()) {
      return MediaSplice(
          [config, weights, qwen](mlx_sys::MlxArray text,
                                  std::span<const std::uint32_t>) -> base::Result<SplicedPrompt, std::string> {
            const std::vector<int32_t> s = text.shape();
            // The prompt length is axis 1 of the embeddings, read before text is moved away: shape
            // [1, 9, 64] gives 9, and a rank below 2 gives 0.
            const std::uint64_t n = s.size() >= 2 ? static_cast<std::uint64_t>(s[1]) : 0;
            auto built = build_vl_prefill_embeddings(*config, *weights, std::move(text), n, qwen->images);
            if (!built.ok()) return base::err(built.error().message());
            SplicedPrompt out(std::move(built->embeddings));
            // Setting mrope or deepstack is what sends the prompt down the visual prefill road,
            // which also stores position_delta in the cache for later steps.
            out.mrope = std::move(built->mrope);
            out.position_delta = built->position_delta;
            out.deepstack = std::move(built->deepstack);
            return out;
          });
    }
    if (const core::UnlimitedOcrRuntimeInputs* ocr = media.unlimited_ocr_present()) {
      return MediaSplice(
          [config, weights, ocr](mlx_sys::MlxArray text,
                                 std::span<const std::uint32_t> tokens) -> base::Result<SplicedPrompt, std::string> {
            ZO_TRY(mlx_sys::MlxArray spliced,
                   ocr::unlimited_ocr_prefill_embeddings(*config, *weights, *ocr, std::move(text), tokens));
            return SplicedPrompt(std::move(spliced));
          });
    }
    for (const families::FamilyModule* f : families::family_modules_of(*weights).modules) {
      const families::EncoderHooks& e = f->encoder;
      // A module without the hook is skipped. The family modules are asked before the two checks
      // below, so one that claims the inputs takes precedence over them.
      if (e.takes_media == nullptr || !e.takes_media(media)) continue;
      // The splice hook is copied into the closure, but media is captured by reference because the
      // hook reads the whole input object when the splice runs.
      return MediaSplice(
          [config, weights, &media, splice = e.splice](mlx_sys::MlxArray text, std::span<const std::uint32_t> tokens) {
            return splice(*config, *weights, std::move(text), tokens, media);
          });
    }
    if (const core::NemotronOmniRuntimeInputs* omni = media.nemotron_omni_present()) {
      return MediaSplice(
          [config, weights, omni](mlx_sys::MlxArray text,
                                  std::span<const std::uint32_t>) -> base::Result<SplicedPrompt, std::string> {
            auto spliced = splice_omni_media(config->hidden_size, *weights, std::move(text), *omni);
            if (!spliced.ok()) return base::err(spliced.error().message());
            return SplicedPrompt(std::move(spliced).value());
          });
    }
    if (const core::MiniCpmV46RuntimeInputs* mini = media.minicpm_v46_present()) {
      return MediaSplice([weights, mini](mlx_sys::MlxArray text,
                                         std::span<const std::uint32_t>) -> base::Result<SplicedPrompt, std::string> {
        ZO_TRY(mlx_sys::MlxArray spliced, minicpm_v46_prefill_embeddings(*weights, std::move(text), mini->images));
        return SplicedPrompt(std::move(spliced));
      });
    }
    // No value means that none of the checks recognised the inputs, which is distinct from a
    // splice that was found and then failed with an error.
    return std::nullopt;
  };
}

}  // namespace zo::model
