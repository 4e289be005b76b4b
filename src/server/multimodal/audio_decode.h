// Inline audio: PCM or float WAV (read here) and MP3 (libmpg123) turned into one channel of
// 32-bit float samples at the rate a model expects, bounded in length, and optionally cut into
// fixed-length frames. Decoding stops once enough samples exist for the caller's cap, so an
// hour-long file sent to a five-minute model is not decoded in full. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/multimodal/media_error.h"

namespace zo::server::multimodal {

struct AudioFraming {
  std::optional<std::uint32_t> max_frames;
  std::uint32_t sample_rate = 0;   // the rate the caller resamples to
  std::uint32_t frame_length = 0;  // samples per frame (0 counts as 1)
};

struct PreprocessedAudio {
  std::vector<float> waveform;     // frame_count x frame_length, zero-filled at the end
  std::uint32_t sample_count = 0;  // input samples before filling or cutting
  std::uint32_t frame_count = 0;
  std::uint32_t frame_length = 0;
};

enum class WavSampleKind : std::uint8_t { Int, Float };

struct WavHeader {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t bytes_per_sample = 0;  // container width (24-bit samples may sit in 4 bytes)
  WavSampleKind kind = WavSampleKind::Int;
};

// A parsed WAV file: the header and the bytes of its data chunk (a view into the input).
struct WavReader {
  WavHeader header;
  std::span<const std::uint8_t> data;
  std::uint64_t declared_data_bytes = 0;  // the data chunk's size as written
};

// Errors are the reader's text (callers prefix "failed to decode WAV audio: ").
base::Result<WavReader, std::string> open_wav(std::span<const std::uint8_t> bytes);

// Interleaved samples scaled to [-1, 1) (integers) or as stored (floats), at most
// frame_limit x channels of them.
MediaResult<std::vector<float>> read_wav_samples(const WavReader& reader, std::optional<std::uint64_t> frame_limit);

// MP3 to mono with its source rate; decoding stops at the framing's budget.
MediaResult<std::pair<std::vector<float>, std::uint32_t>> decode_mp3_mono(std::span<const std::uint8_t> bytes,
                                                                          const AudioFraming& framing);

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint32_t channels);
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);
MediaResult<PreprocessedAudio> frame_resampled_waveform(std::vector<float> waveform, const AudioFraming& framing);

// WAV or MP3 by content, mono at `target_rate`, at most `sample_cap` samples, all finite.
MediaResult<std::vector<float>> decode_audio_waveform(std::span<const std::uint8_t> bytes, std::uint32_t target_rate,
                                                      std::size_t sample_cap);

}  // namespace zo::server::multimodal
