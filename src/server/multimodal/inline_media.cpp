#include "server/multimodal/inline_media.h"

#include <filesystem>

#include "base/file.h"
#include "base/hash.h"
#include "base/text.h"

namespace zo::server::multimodal {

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
  const std::string_view text = base::trim_unicode_white_space(payload);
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
