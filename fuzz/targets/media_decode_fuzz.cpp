// The inline media decoders: data URIs, images (PNG, JPEG, GIF with its frames), WAV and MP3
// audio, and the audio road that picks a decoder by content and resamples. The first byte picks
// the decoder; the rest is the file. A decoded picture must have the size it claims and stay
// within the per-side limit; decoded audio must be finite and within its cap.
#include <cmath>
#include <span>

#include "fuzz_target.h"
#include "server/multimodal/audio_decode.h"
#include "server/multimodal/image_decode.h"
#include "server/multimodal/inline_media.h"

namespace zo::fuzz::media_decode_target {

namespace mm = zo::server::multimodal;

constexpr std::uint32_t kMaxSide = 8192;
constexpr std::size_t kSampleCap = std::size_t{1} << 18;

void check_image(const mm::RgbImage& image) {
  ZO_FUZZ_EXPECT(media_decode, image.width > 0 && image.height > 0);
  ZO_FUZZ_EXPECT(media_decode, image.width <= kMaxSide && image.height <= kMaxSide);
  ZO_FUZZ_EXPECT(media_decode, image.pixels.size() == std::size_t{image.width} * image.height * 3);
}

void decode_image(std::span<const std::uint8_t> bytes) {
  auto image = mm::decode_rgb(bytes);
  if (image.ok()) check_image(*image);
}

void check_samples(std::span<const float> samples) {
  for (float s : samples) ZO_FUZZ_EXPECT(media_decode, std::isfinite(s));
}

}  // namespace zo::fuzz::media_decode_target

ZO_FUZZ_TARGET(media_decode) {
  namespace mm = zo::server::multimodal;
  using namespace zo::fuzz::media_decode_target;
  zo::fuzz::InputReader in(data, size);
  const std::uint8_t mode = in.take_byte();
  const std::string_view rest = in.rest();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  switch (mode % 6) {
    case 0: decode_image(bytes); break;
    case 1: {
      int frames = 0;
      mm::GifDecode gif = mm::decode_gif_frames(bytes, [&frames] { return ++frames > 64 ? "stopped" : ""; });
      for (const mm::GifFrame& f : gif.frames) check_image(f.image);
      break;
    }
    case 2: {
      auto wav = mm::open_wav(bytes);
      if (!wav.ok()) break;
      ZO_FUZZ_EXPECT(media_decode, wav->data.size() <= bytes.size());
      auto samples = mm::read_wav_samples(*wav, std::uint64_t{1} << 16);
      if (samples.ok()) ZO_FUZZ_EXPECT(media_decode, samples->size() <= (std::size_t{1} << 16) * wav->header.channels);
      break;
    }
    case 3: {
      mm::AudioFraming framing;
      framing.max_frames = 8;
      framing.sample_rate = 16000;
      framing.frame_length = 400;
      auto mp3 = mm::decode_mp3_mono(bytes, framing);
      if (mp3.ok()) check_samples(mp3->first);
      break;
    }
    case 4: {
      auto wave = mm::decode_audio_waveform(bytes, 16000, kSampleCap);
      if (!wave.ok()) break;
      ZO_FUZZ_EXPECT(media_decode, wave->size() <= kSampleCap);
      check_samples(*wave);
      break;
    }
    default: {
      auto payload = mm::decode_data_uri(rest);
      if (payload.ok()) decode_image(payload->bytes);
      break;
    }
  }
  return 0;
}
