#include "bench/artifact_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/file.h"
#include "base/text.h"
#include "bench/json_io.h"

namespace zo::bench {

namespace {

bool is_artifact_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Nanoseconds since the epoch as a 128-bit value, or none before the epoch.
std::optional<unsigned __int128> epoch_nanos() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  if (ns < 0) return std::nullopt;
  return static_cast<unsigned __int128>(ns);
}

// The copy is written as every artefact file is (see write_text_file): under a temporary name,
// then renamed over the target.
CliResult<void> copy_artifact(const std::filesystem::path& from, const std::filesystem::path& dest) {
  auto bytes = base::read_file(from.string());
  if (bytes.ok()) {
    if (auto w = base::write_file_atomic((dest / from.filename()).string(), *bytes); w.ok()) return {};
    else
      return base::err(
          CliError::runtime("failed to copy " + from.string() + " into " + dest.string() + ": " + w.error().message));
  }
  return base::err(
      CliError::runtime("failed to copy " + from.string() + " into " + dest.string() + ": " + bytes.error().message));
}

}  // namespace

CliResult<void> write_json_file(const std::filesystem::path& path, const base::json::Value& value, JsonKeyOrder order) {
  // The writer has no failure mode (a byte that is not UTF-8 leaves as U+FFFD), so there is no
  // serialisation error to report before the write.
  const std::string text =
      base::json::write(value, base::json::WriteOptions{.pretty = true, .sort_keys = order == JsonKeyOrder::Sorted});
  return write_text_file(path, text);
}

// Written under a temporary name in the same directory, synced and renamed over the target, as
// every file this program writes is: a write that fails or is interrupted halfway would
// otherwise leave a truncated JSON file that a later compare or baseline reads as a corrupt run
// record. The target is still created or replaced as a whole.
CliResult<void> write_text_file(const std::filesystem::path& path, std::string_view text) {
  auto w = base::write_file_atomic(path.string(), text);
  if (!w.ok()) return base::err(CliError::runtime("failed to write " + path.string() + ": " + w.error().message));
  return {};
}

std::string sanitize_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
    out += keep ? static_cast<char>(b) : '-';
    // One '-' per scalar: skip the continuation bytes of a multi-byte character.
    ++i;
    while (b >= 0x80 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

CliResult<std::uint64_t> unix_timestamp_secs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (secs < 0) return base::err(CliError::runtime("system clock error: second time provided was later than self"));
  return static_cast<std::uint64_t>(secs);
}

CliResult<ResultDir> create_unique_result_dir(const std::filesystem::path& output_root,
                                              std::optional<std::string_view> label, std::string_view component) {
  ZO_TRY(const std::uint64_t secs, unix_timestamp_secs());
  const std::string sanitized = sanitize_component(component);
  const auto pid = static_cast<std::uint64_t>(::getpid());
  for (std::uint64_t attempt = 0; attempt < 0x400000; attempt += 0x20000) {
    std::optional<unsigned __int128> n = epoch_nanos();
    if (!n) return base::err(CliError::runtime("system clock error: second time provided was later than self"));
    const auto high = static_cast<std::uint64_t>(*n >> 64);
    const auto low = static_cast<std::uint64_t>(*n);
    const std::uint64_t token = attempt ^ high ^ ((low ^ (pid * 0x79b97f4a7c15ull)) & 0xFFFFFFFFFFFFull);
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%012llx", static_cast<unsigned long long>(token));
    std::string name = std::to_string(secs) + "-" + hex;
    if (label) name += "-" + std::string(*label);
    name += "-" + sanitized;
    const std::filesystem::path path = output_root / name;
    if (::mkdir(path.c_str(), 0777) == 0) return ResultDir{name, path};
    if (errno == EEXIST) continue;
    return base::err(
        CliError::runtime("failed to create result directory " + path.string() + ": " + base::last_os_error_text()));
  }
  return base::err(CliError::runtime("failed to create unique result directory under " + output_root.string() +
                                     " after repeated collisions"));
}

CliResult<void> copy_optional_artifact_file(const std::filesystem::path& source, const std::filesystem::path& dest,
                                            std::string_view name) {
  const std::filesystem::path from = source / name;
  if (!is_artifact_file(from)) return {};
  return copy_artifact(from, dest);
}

CliResult<void> copy_required_artifact_file(const std::filesystem::path& source, const std::filesystem::path& dest,
                                            std::string_view name) {
  const std::filesystem::path from = source / name;
  if (!is_artifact_file(from)) {
    return base::err(CliError::contract("benchmark artifact missing " + std::string(name) + ": " + source.string()));
  }
  return copy_artifact(from, dest);
}

CliResult<void> reject_contract_failure_artifact_dir(const std::filesystem::path& dir, std::string_view role) {
  const std::filesystem::path file = dir / "contract_failure.json";
  if (!is_artifact_file(file)) return {};
  ZO_TRY(const base::json::Value doc, load_json_value(file));
  std::string code = "contract_validation_failed";
  std::string message = "contract failure artifact present";
  if (const base::json::Value* failure = doc.find("failure"); failure != nullptr && failure->is_object()) {
    if (const auto* c = failure->find("code"); c != nullptr && c->is_string()) code = c->as_string();
    if (const auto* m = failure->find("message"); m != nullptr && m->is_string()) message = m->as_string();
  }
  return base::err(CliError::contract("compare requires successful execution artifacts; " + std::string(role) +
                                      " points to a contract-failure result at " + dir.string() + " (" + code +
                                      "): " + message));
}

}  // namespace zo::bench
