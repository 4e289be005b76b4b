#include "core/convert/deepseek_v4_chat.h"

#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace zo::core {

namespace fs = std::filesystem;

namespace {

// The member of a JSON file's top-level object, when the file reads and parses.
bool dsv4_file_names(const fs::path& file, std::string_view key) {
  auto text = base::read_file(file.string());
  if (!text.ok()) return false;
  auto doc = base::json::parse(*text);
  if (!doc.ok() || !doc->is_object()) return false;
  const base::json::Value* v = doc->find(key);
  return v != nullptr && v->is_string() && v->as_string() == "deepseek_v4";
}

}  // namespace

base::Result<std::optional<fs::path>, ConvertError> ensure_deepseek_v4_chat_template(const fs::path& dir) {
  if (!dsv4_file_names(dir / "model-manifest.json", "model_family") &&
      !dsv4_file_names(dir / "config.json", "model_type")) {
    return std::optional<fs::path>();
  }
  const fs::path path = dir / "chat_template.jinja";
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    auto text = base::read_file(path.string());
    if (!text.ok()) return base::err(ConvertError::read_file(path, text.error().message));
    if (!base::is_valid_utf8(*text)) {
      return base::err(ConvertError::read_file(path, std::string("stream did not contain valid UTF-8")));
    }
    if (!base::trim_unicode_white_space(*text).empty()) return std::optional<fs::path>(path);
  }
  return base::err(ConvertError::invalid_model_contract("deepseek_v4",
                                                        "the built-in DeepSeek V4 chat template is not supported yet"));
}

}  // namespace zo::core
