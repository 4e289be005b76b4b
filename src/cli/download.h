// The download command and the steps other commands share with it: resolving what the user
// named to a repository and revision, locating and running the Python download helper, and
// reporting its JSON summary as text, JSON or a progress stream.
//
// The tool never fetches files itself: the helper (scripts/download_model.py, installed beside
// the executable as zo-engine-download-model.py) downloads into the hub cache and prints one
// "zo.download_model.v1" summary, preceded by progress events when asked.
//
//   ZO_TRY(DownloadRun run, run_download_summary("gemma4-12b", std::nullopt, false,
//                                                profile, ProgressMode::kBar, false, std::nullopt));
//   if (run.exit_code == 0 && status_of(run.summary) == "ready") ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cli/profiles.h"
#include "cli/toolkit.h"

namespace zo::cli {

inline constexpr std::string_view kDownloadSchema = "zo.download_model.v1";

struct DownloadTarget {
  std::optional<ModelProfile> profile;
  std::string repo_id;  // for a local directory: the directory path
  std::optional<std::string> revision;
};

enum class ProgressMode {
  kNone,  // no flag; all output captured
  kJson,  // --progress-json; progress lines forwarded as they come
  kBar,   // --progress-bar; the helper draws on our standard error
};

struct DownloadRun {
  json::Value summary;  // null when the helper printed none
  int exit_code = 0;
  std::string helper_stderr;  // empty when it was not captured
};

CommandResult cmd_download(const std::vector<std::string>& args);

base::Result<DownloadTarget> download_repo_id(std::string_view target, const std::optional<ModelProfile>& profile);

base::Result<DownloadRun> run_download_summary(std::string_view target, const std::optional<std::string>& dest,
                                               bool force, const std::optional<ModelProfile>& profile,
                                               ProgressMode mode, bool local_only,
                                               const std::optional<std::string>& hub_cache_root);

// The helper script: $override_var, then installed_name and script_name beside the
// executable, then $ZO_ENGINE_REPO_ROOT or the source checkout this program was built from.
base::Result<std::string> find_helper(std::string_view override_var, std::string_view installed_name,
                                      std::string_view script_name);
std::optional<std::string> helper_in_repo_root(const std::string& root, std::string_view script_name);

// Checks that the interpreter can run the helpers (they use only the standard library).
base::Status ensure_download_python_deps();

json::Value download_error_summary(const std::optional<std::string>& input, std::string_view error);
void print_download_summary(const json::Value& summary);
base::Result<std::string> render_progress_terminal(const json::Value& value, std::string_view schema,
                                                   std::string_view label);
std::string format_download_options();
json::Value download_options_payload();

// The text member `key` of an object, or "unknown".
std::string text_member_or_unknown(const json::Value& object, std::string_view key);

}  // namespace zo::cli
