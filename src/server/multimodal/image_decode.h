// Image decoding for inline media: PNG, JPEG and GIF (the formats the image package here
// decodes), sniffed from the content, with the fixed limits of 8,192 pixels per side and
// 512 MiB of decoder memory, so a tiny file that declares a huge picture (a decompression bomb)
// fails instead of exhausting the server. Animated GIFs are read frame by frame under a total
// byte cap. Thread-safe: the decoder's failure text and memory budget are per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "server/multimodal/media_error.h"

namespace zo::server::multimodal {

enum class ImageFormat : std::uint8_t { Unknown, Png, Jpeg, Gif };

// From the first bytes: the PNG signature, a JPEG start-of-image marker, "GIF87a"/"GIF89a".
ImageFormat sniff_image_format(std::span<const std::uint8_t> bytes);

// Decodes one picture to 8-bit RGB (a GIF gives its first frame). Errors are the decoder's
// text, unprefixed; callers add their own context ("failed to decode image: ...").
// Unknown formats fail with "The image format could not be determined".
base::Result<RgbImage, std::string> decode_rgb(std::span<const std::uint8_t> bytes);

struct GifFrame {
  RgbImage image;           // the composited full-canvas frame, alpha dropped
  float delay_seconds = 0;  // this frame's display time
};

enum class GifOutcome : std::uint8_t { Ok, NotGif, TooLarge, FrameError };

struct GifDecode {
  GifOutcome outcome = GifOutcome::Ok;
  std::string error;  // the decoder's text for TooLarge and FrameError
  std::vector<GifFrame> frames;
};

// Reads the frames of an animated GIF in order, calling `after_frame` after each one (a
// non-empty text stops the decode and is returned in `error` with outcome Ok and the frames
// cleared: the caller's cancellation). Stops once the frames' RGBA bytes together exceed
// 512 MiB (the frame crossing the line is kept).
GifDecode decode_gif_frames(std::span<const std::uint8_t> bytes, const std::function<std::string()>& after_frame);

}  // namespace zo::server::multimodal
