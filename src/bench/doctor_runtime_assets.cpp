/*
 * Finds which directory holds usable Metal kernel assets or MLX runtime files and reports it as
 * ready, not ready or not found. The entry point is select_runtime_assets: a build directory named
 * in the environment settles the answer, otherwise three searches run, beside the executable, up
 * from the working directory, and through the executable's Mach-O rpaths. A search returns no
 * value when it found nothing worth reporting, and a not-ready report with an issue when it found
 * something incomplete. The searches share no state, so the choice rests only on their reports and
 * their order.
 */
#include "bench/doctor_runtime_assets.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/integer_text.h"
#include "base/text.h"
#include "core/metal/kernel_assets.h"

namespace zo::bench {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// A directory is ready only when all three are present as regular, non-empty files.
constexpr std::array<std::string_view, 3> kMlxRuntimeFiles = {"libmlx.dylib", "libjaccl.dylib", "mlx.metallib"};
constexpr std::string_view kPinnedMlxVersion = "0.32.3";
constexpr int kRepoSearchDepth = 20;
constexpr std::uint32_t kMachO64Magic = 0xFEEDFACF;
constexpr std::uint32_t kLcRpath = 0x8000001C;

// Lossy conversion keeps the report valid UTF-8 even when the path bytes are not, so the text may
// differ from the real path.
std::string ra_shown(const fs::path& p) { return base::utf8_lossy(p.string()); }

// The error_code overload turns a failed lookup into false instead of an exception.
bool ra_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

DoctorRuntimeAssetsReport ra_report(DoctorRuntimeAssetsStatus status, const fs::path& dir, std::string_view source,
                                    std::optional<std::string> issue = std::nullopt) {
  return DoctorRuntimeAssetsReport{ra_shown(dir), std::string(source), std::move(issue), status};
}

// The caller must make sure that offset + 4 lies within bytes. Reading from the highest byte down,
// CF FA ED FE gives 0xFEEDFACF. The unsigned char cast stops bytes of 0x80 and above from
// sign-extending over the bits already gathered.
std::uint32_t ra_u32_le(std::string_view bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  return v;
}

// "@executable_path/x" and "@loader_path/x" against the executable's directory; absolute entries
// as they are; anything else is skipped.
std::optional<fs::path> ra_resolve_rpath(const std::string& entry, const fs::path& exe_dir) {
  for (std::string_view prefix : {"@executable_path", "@loader_path"}) {
    if (entry.starts_with(prefix)) {
      // Leading slashes must go, because joining an absolute path with operator/ would discard
      // exe_dir. "@loader_path/../lib" becomes exe_dir/"../lib".
      std::string_view rest = std::string_view(entry).substr(prefix.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      return exe_dir / rest;
    }
  }
  if (entry.starts_with("/")) return fs::path(entry);
  return std::nullopt;
}

// "0.32.3" from the three defines of a version header; none when one is missing.
std::optional<std::string> ra_header_version(const fs::path& header) {
  auto text = base::read_file(header.string());
  if (!text.ok()) return std::nullopt;
  auto major = mlx_version_define(*text, "MLX_VERSION_MAJOR");
  auto minor = mlx_version_define(*text, "MLX_VERSION_MINOR");
  auto patch = mlx_version_define(*text, "MLX_VERSION_PATCH");
  if (!major || !minor || !patch) return std::nullopt;
  return std::to_string(*major) + "." + std::to_string(*minor) + "." + std::to_string(*patch);
}

std::string ra_expected_mlx_version() {
  std::string pin(base::trim_unicode_white_space(kPinnedMlxVersion));
  if (pin.starts_with("git:")) {
    if (auto at = pin.find('@'); at != std::string::npos) pin = pin.substr(at + 1);
  }
  return pin;
}

std::optional<DoctorRuntimeAssetsReport> ra_adjacent_report(const fs::path& executable) {
  std::error_code ec;
  // Symbolic links are resolved so that a linked launcher is searched beside the real binary. If
  // that fails, the path is used as given.
  fs::path resolved = fs::canonical(executable, ec);
  if (ec) resolved = executable;
  if (!resolved.has_parent_path()) return std::nullopt;
  const fs::path exe_dir = resolved.parent_path();
  std::vector<fs::path> dirs{exe_dir};
  if (exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir) {
    for (const char* sibling : {"libexec", ".dylibs"}) {
      fs::path d = exe_dir.parent_path() / sibling;
      // An executable that itself lives in libexec would otherwise have that directory checked
      // twice.
      if (d != dirs.back()) dirs.push_back(d);
    }
  }
  std::optional<DoctorRuntimeAssetsReport> first;
  for (const fs::path& d : dirs) {
    auto r = mlx_runtime_files_report_for_dir(d, "bundled_mlx_runtime");
    if (!r) continue;
    if (r->status == DoctorRuntimeAssetsStatus::Ready) return r;
    // Keeps the nearest incomplete directory as the fallback while later ones may still prove
    // ready.
    if (!first) first = std::move(r);
  }
  return first;
}

// The tokens are views into line and must not outlive its buffer. Runs of white space count as one
// separator, so no empty token is produced.
std::vector<std::string_view> ra_white_space_tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::is_ascii_white_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !base::is_ascii_white_space(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Fixed words for the JSON output; the text variant below uses spaces instead of underscores.
std::string_view doctor_runtime_assets_status_word(DoctorRuntimeAssetsStatus status) {
  switch (status) {
    case DoctorRuntimeAssetsStatus::NotFound: return "not_found";
    case DoctorRuntimeAssetsStatus::Ready: return "ready";
    case DoctorRuntimeAssetsStatus::NotReady: return "not_ready";
  }
  return "not_found";
}

std::string_view doctor_runtime_assets_status_text(DoctorRuntimeAssetsStatus status) {
  switch (status) {
    case DoctorRuntimeAssetsStatus::NotFound: return "not found";
    case DoctorRuntimeAssetsStatus::Ready: return "ready";
    case DoctorRuntimeAssetsStatus::NotReady: return "not ready";
  }
  return "not found";
}

DoctorRuntimeAssetsReport runtime_assets_report_for_dir(const fs::path& dir, std::string_view source) {
  auto assets = core::MetalKernelAssets::from_build_dir(dir);
  if (!assets.ok()) {
    return ra_report(DoctorRuntimeAssetsStatus::NotReady, dir, source, assets.error().to_string());
  }
  return ra_report(DoctorRuntimeAssetsStatus::Ready, dir, source);
}

// Climbs from start through at most 20 directories, start included. The nearest ready build wins;
// failing that, the nearest problem is returned, so a broken inner build does not hide a good
// outer one.
std::optional<DoctorRuntimeAssetsReport> detect_repo_runtime_assets_from(const fs::path& start) {
  std::optional<DoctorRuntimeAssetsReport> kept;
  fs::path dir = start;
  for (int visited = 0; visited < kRepoSearchDepth; ++visited) {
    const fs::path build = dir / "build" / "metal";
    const bool has_report = ra_is_file(build / "build_report.json");
    // The kernel manifest alone also marks a repository, which lets an unbuilt checkout be
    // reported as not found rather than passed over.
    if (has_report || ra_is_file(dir / "metal" / "phase1-kernels.json")) {
      if (has_report) {
        DoctorRuntimeAssetsReport r = runtime_assets_report_for_dir(build, "repo_auto_detect");
        if (r.status == DoctorRuntimeAssetsStatus::Ready) return r;
        if (!kept) kept = std::move(r);
      } else if (!kept) {
        kept = ra_report(DoctorRuntimeAssetsStatus::NotFound, build, "repo_auto_detect",
                         "build/metal/build_report.json is missing");
      }
    }
    // The root directory is its own parent, so without this check the loop would revisit it. A
    // relative start ends once its own components run out.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return kept;
}

std::optional<DoctorRuntimeAssetsReport> mlx_runtime_files_report_for_dir(const fs::path& dir,
                                                                          std::string_view source) {
  std::vector<std::string> problems;
  bool seen = false;
  for (std::string_view name : kMlxRuntimeFiles) {
    const fs::path file = dir / name;
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    // Only a path that does not exist is missing; any other failure (no search permission, a
    // symbolic-link loop, a file where a directory should be) is reported with its cause.
    if (ec && ec.value() == ENOENT) {
      problems.push_back(std::string(name) + " is missing");
      continue;
    }
    // A file that exists but cannot be inspected still counts as seen, so the directory is
    // reported rather than ignored.
    seen = true;
    if (ec) {
      problems.push_back("failed to inspect " + std::string(name) + ": " +
                         base::OsError::from_errno(ec.value()).message);
      continue;
    }
    if (st.type() != fs::file_type::regular) {
      problems.push_back(std::string(name) + " is not a regular file");
    } else if (fs::file_size(file, ec) == 0 && !ec) {
      problems.push_back(std::string(name) + " is empty");
    }
  }
  // With all three files missing this is simply not a runtime directory, and the caller moves on
  // without an issue.
  if (!seen) return std::nullopt;
  if (problems.empty()) return ra_report(DoctorRuntimeAssetsStatus::Ready, dir, source);
  // With only a good libmlx.dylib present, the bundled text ends in "libjaccl.dylib is missing,
  // mlx.metallib is missing".
  std::string issue = std::string(source == "rpath" ? "rpath" : "bundled") + " MLX runtime is incomplete: ";
  for (std::size_t i = 0; i < problems.size(); ++i) issue += (i ? ", " : "") + problems[i];
  return ra_report(DoctorRuntimeAssetsStatus::NotReady, dir, source, std::move(issue));
}

std::vector<std::string> macho_rpath_entries(std::string_view image) {
  std::vector<std::string> out;
  // The 64-bit Mach-O header takes 32 bytes, with the command count at 16 and the total command
  // size at 20. Any other magic, including that of a universal binary, yields no entries.
  if (image.size() < 32 || ra_u32_le(image, 0) != kMachO64Magic) return out;
  const std::uint64_t commands_size = ra_u32_le(image, 20);
  const std::uint32_t command_count = ra_u32_le(image, 16);
  // The sum is done in 64 bits, so a huge size field cannot wrap past the bounds check.
  const std::uint64_t end = 32 + commands_size;
  if (end > image.size() || command_count == 0) return out;
  std::uint64_t offset = 32;
  for (std::uint32_t i = 0; i < command_count; ++i) {
    // offset never exceeds end, so the subtraction cannot underflow; 8 bytes are needed for the
    // kind and size fields.
    if (end - offset < 8) break;
    const std::uint32_t kind = ra_u32_le(image, offset);
    const std::uint32_t size = ra_u32_le(image, offset + 4);
    // A size below 8 could not cover its own fields, and zero would leave offset in place. Entries
    // gathered before a malformed command are kept.
    if (size < 8 || offset + size > end) break;
    if (kind == kLcRpath && size >= 12) {
      const std::uint32_t str_offset = ra_u32_le(image, offset + 8);
      // The string offset counts from the start of the command. With size 32 and offset 12, the
      // body is the remaining 20 bytes, padding included.
      if (str_offset < size) {
        std::string_view body = image.substr(offset + str_offset, size - str_offset);
        const std::size_t nul = body.find('\0');
        // The terminator must lie inside the command; empty and non-UTF-8 paths are dropped.
        if (nul != std::string_view::npos && nul > 0 && base::is_valid_utf8(body.substr(0, nul))) {
          out.emplace_back(body.substr(0, nul));
        }
      }
    }
    offset += size;
  }
  return out;
}

// Complete files are not enough here: the runtime must also identify itself as the pinned version.
// A mismatch is downgraded to not ready and the search goes on to the next rpath.
std::optional<DoctorRuntimeAssetsReport> rpath_mlx_runtime_report(const fs::path& executable) {
  auto image = base::read_file(executable.string());
  if (!image.ok()) return std::nullopt;
  const std::vector<std::string> entries = macho_rpath_entries(*image);
  if (entries.empty()) return std::nullopt;
  const fs::path exe_dir = executable.parent_path();
  const std::string expected = ra_expected_mlx_version();
  std::optional<DoctorRuntimeAssetsReport> kept;
  for (const std::string& entry : entries) {
    auto dir = ra_resolve_rpath(entry, exe_dir);
    if (!dir) continue;
    auto r = mlx_runtime_files_report_for_dir(*dir, "rpath");
    if (!r) continue;
    if (r->status == DoctorRuntimeAssetsStatus::Ready) {
      // For a lib directory the headers normally sit in the sibling include directory; the second
      // try covers headers inside the directory itself.
      auto version = ra_header_version(*dir / ".." / "include" / "mlx" / "version.h");
      if (!version) version = ra_header_version(*dir / "include" / "mlx" / "version.h");
      // An empty version never equals the expected string, so an unidentified runtime falls
      // through to the downgrade.
      if (version == expected) return r;
      r->status = DoctorRuntimeAssetsStatus::NotReady;
      r->issue = version ? "rpath MLX " + *version + " does not match pinned mlx.version " + expected
                         : "rpath MLX runtime is missing mlx/version.h; refusing an unidentified runtime";
    }
    if (!kept) kept = std::move(r);
  }
  return kept;
}

std::optional<std::uint32_t> mlx_version_define(std::string_view header, std::string_view name) {
  std::size_t start = 0;
  // Using <= lets the final line through when it has no newline; start then becomes size + 1 and
  // ends the loop.
  while (start <= header.size()) {
    std::size_t stop = header.find('\n', start);
    if (stop == std::string_view::npos) stop = header.size();
    std::string_view line = header.substr(start, stop - start);
    start = stop + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> tokens = ra_white_space_tokens(line);
    // Matching is by whole token, so "# define" or a longer macro name does not count, while text
    // after the value is ignored.
    if (tokens.size() < 3 || tokens[0] != "#define" || tokens[1] != name) continue;
    auto n = base::parse_unsigned_text(tokens[2], UINT32_MAX);
    // A value that does not parse or exceeds 32 bits is skipped, and a later define of the same
    // name may still supply it.
    if (n.ok()) return static_cast<std::uint32_t>(*n);
  }
  return std::nullopt;
}

std::optional<fs::path> current_executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

DoctorRuntimeAssetsReport select_runtime_assets(const std::optional<fs::path>& cwd,
                                                const std::optional<fs::path>& executable) {
  // Any value counts, also an empty one or one that is not UTF-8: it names the build directory.
  if (auto explicit_dir = base::env_bytes_now("ZO_ENGINE_METAL_BUILD_DIR")) {
    // The explicit directory is final: even when it is not ready, no search follows.
    return runtime_assets_report_for_dir(fs::path(*explicit_dir), "explicit_env");
  }
  // Slot order is the priority: beside the executable, repository, rpath.
  std::array<std::optional<DoctorRuntimeAssetsReport>, 3> candidates;
  if (executable) candidates[0] = ra_adjacent_report(*executable);
  if (cwd) candidates[1] = detect_repo_runtime_assets_from(*cwd);
  if (executable) candidates[2] = rpath_mlx_runtime_report(*executable);
  for (const auto& c : candidates) {
    // Readiness outranks priority, so a ready rpath runtime beats an incomplete one beside the
    // executable.
    if (c && c->status == DoctorRuntimeAssetsStatus::Ready) return *c;
  }
  for (const auto& c : candidates) {
    // With nothing ready, the first slot holding a report supplies the issue to show.
    if (c) return *c;
  }
  return DoctorRuntimeAssetsReport{};
}

Value to_json(const DoctorRuntimeAssetsReport& r) {
  Value v = Value::object();
  v.set("status", doctor_runtime_assets_status_word(r.status));
  // Absent fields are left out of the object rather than written as null.
  if (r.path) v.set("path", *r.path);
  if (r.source) v.set("source", *r.source);
  if (r.issue) v.set("issue", *r.issue);
  return v;
}

}  // namespace zo::bench
