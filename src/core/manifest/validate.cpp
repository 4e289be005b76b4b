#include "core/manifest/validate.h"

#include <string>

namespace zo::core {
namespace {

bool is_blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// ["a", "b"]: each text in double quotes with quotes and backslashes escaped.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

// TODO(#9): the tensor, family-contract, block and Whisper checks come with the validation
// issue; until then only the document-level checks below run.
base::Result<void, NativeModelError> validate_native_model_manifest(
    const std::filesystem::path& /*root_dir*/, const NativeModelManifest& m) {
  using E = NativeModelError;
  if (m.schema_version != kNativeManifestSchemaVersion) {
    return base::err(E::invalid_manifest(std::string("schema_version must be ") +
                                         kNativeManifestSchemaVersion + ", got " +
                                         m.schema_version));
  }
  if (is_blank(m.model_family)) {
    return base::err(E::invalid_manifest("model_family must not be empty"));
  }
  if (m.model_family == "qwen4_exp") {
    return base::err(E::invalid_manifest("model_family qwen4_exp is not supported yet"));
  }
  if (!m.runtime_status.ready || !m.runtime_status.blockers.empty()) {
    return base::err(E::invalid_manifest(
        std::string("native model manifest is not runtime ready: ready=") +
        (m.runtime_status.ready ? "true" : "false") +
        " blockers=" + quoted_list(m.runtime_status.blockers)));
  }
  if (m.layer_count == 0 || m.hidden_size == 0 || m.attention_head_count == 0 ||
      m.attention_head_dim == 0 || m.kv_head_count == 0 || m.vocab_size == 0) {
    return base::err(E::invalid_manifest(
        "layer_count, hidden_size, attention_head_count, attention_head_dim, kv_head_count, "
        "and vocab_size must be greater than zero"));
  }
  if (m.tensors.empty()) return base::err(E::invalid_manifest("tensors must not be empty"));
  return {};
}

}  // namespace zo::core
