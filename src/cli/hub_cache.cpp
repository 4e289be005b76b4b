/*
 * Finds downloaded model snapshots on disk and decides whether they are complete enough to use.
 * cached_snapshot_path collects candidate folders in order of preference, from a ref file, the
 * revision or the folder times, and returns the first that is no link, has config.json and passes
 * snapshot_has_complete_weights. That check goes by the shard index if there is one and otherwise
 * by file extension. Commit names read from ref files and shard names read from an index are
 * checked before they are joined to a path. Failures end as an empty or false answer.
 */
#include "cli/hub_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/toolkit.h"

namespace zo::cli {
namespace fs = std::filesystem;
namespace {

// The commit a ref file names. It becomes a folder name under snapshots/, so a ref that is not
// one plain name (one holding '/', ".", "..") is no commit: it would lead outside the cache. A
// backslash is an ordinary name character here and passes.
std::optional<std::string> read_ref(const fs::path& file) {
  auto text = base::read_file(file.string());
  if (!text.ok()) return std::nullopt;
  // Ref files may end in a newline, so "abc\n" has to become "abc" before it can name a folder.
  std::string trimmed(base::trim_unicode_white_space(base::utf8_lossy(*text)));
  if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.find('/') != std::string::npos ||
      trimmed.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return trimmed;
}

bool is_symlink_path(const fs::path& p) {
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined counts as no link.
  return fs::is_symlink(p, ec);
}

// A relative path of plain names only: no leading '/', no "." or ".." component.
bool plain_relative(std::string_view path) {
  // Components are tested one by one, so "a/../b" fails at its second. An empty component passes,
  // since "a//b" names the same file as "a/b".
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// One bad entry makes the whole index incomplete. Several tensors may name the same shard.
bool index_complete(const fs::path& dir, const fs::path& index) {
  auto text = base::read_file(index.string());
  if (!text.ok()) return false;
  auto doc = base::json::parse(*text);
  if (!doc.ok() || !doc->is_object()) return false;
  const base::json::Value* map = doc->find("weight_map");
  // An empty map is refused here because the loop below would find nothing wrong with it.
  if (!map || !map->is_object() || map->members().empty()) return false;
  for (const auto& [tensor, shard] : map->members()) {
    if (!shard.is_string() || shard.as_string().empty()) return false;
    // Has to come before the join: a leading '/' would make the path operator drop dir altogether,
    // and ".." would climb out of it.
    if (!plain_relative(shard.as_string())) return false;
    if (!is_regular_file((dir / shard.as_string()).string())) return false;
  }
  return true;
}

bool has_safetensors_entry(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    size_t dot = name.rfind('.');
    // A name whose only dot comes first, such as ".safetensors", is a hidden file without an
    // extension.
    if (dot == std::string::npos || dot == 0) continue;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (base::is_valid_utf8(ext) && base::equals_ignore_ascii_case(ext, "safetensors")) return true;
  }
  return false;
}

}  // namespace

std::string default_hf_cache_root() {
  if (auto v = base::env_var("HF_HUB_CACHE")) return expand_home(*v);
  if (auto v = base::env_var("HF_HOME")) return (fs::path(expand_home(*v)) / "hub").string();
  if (auto v = base::env_var("XDG_CACHE_HOME")) {
    return (fs::path(expand_home(*v)) / "huggingface" / "hub").string();
  }
  // HOME is used as it stands, unlike the three variables above: "~tilde" stays "~tilde".
  if (auto v = base::env_var("HOME")) return (fs::path(*v) / ".cache" / "huggingface" / "hub").string();
  return (fs::path(".cache") / "huggingface" / "hub").string();
}

// The result cannot be turned back into an id, since "a/b" and "a--b" both give "models--a--b".
std::string hf_repo_folder_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> cached_snapshot_path(std::string_view repo_id, const std::optional<std::string>& revision,
                                                const std::string& cache_root) {
  fs::path repo_dir = fs::path(cache_root) / hf_repo_folder_name(repo_id);
  fs::path snapshots = repo_dir / "snapshots";
  std::vector<fs::path> candidates;
  if (revision) {
    // A revision may be a branch, a tag or a commit. With refs/main holding "abc", revision "main"
    // tries snapshots/abc and then snapshots/main.
    if (auto commit = read_ref(repo_dir / "refs" / *revision)) candidates.push_back(snapshots / *commit);
    candidates.push_back(snapshots / *revision);
  } else {
    // The snapshot of refs/main is preferred even over newer ones. It may turn up again in the
    // list below, where it just fails the same tests a second time.
    if (auto commit = read_ref(repo_dir / "refs" / "main")) candidates.push_back(snapshots / *commit);
    struct Entry {
      fs::path path;
      struct timespec mtime;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(snapshots, ec);
    if (!ec) {
      for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (!is_directory(it->path().string())) continue;
        entries.push_back({it->path(), st.st_mtim});
      }
    }
    auto earlier = [](const Entry& a, const Entry& b) {
      if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
      return a.mtime.tv_nsec < b.mtime.tv_nsec;
    };
    std::stable_sort(entries.begin(), entries.end(), earlier);
    // The list is sorted oldest first and walked backwards, which puts the newest first.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) candidates.push_back(e->path);
  }
  for (const fs::path& candidate : candidates) {
    // Tested on the candidate itself, because the file checks below would follow a link to its
    // target.
    if (is_symlink_path(candidate)) continue;
    if (!is_regular_file((candidate / "config.json").string())) continue;
    if (!snapshot_has_complete_weights(candidate.string())) continue;
    return absolute_path(candidate.string());
  }
  return std::nullopt;
}

bool snapshot_has_complete_weights(const std::string& dir) {
  fs::path index = fs::path(dir) / "model.safetensors.index.json";
  // An index settles the matter: if one of its shards is missing, other safetensors files in the
  // folder do not help.
  if (is_regular_file(index.string())) return index_complete(dir, index);
  return has_safetensors_entry(dir);
}

bool is_hf_cache_path(const std::string& path) {
  if (path.find("/huggingface/hub/") != std::string::npos || path.find("/.cache/huggingface/") != std::string::npos) {
    return true;
  }
  for (const fs::path& component : fs::path(path)) {
    // Catches caches kept under some other root. Whole components are compared, so "my-models--x"
    // does not match.
    if (component.string().starts_with("models--")) return true;
  }
  return false;
}

std::optional<std::string> parse_output_dir(std::string_view printed, const std::optional<std::string>& dest) {
  if (dest) return absolute_path(expand_home(*dest));
  std::vector<std::string_view> lines = split_lines(printed);
  for (std::string_view line : lines) {
    // "Output dir:" is eleven characters long. The line is not trimmed first, so the label must be
    // at its very start, and an empty rest is returned as an empty string.
    if (line.starts_with("Output dir:")) return std::string(base::trim_unicode_white_space(line.substr(11)));
  }
  // Written as i + 1 < size so that a last line is never paired with one past the end and an empty
  // list needs no special case.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (base::trim_unicode_white_space(lines[i]) != "Sidecar ready at:") continue;
    std::string_view next = base::trim_unicode_white_space(lines[i + 1]);
    if (!next.empty()) return std::string(next);
  }
  return std::nullopt;
}

}  // namespace zo::cli
