// Reading the manifest and its records from JSON text or from a JSON value, through the base
// JSON binder (record descriptions in manifest_bind.h).

#include "core/manifest/manifest_bind.h"
#include "core/manifest/manifest_json.h"

namespace zo::base::json {

BindStatus Binder<zo::core::NativeTensorRole>::read(const Cursor& c, zo::core::NativeTensorRole& out) {
  const Value& v = c.value();
  if (v.is_string()) {
    out = zo::core::role_from_spelling(v.as_string());
    return {};
  }
  if (v.is_object() && v.size() == 1) {  // {"spelling": null}
    const Member& m = v.members().front();
    if (!m.second.is_null()) return err(c.member(m).invalid_type("unit"));
    out = zo::core::role_from_spelling(m.first);
    return {};
  }
  // Anything else is not an enumeration value; the binder words and places that error.
  ZO_RETURN_IF_ERROR(bind_detail::read_variant(c, {}));
  return {};
}

}  // namespace zo::base::json

namespace zo::core {

using base::json::BindError;
using base::json::Value;

// ---- entry points ----

base::Result<NativeModelManifest, BindError> read_native_model_manifest(std::string_view bytes) {
  return base::json::from_text<NativeModelManifest>(bytes);
}

base::Result<ManifestKvGeometry, BindError> read_manifest_kv_geometry(std::string_view bytes) {
  return base::json::from_text<ManifestKvGeometry>(bytes);
}

base::Result<ManifestKvGeometry, BindError> manifest_kv_geometry_from_value(const Value& v) {
  return base::json::from_value<ManifestKvGeometry>(v);
}

base::Result<NativeLinearAttentionConfig, BindError> linear_attention_from_value(const Value& v) {
  return base::json::from_value<NativeLinearAttentionConfig>(v);
}

base::Result<NativeMlaAttentionConfig, BindError> mla_attention_from_value(const Value& v) {
  return base::json::from_value<NativeMlaAttentionConfig>(v);
}

base::Result<NativeDiffusionConfig, BindError> diffusion_from_value(const Value& v) {
  return base::json::from_value<NativeDiffusionConfig>(v);
}

base::Result<std::uint32_t, NativeModelError> whisper_positive_config_u32(const Value& config, std::string_view key) {
  if (const Value* v = config.is_object() ? config.find(key) : nullptr) {
    if (auto n = v->as_u64(); n && v->is_u64() && *n >= 1 && *n <= UINT32_MAX) {
      return static_cast<std::uint32_t>(*n);
    }
  }
  return base::err(NativeModelError::invalid_manifest("Whisper config requires positive " + std::string(key)));
}

}  // namespace zo::core
