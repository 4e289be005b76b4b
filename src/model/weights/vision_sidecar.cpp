#include "model/weights/vision_sidecar.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "base/file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "mlx_sys/io.h"
#include "mlx_sys/stream.h"

namespace zo::model {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr const char* kSidecarLogTarget = "vi_vazare_rur::weights";

base::Err<WeightLoadError> sidecar_error(std::string text) {
  return base::err(WeightLoadError::invalid_vision_sidecar(std::move(text)));
}

// Optional debug form of a JSON value that should be a string.
std::string string_debug(const json::Value* v) {
  return v && v->is_string() ? "Some(" + base::debug_quote(v->as_string()) + ")" : "None";
}
std::string u64_debug(const json::Value* v) {
  std::optional<uint64_t> n = v ? v->as_u64() : std::nullopt;
  return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

}  // namespace

base::Result<std::string, base::OsError> file_sha256_hex(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::err(base::OsError::last());
  base::Sha256 h;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::OsError e = base::OsError::last();
      ::close(fd);
      return base::err(e);
    }
    if (n == 0) break;
    h.update(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return h.finish_hex();
}

LoadResult<size_t> load_vision_sidecar(const fs::path& root, LoadedTensors& tensors) {
  const fs::path sidecar = root / kVisionSidecarFile;
  const fs::path manifest = root / kVisionSidecarManifestFile;
  std::error_code ec;
  if (!fs::exists(sidecar, ec)) {
    if (fs::exists(manifest, ec)) {
      return sidecar_error("provenance manifest " + manifest.string() + " exists but " + kVisionSidecarFile +
                           " is missing");
    }
    return size_t{0};
  }
  auto text = base::read_file(manifest.string());
  if (!text.ok()) {
    return sidecar_error(std::string(kVisionSidecarFile) + " requires provenance manifest " + manifest.string() +
                         " (missing or unreadable)");
  }
  auto parsed = json::parse(*text);
  if (!parsed.ok()) {
    return sidecar_error("vision sidecar manifest " + manifest.string() +
                         " is not valid JSON: " + parsed.error().to_string());
  }
  const json::Value& doc = *parsed;
  const json::Value* schema = doc.find_path({"schema_version"});
  if (!schema || !schema->is_string() || schema->as_string() != "zoquant.protected-tensor-sidecar.v1") {
    return sidecar_error(
        "vision sidecar manifest schema_version must be \"zoquant.protected-tensor-sidecar.v1\", found " +
        string_debug(schema));
  }
  const json::Value* role = doc.find_path({"role"});
  if (!role || !role->is_string() || role->as_string() != "vision") {
    return sidecar_error("vision sidecar manifest role must be \"vision\", found " + string_debug(role));
  }
  if (!doc.find_path({"output"})) return sidecar_error("vision sidecar manifest missing output binding");
  const json::Value* out_path = doc.find_path({"output", "path"});
  if (!out_path || !out_path->is_string() || fs::path(out_path->as_string()).filename() != kVisionSidecarFile) {
    return sidecar_error(std::string("vision sidecar manifest output.path must name ") + kVisionSidecarFile +
                         ", found " + string_debug(out_path));
  }
  uint64_t size = fs::file_size(sidecar, ec);
  if (ec)
    return sidecar_error(std::string("cannot stat ") + kVisionSidecarFile + ": " + base::os_error_text(ec.value()));
  const json::Value* size_v = doc.find_path({"output", "size_bytes"});
  std::optional<uint64_t> want_size = size_v ? size_v->as_u64() : std::nullopt;
  if (!want_size || *want_size != size) {
    return sidecar_error("vision sidecar size mismatch: manifest output.size_bytes " + u64_debug(size_v) + ", actual " +
                         std::to_string(size));
  }
  auto digest = file_sha256_hex(sidecar);
  if (!digest.ok())
    return sidecar_error(std::string("cannot hash ") + kVisionSidecarFile + ": " + digest.error().message);
  const json::Value* sha = doc.find_path({"output", "sha256"});
  if (!sha || !sha->is_string() || sha->as_string() != *digest) {
    return sidecar_error("vision sidecar sha256 mismatch: manifest output.sha256 " + string_debug(sha) + ", actual " +
                         base::debug_quote(*digest));
  }
  auto loaded = mlx_sys::io::load_safetensors(sidecar.string());
  if (!loaded.ok()) return sidecar_error(std::string("cannot load ") + kVisionSidecarFile + ": " + loaded.error());
  const json::Value* count_v = doc.find_path({"tensor_count"});
  std::optional<uint64_t> count = count_v ? count_v->as_u64() : std::nullopt;
  if (!count) return sidecar_error("vision sidecar manifest missing tensor_count");
  if (*count != loaded->size()) {
    return sidecar_error("vision sidecar tensor_count mismatch: manifest " + std::to_string(*count) + ", file yields " +
                         std::to_string(loaded->size()));
  }
  const json::Value* params = doc.find_path({"parameters"});
  if (!params || !params->as_u64()) return sidecar_error("vision sidecar manifest missing parameters");
  const json::Value* model_id = doc.find_path({"source_model", "model_id"});
  if (!model_id || !model_id->is_string())
    return sidecar_error("vision sidecar manifest missing source_model.model_id");

  std::vector<const MlxArray*> all;
  for (const auto& [name, a] : *loaded) all.push_back(&a);
  if (!all.empty()) mlx_sys::eval(all);
  size_t skipped = 0, merged = 0;
  for (auto& [name, a] : *loaded) {
    if (tensors.count(name)) {
      ++skipped;
      continue;
    }
    tensors.emplace(name, std::move(a));
    ++merged;
  }
  if (skipped > 0) {
    ZO_LOG(kSidecarLogTarget, base::LogLevel::kDebug,
           "vision sidecar tensors already present from main files; main file wins target=vi_vazare_rur skipped={}",
           skipped);
  }
  ZO_INFO(kSidecarLogTarget,
          "loaded ZOQuant vision sidecar (provenance verified) target=vi_vazare_rur tensor_count={} parameters={} "
          "source_model_id={}",
          *count, *params->as_u64(), model_id->as_string());
  return merged;
}

}  // namespace zo::model
