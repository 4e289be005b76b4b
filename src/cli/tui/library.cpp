/*
 * Turns the "models--owner--name" directories of a cache root into LocalModel records. Each entry
 * passes a series of filters, then its snapshot directories are compared and the best one stands
 * for the repository. Only a root that cannot be opened makes the scan fail; an entry that does
 * not fit is passed over.
 */
#include "cli/tui/library.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "base/text.h"
#include "cli/hub_cache.h"
#include "cli/repo_ref.h"
#include "cli/tui/catalog.h"

namespace zo::tui {
namespace fs = std::filesystem;

base::Result<std::vector<LocalModel>> scan_local_models(const std::string& root) {
  std::vector<LocalModel> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::err("Cannot read snapshot cache: " + base::os_error_text(ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    struct stat st {};
    // lstat does not follow symbolic links, so a link to a directory is skipped as well.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string name = base::utf8_lossy(entry.filename().string());
    if (name.rfind("models--", 0) != 0) continue;
    // 8 is the length of "models--". The rest is split at its first "--" only:
    // "models--owner--my--model" becomes "owner/my--model".
    std::string rest = name.substr(8);
    std::size_t sep = rest.find("--");
    if (sep == std::string::npos) continue;
    std::string repo_id = rest.substr(0, sep) + "/" + rest.substr(sep + 2);
    if (!cli::parse_repo_ref(repo_id).ok()) continue;
    std::error_code e2;
    fs::directory_iterator snaps(entry / "snapshots", e2);
    if (e2) continue;
    struct Candidate {
      bool ready;
      struct timespec mtime;
      fs::path path;
    };
    std::vector<Candidate> candidates;
    for (; snaps != fs::directory_iterator(); snaps.increment(e2)) {
      if (e2) break;
      struct stat ss {};
      if (::lstat(snaps->path().c_str(), &ss) != 0 || !S_ISDIR(ss.st_mode)) continue;
      const fs::path p = snaps->path();
      std::error_code e3;
      bool has_config =
          fs::is_regular_file(p / "config.json", e3) || fs::is_regular_file(p / "model-manifest.json", e3);
      // The weights are checked only when a config or manifest was found.
      bool ready = has_config && cli::snapshot_has_complete_weights(p.string());
      candidates.push_back(Candidate{ready, ss.st_mtim, p});
    }
    if (candidates.empty()) continue;
    // Readiness counts before age: a complete snapshot from last week wins over an unfinished one
    // from today. Among equals the newer one wins, down to the nanosecond.
    auto key = [](const Candidate& c) { return std::tuple(c.ready, c.mtime.tv_sec, c.mtime.tv_nsec); };
    auto best = std::max_element(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
      if (key(a) != key(b)) return key(a) < key(b);
      // With equal times the greater path wins, so the choice does not depend on the order in
      // which the directory is listed.
      return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end());
    });
    LocalModel m;
    m.repo_id = repo_id;
    m.snapshot = best->path.string();
    m.cache_dir = entry.string();
    // Measured over the whole repository directory, so it covers all its snapshots and not just
    // the chosen one.
    m.bytes = dir_size(entry.string());
    m.snapshot_count = candidates.size();
    m.complete = best->ready;
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LocalModel& a, const LocalModel& b) { return a.repo_id < b.repo_id; });
  return out;
}

}  // namespace zo::tui
