// The Gemma 4 media prompt: placeholder expansion into spans and ranges, the count refusal,
// video timestamps, inline audio (resampled, framed, cut) and the rendering of chats against
// generated Gemma 4 packs.
#include "server/openai/gemma4_media_prompt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "base/hash.h"
#include "base/temp_dir.h"
#include "server/multimodal/media_fixtures.h"
#include "test_pack/test_pack.h"

namespace zo::server::openai {
namespace {

using base::json::Value;

// The media ids 5 to 11 stay clear of the plain ids 1 to 4 used in the test, so a token in an
// expanded prompt shows at once whether it came from the text or from a placeholder.
core::Gemma4UnifiedProcessorConfig g4_expansion_config() {
  auto model = base::json::parse(
      R"({"vision_config": {"patch_size": 4, "pooling_kernel_size": 1, "default_output_length": 16},
          "image_token_id": 7, "boi_token_id": 5, "eoi_token_id": 6, "video_token_id": 8,
          "audio_token_id": 9, "boa_token_id": 10, "eoa_token_id": 11,
          "audio_config": {"audio_samples_per_token": 640}})");
  auto processor = base::json::parse(R"({"audio_seq_length": 750})");
  return core::Gemma4UnifiedProcessorConfig::from_model_and_processor_config(*model, *processor).value();
}

// A 16-bit PCM WAV of `frames` frames of `channels` channels at `rate`.
std::vector<std::uint8_t> g4_pcm16_wav(std::size_t frames, int channels, std::uint32_t rate) {
  // Builds the file by hand as a 44-byte header and the samples, so 200 mono frames give 444
  // bytes. Nothing limits the sizes here: the caller must keep the data length within 32 bits.
  std::vector<std::uint8_t> b;
  // WAV numbers are little-endian, so the low byte goes first whatever the host's byte order: 436
  // becomes B4 01 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto data = static_cast<std::uint32_t>(frames * channels * 2);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own eight-byte chunk header: 4 bytes of "WAVE", 24 of the format
  // chunk and 8 of the data chunk header make 36, then the samples. 400 bytes of samples give 436.
  u32(36 + data);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(rate);
  // Bytes per second, then bytes per frame, then bits per sample. The three have to agree with the
  // channel count and rate above: 2000 Hz mono gives 4000, 2 and 16.
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  u32(data);
  // The index runs over interleaved samples, not frames, so in a stereo file the right channel is
  // one sine step ahead of the left. The amplitude of 8000 fits 16 bits, and the cast through the
  // signed type keeps the bit pattern of negative samples.
  for (std::size_t i = 0; i < frames * channels; ++i) {
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)))));
  }
  return b;
}

