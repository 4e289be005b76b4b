// Test support, header-only: the real checkpoints of scripts/real-models.txt in the model hub's
// local cache, where scripts/setup.d/real-models.sh puts them.
//
//   ZO_REQUIRE_REAL_MODEL(dir, "HuggingFaceTB/SmolLM2-135M-Instruct", commit);  // dir: the snapshot
//
// A checkpoint that is not in the cache fails the test under CI and skips it elsewhere, naming
// the set-up step that downloads it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/python_client.h"

namespace zo::base::real_models {

// HF_HUB_CACHE, else HF_HOME/hub, else XDG_CACHE_HOME/huggingface/hub, else
// ~/.cache/huggingface/hub: where the hub's own client and the engine's download keep models.
inline std::filesystem::path hub_cache_root() {
  auto non_empty = [](const char* name) -> std::optional<std::string> {
    std::optional<std::string> v = base::env_bytes_now(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  if (auto v = non_empty("HF_HUB_CACHE")) return *v;
  if (auto v = non_empty("HF_HOME")) return std::filesystem::path(*v) / "hub";
  if (auto v = non_empty("XDG_CACHE_HOME")) return std::filesystem::path(*v) / "huggingface" / "hub";
  return std::filesystem::path(non_empty("HOME").value_or("/")) / ".cache" / "huggingface" / "hub";
}

// The snapshot folder of `repo` ("owner/name") at `commit` when its config.json is there.
inline std::optional<std::filesystem::path> snapshot(std::string_view repo, std::string_view commit) {
  std::string folder = "models--" + std::string(repo);
  for (size_t p = folder.find('/'); p != std::string::npos; p = folder.find('/', p)) folder.replace(p, 1, "--");
  std::filesystem::path dir = hub_cache_root() / folder / "snapshots" / std::string(commit);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / "config.json", ec)) return std::nullopt;
  return dir;
}

// The checkpoints the tests run, "owner/name" and commit, as `list_file` (the source tree's
// scripts/real-models.txt) names them: the smallest ones only. Reference outputs may hold more
// models (the default model users are given); a test runs those of this list.
inline std::vector<std::pair<std::string, std::string>> listed_models(const std::filesystem::path& list_file) {
  std::ifstream in(list_file);
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string repo, commit;
    if (words >> repo >> commit) out.emplace_back(repo, commit);
  }
  return out;
}

inline bool is_listed(const std::filesystem::path& list_file, std::string_view repo) {
  const auto models = listed_models(list_file);
  return std::any_of(models.begin(), models.end(), [&](const auto& m) { return m.first == repo; });
}

inline std::string missing_message(std::string_view repo, std::string_view commit) {
  return std::string(repo) + " at " + std::string(commit) + " is not in the hub cache " + hub_cache_root().string() +
         "; download it with: bash scripts/setup.d/real-models.sh";
}

}  // namespace zo::base::real_models

#define ZO_REQUIRE_REAL_MODEL(var, repo, commit)                                                      \
  std::filesystem::path var;                                                                          \
  do {                                                                                                \
    std::optional<std::filesystem::path> zo_found_ = ::zo::base::real_models::snapshot(repo, commit); \
    if (!zo_found_) {                                                                                 \
      const std::string zo_why_ = ::zo::base::real_models::missing_message(repo, commit);             \
      if (::zo::base::python_client::under_ci()) FAIL() << zo_why_;                                   \
      GTEST_SKIP() << zo_why_;                                                                        \
    }                                                                                                 \
    var = *zo_found_;                                                                                 \
  } while (false)
