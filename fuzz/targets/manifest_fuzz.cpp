// model-manifest.json: the reader, the writer's round trip, the KV geometry view and the
// validator against an empty model directory.
#include "base/temp_dir.h"
#include "core/manifest/manifest_json.h"
#include "core/manifest/validate.h"
#include "fuzz_target.h"

ZO_FUZZ_TARGET(manifest) {
  const std::string_view text = zo::fuzz::as_text(data, size);
  static const zo::base::TempDir model_dir("zo-fuzz-manifest");
  (void)zo::core::read_manifest_kv_geometry(text);
  auto manifest = zo::core::read_native_model_manifest(text);
  if (!manifest.ok()) {
    (void)manifest.error().to_string();
    return 0;
  }
  auto written = zo::core::write_native_model_manifest(*manifest);
  if (written.ok()) {
    auto again = zo::core::read_native_model_manifest(*written);
    ZO_FUZZ_EXPECT(manifest, again.ok());
  }
  (void)zo::core::validate_native_model_manifest(model_dir.path(), *manifest);
  return 0;
}
