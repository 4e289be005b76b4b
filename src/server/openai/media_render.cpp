#include "server/openai/media_render.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include "server/multimodal/image_decode.h"
#include "server/multimodal/inline_media.h"
#include "server/openai/media_parts.h"

namespace zo::server::openai {

namespace {

using base::json::Value;

// The URI of an `image_url`-shaped member: a string, or an object with a string "url".
std::optional<std::string> url_of(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (const Value* u = v.is_object() ? v.find("url") : nullptr; u != nullptr && u->is_string()) return u->as_string();
  return std::nullopt;
}

base::Result<std::vector<std::uint8_t>, ApiError> decoded_uri(const std::string& uri) {
  ZO_TRY_WITH(auto payload, multimodal::decode_data_uri(uri), media_error_response);
  return std::move(payload.bytes);
}

}  // namespace

ApiError media_error_response(multimodal::MediaError error) {
  if (error.kind == multimodal::MediaError::Kind::Timeout) return api_error(408, "media_timeout", error.message);
  return invalid_request(std::move(error.message));
}

base::Result<std::string, ApiError> render_content_collecting_media(const std::optional<OpenAiChatContent>& content,
                                                                    std::string_view image_placeholder,
                                                                    std::string_view audio_placeholder,
                                                                    std::string_view video_placeholder,
                                                                    CollectedMedia& media) {
  if (!content) return std::string();
  if (content->is_text()) return content->text();
  std::string out;
  for (const OpenAiChatContentPart& part : content->parts()) {
    const std::optional<ChatContentPartKind> kind = chat_content_part_kind(part.type);
    if (!kind) return base::err(invalid_request("unsupported chat content part type " + part.type));
    switch (*kind) {
      case ChatContentPartKind::kText:
        if (!part.text) return base::err(invalid_request(part.type + " chat content parts require a text field"));
        out += *part.text;
        break;
      case ChatContentPartKind::kImage: {
        if (media.images.size() >= kMaxInlineImages) {
          return base::err(invalid_request(
              "request carries more than 40 inline images; split the conversation or drop older images"));
        }
        if (!part.image_url)
          return base::err(invalid_request("image chat content part is missing a image_url payload"));
        const std::optional<std::string> uri = url_of(*part.image_url);
        if (!uri) return base::err(invalid_request("image chat content part is missing a image_url.url payload"));
        ZO_TRY(std::vector<std::uint8_t> bytes, decoded_uri(*uri));
        media.images.push_back(std::move(bytes));
        out += image_placeholder;
        break;
      }
      case ChatContentPartKind::kAudio: {
        std::vector<std::uint8_t> bytes;
        if (part.input_audio) {
          const Value* data = part.input_audio->is_object() ? part.input_audio->find("data") : nullptr;
          if (data == nullptr || !data->is_string()) {
            return base::err(invalid_request("audio chat content part is missing a input_audio.data payload"));
          }
          ZO_TRY_WITH(auto decoded, multimodal::decode_base64(data->as_string()), media_error_response);
          bytes = std::move(decoded);
        } else if (part.audio_url) {
          const std::optional<std::string> uri = url_of(*part.audio_url);
          if (!uri) return base::err(invalid_request("audio chat content part is missing a audio_url.url payload"));
          ZO_TRY(bytes, decoded_uri(*uri));
        } else {
          return base::err(invalid_request("audio chat content part is missing a input_audio or audio_url payload"));
        }
        media.audios.push_back(std::move(bytes));
        out += audio_placeholder;
        break;
      }
      case ChatContentPartKind::kVideo: {
        const std::optional<Value>& payload = part.video_url ? part.video_url : part.image_url;
        if (!payload) return base::err(invalid_request("video chat content part is missing a video_url payload"));
        const std::optional<std::string> uri = url_of(*payload);
        if (!uri) return base::err(invalid_request("video chat content part is missing a video_url.url payload"));
        ZO_TRY(std::vector<std::uint8_t> bytes, decoded_uri(*uri));
        media.videos.push_back(std::move(bytes));
        out += video_placeholder;
        break;
      }
    }
  }
  return out;
}

// The bytes are already in memory: guessing their format reads nothing that can fail, so a
// probe failure ("failed to probe ...") never arises here. An unknown format, a corrupt file and
// a breach of the size or memory limits are all the decoder's failures, reported as "failed to
// decode {label}: {error}".
base::Result<multimodal::RgbImage, ApiError> probe_and_decode_rgb(std::span<const std::uint8_t> bytes,
                                                                  std::string_view label) {
  auto image = multimodal::decode_rgb(bytes);
  if (!image.ok()) return base::err(invalid_request("failed to decode " + std::string(label) + ": " + image.error()));
  return std::move(image).value();
}

void read_three_floats(const Value& object, std::string_view key, std::array<float, 3>& out) {
  const Value* v = object.is_object() ? object.find(key) : nullptr;
  if (v == nullptr || !v->is_array() || v->items().size() != 3) return;
  std::array<float, 3> got{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::optional<double> d = v->items()[i].is_number() ? v->items()[i].as_f64() : std::nullopt;
    if (!d) return;
    got[i] = static_cast<float>(*d);
  }
  out = got;
}

double round_half_away_from_zero(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

namespace {

// Whether every number in `v` has a finite double value. Model files are written by JSON
// writers that cannot produce a number out of the double range (such as 1e400); read as
// infinity, such a value would flow into the processors' sizes and integer casts, where an
// infinite double converted to an integer is undefined behaviour. A file holding one is
// therefore treated as not parsing (no value), as a malformed file is.
bool numbers_finite(const Value& v) {
  switch (v.kind()) {
    case base::json::Kind::kNumber: return v.as_f64().has_value();
    case base::json::Kind::kArray:
      for (const Value& item : v.items())
        if (!numbers_finite(item)) return false;
      return true;
    case base::json::Kind::kObject:
      for (const auto& member : v.members())
        if (!numbers_finite(member.second)) return false;
      return true;
    default: return true;
  }
}

}  // namespace

std::optional<base::json::Value> read_model_json_file(const std::filesystem::path& dir, std::string_view name) {
  std::ifstream f(dir / std::string(name), std::ios::binary);
  if (!f) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto parsed = base::json::parse(text);
  if (!parsed.ok() || !numbers_finite(parsed.value())) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace zo::server::openai
