#include "core/convert/kv_cache_lift.h"

#include "base/file.h"
#include "base/log.h"

namespace zo::core {

namespace json = base::json;

namespace {
constexpr const char* kConvertLogTarget = "zo_engine_core::convert";
}  // namespace

std::optional<std::vector<std::uint32_t>> json_u32_array(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(value->items().size());
  for (const json::Value& e : value->items()) {
    auto n = e.as_u64();
    if (!n || *n > UINT32_MAX) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(*n));
  }
  return out;
}

std::optional<KvCacheQuantizationManifest> lift_zoquant_kv_cache_quantization(const std::filesystem::path& model_dir,
                                                                              std::uint32_t layer_count) {
  const std::filesystem::path path = model_dir / kZoquantRuntimeFileName;
  auto text = base::read_file(path.string());
  if (!text.ok()) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc.ok()) {
    ZO_DEBUG(kConvertLogTarget, "zoquant_runtime_json_unparseable_skipping_kv_cache_lift path={} error={}",
             path.string(), doc.error().to_string());
    return std::nullopt;
  }
  const json::Value* kv = doc->is_object() ? doc->find("kv_cache") : nullptr;
  if (kv == nullptr) return std::nullopt;
  const json::Value* bits_value = kv->is_object() ? kv->find("layer_bits") : nullptr;
  const json::Value* groups_value = kv->is_object() ? kv->find("layer_group_sizes") : nullptr;
  auto bits = json_u32_array(bits_value);
  auto groups = json_u32_array(groups_value);
  if (!bits || !groups) {
    ZO_WARN(kConvertLogTarget, "zoquant_runtime_kv_cache_missing_or_typed_arrays_skipping_lift path={}", path.string());
    return std::nullopt;
  }
  const json::Value* basis = kv->find("allocation_basis");
  if (bits->size() != layer_count || groups->size() != layer_count) {
    ZO_WARN(kConvertLogTarget,
            "zoquant_runtime_kv_cache_length_mismatch_skipping_lift path={} layer_bits={} layer_group_sizes={} "
            "layer_count={}",
            path.string(), bits->size(), groups->size(), layer_count);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < bits->size(); ++i) {
    const std::uint32_t b = (*bits)[i], g = (*groups)[i];
    const bool bits_ok = b == 4 || b == 6 || b == 8 || b == 16;
    const bool group_ok = b == 16 || g == 32 || g == 64 || g == 128;
    if (!bits_ok || !group_ok) {
      ZO_WARN(kConvertLogTarget, "zoquant_runtime_kv_cache_invalid_values_skipping_lift path={}", path.string());
      return std::nullopt;
    }
  }
  return KvCacheQuantizationManifest{std::move(*bits), std::move(*groups),
                                     basis != nullptr && basis->is_string() ? basis->as_string() : "unknown"};
}

}  // namespace zo::core
