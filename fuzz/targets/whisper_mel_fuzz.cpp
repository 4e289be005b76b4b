// The Whisper log-mel front end on decoded audio: any finite 16 kHz mono samples (decoded
// audio is finite) give a matrix of samples / 160 frames of finite values in both mel sizes.
//
// Input: byte 0 picks the mel size and the sample scale (bits 1-3: up to 2^14 times full
// scale, as a loud or badly normalised decode gives); then the samples as 16-bit little-endian
// integers.
#include <cmath>
#include <vector>

#include "fuzz_target.h"
#include "model/whisper/whisper_mel.h"

ZO_FUZZ_TARGET(whisper_mel) {
  namespace whisper = zo::model::whisper;
  static const auto mel80 = whisper::WhisperMel::create(80);
  static const auto mel128 = whisper::WhisperMel::create(128);
  ZO_FUZZ_EXPECT(whisper_mel, mel80.ok() && mel128.ok());
  zo::fuzz::InputReader in(data, size);
  const uint8_t switches = in.take_byte();
  const whisper::WhisperMel& mel = (switches & 1) ? *mel128 : *mel80;
  const float scale = std::ldexp(1.0f / 32768.0f, 2 * ((switches >> 1) & 7));
  std::vector<float> samples;
  while (in.left() >= 2) {
    const auto lo = in.take_byte();
    const auto hi = in.take_byte();
    samples.push_back(static_cast<float>(static_cast<int16_t>(lo | hi << 8)) * scale);
  }
  const std::vector<float> m = mel.log_mel(samples);
  ZO_FUZZ_EXPECT(whisper_mel, m.size() == samples.size() / whisper::kMelHop * mel.n_mels());
  for (float v : m) ZO_FUZZ_EXPECT(whisper_mel, std::isfinite(v));
  return 0;
}
