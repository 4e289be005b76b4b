#include "server/multimodal/audio_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "server/multimodal/media_fixtures.h"

namespace zo::server::multimodal {
namespace {

using testing::make_wav;

std::string audio_error(const MediaResult<std::vector<float>>& r) { return r.ok() ? "ok" : r.error().message; }

TEST(AudioDecode, ContainerDetection) {
  const std::string refusal = "inline audio must be PCM WAV or MP3";
  EXPECT_EQ(audio_error(decode_audio_waveform({}, 16000, 10)), refusal);
  EXPECT_EQ(audio_error(decode_audio_waveform(std::vector<std::uint8_t>{0xFF}, 16000, 10)), refusal);
  EXPECT_EQ(audio_error(decode_audio_waveform(std::vector<std::uint8_t>{'O', 'g', 'g', 'S'}, 16000, 10)), refusal);
  const std::string mp3 = audio_error(decode_audio_waveform(std::vector<std::uint8_t>{0xFF, 0xFB}, 16000, 10));
  EXPECT_EQ(mp3.rfind("failed to decode MP3 audio: ", 0), 0u) << mp3;
  EXPECT_EQ(audio_error(decode_audio_waveform(std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}, 0, 10)),
            "audio target rate and sample cap must be positive");
}

TEST(AudioDecode, WavSamples) {
  // 16-bit full-scale negative, 8-bit 0 and 128.
  auto w16 = decode_audio_waveform(make_wav({-1.0, 0.5}, 1, 8000, 16), 8000, 10).value();
  EXPECT_EQ(w16, (std::vector<float>{-1.0f, 0.5f}));
  auto w8 = decode_audio_waveform(make_wav({-1.0, 0.0}, 1, 8000, 8), 8000, 10).value();
  EXPECT_EQ(w8, (std::vector<float>{-1.0f, 0.0f}));
  auto w24 = decode_audio_waveform(make_wav({0.25, -0.25}, 1, 8000, 24), 8000, 10).value();
  EXPECT_EQ(w24, (std::vector<float>{0.25f, -0.25f}));
  // Same rate, cap 4: the first four samples unchanged.
  std::vector<double> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(i / 16.0);
  auto capped = decode_audio_waveform(make_wav(ten, 1, 16000, 16), 16000, 4).value();
  EXPECT_EQ(capped, (std::vector<float>{0.0f, 1 / 16.0f, 2 / 16.0f, 3 / 16.0f}));
  // Stereo 44.1 kHz to 16 kHz: averaged, then resampled.
  std::vector<double> stereo;
  for (int i = 0; i < 441; ++i) stereo.insert(stereo.end(), {0.5, -0.5});
  auto st = decode_audio_waveform(make_wav(stereo, 2, 44100, 16), 16000, 1000).value();
  EXPECT_EQ(st.size(), 160u);
  for (float f : st) ASSERT_EQ(f, 0.0f);
  EXPECT_EQ(audio_error(decode_audio_waveform(make_wav({0.1, std::nan("")}, 1, 8000, 32, true), 8000, 10)),
            "decoded audio contains non-finite samples");
}

TEST(AudioDecode, BrokenWavFiles) {
  const auto good = make_wav({0.1, 0.2, 0.3, 0.4}, 1, 8000, 16);
  std::vector<std::vector<std::uint8_t>> bad;
  bad.emplace_back(good.begin(), good.begin() + 12);  // header only
  bad.emplace_back(good.begin(), good.begin() + 30);  // cut inside fmt
  bad.emplace_back(good.begin(), good.end() - 3);     // data shorter than declared
  auto huge = good;
  huge[40] = huge[41] = huge[42] = huge[43] = 0xFF;  // data size 4 GiB
  bad.push_back(huge);
  auto odd = good;
  odd[34] = 12;  // 12 bits per sample
  bad.push_back(odd);
  auto chunk = good;
  chunk[16] = chunk[17] = chunk[18] = chunk[19] = 0xFF;  // fmt chunk past the end
  bad.push_back(chunk);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const std::string e = audio_error(decode_audio_waveform(bad[i], 8000, 100));
    EXPECT_EQ(e.rfind("failed to decode WAV audio: ", 0), 0u) << i << ": " << e;
  }
}

