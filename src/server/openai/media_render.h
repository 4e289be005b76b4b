// What every media-capable chat renderer shares: the walk over a message's content parts that
// writes the text with a placeholder where each media item stood and collects the decoded
// payload bytes in order, the error reply of a media failure, image decoding with the fixed
// limits, and the optional JSON side files of a model directory. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/multimodal/media_error.h"
#include "server/openai/api_error.h"
#include "server/openai/chat_request.h"

namespace zo::server::openai {

// A renderer's cancellation and time-limit check, polled before each media item: success, or
// the reason the job must stop (answered with 408 "media_timeout").
using MediaCheck = std::function<base::Status()>;

inline constexpr std::size_t kMaxInlineImages = 40;

// The payload bytes of one request's media, in the order they appear.
struct CollectedMedia {
  std::vector<std::vector<std::uint8_t>> images;
  std::vector<std::vector<std::uint8_t>> audios;
  std::vector<std::vector<std::uint8_t>> videos;
};

// The message text with each media part replaced by its placeholder, collecting the decoded
// payloads (data URIs; audio's input_audio.data as plain base64). Absent content is "".
base::Result<std::string, ApiError> render_content_collecting_media(const std::optional<OpenAiChatContent>& content,
                                                                    std::string_view image_placeholder,
                                                                    std::string_view audio_placeholder,
                                                                    std::string_view video_placeholder,
                                                                    CollectedMedia& media);

// 408 "media_timeout" for the time-limit kind, else 400 "invalid_request" with the error's text.
ApiError media_error_response(multimodal::MediaError error);

// Decodes encoded image bytes to 8-bit RGB within the fixed limits; failures read "failed to
// decode {label}: {error}".
base::Result<multimodal::RgbImage, ApiError> probe_and_decode_rgb(std::span<const std::uint8_t> bytes,
                                                                  std::string_view label);

// `object`[key] when it is an array of exactly three JSON numbers, as floats; otherwise `out`
// keeps its value (the processors' image_mean and image_std).
void read_three_floats(const base::json::Value& object, std::string_view key, std::array<float, 3>& out);

// Rounding to the nearest integer with halves away from zero.
double round_half_away_from_zero(double v);

// The JSON file `name` of the model directory, or none when missing, unreadable or not JSON.
std::optional<base::json::Value> read_model_json_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace zo::server::openai
