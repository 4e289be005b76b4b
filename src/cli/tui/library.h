// The local model library: every repository of the model-hub cache with a snapshot, whatever
// its origin, found by a scan of the cache root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace zo::tui {

struct LocalModel {
  std::string repo_id;
  std::string snapshot;   // the chosen snapshot directory
  std::string cache_dir;  // <root>/models--owner--name
  std::uint64_t bytes = 0;
  std::size_t snapshot_count = 0;
  bool complete = false;  // the chosen snapshot has a config or manifest and complete weights
  bool operator==(const LocalModel&) const = default;
};

// Lists the repositories under `root`, sorted by repo id. A missing root is an empty list;
// another listing failure is "Cannot read snapshot cache: {}". Problems below the root only
// leave that entry out.
base::Result<std::vector<LocalModel>> scan_local_models(const std::string& root);

}  // namespace zo::tui
