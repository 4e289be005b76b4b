// Slow, obviously-correct float64 forwards of the Nemotron H Nano Omni media encoders of generated
// packs, for tests only: the RADIO image features (patch embedding, half-pixel bilinear position
// grid with its crop, class tokens, pre-norm blocks, pixel shuffle, projector), the log-mel front
// end with a direct transform, and the Conformer sound encoder with relative positions and its
// projection. Written from the encoders' description, sharing no code with the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"
#include "test_pack/reference_forward.h"

namespace zo::tools {

struct RefOmniAudioSettings {
  std::size_t mel = 0, n_fft = 0, win = 0, hop = 0, rate = 0;
  double preemphasis = 0;
};

// Features [frames, mel] of `samples`, straight from the front end's description.
RefMatrix reference_omni_log_mel(const RefOmniAudioSettings& s, const std::vector<double>& samples);
// The power spectrum (n / 2 + 1 values) of a frame by the direct transform.
std::vector<double> reference_direct_power(const std::vector<double>& frame);

// The pack's tensors and config, loaded once.
struct RefOmniPack {
  RefTensorMap t;
  std::size_t c = 0, heads = 0, patch = 0, side = 0, n_cls = 0, scale = 2;
  std::size_t d = 0, sound_heads = 0, channels = 0, kernel = 0, stride = 0, factor = 0, conv_kernel = 0;
  RefOmniAudioSettings audio;
};
base::Result<RefOmniPack> load_reference_omni(const std::filesystem::path& dir);

// pixels: 3 channel planes of (p * gh) x (p * gw); rows [(gh / s) * (gw / s), text hidden].
RefMatrix reference_omni_image(const RefOmniPack& pack, const std::vector<double>& pixels, std::size_t gh,
                               std::size_t gw);
// The projected sound rows of log-mel features [frames, mel].
RefMatrix reference_omni_sound(const RefOmniPack& pack, const RefMatrix& features);

}  // namespace zo::tools
