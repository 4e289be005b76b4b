// The Nemotron Omni log-mel front end: one mono clip at the checkpoint's rate -> pre-emphasis,
// zero centre padding, a symmetric Hann window inside each n_fft frame, the power spectrum, Slaney
// mel bands up to half the rate, the natural log and a per-band normalisation over the clip.
// The tables are built once from the sound configuration; extraction is host work in double
// precision, the transform a direct evaluation against the (cos, sin) table built at load.
//
//   NemotronOmniFeatureExtractor fx(config);
//   auto [features, frames] = fx.extract(samples);   // frames x num_mel_bins, frame-major
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zo::model::nemotron_omni {

struct FrontEndSettings {
  std::size_t num_mel_bins = 128;
  std::size_t n_fft = 512;
  std::size_t win_length = 400;
  std::size_t hop_length = 160;
  std::uint32_t sampling_rate = 16000;
  float preemphasis = 0.97f;
};

class NemotronOmniFeatureExtractor {
 public:
  // REQUIRES: the settings passed the sound configuration checks (positive sizes,
  // 1 <= win_length <= n_fft, finite pre-emphasis).
  explicit NemotronOmniFeatureExtractor(const FrontEndSettings& settings);

  const FrontEndSettings& settings() const { return s_; }
  std::span<const float> window() const { return window_; }
  // num_mel_bins rows of n_fft / 2 + 1 weights.
  std::span<const float> mel_filters() const { return mel_filters_; }

  // The normalised features (frames x num_mel_bins, f32) and frames = n / hop_length + 1.
  std::pair<std::vector<float>, std::size_t> extract(std::span<const float> samples) const;
  // The power spectrum (n_fft / 2 + 1 values) of one windowed frame of n_fft samples.
  std::vector<double> power_spectrum(std::span<const double> frame) const;

 private:
  FrontEndSettings s_;
  std::vector<float> window_;
  std::vector<float> mel_filters_;
  std::vector<double> dft_cos_, dft_sin_;  // (n_fft / 2 + 1) x n_fft each, one row per bin
};

}  // namespace zo::model::nemotron_omni
