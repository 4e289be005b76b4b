// The Whisper log-mel front end: 16 kHz mono samples -> the normalised log-mel matrix that the
// audio encoder reads (400-point transform with a periodic Hann window, hop 160, Slaney mel
// filters up to 8 kHz, log10 with a 1e-10 floor, clamp to 8 below the maximum, then (v + 4) / 4).
//
//   ZO_TRY(WhisperMel mel, WhisperMel::create(80));
//   LogMel m = mel.log_mel(samples);   // m.frames = samples.size() / 160; m.values [frames][80]
//
// Immutable after construction; log_mel may run on several threads at once (each call has its
// own buffers; the FFT plan is only read).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace zo::model::whisper {

inline constexpr std::size_t kMelSampleRate = 16000;
inline constexpr std::size_t kMelFftSize = 400;
inline constexpr std::size_t kMelHop = 160;
inline constexpr std::size_t kMelBins = kMelFftSize / 2 + 1;  // 201, bin k at 40 k Hz

// The normalised log-mel matrix of one signal.
struct LogMel {
  std::size_t frames = 0;     // samples.size() / 160
  std::vector<float> values;  // [frames][n_mels], frame-major
};

class WhisperMel {
 public:
  // n_mels must be 80 or 128; otherwise "Whisper supports 80- or 128-bin mel inputs, got {}".
  static base::Result<WhisperMel> create(std::size_t n_mels);

  std::size_t n_mels() const { return n_mels_; }
  std::span<const float> window() const { return window_; }
  // [n_mels][201], row j the weights of filter j.
  std::span<const float> filters() const { return filters_; }

  // The normalised matrix of samples.size() / 160 frames (the transform is not centred on a
  // last extra frame); no frames and no values when fewer than 160 samples.
  LogMel log_mel(std::span<const float> samples) const;

 private:
  struct Plan;
  WhisperMel() = default;

  std::size_t n_mels_ = 0;
  std::vector<float> window_;
  std::vector<float> filters_;
  std::shared_ptr<const Plan> plan_;
};

}  // namespace zo::model::whisper
