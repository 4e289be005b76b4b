// The Gemma 4 media prefill: the light unified embedders (patch values with a factorised
// position table, audio frames projected one per soft token) and the prompt embedding splice
// that writes every media item's features over its soft-token placeholders, choosing between
// the standard vision tower and the unified embedders, and lists the token ranges the media
// occupy (attended in both directions by the prefill). Lazy graphs on the generation worker.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/multimodal/gemma4_unified_inputs.h"
#include "model/config/model_config.h"
#include "model/families/gemma4/gemma4_vl_weights.h"
#include "model/weights/model_weights.h"

namespace zo::model {

struct Gemma4UnifiedError {
  enum class Kind : std::uint8_t {
    ImageNeedsVision,
    VideoNeedsVision,
    AudioNeedsAudio,
    VideoFrameCountZero,
    NoPatches,
    PixelLength,
    SoftTokenMismatch,  // (span expects, valid patches)
    AudioCountsZero,
    AudioFeatureLength,      // (got, expected)
    AudioSoftTokenMismatch,  // (span expects, frames)
    VideoRangeOverflow,
    VideoRangeMismatch,  // (ranges expect, embedding rows)
    PatchPositionRange,  // (position component, table rows)
  };
  Kind kind = Kind::NoPatches;
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  std::string message() const;
};

template <class T>
using Gemma4UnifiedResult = base::Result<T, Gemma4UnifiedError>;

// The unified patch embedding of P patches (pixel_values holds P * W floats): [S, D] rows of the
// valid patches (both position components >= 0), in input order. A position component past the
// position table's rows is refused: it would index outside the table.
Gemma4UnifiedResult<MlxArray> embed_vision_patch_values(std::uint64_t hidden, const Gemma4UnifiedVisionWeights& w,
                                                        std::span<const float> pixel_values,
                                                        std::span<const core::Gemma4PatchPosition> positions,
                                                        std::uint32_t soft_tokens, float eps_text);

// One audio clip's frames projected into the text width: [frame_count, D].
Gemma4UnifiedResult<MlxArray> embed_audio_features(std::uint64_t hidden, const QuantizedWeight& projection,
                                                   const core::Gemma4UnifiedAudioRuntimeInput& audio, float eps_text);

// Writes feature rows 0.. over positions replacement_start + 1 .. (cut at the prompt's end).
MlxArray overwrite_span(const MlxArray& embeddings, const MlxArray& features, std::uint64_t replacement_start,
                        std::uint32_t soft_token_count, std::uint64_t hidden);
// A video's rows over its span, or range by range when it has soft-token ranges.
Gemma4UnifiedResult<MlxArray> overwrite_video_spans(const MlxArray& embeddings, const MlxArray& features,
                                                    const core::Gemma4UnifiedVideoRuntimeInput& video,
                                                    std::uint64_t hidden);

using Gemma4MediaRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // inclusive

struct Gemma4PromptEmbeddings {
  MlxArray embeddings;  // [1, L, D] bfloat16
  Gemma4MediaRanges media_ranges;
};

// The unified path over the whole prompt.
Gemma4UnifiedResult<Gemma4PromptEmbeddings> build_chunk_embeddings(const ModelConfig& config,
                                                                   const ModelWeights& weights,
                                                                   std::span<const std::uint32_t> tokens,
                                                                   const core::Gemma4UnifiedRuntimeInputs& inputs);

// The prompt embeddings of a Gemma 4 request with media: the standard tower when loaded, else
// the unified embedders; failures are the request's error text.
base::Result<Gemma4PromptEmbeddings, std::string> gemma4_prompt_embeddings(
    const ModelConfig& config, const ModelWeights& weights, std::span<const std::uint32_t> tokens,
    const core::Gemma4UnifiedRuntimeInputs& inputs);

}  // namespace zo::model