// The three placeholders stand at indices 1, 3 and 5 between plain tokens. Each expansion shifts
// what follows it, so the expected start of a later span is built from the lengths of the earlier
// ones.
TEST(Gemma4MediaPrompt, ExpandsPlaceholdersIntoSpans) {
  const core::Gemma4UnifiedProcessorConfig c = g4_expansion_config();
  const std::vector<std::uint32_t> tokens{1, 7, 2, 9, 3, 8, 4};
  const std::vector<core::Gemma4UnifiedImageInput> images{{16, 8}};
  const std::vector<core::Gemma4UnifiedAudioInput> audios{{641}};  // 640 samples per token: 2 soft tokens
  // Two frames of three soft tokens each, with timestamps of one and two tokens; the unequal
  // lengths show that offsets are summed per frame and not taken as frame number times a fixed
  // size.
  const std::vector<core::Gemma4UnifiedVideoInput> videos{{{{100}, {101, 102}}, 2, 3}};
  auto e = expand_media(c, tokens, images, audios, videos);
  ASSERT_TRUE(e.ok()) << e.error().message;
  // The image's token count is asked of the same config instead of being written as a number, so
  // the checks below test the layout and not the vision formula.
  const std::uint32_t n = c.vision.compute_soft_tokens(16, 8).value();
  ASSERT_EQ(e->spans.images.size(), 1u);
  EXPECT_EQ(e->spans.images[0].placeholder_index, 1u);
  EXPECT_EQ(e->spans.images[0].replacement_start, 1u);
  EXPECT_EQ(e->spans.images[0].soft_token_count, n);
  // The replacement holds two tokens more than the soft count, one on each side of the image, as
  // the audio block below shows with 10 and 11 around its two 9s.
  EXPECT_EQ(e->spans.images[0].replacement_token_count, n + 2);
  // Token 1, the image block of n + 2 and token 2 come before the audio.
  const std::size_t audio_start = 1 + n + 2 + 1;
  ASSERT_EQ(e->spans.audios.size(), 1u);
  EXPECT_EQ(e->spans.audios[0].replacement_start, audio_start);
  EXPECT_EQ(e->spans.audios[0].soft_token_count, 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(e->tokens.begin() + audio_start, e->tokens.begin() + audio_start + 4),
            (std::vector<std::uint32_t>{10, 9, 9, 11}));
  // Video: per frame its timestamp tokens, BOI, three video tokens, EOI; ranges are absolute.
  const std::size_t video_start = audio_start + 4 + 1;
  // The video starts after the four audio tokens and plain token 3.
  ASSERT_EQ(e->spans.videos.size(), 1u);
  const auto& [vspan, ranges] = e->spans.videos[0];
  EXPECT_EQ(vspan.replacement_start, video_start);
  EXPECT_EQ(vspan.soft_token_count, 6u);
  // The first frame takes 1 + 5 tokens and the second 2 + 5, where 5 is BOI, three video tokens
  // and EOI: 13 in all, of which 6 are soft.
  EXPECT_EQ(vspan.replacement_token_count, 13u);
  ASSERT_EQ(ranges.size(), 2u);
  // A range begins at the frame's first video token, past its timestamp and BOI. For the first
  // frame that is 1 + 1 = 2 tokens in; for the second it is the first frame's 6, then 2 timestamp
  // tokens and BOI, 9 in.
  EXPECT_EQ(ranges[0].start, video_start + 2);
  EXPECT_EQ(ranges[1].start, video_start + 1 + 5 + 2 + 1);
  EXPECT_EQ(e->tokens.back(), 4u);
  // Three placeholders leave the seven tokens and their blocks come in: 4 + (n + 2) + 4 + 13.
  EXPECT_EQ(e->tokens.size(), tokens.size() - 3 + (n + 2) + 4 + 13);

  // The first count that differs fails: images before audio before video.
  const std::vector<std::uint32_t> two_images{7, 7, 9, 8};
  EXPECT_EQ(expand_media(c, two_images, images, audios, videos).error().message,
            "expected 1 image placeholder token(s) after tokenization, found 2; the image placeholder may not "
            "round-trip through this tokenizer");
  const std::vector<std::uint32_t> no_video{7, 9};
  EXPECT_EQ(expand_media(c, no_video, images, audios, videos).error().message,
            "expected 1 video placeholder token(s) after tokenization, found 0; the video placeholder may not "
            "round-trip through this tokenizer");
  // The placeholder counts match here, so the error comes from the video itself: it declares two
  // frames but has a timestamp list for one.
  const std::vector<core::Gemma4UnifiedVideoInput> bad_stamps{{{{1}}, 2, 3}};
  EXPECT_EQ(expand_media(c, tokens, images, audios, bad_stamps).error().message,
            "invalid Gemma4 unified config field video.timestamp_token_ids_per_frame: expected 2 timestamp entries, "
            "found 1");
}