// Headers that declare more than they hold: a data size of 4 GiB (as streaming writers leave
// it) is read up to the sample cap's frame limit without error and without allocating what the
// header claims; an empty data chunk has no samples; zero channels or a zero rate is refused by
// the reader.
TEST(AudioDecode, OddWavHeaders) {
  std::vector<double> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(i / 128.0);
  auto streaming = make_wav(hundred, 1, 16000, 16);
  streaming[40] = streaming[41] = streaming[42] = streaming[43] = 0xFF;
  auto capped = decode_audio_waveform(streaming, 16000, 10);
  ASSERT_TRUE(capped.ok()) << capped.error().message;
  ASSERT_EQ(capped->size(), 10u);
  EXPECT_EQ((*capped)[9], 9 / 128.0f);
  EXPECT_EQ(audio_error(decode_audio_waveform(make_wav({}, 1, 16000, 16), 16000, 10)), "audio contains no samples");
  auto no_channels = make_wav({0.5}, 1, 16000, 16);
  no_channels[22] = no_channels[23] = 0;
  EXPECT_EQ(audio_error(decode_audio_waveform(no_channels, 16000, 10)).rfind("failed to decode WAV audio: ", 0), 0u);
  // A rate of 0 gives the samples no timing: refused by the reader, not resampled as 1 Hz.
  EXPECT_EQ(audio_error(decode_audio_waveform(make_wav({0.5}, 1, 0, 16), 16000, 10)),
            "failed to decode WAV audio: invalid sample rate 0");
  // A declared rate of 1 Hz sent to 16 kHz: the frame limit keeps the input short and the
  // resampled output stops at the cap.
  auto slow = make_wav(hundred, 1, 1, 16);
  auto stretched = decode_audio_waveform(slow, 16000, 20000);
  ASSERT_TRUE(stretched.ok()) << stretched.error().message;
  EXPECT_EQ(stretched->size(), 20000u);
}

// Inputs routed to the MP3 decoder that hold no decodable frame fail with the MP3 prefix: a
// bare ID3 tag, a tag that declares 256 MiB it does not have, frame headers without bodies.
TEST(AudioDecode, Mp3WithoutFramesFailsCleanly) {
  std::vector<std::vector<std::uint8_t>> inputs;
  inputs.push_back({'I', 'D', '3'});
  inputs.push_back({'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F});
  std::vector<std::uint8_t> headers;
  for (int i = 0; i < 64; ++i) headers.insert(headers.end(), {0xFF, 0xFB, 0x90, 0x00});
  inputs.push_back(headers);
  std::vector<std::uint8_t> sync_then_zeros(4096, 0);
  sync_then_zeros[0] = 0xFF;
  sync_then_zeros[1] = 0xE0;
  inputs.push_back(sync_then_zeros);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string e = audio_error(decode_audio_waveform(inputs[i], 16000, 1000));
    EXPECT_EQ(e.rfind("failed to decode MP3 audio: ", 0), 0u) << i << ": " << e;
  }
}

TEST(AudioDecode, ResampleDownmixAndFraming) {
  EXPECT_EQ(resample_linear(std::vector<float>{0, 1}, 1, 2), (std::vector<float>{0, 0.5f, 1, 1}));
  EXPECT_EQ(resample_linear(std::vector<float>{0, 1}, 2, 1), (std::vector<float>{0}));
  EXPECT_EQ(downmix_to_mono(std::vector<float>{1, 3, 5}, 2), (std::vector<float>{2, 2.5f}));
  std::vector<float> ten(10, 1.0f);
  auto f = frame_resampled_waveform(ten, {std::nullopt, 16000, 4}).value();
  EXPECT_EQ(f.frame_count, 3u);
  EXPECT_EQ(f.waveform.size(), 12u);
  EXPECT_EQ(f.waveform[11], 0.0f);
  EXPECT_EQ(f.sample_count, 10u);
  auto two = frame_resampled_waveform(ten, {2u, 16000, 4}).value();
  EXPECT_EQ(two.waveform.size(), 8u);
  EXPECT_EQ(two.sample_count, 10u);
  EXPECT_EQ(frame_resampled_waveform(ten, {0u, 16000, 4}).error().message, "audio resolves to zero frames");
  EXPECT_EQ(frame_resampled_waveform({}, {}).error().message, "audio contains no samples");
}

TEST(AudioDecode, Mp3FromFfmpeg) {
  auto mp3 = testing::ffmpeg_make(
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=1", "-ac", "1", "-f", "mp3"}, ".mp3");
  if (!mp3) GTEST_SKIP() << "ffmpeg with an MP3 encoder is not available";
  auto full = decode_audio_waveform(*mp3, 16000, 1u << 20);
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_NEAR(static_cast<double>(full->size()), 16000.0, 1200.0);
  // The budget stops decoding early; the cap cuts the rest.
  auto capped = decode_audio_waveform(*mp3, 16000, 1000);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->size(), 1000u);
  // A corrupted middle and a cut end still decode; garbage after the sync fails cleanly.
  auto corrupt = *mp3;
  for (std::size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 400 && i < corrupt.size(); ++i) corrupt[i] ^= 0xA5;
  EXPECT_TRUE(decode_audio_waveform(corrupt, 16000, 1u << 20).ok());
  std::vector<std::uint8_t> cut(mp3->begin(), mp3->begin() + static_cast<std::ptrdiff_t>(mp3->size() / 2 + 7));
  EXPECT_TRUE(decode_audio_waveform(cut, 16000, 1u << 20).ok());
}

}  // namespace
}  // namespace zo::server::multimodal
