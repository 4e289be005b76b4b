/*
 * Turns a manifest file into a BenchmarkManifest whose artifacts path can be used as it stands,
 * and checks that manifest against a command's class. load_manifest reads, decodes and parses the
 * file, then hands the optional path field to resolve_artifacts_dir, which expands a leading
 * variable, joins a relative result to the manifest's directory and folds the dots.
 * validate_manifest is a separate call made on the loaded value. Failures travel back as CliError
 * values: reading problems are Runtime, the others Contract.
 */
#include "bench/manifest_loading.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/text.h"

namespace zo::bench {

namespace {

std::string path_text(const std::filesystem::path& p) { return base::utf8_lossy(p.string()); }

CliResult<std::string> env_value(const std::string& name) {
  std::optional<std::string> value = base::env_bytes_now(name);
  // Only a missing value is refused; an empty one passes, so callers must cope with it.
  if (!value) return base::err(CliError::contract("manifest path references unset environment variable " + name));
  return std::move(*value);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The field's text with a leading ${NAME} (the whole text) or $NAME[rest] replaced by the
// variable's value; any other text as it stands.
CliResult<std::filesystem::path> expand_leading_variable(const std::string& text) {
  const size_t n = text.size();
  // The length test keeps n - 3 from wrapping. `${HOME}/m` does not end in `}`, so it falls to the
  // next branch, finds no name after `$` and stays literal.
  if (n >= 3 && text.starts_with("${") && text.ends_with("}")) {
    ZO_TRY(std::string value, env_value(text.substr(2, n - 3)));
    return std::filesystem::path(value);
  }
  if (text.starts_with("$")) {
    size_t end = 1;
    while (end < n && is_name_char(text[end])) ++end;
    if (end == 1) return std::filesystem::path(text);
    ZO_TRY(std::string value, env_value(text.substr(1, end - 1)));
    size_t rest = end;
    if (rest == n) return std::filesystem::path(value);
    while (rest < n && (text[rest] == '/' || text[rest] == '\\')) ++rest;
    // One separator joins the two: with D=/data, `$D//m` skips both slashes and gives /data/m. An
    // empty value also gets the slash, which makes the result absolute.
    if (value.empty() || value.back() != '/') value += '/';
    return std::filesystem::path(value + text.substr(rest));
  }
  return std::filesystem::path(text);
}

CliResult<std::filesystem::path> resolve_artifacts_dir(const std::filesystem::path& manifest_path,
                                                       const std::string& text) {
  ZO_TRY(std::filesystem::path expanded, expand_leading_variable(text));
  // Tested after expansion, because the variable may supply the root.
  if (expanded.string().starts_with("/")) return path_utils::normalize_path_lexically(expanded);
  // The directory part is the manifest path without its last component; a path that is empty or
  // ends at the root has none ("s.json" has the empty directory part: the value stays relative).
  std::string manifest_text = manifest_path.string();
  while (manifest_text.size() > 1 && manifest_text.back() == '/') manifest_text.pop_back();
  if (manifest_text.empty() || manifest_text == "/") {
    return base::err(CliError::contract("manifest " + path_text(manifest_path) +
                                        " has no parent directory for relative path resolution"));
  }
  const size_t slash = manifest_text.rfind('/');
  std::string parent;
  // For "/m.json" the part before the slash is empty, which would read as no directory, hence the
  // explicit root.
  if (slash != std::string::npos) parent = slash == 0 ? "/" : manifest_text.substr(0, slash);
  if (parent.empty()) return path_utils::normalize_path_lexically(expanded);
  // "/runs/a/m.json" with "../pack" gives "/runs/a/../pack", folded to "/runs/pack".
  return path_utils::normalize_path_lexically(std::filesystem::path(parent) / expanded);
}

}  // namespace

std::filesystem::path path_utils::normalize_path_lexically(const std::filesystem::path& path) {
  // Components as the path's own parser sees them, without the empty ones that repeated and
  // trailing separators produce.
  std::vector<std::string> parts;
  bool rooted = false;
  const std::string text = path.string();
  size_t i = 0;
  if (text.starts_with("/")) rooted = true;
  while (i < text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string part = text.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is not removed by the next one: "a/../../b" drops a, keeps one ".." and yields
      // "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Input that folds away entirely, such as "a/..", gives an empty path, not ".".
  return std::filesystem::path(out);
}

CliResult<BenchmarkManifest> load_manifest(const std::filesystem::path& path) {
  auto text = base::read_file(path.string());
  if (!text.ok()) {
    return base::err(CliError::runtime("failed to read manifest " + path_text(path) + ": " + text.error().message));
  }
  // Checked before parsing, so bad bytes are reported as a Runtime read failure and not as a
  // Contract parse failure.
  if (!base::is_valid_utf8(*text)) {
    return base::err(
        CliError::runtime("failed to read manifest " + path_text(path) + ": stream did not contain valid UTF-8"));
  }
  auto parsed = parse_benchmark_manifest(*text);
  if (!parsed.ok()) {
    return base::err(CliError::contract("failed to parse manifest " + path_text(path) + " as JSON: " + parsed.error()));
  }
  BenchmarkManifest manifest = std::move(parsed).value();
  // A reference, so the resolved path lands in the manifest that is returned.
  std::optional<std::string>& dir = manifest.runtime.mlx_model_artifacts_dir;
  if (dir) {
    ZO_TRY(std::filesystem::path resolved, resolve_artifacts_dir(path, *dir));
    dir = resolved.string();
  }
  return manifest;
}

CliResult<void> validate_manifest(const BenchmarkManifest& m, ManifestClass expected) {
  if (m.manifest_class != expected) {
    return base::err(CliError::contract("manifest class mismatch: expected " +
                                        std::string(manifest_class_label(expected)) + ", got " +
                                        std::string(manifest_class_label(m.manifest_class))));
  }
  if (m.manifest_class == ManifestClass::Replay && m.events.empty()) {
    return base::err(CliError::contract("replay manifest events array must not be empty"));
  }
  if (m.manifest_class == ManifestClass::Scenario) {
    // Must precede the concurrency test, which dereferences the optional.
    if (!m.shape) return base::err(CliError::contract("scenario manifest must contain a shape object"));
    if (m.shape->concurrency == 0) {
      return base::err(CliError::contract("scenario manifest shape.concurrency must be greater than zero"));
    }
  }
  return {};
}

}  // namespace zo::bench
