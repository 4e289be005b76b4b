#include "model/whisper/whisper_mel.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zo::model::whisper {

struct WhisperMel::Plan {
  kiss_fft_cfg cfg = nullptr;
  ~Plan() { kiss_fft_free(cfg); }
};

namespace {

constexpr double kMelOfNyquist = 45.245640471924965;  // Slaney mel of 8,000 Hz
constexpr double kMelLinearEnd = 14.999999999999998;  // mel of 1,000 Hz
constexpr double kMelLogStep = 0.06875177742094912;   // ln(6.4) / 27
constexpr double kMelHzPerMel = 66.66666666666667;
constexpr double kMelTiny = 2.220446049250313e-16;
constexpr std::size_t kMelMargin = kMelFftSize / 2;

double slaney_mel_to_hz(double m) {
  return m >= kMelLinearEnd ? 1000.0 * std::exp((m - kMelLinearEnd) * kMelLogStep) : m * kMelHzPerMel;
}

}  // namespace

base::Result<WhisperMel> WhisperMel::create(std::size_t n_mels) {
  if (n_mels != 80 && n_mels != 128) {
    return base::err("Whisper supports 80- or 128-bin mel inputs, got " + std::to_string(n_mels));
  }
  WhisperMel mel;
  mel.n_mels_ = n_mels;
  mel.window_.resize(kMelFftSize);
  for (std::size_t i = 0; i < kMelFftSize; ++i) {
    mel.window_[i] = static_cast<float>(
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kMelFftSize)));
  }
  std::vector<double> hz(n_mels + 2);
  for (std::size_t i = 0; i < hz.size(); ++i) {
    hz[i] = slaney_mel_to_hz(static_cast<double>(i) / static_cast<double>(n_mels + 1) * kMelOfNyquist);
  }
  mel.filters_.assign(n_mels * kMelBins, 0.0f);
  for (std::size_t j = 0; j < n_mels; ++j) {
    const double d_lo = std::max(hz[j + 1] - hz[j], kMelTiny);
    const double d_hi = std::max(hz[j + 2] - hz[j + 1], kMelTiny);
    const double area = 2.0 / std::max(hz[j + 2] - hz[j], kMelTiny);
    for (std::size_t k = 0; k < kMelBins; ++k) {
      const double b = static_cast<double>(k) * static_cast<double>(kMelSampleRate) / static_cast<double>(kMelFftSize);
      const double w = std::max(0.0, std::min((b - hz[j]) / d_lo, (hz[j + 2] - b) / d_hi));
      mel.filters_[j * kMelBins + k] = static_cast<float>(area * w);
    }
  }
  auto plan = std::make_shared<Plan>();
  plan->cfg = kiss_fft_alloc(static_cast<int>(kMelFftSize), 0, nullptr, nullptr);
  mel.plan_ = std::move(plan);
  return mel;
}

LogMel WhisperMel::log_mel(std::span<const float> samples) const {
  const std::size_t n = samples.size();
  const std::size_t frames = n / kMelHop;
  LogMel result;
  result.frames = frames;
  result.values.resize(frames * n_mels_);
  std::vector<float>& out = result.values;
  if (frames == 0) return result;
  // Extended sample e maps to the signal by reflection about its first and last samples,
  // clamped for signals too short to reflect.
  auto extended = [&](std::size_t e) -> float {
    std::int64_t i = static_cast<std::int64_t>(e) - static_cast<std::int64_t>(kMelMargin);
    const auto last = static_cast<std::int64_t>(n) - 1;
    if (i < 0) i = -i;
    else if (i > last) i = 2 * last - i;
    return samples[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last))];
  };
  // The transform writes into a second buffer rather than in place: KissFFT transforms in place
  // only through a scratch buffer it allocates and frees on every call, one allocation per
  // frame, where these two buffers are allocated once for the whole signal.
  std::vector<kiss_fft_cpx> in(kMelFftSize);
  std::vector<kiss_fft_cpx> spectrum(kMelFftSize);
  std::vector<float> power(kMelBins);
  float top = -std::numeric_limits<float>::infinity();
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t start = f * kMelHop;
    for (std::size_t i = 0; i < kMelFftSize; ++i) {
      // Interior frames read the signal directly; only the first and last need reflection.
      const std::size_t e = start + i;
      const float x = (e >= kMelMargin && e - kMelMargin < n) ? samples[e - kMelMargin] : extended(e);
      in[i].r = x * window_[i];
      in[i].i = 0.0f;
    }
    kiss_fft(plan_->cfg, in.data(), spectrum.data());
    for (std::size_t k = 0; k < kMelBins; ++k) power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
    float* row = out.data() + f * n_mels_;
    for (std::size_t j = 0; j < n_mels_; ++j) {
      const float* w = filters_.data() + j * kMelBins;
      float s = 0.0f;
      for (std::size_t k = 0; k < kMelBins; ++k) s += w[k] * power[k];
      // A NaN sum fails the comparison and takes the floor: log10(1e-10).
      const float v = std::log10(s >= 1e-10f ? s : 1e-10f);
      row[j] = v;
      if (v > top) top = v;
    }
  }
  const float floor_value = top - 8.0f;
  for (float& v : out) v = (std::max(v, floor_value) + 4.0f) / 4.0f;
  return result;
}

}  // namespace zo::model::whisper
