/*
 * Adds up weight file sizes over one directory level, reading the disk anew on each call.
 */
#include "server/state/model_files.h"

#include <system_error>

#include "base/saturating.h"

namespace zo::server::state {

std::optional<std::uint64_t> model_weight_bytes(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // path::extension treats ".safetensors" (a name starting with its only dot) as a stem.
    if (p.extension() != ".safetensors") continue;
    // Separate from `ec`, so a file that cannot be read is skipped without ending the walk.
    std::error_code sec;
    // Does not follow links; fs::status would report a link's target as a regular file.
    fs::file_status st = fs::symlink_status(p, sec);
    if (sec || !fs::is_regular_file(st)) continue;
    std::uintmax_t size = fs::file_size(p, sec);
    if (sec) continue;
    total = base::sat_add(total, static_cast<std::uint64_t>(size));
  }
  if (total == 0) return std::nullopt;
  return total;
}

}  // namespace zo::server::state
