#include "server/multimodal/inline_media.h"

#include <filesystem>

#include "base/file.h"
#include "base/hash.h"
#include "base/text.h"

namespace zo::server::multimodal {

namespace {

// The length of the Unicode white-space character starting at `s[i]`, or 0.
size_t white_space_len_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The white-space character that ends just before `end`, or 0.
size_t white_space_len_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_len_at(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  size_t begin = 0;
  while (size_t n = white_space_len_at(s, begin)) begin += n;
  size_t end = s.size();
  while (end > begin) {
    const size_t n = white_space_len_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

MediaResult<InlinePayload> decode_data_uri(std::string_view uri) {
  if (uri.size() < 5 || uri.substr(0, 5) != "data:") {
    return base::err(MediaError::unsupported("only inline base64 data: URIs are supported for media (no remote URLs)"));
  }
  const std::string_view rest = uri.substr(5);
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos)
    return base::err(MediaError::invalid_input("malformed data: URI (missing comma)"));
  const std::string_view header = rest.substr(0, comma);
  if (header.find("base64") == std::string_view::npos) {
    return base::err(MediaError::unsupported("data: URI media must be base64-encoded"));
  }
  InlinePayload out;
  out.media_type = std::string(header.substr(0, header.find(';')));
  ZO_TRY(out.bytes, decode_base64(rest.substr(comma + 1)));
  return out;
}

MediaResult<std::vector<std::uint8_t>> decode_base64(std::string_view payload) {
  const std::string_view text = trim_unicode_white_space(payload);
  if (text.empty()) return base::err(MediaError::invalid_input("empty media payload (no base64 data)"));
  auto decoded = base::base64_decode(text);
  if (!decoded.ok()) return base::err(MediaError::invalid_input("invalid base64 media payload: " + decoded.error()));
  const std::string& bytes = *decoded;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

MediaResult<base::json::Value> read_json(const std::string& path) {
  const std::filesystem::path p(path);
  std::string label = p.has_filename() ? base::utf8_lossy(p.filename().string()) : "processor config";
  if (p.filename() == "." || p.filename() == "..") label = "processor config";
  auto text = base::read_file(path);
  if (!text.ok()) return base::err(MediaError::config(label + ": " + text.error().message));
  if (!base::is_valid_utf8(*text)) return base::err(MediaError::config(label + ": stream did not contain valid UTF-8"));
  auto value = base::json::parse(*text);
  if (!value.ok()) return base::err(MediaError::config(label + ": " + value.error().to_string()));
  return std::move(value).value();
}

}  // namespace zo::server::multimodal
