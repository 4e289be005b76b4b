/*
 * Loads a native model directory into a manifest plus its path, and writes a manifest back to
 * disk. Loading runs in a fixed order of read, parse and validate, and the first step to fail
 * decides the kind of NativeModelError that comes back. The factories fill just the fields their
 * kind needs, and to_string and debug_string pick those fields again by kind. The summary is
 * worked out afresh from the manifest on each call, and its status adjustments stay in the
 * returned copy.
 */
#include "core/manifest/artifacts.h"

#include "base/file.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "core/manifest/manifest_json.h"
#include "core/manifest/validate.h"

namespace zo::core {
namespace {

// Path text with the bytes that are not valid UTF-8 replaced by U+FFFD, one for each maximal
// ill-formed part (a cut multi-byte sequence counts once), as lossy decoding does elsewhere.
std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

// "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Notes and blockers in a manifest are compared with these constants as whole strings. Changing a
// character of this one, or of kTrunkBlocker, means that manifests carrying the present text are
// no longer recognised by summary().
constexpr std::string_view kLegacySkuNote = "best-experience SKU: Mac Studio M5 Ultra 256 GB";
constexpr std::string_view kCurrentSkuNote =
    "Legacy exporter target: Mac Studio M5 Ultra 256 GB (superseded). Current DE Durevo target: "
    "MacBook Pro M5 Max 128 GB, MXFP4 MTP; qualification pending.";
constexpr std::string_view kTrunkBlocker = "qwen4_exp_native_trunk_not_implemented";
constexpr std::string_view kAdmissionNote =
    "Audited Deraz Ariz runtime admission supersedes legacy manifest readiness; model "
    "certification remains separate.";

}  // namespace

// Keeps the error both as a code and as text: is_manifest_not_found needs the code, the display
// needs the text.
NativeModelError NativeModelError::read_manifest(std::filesystem::path path, std::error_code error) {
  NativeModelError e;
  e.kind = Kind::ReadManifest;
  e.path = std::move(path);
  e.io_error = error;
  e.source = io_error_text(error);
  return e;
}

NativeModelError NativeModelError::parse_manifest(std::filesystem::path path, std::string reader_error) {
  NativeModelError e;
  e.kind = Kind::ParseManifest;
  e.path = std::move(path);
  e.source = std::move(reader_error);
  return e;
}

NativeModelError NativeModelError::invalid_manifest(std::string message) {
  NativeModelError e;
  e.kind = Kind::InvalidManifest;
  e.message = std::move(message);
  return e;
}

NativeModelError NativeModelError::auto_convert(std::filesystem::path model_dir, std::string error) {
  NativeModelError e;
  e.kind = Kind::AutoConvert;
  e.path = std::move(model_dir);
  e.source = std::move(error);
  return e;
}

// Comparing with std::errc goes through the error category, so code 2 from from_dir matches, while
// 20, where a parent is a plain file, does not.
bool NativeModelError::is_manifest_not_found() const {
  return kind == Kind::ReadManifest && io_error == std::errc::no_such_file_or_directory;
}

// The path goes through path_text, so a file name that is not UTF-8 still gives valid text. The
// empty return after the switch is reached only by a kind outside the enum.
std::string NativeModelError::to_string() const {
  switch (kind) {
    case Kind::ReadManifest: return "failed to read native model manifest " + path_text(path) + ": " + source;
    case Kind::ParseManifest: return "failed to parse native model manifest " + path_text(path) + ": " + source;
    case Kind::InvalidManifest: return "invalid native model manifest: " + message;
    case Kind::AutoConvert:
      return "failed to auto-generate native model manifest for " + path_text(path) + ": " + source;
  }
  return {};
}

std::string NativeModelError::debug_string() const {
  // Shared by the three kinds that carry a path and a source. InvalidManifest has neither and
  // prints its message.
  const auto path_source = [&](std::string_view variant) {
    return std::string(variant) + " { path: " + base::debug_quote(path_text(path)) +
           ", source: " + base::debug_quote(source) + " }";
  };
  switch (kind) {
    case Kind::ReadManifest: return path_source("ReadManifest");
    case Kind::ParseManifest: return path_source("ParseManifest");
    case Kind::InvalidManifest: return "InvalidManifest { message: " + base::debug_quote(message) + " }";
    case Kind::AutoConvert: return path_source("AutoConvert");
  }
  return {};
}

base::Result<NativeModelArtifacts, NativeModelError> NativeModelArtifacts::from_dir(const std::filesystem::path& dir) {
  std::filesystem::path root_dir = dir;
  std::filesystem::path manifest_path = root_dir / kNativeManifestFileName;
  auto bytes = base::read_file(manifest_path.string());
  if (!bytes.ok()) {
    // The reader's number is wrapped in the generic category, which is what lets it compare equal
    // to std::errc values later.
    return base::err(
        NativeModelError::read_manifest(manifest_path, std::error_code(bytes.error().code, std::generic_category())));
  }
  auto manifest = read_native_model_manifest(*bytes);
  if (!manifest.ok()) {
    return base::err(NativeModelError::parse_manifest(manifest_path, manifest.error().to_string()));
  }
  // Passes the validator's error on unchanged. It has to run before the return below, which moves
  // the manifest and the directory away.
  ZO_RETURN_IF_ERROR(validate_native_model_manifest(root_dir, *manifest));
  return NativeModelArtifacts{std::move(*manifest), std::move(root_dir)};
}

const FamilyTraits& NativeModelArtifacts::traits() const { return family_traits(manifest.model_family); }

NativeModelArtifactsSummary NativeModelArtifacts::summary() const {
  const NativeModelManifest& m = manifest;
  NativeModelArtifactsSummary s;
  s.model_family = m.model_family;
  s.tensor_format = m.tensor_format;
  s.source_quantization = m.source_quantization;
  s.runtime_status = m.runtime_status;
  s.layer_count = m.layer_count;
  // The report carries a 32-bit count; a list longer than that saturates.
  s.tensor_count = m.tensors.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(m.tensors.size());
  s.tie_word_embeddings = m.tie_word_embeddings;
  // An absent expert count reads as 0, so a model without one is not MoE, and its
  // experts_per_token stays out of the report even if set.
  s.is_moe = m.moe.expert_count.value_or(0) > 0;
  s.is_hybrid_attention = m.linear_attention.is_enabled();
  if (s.is_hybrid_attention) {
    // The family is passed along because the interval may have to be resolved without one in the
    // manifest: the tests get 4 for qwen3_next with none set.
    s.hybrid_full_attention_interval = m.linear_attention.resolved_full_attention_interval(m.model_family);
  }
  s.mla_kv_latent_dim = m.mla_attention.kv_lora_rank;
  if (s.is_moe) s.moe_active_experts = m.moe.experts_per_token;

  if (family_traits(m.model_family).layer_forward_route == LayerForwardRoute::Qwen4Exp) {
    // A reference into the summary, not the manifest, so the loaded manifest keeps the status it
    // was read with.
    NativeRuntimeStatus& status = s.runtime_status;
    for (std::string& note : status.notes) {
      if (note == kLegacySkuNote) note = std::string(kCurrentSkuNote);
    }
    // Starts as false for an empty list, since the loop alone would call it "all trunk" and turn a
    // plain ready=false into true. Two trunk blockers pass; one trunk blocker beside any other
    // keeps them both.
    bool all_trunk = !status.blockers.empty();
    for (const std::string& b : status.blockers) all_trunk = all_trunk && b == kTrunkBlocker;
    if (all_trunk) {
      status.blockers.clear();
      status.ready = true;
      status.notes.emplace_back(kAdmissionNote);
    }
  }
  return s;
}

base::Result<void, std::string> write_manifest(const std::filesystem::path& dir, const NativeModelManifest& manifest) {
  // The text is complete before the file is touched, so a manifest that cannot be written as text
  // leaves the existing file as it was.
  ZO_TRY(std::string text, write_native_model_manifest(manifest));
  const std::filesystem::path path = dir / kNativeManifestFileName;
  auto written = base::write_file_atomic(path.string(), text);
  if (!written.ok()) {
    return base::err("failed to write native model manifest " + path_text(path) + ": " + written.error().message);
  }
  return {};
}

std::string format_shape(const std::vector<std::uint64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

base::Result<void, NativeModelError> check_whisper_tensor_shape(const std::vector<NativeTensorSpec>& tensors,
                                                                std::string_view name,
                                                                const std::vector<std::uint64_t>& expected) {
  // The first entry of that name decides; a later duplicate is not looked at, even if its shape
  // would fit. Rank and order count: [384, 80] does not match [384, 80, 3].
  for (const NativeTensorSpec& t : tensors) {
    if (t.name != name) continue;
    if (t.shape == expected) return {};
    return base::err(NativeModelError::invalid_manifest("Whisper tensor " + std::string(name) + " shape " +
                                                        format_shape(t.shape) + ", expected " +
                                                        format_shape(expected)));
  }
  return base::err(NativeModelError::invalid_manifest("Whisper manifest is missing tensor " + std::string(name)));
}

}  // namespace zo::core
