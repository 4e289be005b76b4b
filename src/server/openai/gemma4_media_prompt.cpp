/*
 * Turns a chat with inline images, audio clips and videos into an expanded token list plus the
 * preprocessed media that goes with it. The last function drives the rest: it renders the messages
 * with placeholder text, tokenises the result, decodes and preprocesses the media, and then has
 * expand_media swap placeholders for longer token runs. Items are matched to placeholders purely
 * by position within their kind, so the collected media, the size inputs and the preprocessed
 * lists must keep the same order. Replacement lengths depend on image sizes, sample counts and
 * video frames, so decoding has to come before expansion. Failures come back as an ApiError, and a
 * chat without media gives an empty optional instead.
 */
#include "server/openai/gemma4_media_prompt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "server/multimodal/inline_media.h"
#include "server/openai/chat_pieces.h"
#include "server/openai/media_parts.h"
#include "server/templates/render.h"

namespace zo::server::openai {

namespace {

using base::json::Value;
using multimodal::MediaError;

// Reports a failed check as a media timeout whatever the status says; only the status text carries
// the actual cause.
ApiError gemma4_check_failed(const base::Status& status) {
  return media_error_response(MediaError::timeout(status.error()));
}

// A check that tests false counts as passed, so callers without a media job can leave it empty.
base::Result<void, ApiError> run_check(const MediaCheck& check) {
  if (!check) return {};
  if (base::Status s = check(); !s.ok()) return base::err(gemma4_check_failed(s));
  return {};
}

std::uint64_t count_id(std::span<const std::uint32_t> tokens, std::uint32_t id) {
  return static_cast<std::uint64_t>(std::count(tokens.begin(), tokens.end(), id));
}

// Accepts either an ID3 tag at the front or a bare frame header, whose sync is eleven set bits:
// 0xFF, then a byte with its top three bits set. FF FB passes, while FF D8 does not because 0xD8
// is below 0xE0. Short input fails the size tests before a byte is read.
bool is_mp3(std::span<const std::uint8_t> b) {
  if (b.size() >= 3 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') return true;
  return b.size() >= 2 && b[0] == 0xFF && b[1] >= 0xE0;
}

// Pads but never cuts: 5 gives "05" and 120 stays "120", so long videos get a wider minutes field.
std::string two_digits(std::uint32_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// The negated comparison sends NaN to 0 along with zero and negative values. The upper bound
// matters because casting a double beyond the range of the integer type is undefined behaviour.
std::uint32_t saturating_u32(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

}  // namespace

ApiError placeholder_count_error(std::string_view label, std::uint64_t expected, std::uint64_t found) {
  const std::string l(label);
  return invalid_request("expected " + std::to_string(expected) + " " + l +
                         " placeholder token(s) after tokenization, found " + std::to_string(found) + "; the " + l +
                         " placeholder may not round-trip through this tokenizer");
}

ApiError gemma4_unified_error_response(const core::Gemma4UnifiedError& error) {
  return invalid_request(error.message());
}

// The text returned here is put into the chat and tokenised again later, so it has to encode back
// to the same id. expand_media finds out by counting when it does not.
base::Result<std::string, ApiError> placeholder_string(const tokenizer::EngineTokenizer& tok, std::uint32_t id,
                                                       std::string_view label) {
  if (std::optional<std::string> text = tok.id_to_token(id)) return std::move(*text);
  return base::err(invalid_request("tokenizer has no surface form for the Gemma4 " + std::string(label) +
                                   " placeholder token " + std::to_string(id)));
}

// Checks the placeholder counts before expanding, which is what lets the loop advance the next_*
// indexes without bounds tests. The first image placeholder takes images[0], the second images[1],
// and likewise for the other kinds. Tokens that are not placeholders are copied through unchanged.
base::Result<Gemma4ExpandedPrompt, ApiError> expand_media(const core::Gemma4UnifiedProcessorConfig& c,
                                                          std::span<const std::uint32_t> tokens,
                                                          std::span<const core::Gemma4UnifiedImageInput> images,
                                                          std::span<const core::Gemma4UnifiedAudioInput> audios,
                                                          std::span<const core::Gemma4UnifiedVideoInput> videos) {
  // An id of 0 means the config has no video placeholder. Without this flag, ordinary tokens with
  // id 0 would be taken for videos.
  const bool video_token = c.video_token_id != 0;
  if (const std::uint64_t n = count_id(tokens, c.image_token_id); n != images.size()) {
    return base::err(placeholder_count_error("image", images.size(), n));
  }
  if (const std::uint64_t n = count_id(tokens, c.audio_token_id); n != audios.size()) {
    return base::err(placeholder_count_error("audio", audios.size(), n));
  }
  if (video_token) {
    if (const std::uint64_t n = count_id(tokens, c.video_token_id); n != videos.size()) {
      return base::err(placeholder_count_error("video", videos.size(), n));
    }
  }
  Gemma4ExpandedPrompt out;
  std::size_t next_image = 0, next_audio = 0, next_video = 0;
  auto span_of = [&](core::Gemma4UnifiedModality m, std::size_t j, std::size_t start, std::uint32_t soft,
                     std::size_t length) {
    return core::Gemma4UnifiedTokenSpan{m, j, start, soft, static_cast<std::uint32_t>(length)};
  };
  for (std::size_t j = 0; j < tokens.size(); ++j) {
    const std::uint32_t t = tokens[j];
    // Position in the expanded list, taken before the replacement is appended; j is the position
    // in the original list. For tokens [5, IMG, IMG] with replacements of 4 and 6 tokens, the
    // second image has j = 2, start = 5 and length 6, and the output holds 11 tokens.
    const std::size_t start = out.tokens.size();
    if (t == c.image_token_id) {
      auto r = c.image_replacement_tokens(images[next_image++]);
      if (!r.ok()) return base::err(gemma4_unified_error_response(r.error()));
      out.tokens.insert(out.tokens.end(), r->tokens.begin(), r->tokens.end());
      out.spans.images.push_back(
          span_of(core::Gemma4UnifiedModality::Image, j, start, r->soft_token_count, r->tokens.size()));
    } else if (t == c.audio_token_id) {
      auto r = c.audio_replacement_tokens(audios[next_audio++]);
      if (!r.ok()) return base::err(gemma4_unified_error_response(r.error()));
      out.tokens.insert(out.tokens.end(), r->tokens.begin(), r->tokens.end());
      out.spans.audios.push_back(
          span_of(core::Gemma4UnifiedModality::Audio, j, start, r->soft_token_count, r->tokens.size()));
    } else if (video_token && t == c.video_token_id) {
      ZO_TRY_WITH(auto r, c.video_replacement_tokens_with_ranges(videos[next_video++]), gemma4_unified_error_response);
      out.tokens.insert(out.tokens.end(), r.tokens.begin(), r.tokens.end());
      std::vector<core::Gemma4UnifiedSoftTokenRange> ranges;
      std::uint64_t soft = 0;
      // The ranges count from the start of this video's replacement, so they are shifted to
      // positions in the whole prompt: offset 3 in a replacement starting at 10 becomes 13. The
      // soft tokens are summed in 64 bits and clamped when stored in the 32-bit span field.
      for (const auto& [offset, length] : r.ranges) {
        ranges.push_back({start + offset, length});
        soft += length;
      }
      out.spans.videos.emplace_back(
          span_of(core::Gemma4UnifiedModality::Video, j, start,
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(soft, UINT32_MAX)), r.tokens.size()),
          std::move(ranges));
    } else {
      out.tokens.push_back(t);
    }
  }
  return out;
}

base::Result<std::vector<std::vector<std::uint32_t>>, ApiError> build_video_timestamp_tokens(
    const tokenizer::EngineTokenizer& tok, std::span<const multimodal::VideoFrame> frames) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // NaN and negative timestamps become 0. Otherwise 75.4 gives 1 minute and 15 seconds, "01:15",
    // and 3700 gives "61:40" since there is no hours field. An infinite timestamp saturates the
    // minutes, while its fmod is NaN and gives 0 seconds.
    const float t = std::isnan(frames[i].timestamp) || frames[i].timestamp < 0 ? 0.0f : frames[i].timestamp;
    const std::uint32_t minutes = saturating_u32(std::floor(t / 60.0f));
    const std::uint32_t seconds = saturating_u32(std::floor(std::fmod(t, 60.0f)));
    const std::string text = two_digits(minutes) + ":" + two_digits(seconds);
    // The first frame has no leading space, so the texts run "00:00 ", " 00:01 " and so on. Each
    // is encoded separately, giving one token list per frame in frame order.
    auto ids = tok.encode(i == 0 ? text + " " : " " + text + " ", false);
    if (!ids.ok()) return base::err(invalid_request("failed to tokenize video timestamp: " + ids.error().to_string()));
    out.push_back(std::move(ids).value());
  }
  return out;
}

// Picks the decoder from the leading bytes, not from a declared format. Both branches must leave
// mono samples at the target rate, because the framing at the end works on that rate.
multimodal::MediaResult<multimodal::PreprocessedAudio> preprocess_gemma4_audio(
    std::span<const std::uint8_t> bytes, const core::Gemma4UnifiedAudioProcessor& a) {
  const std::uint32_t target = a.sampling_rate;
  const multimodal::AudioFraming framing{a.audio_seq_length, target, a.audio_samples_per_token};
  std::vector<float> samples;
  if (bytes.size() > 3 && bytes[0] == 'R' && bytes[1] == 'I' && bytes[2] == 'F' && bytes[3] == 'F') {
    auto reader = multimodal::open_wav(bytes);
    if (!reader.ok()) return base::err(MediaError::invalid_input("failed to decode WAV audio: " + reader.error()));
    const multimodal::WavHeader& h = reader->header;
    // Enough source frames for the most soft tokens a clip can give, plus one token.
    const double need = static_cast<double>(std::max<std::uint32_t>(h.sample_rate, 1)) *
                        (static_cast<double>(a.audio_seq_length) + 1.0) *
                        static_cast<double>(std::max<std::uint32_t>(a.audio_samples_per_token, 1)) /
                        static_cast<double>(std::max<std::uint32_t>(target, 1));
    // The limit keeps a long file from being read in full. At 44100 Hz, with 750 tokens of 640
    // samples and a 16000 Hz target, it is 44100 * 751 * 640 / 16000 = 1324764 frames. The lower
    // bounds of 1 in the formula prevent a division by zero and a limit of zero from a zero rate
    // or token size.
    ZO_TRY(std::vector<float> interleaved,
           multimodal::read_wav_samples(*reader, static_cast<std::uint64_t>(std::ceil(need))));
    samples = multimodal::resample_linear(
        multimodal::downmix_to_mono(interleaved, std::max<std::uint16_t>(h.channels, 1)), h.sample_rate, target);
    // Checked after mixing and resampling, so it catches non-finite values from the file as well
    // as any that arise in those steps.
    if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
      return base::err(MediaError::invalid_input("decoded audio contains non-finite samples"));
    }
  } else if (is_mp3(bytes)) {
    ZO_TRY(auto decoded, multimodal::decode_mp3_mono(bytes, framing));
    // The decoder returns the samples together with their source rate, which the resampler needs.
    samples = multimodal::resample_linear(decoded.first, decoded.second, target);
  } else {
    return base::err(MediaError::unsupported(
        "inline audio must be PCM WAV or MP3; other formats require pre-computed audio tensors via /v1/generate"));
  }
  return multimodal::frame_resampled_waveform(std::move(samples), framing);
}