TEST(Gemma4MediaPrompt, InlineAudioIsResampledFramedAndCut) {
  // At most 20 tokens, a rate of 1000 Hz and 16 samples per token: small numbers that let the
  // cases be worked out by hand.
  const core::Gemma4UnifiedAudioProcessor a{20, 1000, 16};
  struct Case {
    std::size_t frames;
    int channels;
    std::uint32_t rate;
    std::uint32_t samples, tokens;
  };
  // 200 frames at 2000 Hz become 100 samples at 1000 Hz, and 100 / 16 rounds up to 7 tokens. The
  // long clip would give 2500 samples, but reading stops at 21 * 16 = 336.
  const Case cases[] = {
      {200, 1, 2000, 100, 7},    // resampled to the model's rate, padded to 7 frames of 16
      {100, 2, 1000, 100, 7},    // stereo mixed down
      {5000, 1, 2000, 336, 20},  // read up to 21 tokens' worth, cut to the 20-token cap
  };
  for (const Case& c : cases) {
    auto clip = preprocess_gemma4_audio(g4_pcm16_wav(c.frames, c.channels, c.rate), a);
    ASSERT_TRUE(clip.ok()) << clip.error().message;
    // The sample count is taken before padding and cutting, so it need not match the waveform: 100
    // samples sit in a waveform of 7 * 16 = 112, and 336 samples in one of 20 * 16 = 320.
    EXPECT_EQ(clip->sample_count, c.samples) << c.frames;
    EXPECT_EQ(clip->frame_count, c.tokens) << c.frames;
    EXPECT_EQ(clip->waveform.size(), std::size_t{c.tokens} * 16) << c.frames;
  }
  const std::vector<std::uint8_t> ogg{'O', 'g', 'g', 'S', 0, 0};
  EXPECT_EQ(preprocess_gemma4_audio(ogg, a).error().message,
            "inline audio must be PCM WAV or MP3; other formats require pre-computed audio tensors via /v1/generate");
  const std::vector<std::uint8_t> riff{'R', 'I', 'F', 'F', 1, 2};
  // The RIFF mark is enough to send these six bytes to the WAV decoder, which then fails. Only the
  // start of the message is compared, as the rest is the decoder's own wording; rfind from
  // position 0 is a prefix test.
  EXPECT_EQ(preprocess_gemma4_audio(riff, a).error().message.rfind("failed to decode WAV audio: ", 0), 0u);
}

std::vector<OpenAiChatMessage> g4_user_message(std::vector<OpenAiChatContentPart> parts) {
  OpenAiChatMessage m;
  m.role = "user";
  m.content = OpenAiChatContent{std::move(parts)};
  return {m};
}

OpenAiChatContentPart g4_audio_part(const std::vector<std::uint8_t>& wav) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Three bytes make a 24-bit number that is cut into four 6-bit indices. Missing bytes count as
  // zero and their characters become "=", so a lone last byte FF gives "/w==".
  for (std::size_t i = 0; i < wav.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{wav[i]} << 16) | (i + 1 < wav.size() ? std::uint32_t{wav[i + 1]} << 8 : 0) |
                            (i + 2 < wav.size() ? wav[i + 2] : 0);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < wav.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < wav.size() ? kAlphabet[n & 63] : '=';
  }
  Value audio = Value::object();
  audio.set("data", b64);
  audio.set("format", "wav");
  OpenAiChatContentPart p{"input_audio", {}, {}, {}, {}, {}};
  p.input_audio = std::move(audio);
  return p;
}

OpenAiChatContentPart g4_text_part(std::string text) { return {"text", std::move(text), {}, {}, {}, {}}; }

