// MediaError: the one error of every inline-media operation (decoding data URIs, images, audio
// and video, and the processor configuration files that drive them). Its text is the whole
// user-visible message; the chat path answers Timeout with 408 "media_timeout" and the other
// kinds with 400 "invalid_request".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/multimodal/rgb_image.h"

namespace zo::server::multimodal {

struct MediaError {
  enum class Kind : std::uint8_t {
    InvalidInput,  // malformed bytes, a decoder or child-process limit hit, an I/O step failed
    Unsupported,   // well-formed but of a kind not taken (remote URL, format, missing ffmpeg)
    Config,        // the model's processor configuration cannot be used
    Timeout,       // the media job was cancelled or passed its deadline
  };
  Kind kind = Kind::InvalidInput;
  std::string message;

  static MediaError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static MediaError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  static MediaError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static MediaError timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }

  const std::string& to_string() const { return message; }
  friend bool operator==(const MediaError&, const MediaError&) = default;
};

template <class T>
using MediaResult = base::Result<T, MediaError>;

// An 8-bit RGB picture: width x height x 3 bytes, row-major, channels R, G, B.
using RgbImage = core::RgbImage;

// Fixed media limits (not settings).
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxDecoderBytes = 536870912;  // 512 MiB per image or GIF
inline constexpr std::uint32_t kMaxVideoFrameSide = 1600;

}  // namespace zo::server::multimodal
