// The Gemma 4 processor configuration read from a model folder (config.json and the processor
// configuration) and the media placeholder runs it gives for the sizes of decoded media: an
// image of up to 8192 pixels a side, an audio clip, a video of up to 64 frames.
//
// Input: bytes 0-1 the image width and 2-3 its height (big-endian, taken modulo 8192, plus 1),
// 4-6 the audio sample count, 7 the video frame count; then config.json, a NUL byte and the
// processor configuration.
#include "base/json.h"
#include "core/multimodal/gemma4_processor.h"
#include "fuzz_target.h"

ZO_FUZZ_TARGET(gemma4_processor) {
  namespace core = zo::core;
  zo::fuzz::InputReader in(data, size);
  auto take_u32 = [&in](int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | in.take_byte();
    return v;
  };
  const uint32_t width = 1 + take_u32(2) % 8192;
  const uint32_t height = 1 + take_u32(2) % 8192;
  const uint32_t samples = take_u32(3);
  const uint32_t frames = 1 + take_u32(1) % 64;
  const std::string_view text = in.rest();
  const size_t cut = text.find('\0');
  if (cut == std::string_view::npos) return 0;
  auto model = zo::base::json::parse(text.substr(0, cut));
  auto processor = zo::base::json::parse(text.substr(cut + 1));
  if (!model.ok() || !processor.ok()) return 0;
  auto config = core::Gemma4UnifiedProcessorConfig::from_model_and_processor_config(*model, *processor);
  if (!config.ok()) {
    (void)config.error().message();
    return 0;
  }
  if (auto image = config->image_replacement_tokens({width, height}); image.ok()) {
    ZO_FUZZ_EXPECT(gemma4_processor, image->tokens.size() == std::size_t{image->soft_token_count} + 2);
    ZO_FUZZ_EXPECT(gemma4_processor, image->soft_token_count <= config->vision.max_soft_tokens);
  }
  (void)config->audio_replacement_tokens({samples});
  if (auto per_frame = config->video_vision.compute_soft_tokens(width, height); per_frame.ok() && *per_frame > 0) {
    core::Gemma4UnifiedVideoInput video;
    video.frame_count = frames;
    video.soft_tokens_per_frame = *per_frame;
    (void)config->video_replacement_tokens_with_ranges(video);
  }
  return 0;
}