// The two packs differ in their vision option alone, so a different outcome for the same chat
// comes from the model type.
TEST(Gemma4MediaPrompt, RendersChatsAgainstGeneratedPacks) {
  base::TempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.layers = 1;
  o.vision = tools::TestPackVision::Gemma4Unified;
  ASSERT_TRUE(tools::write_test_pack(dir.path() / "unified", o).ok());
  o.vision = tools::TestPackVision::Gemma4;
  ASSERT_TRUE(tools::write_test_pack(dir.path() / "standard", o).ok());
  const std::filesystem::path unified = dir.path() / "unified", standard = dir.path() / "standard";

  // Text only: no result, without reading the model directory.
  auto text =
      render_gemma4_unified_chat_with_media("g4", "/nonexistent", g4_user_message({g4_text_part("hi")}), {}, nullptr);
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(text->has_value());

  const auto wav = g4_pcm16_wav(200, 1, 2000);
  auto r = render_gemma4_unified_chat_with_media(
      "g4", unified, g4_user_message({g4_text_part("hear"), g4_audio_part(wav)}), {}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->has_value());
  // The first star opens the result and the second the optional, which is why both were asserted
  // before.
  const Gemma4RenderedChat& chat = **r;
  ASSERT_EQ(chat.inputs.audios.size(), 1u);
  const core::Gemma4UnifiedAudioRuntimeInput& clip = chat.inputs.audios[0];
  EXPECT_EQ(clip.frame_count, 7u);
  EXPECT_EQ(clip.feature_count, tools::kTestPackGemmaAudioSamplesPerToken);
  EXPECT_EQ(clip.input_features.size(), 7u * tools::kTestPackGemmaAudioSamplesPerToken);
  // The span locates the clip in the final tokens, behind the turn markup and the word "hear", so
  // the checks go from its start instead of a fixed index.
  const std::size_t s = clip.span.replacement_start;
  const std::uint32_t base = tools::kTestPackBaseVocab;
  EXPECT_EQ(chat.tokens[s], base + 13);
  // The count runs over the whole prompt: seven soft tokens and no eighth one elsewhere. With the
  // opening token at s they fill s + 1 to s + 7, which puts the closing token at s + 8.
  EXPECT_EQ(std::count(chat.tokens.begin(), chat.tokens.end(), base + 12), 7);
  EXPECT_EQ(chat.tokens[s + 8], base + 14);

  // The placeholder's text in the user's words counts as a second clip.
  auto twice = render_gemma4_unified_chat_with_media(
      "g4", unified, g4_user_message({g4_text_part("<|audio_pad|>"), g4_audio_part(wav)}), {}, nullptr);
  EXPECT_EQ(twice.error().message,
            "expected 1 audio placeholder token(s) after tokenization, found 2; the audio placeholder may not "
            "round-trip through this tokenizer");
  // A model type gemma4 takes no audio.
  auto no_audio =
      render_gemma4_unified_chat_with_media("g4", standard, g4_user_message({g4_audio_part(wav)}), {}, nullptr);
  EXPECT_EQ(no_audio.error().message, "model has no audio feature extractor; audio input is not supported");
  // The media job's check stops the work before the item.
  auto late = render_gemma4_unified_chat_with_media(
      "g4", unified, g4_user_message({g4_audio_part(wav)}),
      [] { return base::Status(base::err(std::string("media preprocessing exceeded its time limit"))); }, nullptr);
  // The check hands back an error with nothing but a text; the status 408 and the code are added
  // by the renderer.
  EXPECT_EQ(late.error().status, 408);
  EXPECT_EQ(late.error().code, "media_timeout");
  // A video outside a media job is decoded under a control of the job's time limit.
  const std::vector<std::uint8_t> gif = multimodal::testing::make_gif(3, 0, 40, 24);
  const std::string uri = "data:image/gif;base64," +
                          base::base64_encode(std::string_view(reinterpret_cast<const char*>(gif.data()), gif.size()));
  auto video = render_gemma4_unified_chat_with_media(
      "g4", unified, g4_user_message({g4_text_part("watch"), {"video_url", {}, {}, base::json::Value(uri), {}, {}}}),
      {}, nullptr);
  ASSERT_TRUE(video.ok()) << video.error().message;
  ASSERT_TRUE(video->has_value());
  ASSERT_EQ((*video)->inputs.videos.size(), 1u);
  // The number of frames depends on how the decoder samples the clip, so the test asks only that
  // there are some.
  EXPECT_GT((*video)->inputs.videos[0].frame_count, 0u);
  // This comes last because it changes the pack on disk: the renders above that use the same
  // directory need the file.
  std::filesystem::remove(unified / "processor_config.json");
  auto bare = render_gemma4_unified_chat_with_media("g4", unified, g4_user_message({g4_audio_part(wav)}), {}, nullptr);
  EXPECT_EQ(
      bare.error().message.rfind("the loaded checkpoint has no preprocessor_config.json/processor_config.json", 0), 0u);
}

