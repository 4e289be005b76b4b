/*
 * Turns a mono clip into normalised log-mel rows with tables the constructor computes once: the
 * window, the mel weights and the transform's cos and sin. extract pads and pre-emphasises the
 * samples, hands windowed frames to power_spectrum, weights the bins into bands and then
 * normalises over the whole clip, so no row is final before the last frame is done. The const
 * methods only read the tables and keep no state between clips.
 */
#include "model/vision/nemotron_omni_mel.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace zo::model::nemotron_omni {

namespace {

constexpr double kMelFsp = 200.0 / 3.0;
// 1000 Hz is 15 mel. The scale is linear below it and logarithmic above, and both helpers switch
// here so that they invert each other.
constexpr double kMelMinLog = 1000.0 / kMelFsp;
constexpr double kMelLogStep = 0.06875177756;
constexpr double kLogFloor = 5.960464477539063e-8;  // 2^-24

double hz_to_mel(double f) { return f < 1000.0 ? f / kMelFsp : kMelMinLog + std::log(f / 1000.0) / kMelLogStep; }
double mel_to_hz(double m) { return m >= kMelMinLog ? 1000.0 * std::exp((m - kMelMinLog) * kMelLogStep) : m * kMelFsp; }

}  // namespace

NemotronOmniFeatureExtractor::NemotronOmniFeatureExtractor(const FrontEndSettings& settings) : s_(settings) {
  const std::size_t n = s_.n_fft, win = s_.win_length, bins = n / 2 + 1, m = s_.num_mel_bins;
  window_.assign(n, 0.0f);
  const std::size_t offset = (n - win) / 2;
  // The general formula divides by win - 1, which is zero for a single sample.
  if (win == 1) {
    window_[offset] = 1.0f;
  } else {
    for (std::size_t i = 0; i < win; ++i) {
      window_[offset + i] =
          static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(win - 1)));
    }
  }
  const double rate = static_cast<double>(s_.sampling_rate);
  const double top = hz_to_mel(rate / 2.0);
  // Band b rises from edge b to b + 1 and falls to b + 2, so m bands need m + 2 edges.
  std::vector<double> edges(m + 2);
  for (std::size_t i = 0; i < m + 2; ++i) {
    edges[i] = mel_to_hz(top * static_cast<double>(i) / static_cast<double>(m + 1));
  }
  mel_filters_.assign(m * bins, 0.0f);
  for (std::size_t b = 0; b < m; ++b) {
    const double lo = edges[b], mid = edges[b + 1], hi = edges[b + 2];
    // Scales a triangle by its width so that wide high bands do not outweigh narrow low ones;
    // 1e-12 keeps the divisors above zero.
    const double norm = 2.0 / std::max(hi - lo, 1e-12);
    for (std::size_t q = 0; q < bins; ++q) {
      const double f = static_cast<double>(q) * rate / static_cast<double>(n);
      const double up = (f - lo) / std::max(mid - lo, 1e-12), down = (hi - f) / std::max(hi - mid, 1e-12);
      mel_filters_[b * bins + q] = static_cast<float>(norm * std::max(0.0, std::min(up, down)));
    }
  }
  dft_cos_.resize(bins * n);
  dft_sin_.resize(bins * n);
  for (std::size_t q = 0; q < bins; ++q) {
    for (std::size_t r = 0; r < n; ++r) {
      const double theta = static_cast<double>(q) * (-2.0 * M_PI) * static_cast<double>(r) / static_cast<double>(n);
      dft_cos_[q * n + r] = std::cos(theta);
      dft_sin_[q * n + r] = std::sin(theta);
    }
  }
}

std::vector<double> NemotronOmniFeatureExtractor::power_spectrum(std::span<const double> frame) const {
  const std::size_t n = s_.n_fft, bins = n / 2 + 1;
  std::vector<double> power(bins);
  for (std::size_t q = 0; q < bins; ++q) {
    double re = 0, im = 0;
    for (std::size_t r = 0; r < n; ++r) {
      re += frame[r] * dft_cos_[q * n + r];
      im += frame[r] * dft_sin_[q * n + r];
    }
    power[q] = re * re + im * im;
  }
  return power;
}

std::pair<std::vector<float>, std::size_t> NemotronOmniFeatureExtractor::extract(std::span<const float> x) const {
  const std::size_t n = s_.n_fft, half = n / 2, bins = n / 2 + 1, m = s_.num_mel_bins, count = x.size();
  std::vector<float> padded(count + 2 * half, 0.0f);
  for (std::size_t i = 0; i < count; ++i) {
    // Uses the raw x[i - 1], not the filtered value before it; the first sample has no predecessor
    // and passes unchanged.
    padded[half + i] = i == 0 ? x[0] : x[i] - s_.preemphasis * x[i - 1];
  }
  const std::size_t frames = count / s_.hop_length + 1;
  std::vector<float> out(frames * m);
  std::vector<double> frame(n);
  for (std::size_t t = 0; t < frames; ++t) {
    const std::size_t start = t * s_.hop_length;
    for (std::size_t r = 0; r < n; ++r) {
      // With an odd n_fft the padding is n - 1 in all, so a last frame starting at count would
      // reach one sample past the buffer; that sample counts as zero.
      const double v = start + r < padded.size() ? static_cast<double>(padded[start + r]) : 0.0;
      frame[r] = v * static_cast<double>(window_[r]);
    }
    const std::vector<double> power = power_spectrum(frame);
    for (std::size_t b = 0; b < m; ++b) {
      double e = 0;
      for (std::size_t q = 0; q < bins; ++q) e += power[q] * static_cast<double>(mel_filters_[b * bins + q]);
      out[t * m + b] = static_cast<float>(std::log(e + kLogFloor));
    }
  }
  for (std::size_t b = 0; b < m; ++b) {
    double mean = 0, var = 0;
    for (std::size_t t = 0; t < frames; ++t) mean += out[t * m + b];
    mean /= static_cast<double>(frames);
    for (std::size_t t = 0; t < frames; ++t) var += (out[t * m + b] - mean) * (out[t * m + b] - mean);
    var /= static_cast<double>(std::max<std::size_t>(frames - 1, 1));
    const auto mean_f = static_cast<float>(mean), root = static_cast<float>(std::sqrt(var));
    // A lone frame equals its mean and gives 0; the 1e-5 keeps a band of zero variance from
    // dividing by zero.
    for (std::size_t t = 0; t < frames; ++t) out[t * m + b] = (out[t * m + b] - mean_f) / (root + 1e-5f);
  }
  return {std::move(out), frames};
}

}  // namespace zo::model::nemotron_omni
