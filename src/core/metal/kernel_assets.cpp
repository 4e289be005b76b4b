/*
 * Loads a Metal kernel build directory and accepts it only when its build report, the kernel
 * manifest, the kernel source and the built files agree with each other.
 * MetalKernelAssets::from_build_dir drives the sequence: it reads the report, follows the report's
 * manifest_path to the manifest, derives the workspace root from that path and resolves the source
 * file under it. Each document is first checked alone against the constants and kernel lists here,
 * then validate_assets compares them and checks digests on disk. The first failure ends the load
 * and is returned as a MetalRuntimeError whose kind tells report, manifest and file problems
 * apart.
 */
#include "core/metal/kernel_assets.h"

#include <algorithm>

#include "base/file.h"
#include "base/hash.h"
#include "base/text.h"
#include "core/metal/build_records_json.h"

namespace zo::core {

namespace fs = std::filesystem;
using Kind = MetalRuntimeError::Kind;

namespace {

// The documents must hold these strings exactly. The report's target, language standard and
// library name are compared with the manifest, which has itself been checked against these
// constants.
constexpr std::string_view kReportSchema = "zo.metal.build_report.v1";
constexpr std::string_view kManifestSchema = "zo.metal.kernel_manifest.v1";
constexpr std::string_view kTarget = "apple_m2_or_newer_macos_aarch64";
constexpr std::string_view kLanguageStandard = "metal3.1";
constexpr std::string_view kLibraryName = "zo_phase1_dense_path";
constexpr std::string_view kBuildGate = "bringup_allowed";
// Serves twice: as the divisor every block size must have, and as the only block size accepted at
// the end of the policy check.
constexpr std::uint32_t kBlockGranularity = 16;

// Used for faults in the report and also for source declarations and output digests that disagree
// with it; faults inside the manifest go through manifest_error.
MetalRuntimeError report_error(std::string message) {
  return MetalRuntimeError::with_message(Kind::InvalidBuildReport, std::move(message));
}
MetalRuntimeError manifest_error(std::string message) {
  return MetalRuntimeError::with_message(Kind::InvalidManifest, std::move(message));
}

// For example, key "build_gate" with actual value "x" gives "build_gate must be bringup_allowed,
// got x".
std::string must_be(std::string_view key, std::string_view expected, std::string_view actual) {
  return std::string(key) + " must be " + std::string(expected) + ", got " + std::string(actual);
}

// A file that cannot be read gives ReadJson, and text that does not decode into T gives ParseJson.
// Both errors carry the path, since the caller reads two different documents through here.
template <class T>
MetalResult<T> read_json_file(const fs::path& path) {
  ZO_TRY_WITH(const std::string text, base::read_file(path.string()),
              [&](const auto& e) { return MetalRuntimeError::with_path(Kind::ReadJson, path.string(), e.message); });
  ZO_TRY_WITH(T value, base::json::from_text<T>(text), [&](const auto& e) {
    return MetalRuntimeError::with_path(Kind::ParseJson, path.string(), e.to_string());
  });
  return value;
}

// Path components as compared here: repeated separators, a trailing separator and interior
// "." components do not count.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& c : p) {
    const std::string s = c.string();
    // A trailing separator shows up as an empty component. A leading "." is kept and ".." is not
    // resolved: "./a//b/./c/" gives [".", "a", "b", "c"], which differs from "a/b/c". An absolute
    // path keeps its root as the first component.
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

// Joins the first count components; count must not exceed parts.size(). A count of zero gives an
// empty path.
fs::path from_components(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

// ASCII only and independent of the locale. A digit is accepted in first place too, so this tests
// the characters of a name and not whether the whole is a valid identifier.
bool is_ident(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
}  // namespace

// Purely textual: neither path is looked up on disk, so a symbolic link and its target compare as
// different.
bool same_path_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Each of these must be in the manifest with tier required. The list is built once on first use,
// and its views point at string literals, so the returned reference stays valid for the whole run.
const std::vector<std::string_view>& phase1_required_metal_kernels() {
  static const std::vector<std::string_view> k{"reshape_and_cache", "paged_decode_attention", "gather_kv_cache",
                                               "copy_blocks"};
  return k;
}

// Deferred kernels must be listed in the manifest as well; only their tier differs.
const std::vector<std::string_view>& phase1_deferred_metal_kernels() {
  static const std::vector<std::string_view> k{"swap_blocks"};
  return k;
}

// These may be missing from the manifest, but one that is listed must have tier optional. A name
// found in none of the three lists is refused, so a new kernel needs an entry here as well as in
// the manifest and the source.
const std::vector<std::string_view>& phase1_optional_metal_kernels() {
  static const std::vector<std::string_view> k{"kv_scale_update",
                                               "vector_add_f32",
                                               "row_scale_f32",
                                               "row_vector_scale_f32",
                                               "gather_embedding_rows_f32",
                                               "gather_embedding_rows_f16",
                                               "gather_embedding_rows_bf16",
                                               "decode_projection_q4km",
                                               "decode_logits_projection_f32",
                                               "decode_logits_projection_f16",
                                               "decode_logits_projection_bf16",
                                               "decode_logits_projection_batched_f32",
                                               "decode_logits_projection_batched_f16",
                                               "decode_logits_projection_batched_bf16",
                                               "decode_logits_projection_sg_f32",
                                               "decode_logits_projection_sg_f16",
                                               "decode_logits_projection_sg_bf16",
                                               "decode_logits_projection_batched_sg_f16",
                                               "decode_logits_projection_batched_sg_bf16",
                                               "logits_argmax_f32",
                                               "logits_argmax_batched_f32",
                                               "rms_norm_f32",
                                               "rms_norm_f16",
                                               "rms_norm_bf16",
                                               "rms_norm_batched_f32",
                                               "rms_norm_batched_f16",
                                               "rms_norm_batched_bf16",
                                               "ffn_gate_silu_product_f32",
                                               "ffn_gate_gelu_approx_product_f32",
                                               "sample_argmax_logprob_f32",
                                               "sample_argmax_logprob_batched_f32",
                                               "apply_rope_f32",
                                               "apply_rope_batched_f32",
                                               "expand_grouped_kv_heads_f32",
                                               "linear_attention_conv1d_f32",
                                               "linear_attention_conv1d_f16",
                                               "linear_attention_conv1d_bf16",
                                               "linear_attention_gate_silu_f32",
                                               "attention_output_gate_sigmoid_product_f32",
                                               "linear_attention_beta_sigmoid_f32",
                                               "linear_attention_decay_f32",
                                               "linear_gated_delta_step_f32"};
  return k;
}

// Decodes only; the values are not checked until validate_phase1_manifest runs. read_build_report
// is the same for the report, with validate_build_report_shape as its check.
MetalResult<MetalKernelManifest> read_kernel_manifest(const fs::path& path) {
  return read_json_file<MetalKernelManifest>(path);
}

MetalResult<MetalBuildReport> read_build_report(const fs::path& path) { return read_json_file<MetalBuildReport>(path); }

// Taken together the checks let through one policy: a default of 16 and the list [16]. The
// earlier, more general checks come first so that a malformed list gets a more exact message than
// the final comparison gives.
base::Result<void> validate_phase1_block_size_policy(std::uint32_t default_block_size,
                                                     const std::vector<std::uint32_t>& supported) {
  if (supported.empty()) return base::err("supported_block_size_tokens must not be empty");
  // Compares neighbours, so equal values fail as well as falling ones: [16, 16] and [32, 16] are
  // both refused here.
  for (std::size_t i = 0; i + 1 < supported.size(); ++i) {
    if (supported[i] >= supported[i + 1]) {
      return base::err("supported_block_size_tokens must be strictly increasing without duplicates");
    }
  }
  for (std::uint32_t v : supported) {
    // Needs its own check because 0 % 16 is 0 and would pass the multiple test below.
    if (v == 0) return base::err("supported_block_size_tokens must not include zero");
    if (v % kBlockGranularity != 0) {
      return base::err("supported_block_size_tokens must be multiples of " + std::to_string(kBlockGranularity) +
                       ", got " + std::to_string(v));
    }
  }
  if (std::find(supported.begin(), supported.end(), default_block_size) == supported.end()) {
    return base::err("default_block_size_tokens " + std::to_string(default_block_size) +
                     " must be listed in supported_block_size_tokens");
  }
  // A default of 32 with the list [16, 32] passes every check above and is refused here.
  if (default_block_size != kBlockGranularity) {
    return base::err("default_block_size_tokens must be 16, got " + std::to_string(default_block_size));
  }
  // Reached by a list such as [16, 32] with default 16, which is well formed but holds more than
  // the one accepted size.
  if (supported != std::vector<std::uint32_t>{kBlockGranularity}) {
    return base::err("supported_block_size_tokens must be [16], got " + bracket_list(supported));
  }
  return {};
}

// Looks only at the report's own values and opens no file, so it can run before the manifest path
// in the report is followed.
MetalResult<void> validate_build_report_shape(const MetalBuildReport& report) {
  if (report.schema_version != kReportSchema) {
    return base::err(report_error(must_be("schema_version", kReportSchema, report.schema_version)));
  }
  if (auto policy =
          validate_phase1_block_size_policy(report.default_block_size_tokens, report.supported_block_size_tokens);
      !policy.ok()) {
    return base::err(report_error(policy.error()));
  }
  // The JSON binding accepts "unknown", so the refusal has to happen here.
  if (report.status == MetalBuildStatus::Unknown) {
    return base::err(report_error("status unknown is not allowed in validated build artifacts"));
  }
  return {};
}

// Checks the fixed values first, then the kernel inventory. The inventory checks build on one
// another: names are unique, then known, then present with the right tier.
MetalResult<void> validate_phase1_manifest(const MetalKernelManifest& m) {
  if (m.schema_version != kManifestSchema) {
    return base::err(manifest_error(must_be("schema_version", kManifestSchema, m.schema_version)));
  }
  if (m.mlx_target != kTarget) return base::err(manifest_error(must_be("mlx_target", kTarget, m.mlx_target)));
  if (m.metal_language_standard != kLanguageStandard) {
    return base::err(manifest_error(must_be("metal_language_standard", kLanguageStandard, m.metal_language_standard)));
  }
  if (m.library_name != kLibraryName) {
    return base::err(manifest_error(must_be("library_name", kLibraryName, m.library_name)));
  }
  if (auto policy = validate_phase1_block_size_policy(m.default_block_size_tokens, m.supported_block_size_tokens);
      !policy.ok()) {
    return base::err(manifest_error(policy.error()));
  }
  if (m.build_gate != kBuildGate) return base::err(manifest_error(must_be("build_gate", kBuildGate, m.build_gate)));
  const std::vector<std::string> toolchain{"xcrun metal", "xcrun metallib"};
  // Compares whole vectors, so the order of the two entries matters as well as their text.
  if (m.toolchain_requirements != toolchain) {
    return base::err(manifest_error(
        must_be("toolchain_requirements", bracket_list(toolchain), bracket_list(m.toolchain_requirements))));
  }
  std::set<std::string> names;
  for (const MetalKernelSpec& k : m.kernels) {
    // With duplicates ruled out, the entry first_named finds below is the only one of that name,
    // and its tier is the one that counts.
    if (!names.insert(k.name).second) return base::err(manifest_error("duplicate kernel entry: " + k.name));
  }
  auto in = [](const std::vector<std::string_view>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  for (const MetalKernelSpec& k : m.kernels) {
    if (!in(phase1_required_metal_kernels(), k.name) && !in(phase1_deferred_metal_kernels(), k.name) &&
        !in(phase1_optional_metal_kernels(), k.name)) {
      return base::err(manifest_error("kernel " + k.name +
                                      " is in the manifest but not in any PHASE1_*_METAL_KERNELS constant; the "
                                      "runtime can never resolve it"));
    }
  }
  // Returns a pointer into m.kernels, or null when the name is not listed.
  auto first_named = [&](std::string_view name) -> const MetalKernelSpec* {
    for (const MetalKernelSpec& k : m.kernels) {
      if (k.name == name) return &k;
    }
    return nullptr;
  };
  for (std::string_view name : phase1_required_metal_kernels()) {
    const MetalKernelSpec* k = first_named(name);
    if (k == nullptr) return base::err(manifest_error("missing required kernel " + std::string(name)));
    if (k->tier != MetalKernelTier::Required) {
      return base::err(manifest_error("kernel " + std::string(name) + " must be tier=required"));
    }
  }
  // A missing optional kernel is accepted, unlike in the loops for required and deferred kernels;
  // only a wrong tier is an error.
  for (std::string_view name : phase1_optional_metal_kernels()) {
    const MetalKernelSpec* k = first_named(name);
    if (k != nullptr && k->tier != MetalKernelTier::Optional) {
      return base::err(manifest_error("kernel " + std::string(name) + " must be tier=optional"));
    }
  }
  for (std::string_view name : phase1_deferred_metal_kernels()) {
    const MetalKernelSpec* k = first_named(name);
    if (k == nullptr) return base::err(manifest_error("missing deferred kernel " + std::string(name)));
    if (k->tier != MetalKernelTier::Deferred) {
      return base::err(manifest_error("kernel " + std::string(name) + " must be tier=deferred"));
    }
  }
  return {};
}

// Drops the last two components, the metal directory and the file name: "/ws/metal/k.json" splits
// into ["/", "ws", "metal", "k.json"] and gives "/ws". A relative "metal/k.json" gives an empty
// root, and the source path then stays relative.
MetalResult<fs::path> workspace_root_from_manifest_path(const fs::path& manifest_path) {
  const std::vector<std::string> parts = components(manifest_path);
  // False for an empty path and for a bare root such as "/". A lone file name counts as having a
  // parent and is turned down by the next check instead.
  const bool has_parent = !parts.empty() && !(parts.size() == 1 && manifest_path.has_root_directory() &&
                                              parts[0] == manifest_path.root_path().string());
  if (!has_parent) {
    return base::err(report_error("manifest_path has no parent directory: " + manifest_path.string()));
  }
  // The size test must come first, since parts.size() - 2 would wrap around for a single
  // component.
  if (parts.size() < 2 || parts[parts.size() - 2] != "metal") {
    return base::err(report_error("manifest_path must live under a metal/ directory, got " + manifest_path.string()));
  }
  return from_components(parts, parts.size() - 2);
}

// Separates two failures: a file that cannot be read is ReadBuildArtifact, and one that reads as
// empty is MissingBuildArtifact, because an empty artifact is treated as not built.
MetalResult<std::string> read_non_empty_file(const fs::path& path) {
  auto bytes = base::read_file(path.string());
  if (!bytes.ok()) {
    return base::err(MetalRuntimeError::with_path(Kind::ReadBuildArtifact, path.string(), bytes.error().message));
  }
  if (bytes->empty()) return base::err(MetalRuntimeError::with_path(Kind::MissingBuildArtifact, path.string()));
  return std::move(bytes).value();
}

// An empty file is an error here and never gets a digest.
MetalResult<std::string> file_sha256(const fs::path& path) {
  ZO_TRY(std::string bytes, read_non_empty_file(path));
  return base::sha256_hex(bytes);
}

// Works in two passes: the first copies the source without its comments, so a commented-out kernel
// is not counted, and the second looks for the word kernel, the word void, a name and an opening
// parenthesis. "kernel void copy_blocks (" yields "copy_blocks".
std::set<std::string> extract_declared_kernel_names(std::string_view source) {
  std::string text;
  text.reserve(source.size());
  for (std::size_t i = 0; i < source.size();) {
    if (source[i] == '/' && i + 1 < source.size() && source[i + 1] == '*') {
      std::size_t end = source.find("*/", i + 2);
      i = end == std::string_view::npos ? source.size() : end + 2;
    } else if (source[i] == '/' && i + 1 < source.size() && source[i + 1] == '/') {
      std::size_t end = source.find('\n', i + 2);
      i = end == std::string_view::npos ? source.size() : end;  // the line feed is kept
    } else {
      text.push_back(source[i++]);
    }
  }
  std::set<std::string> names;
  // Matches a whole word: the characters on both sides must not belong to an identifier, so
  // "kernels" and "my_kernel" do not match. A word that ends the text does not match either, which
  // is harmless here because a declaration needs more text after it.
  auto word_at = [&](std::size_t pos, std::string_view word) {
    return text.compare(pos, word.size(), word) == 0 && (pos == 0 || !is_ident(text[pos - 1])) &&
           pos + word.size() < text.size() && !is_ident(text[pos + word.size()]);
  };
  std::size_t pos = 0;
  while ((pos = text.find("kernel", pos)) != std::string::npos) {
    // Six is the length of "kernel". Each rejected candidate resumes from this point, so the
    // search moves forward on every turn.
    const std::size_t after_kernel = pos + 6;
    if (!word_at(pos, "kernel")) {
      pos = after_kernel;
      continue;
    }
    std::size_t i = after_kernel;
    while (i < text.size() && base::is_whatwg_white_space(text[i])) ++i;
    // Only functions returning void are collected; after any other word the search goes on behind
    // "kernel".
    if (!word_at(i, "void")) {
      pos = after_kernel;
      continue;
    }
    i += 4;
    while (i < text.size() && base::is_whatwg_white_space(text[i])) ++i;
    std::size_t name_end = i;
    while (name_end < text.size() && is_ident(text[name_end])) ++name_end;
    if (name_end == i) {
      pos = after_kernel;
      continue;
    }
    std::string name = text.substr(i, name_end - i);
    std::size_t j = name_end;
    while (j < text.size() && base::is_whatwg_white_space(text[j])) ++j;
    // Without the parenthesis the name is not taken as a function. A name declared more than once
    // enters the set once.
    if (j < text.size() && text[j] == '(') names.insert(std::move(name));
    pos = j < text.size() ? j + 1 : text.size();
  }
  return names;
}

// The source must declare exactly the kernels listed, whatever their tier, so deferred and
// optional entries need a declaration too and an unlisted declaration is refused.
MetalResult<void> validate_source_kernel_entry_points(const std::vector<MetalKernelSpec>& kernels,
                                                      const fs::path& source_path) {
  ZO_TRY(std::string text, read_non_empty_file(source_path));
  if (!base::is_valid_utf8(text)) {
    return base::err(report_error("source_file must be valid UTF-8 text: " + source_path.string()));
  }
  const std::set<std::string> declared = extract_declared_kernel_names(text);
  std::set<std::string> expected;
  for (const MetalKernelSpec& k : kernels) expected.insert(k.name);
  if (declared == expected) return {};
  std::vector<std::string> missing, extra;
  // set_difference needs sorted input, which the two std::set ranges provide. missing holds names
  // that are listed but not declared, extra the reverse, and the message shows both at once.
  std::set_difference(expected.begin(), expected.end(), declared.begin(), declared.end(), std::back_inserter(missing));
  std::set_difference(declared.begin(), declared.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  return base::err(report_error("source kernel declarations do not match manifest for " + source_path.string() +
                                ": missing=" + bracket_list(missing) + ", extra=" + bracket_list(extra)));
}

// Presence is checked for all outputs before any file is opened. The paths are used as the report
// spells them and are not joined to the build directory or the workspace root.
MetalResult<void> validate_compiled_outputs(const MetalBuildOutputs& o) {
  if (!o.air) return base::err(report_error("compiled build report must include outputs.air"));
  if (!o.metallib) return base::err(report_error("compiled build report must include outputs.metallib"));
  if (!o.air_sha256) return base::err(report_error("compiled build report must include outputs.air_sha256"));
  if (!o.metallib_sha256) return base::err(report_error("compiled build report must include outputs.metallib_sha256"));
  // metalar may be left out, but a path without its digest, or a digest without its path, is
  // refused.
  if (o.metalar.has_value() != o.metalar_sha256.has_value()) {
    return base::err(
        report_error("compiled build report must include outputs.metalar and outputs.metalar_sha256 together"));
  }
  ZO_TRY(std::string air, read_non_empty_file(*o.air));
  // The digests are compared as text, so the report must use the same hexadecimal spelling that
  // sha256_hex produces.
  if (base::sha256_hex(air) != *o.air_sha256) return base::err(report_error("air_sha256 mismatch for " + *o.air));
  if (o.metalar) {
    ZO_TRY(std::string digest, file_sha256(*o.metalar));
    if (digest != *o.metalar_sha256) return base::err(report_error("metalar_sha256 mismatch for " + *o.metalar));
  }
  ZO_TRY(std::string digest, file_sha256(*o.metallib));
  if (digest != *o.metallib_sha256) return base::err(report_error("metallib_sha256 mismatch for " + *o.metallib));
  return {};
}

// Covers the skipped and failed builds: they must say why, and must name no output, so a leftover
// path or hash cannot pass for a finished build.
MetalResult<void> validate_non_compiled_outputs(const MetalBuildReport& report) {
  const std::string status(metal_build_status_name(report.status));
  if (!report.reason || report.reason->empty()) {
    return base::err(report_error("status " + status + " must include a reason"));
  }
  const MetalBuildOutputs& o = report.outputs;
  if (o.air || o.metalar || o.metallib || o.air_sha256 || o.metalar_sha256 || o.metallib_sha256) {
    return base::err(report_error("status " + status + " must not include compiled output paths or hashes"));
  }
  return {};
}

// Compares the documents field by field before touching the disk, then checks the source file,
// then the outputs that the status calls for. It expects a manifest that already passed
// validate_phase1_manifest; the report's target, language standard and library name are held to
// the constants only through that.
MetalResult<void> validate_assets(const MetalKernelManifest& m, const MetalBuildReport& r, const fs::path& source_path,
                                  const fs::path& expected_manifest_path) {
  if (components(r.manifest_path) != components(expected_manifest_path)) {
    return base::err(report_error("manifest_path mismatch: report=" + r.manifest_path +
                                  ", expected=" + expected_manifest_path.string()));
  }
  auto mismatch = [](std::string_view key, const std::string& report, const std::string& manifest) {
    return base::err(report_error(std::string(key) + " mismatch: report=" + report + ", manifest=" + manifest));
  };
  if (r.mlx_target != m.mlx_target) return mismatch("mlx_target", r.mlx_target, m.mlx_target);
  if (r.metal_language_standard != m.metal_language_standard) {
    return mismatch("metal_language_standard", r.metal_language_standard, m.metal_language_standard);
  }
  if (r.library_name != m.library_name) return mismatch("library_name", r.library_name, m.library_name);
  if (r.default_block_size_tokens != m.default_block_size_tokens) {
    return mismatch("default_block_size_tokens", std::to_string(r.default_block_size_tokens),
                    std::to_string(m.default_block_size_tokens));
  }
  if (r.supported_block_size_tokens != m.supported_block_size_tokens) {
    return base::err(report_error("supported_block_size_tokens mismatch between build report and manifest"));
  }
  if (r.toolchain_requirements != m.toolchain_requirements) {
    return base::err(report_error("toolchain_requirements mismatch between build report and manifest"));
  }
  // Compares name, tier and purpose of every kernel, and the order of the list counts too.
  if (r.kernels != m.kernels)
    return base::err(report_error("kernel inventory mismatch between build report and manifest"));
  if (components(r.source_file) != components(source_path)) {
    return base::err(
        report_error("source_file mismatch: report=" + r.source_file + ", resolved=" + source_path.string()));
  }
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined gives false and is
  // reported as a missing artifact.
  if (!fs::is_regular_file(source_path, ec)) {
    return base::err(MetalRuntimeError::with_path(Kind::MissingBuildArtifact, source_path.string()));
  }
  // Runs before the digest check, so a source whose kernels have drifted from the manifest is
  // reported by kernel name and not just as a digest mismatch.
  ZO_RETURN_IF_ERROR(validate_source_kernel_entry_points(m.kernels, source_path));
  ZO_TRY(std::string digest, file_sha256(source_path));
  if (digest != r.source_sha256) return base::err(report_error("source_sha256 mismatch for " + source_path.string()));
  // Unknown leaves the switch and gets the same message as in validate_build_report_shape, so a
  // caller that skipped that check is still refused.
  switch (r.status) {
    case MetalBuildStatus::Compiled: return validate_compiled_outputs(r.outputs);
    case MetalBuildStatus::SkippedToolchainUnavailable:
    case MetalBuildStatus::SkippedNotReady:
    case MetalBuildStatus::FailedCompile: return validate_non_compiled_outputs(r);
    case MetalBuildStatus::Unknown: break;
  }
  return base::err(report_error("status unknown is not allowed in validated build artifacts"));
}

// A report of a skipped or failed build also loads when it is consistent, so success does not mean
// there is a library to use; build_report.status tells.
MetalResult<MetalKernelAssets> MetalKernelAssets::from_build_dir(const fs::path& build_dir) {
  ZO_TRY(MetalBuildReport report, read_build_report(build_dir / "build_report.json"));
  ZO_RETURN_IF_ERROR(validate_build_report_shape(report));
  // The manifest path is used as the report records it and is not taken relative to build_dir.
  ZO_TRY(MetalKernelManifest manifest, read_kernel_manifest(report.manifest_path));
  ZO_RETURN_IF_ERROR(validate_phase1_manifest(manifest));
  ZO_TRY(fs::path root, workspace_root_from_manifest_path(report.manifest_path));
  fs::path source_path = root / manifest.source_file;
  ZO_RETURN_IF_ERROR(validate_assets(manifest, report, source_path, report.manifest_path));
  MetalKernelAssets assets;
  assets.build_dir = build_dir;
  // The moves come last because validate_assets still reads the manifest, the report and the
  // source path.
  assets.workspace_root = std::move(root);
  assets.manifest = std::move(manifest);
  assets.build_report = std::move(report);
  assets.source_path = std::move(source_path);
  return assets;
}

}  // namespace zo::core