// Pairing by index is right because expand_media records spans in placeholder order and the caller
// preprocesses items in the order they were collected.
core::Gemma4UnifiedRuntimeInputs build_runtime_inputs(std::vector<multimodal::PreprocessedImage> images,
                                                      std::vector<multimodal::PreprocessedAudio> audios,
                                                      std::vector<multimodal::PreprocessedVideo> videos,
                                                      MediaSpans spans) {
  core::Gemma4UnifiedRuntimeInputs out;
  for (std::size_t i = 0; i < std::min(images.size(), spans.images.size()); ++i) {
    out.images.push_back({spans.images[i], std::move(images[i].pixel_values), std::move(images[i].pixel_position_ids)});
  }
  for (std::size_t i = 0; i < std::min(audios.size(), spans.audios.size()); ++i) {
    out.audios.push_back(
        {spans.audios[i], std::move(audios[i].waveform), audios[i].frame_count, audios[i].frame_length});
  }
  for (std::size_t i = 0; i < std::min(videos.size(), spans.videos.size()); ++i) {
    out.videos.push_back({spans.videos[i].first, std::move(spans.videos[i].second), std::move(videos[i].pixel_values),
                          std::move(videos[i].pixel_position_ids), videos[i].frame_count});
  }
  return out;
}

base::Result<std::optional<Gemma4RenderedChat>, ApiError> render_gemma4_unified_chat_with_media(
    std::string_view model_id, const std::filesystem::path& model_dir, std::span<const OpenAiChatMessage> messages,
    const MediaCheck& check, const state::BlockingTaskControl* control) {
  using None = std::optional<Gemma4RenderedChat>;
  bool any = false;
  for (const OpenAiChatMessage& m : messages) {
    if (!m.content || m.content->is_text()) continue;
    for (const OpenAiChatContentPart& part : m.content->parts()) {
      const std::optional<ChatContentPartKind> kind = chat_content_part_kind(part.type);
      // Part types that are not recognised do not count as media, so a chat with only text and
      // unknown parts also returns none.
      any = any || (kind && *kind != ChatContentPartKind::kText);
    }
  }
  // Leaves before the tokenizer or any config file is loaded, so plain text chats do not pay for
  // that or fail on it.
  if (!any) return None{};
  auto tok = tokenizer::EngineTokenizer::from_model_dir_cached(model_dir.string());
  if (!tok.ok()) {
    return base::err(invalid_request("failed to load tokenizer for multimodal chat: " + tok.error().to_string()));
  }
  ZO_TRY_WITH(auto config, multimodal::read_json((model_dir / "config.json").string()), media_error_response);
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  const bool pre = std::filesystem::exists(model_dir / "preprocessor_config.json", ec);
  if (!pre && !std::filesystem::exists(model_dir / "processor_config.json", ec)) {
    return base::err(invalid_request(
        "the loaded checkpoint has no preprocessor_config.json/processor_config.json, so it cannot accept inline "
        "images or audio; serve a vision-capable checkpoint (and regenerate its manifest with `zo-engine-bench "
        "generate-manifest --force` if vision was expected)"));
  }
  // The preprocessor file wins when both are present. If that name exists but is not a regular
  // file, the processor file is read instead.
  const bool pre_file = std::filesystem::is_regular_file(model_dir / "preprocessor_config.json", ec);
  ZO_TRY_WITH(
      auto processor,
      multimodal::read_json((model_dir / (pre_file ? "preprocessor_config.json" : "processor_config.json")).string()),
      media_error_response);
  ZO_TRY_WITH(auto parsed, core::Gemma4UnifiedProcessorConfig::from_model_and_processor_config(config, processor),
              gemma4_unified_error_response);
  const core::Gemma4UnifiedProcessorConfig& c = parsed;

  ZO_TRY(const std::string image_text, placeholder_string(*tok, c.image_token_id, "image"));
  ZO_TRY(const std::string audio_text, placeholder_string(*tok, c.audio_token_id, "audio"));
  // Without a video token id, the image placeholder text stands in for videos, and expand_media
  // counts such tokens as image placeholders.
  std::string video_text = image_text;
  if (c.video_token_id != 0) {
    ZO_TRY(video_text, placeholder_string(*tok, c.video_token_id, "video"));
  }

  CollectedMedia media;
  std::vector<MlxLmChatMessage> list;
  for (const OpenAiChatMessage& m : messages) {
    ZO_TRY_WITH(const auto role, normalize_role(m.role), chat_error_response);
    // `media` is shared by all messages, so its items accumulate in message order, which the
    // positional matching relies on.
    ZO_TRY(std::string text, render_content_collecting_media(m.content, image_text, audio_text, video_text, media));
    list.push_back({std::string(role), std::move(text)});
  }
  ZO_TRY_WITH(auto rendered, render_prompt(model_id, list), chat_error_response);
  auto ids = tok->encode(rendered.text, false);
  if (!ids.ok()) {
    return base::err(invalid_request("failed to tokenize multimodal chat prompt: " + ids.error().to_string()));
  }

  std::vector<multimodal::PreprocessedImage> images;
  std::vector<core::Gemma4UnifiedImageInput> image_inputs;
  for (const std::vector<std::uint8_t>& bytes : media.images) {
    // Runs before each item, so a job that has run out of time stops between images and not only
    // at the end.
    ZO_RETURN_IF_ERROR(run_check(check));
    // "failed to decode image: ..." covers every image failure: the format guess over in-memory
    // bytes cannot fail on its own, so there is no separate probe failure to report.
    ZO_TRY(multimodal::RgbImage rgb, probe_and_decode_rgb(bytes, "image"));
    auto cells = multimodal::patchify_rgb(rgb, c.vision, c.normalization);
    if (!cells.ok()) return base::err(media_error_response(cells.error()));
    // Stores the decoded size, from which the replacement tokens are worked out. Both lists grow
    // together so that index i means the same image in each.
    image_inputs.push_back({rgb.width, rgb.height});
    images.push_back(std::move(cells).value());
  }
  std::vector<multimodal::PreprocessedAudio> audios;
  std::vector<core::Gemma4UnifiedAudioInput> audio_inputs;
  for (const std::vector<std::uint8_t>& bytes : media.audios) {
    ZO_RETURN_IF_ERROR(run_check(check));
    // Reached only when the chat has a clip, so a model without an audio extractor still serves
    // images and videos.
    if (!c.audio)
      return base::err(invalid_request("model has no audio feature extractor; audio input is not supported"));
    ZO_TRY_WITH(auto clip, preprocess_gemma4_audio(bytes, *c.audio), media_error_response);
    // The sample count has to be read before the clip is moved into the list on the next line.
    audio_inputs.push_back({clip.sample_count});
    audios.push_back(std::move(clip));
  }
  std::vector<multimodal::PreprocessedVideo> videos;
  std::vector<core::Gemma4UnifiedVideoInput> video_inputs;
  // Videos are decoded under the media job's control, which decoding checks itself. A caller that
  // builds the request without a media job passes none; decoding a client's video there would
  // have no time limit at all (an arbitrarily long decode driven by outside input), so it gets a
  // control with the job's limit.
  std::optional<state::BlockingTaskControl> own_control;
  // The control lives outside the loop because `control` points into it, and the videos of the
  // request share it.
  if (control == nullptr && !media.videos.empty()) {
    own_control.emplace(state::MediaPreprocessor::kTimeLimit);
    control = &*own_control;
  }
  for (const std::vector<std::uint8_t>& bytes : media.videos) {
    ZO_TRY_WITH(auto frames, multimodal::decode_video_frames_with_control(bytes, c.num_frames, *control),
                media_error_response);
    ZO_TRY(auto stamps, build_video_timestamp_tokens(*tok, frames));
    ZO_TRY_WITH(auto cells, multimodal::preprocess_video_frames(frames, c.video_vision, c.normalization),
                media_error_response);
    // The timestamps go with the frame count and the soft tokens per frame, which together
    // describe the video's replacement. The counts are read before `cells` is moved.
    video_inputs.push_back({std::move(stamps), cells.frame_count, cells.soft_tokens_per_frame});
    videos.push_back(std::move(cells));
  }
  ZO_TRY(Gemma4ExpandedPrompt expanded, expand_media(c, *ids, image_inputs, audio_inputs, video_inputs));

  Gemma4RenderedChat out;
  out.inputs = build_runtime_inputs(std::move(images), std::move(audios), std::move(videos), std::move(expanded.spans));
  out.tokens = std::move(expanded.tokens);
  // Validates against the expanded length, not the length of `ids`, since the spans index the
  // expanded list.
  if (auto valid = out.inputs.validate_for_prompt_len(out.tokens.size()); !valid.ok()) {
    return base::err(invalid_request("multimodal inputs do not match expanded prompt: " + valid.error().message()));
  }
  return std::optional<Gemma4RenderedChat>(std::move(out));
}

}  // namespace zo::server::openai
