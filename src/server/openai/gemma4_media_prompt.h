// The Gemma 4 media prompt: a chat with inline images, audio clips and videos rendered with one
// placeholder token per item, tokenised, and each placeholder expanded into a begin marker, one
// placeholder per soft token and an end marker (video frames each preceded by their timestamp
// tokens), with the preprocessed pixels and waveforms as the request's Gemma 4 unified media.
// Synchronous; the chat route runs it as a media job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multimodal/gemma4_processor.h"
#include "core/multimodal/gemma4_unified_inputs.h"
#include "server/multimodal/audio_decode.h"
#include "server/multimodal/patchify.h"
#include "server/multimodal/video_frames.h"
#include "server/openai/media_render.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {

// Where each media item's replacement went in the Gemma 4 expanded token list.
struct MediaSpans {
  std::vector<core::Gemma4UnifiedTokenSpan> images;
  std::vector<core::Gemma4UnifiedTokenSpan> audios;
  std::vector<std::pair<core::Gemma4UnifiedTokenSpan, std::vector<core::Gemma4UnifiedSoftTokenRange>>> videos;
};

struct Gemma4ExpandedPrompt {
  std::vector<std::uint32_t> tokens;
  MediaSpans spans;
};

// "expected {n} {label} placeholder token(s) after tokenization, found {m}; ...".
ApiError placeholder_count_error(std::string_view label, std::uint64_t expected, std::uint64_t found);
// The invalid-request reply with the error's text (the image_std refusal without its field).
ApiError gemma4_unified_error_response(const core::Gemma4UnifiedError& error);
// The token's surface text, from the added tokens or the vocabulary.
base::Result<std::string, ApiError> placeholder_string(const tokenizer::EngineTokenizer& tok, std::uint32_t id,
                                                       std::string_view label);

base::Result<Gemma4ExpandedPrompt, ApiError> expand_media(const core::Gemma4UnifiedProcessorConfig& config,
                                                          std::span<const std::uint32_t> tokens,
                                                          std::span<const core::Gemma4UnifiedImageInput> images,
                                                          std::span<const core::Gemma4UnifiedAudioInput> audios,
                                                          std::span<const core::Gemma4UnifiedVideoInput> videos);

// "00:00 " for the first frame, " MM:SS " for the others, tokenised without special tokens.
base::Result<std::vector<std::vector<std::uint32_t>>, ApiError> build_video_timestamp_tokens(
    const tokenizer::EngineTokenizer& tok, std::span<const multimodal::VideoFrame> frames);

// One inline clip as mono samples at the model's rate, cut into frames of samples-per-token.
multimodal::MediaResult<multimodal::PreprocessedAudio> preprocess_gemma4_audio(
    std::span<const std::uint8_t> bytes, const core::Gemma4UnifiedAudioProcessor& audio);

struct Gemma4RenderedChat {
  std::vector<std::uint32_t> tokens;
  core::Gemma4UnifiedRuntimeInputs inputs;
};

// The i-th preprocessed item of a kind with the i-th span of that kind; when the two lists
// differ in length the shorter decides the count. Consumes the preprocessed items.
core::Gemma4UnifiedRuntimeInputs build_runtime_inputs(std::vector<multimodal::PreprocessedImage> images,
                                                      std::vector<multimodal::PreprocessedAudio> audios,
                                                      std::vector<multimodal::PreprocessedVideo> videos,
                                                      MediaSpans spans);

// None when no message carries a media part (the caller renders text). `control` serves video
// decoding (none: videos are decoded under a control of their own with the media time limit).
base::Result<std::optional<Gemma4RenderedChat>, ApiError> render_gemma4_unified_chat_with_media(
    std::string_view model_id, const std::filesystem::path& model_dir, std::span<const OpenAiChatMessage> messages,
    const MediaCheck& check, const state::BlockingTaskControl* control);

}  // namespace zo::server::openai