TEST(Gemma4MediaPrompt, VideoTimestamps) {
  base::TempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.layers = 1;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  auto tok = tokenizer::EngineTokenizer::from_model_dir_cached(dir.path().string());
  ASSERT_TRUE(tok.ok());
  // Seconds are cut, not rounded: 2.5 gives 00:02 and 65.9 gives 01:05. From the second frame on a
  // space precedes the stamp, which separates it from the frame before.
  std::vector<multimodal::VideoFrame> frames(3);
  frames[0].timestamp = 0.0f;
  frames[1].timestamp = 2.5f;
  frames[2].timestamp = 65.9f;
  auto stamps = build_video_timestamp_tokens(*tok, frames);
  ASSERT_TRUE(stamps.ok());
  EXPECT_EQ((*stamps)[0], tok->encode("00:00 ", false).value());
  EXPECT_EQ((*stamps)[1], tok->encode(" 00:02 ", false).value());
  EXPECT_EQ((*stamps)[2], tok->encode(" 01:05 ", false).value());
}

// Items and spans pair by position; the shorter list of a kind decides how many inputs it gets.
TEST(Gemma4MediaPrompt, RuntimeInputsPairItemsWithSpans) {
  struct Case {
    std::size_t images, image_spans, audios, audio_spans, videos, video_spans;
  };
  // The cases cover equal lists, more items than spans (two images, one span) and more spans than
  // items (no audio, one span), down to a kind with neither.
  for (const Case& c : {Case{2, 2, 1, 1, 1, 1}, Case{2, 1, 0, 1, 1, 0}, Case{0, 3, 2, 1, 0, 0}}) {
    std::vector<multimodal::PreprocessedImage> images(c.images);
    // Each image carries its index as its only pixel and each span ten times its index, so a
    // swapped pair would show on either side.
    for (std::size_t i = 0; i < c.images; ++i) images[i].pixel_values = {float(i)};
    std::vector<multimodal::PreprocessedAudio> audios(c.audios);
    for (auto& a : audios) a.frame_count = 3;
    std::vector<multimodal::PreprocessedVideo> videos(c.videos);
    MediaSpans spans;
    for (std::size_t i = 0; i < c.image_spans; ++i) {
      core::Gemma4UnifiedTokenSpan span;
      span.placeholder_index = static_cast<std::uint32_t>(10 * i);
      spans.images.push_back(span);
    }
    spans.audios.resize(c.audio_spans);
    spans.videos.resize(c.video_spans);
    // The items are moved in but the spans are passed unmoved, as the checks below still read
    // them.
    const auto out = build_runtime_inputs(std::move(images), std::move(audios), std::move(videos), spans);
    ASSERT_EQ(out.images.size(), std::min(c.images, c.image_spans));
    for (std::size_t i = 0; i < out.images.size(); ++i) {
      EXPECT_EQ(out.images[i].span.placeholder_index, spans.images[i].placeholder_index);
      EXPECT_EQ(out.images[i].pixel_values, std::vector<float>{float(i)});
    }
    ASSERT_EQ(out.audios.size(), std::min(c.audios, c.audio_spans));
    for (const auto& a : out.audios) EXPECT_EQ(a.frame_count, 3u);
    EXPECT_EQ(out.videos.size(), std::min(c.videos, c.video_spans));
  }
}

}  // namespace
}  // namespace zo::server::openai
