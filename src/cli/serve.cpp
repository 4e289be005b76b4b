/*
 * Turns the serve arguments into a server command line, prints it as a plan, and then hands over
 * to the server unless this is a dry run. The model is tried as a local path first, then as a
 * known alias or hub reference, which is looked up in the cache or resolved through the download
 * helper. Every route ends in one artifacts directory added to the server arguments. Two argument
 * lists exist from then on: the real one for the server and a masked one for display. An unknown
 * plain name ends in a message suggesting close aliases.
 */
#include "cli/serve.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "cli/download.h"
#include "cli/hub_cache.h"
#include "cli/profiles.h"
#include "cli/repo_ref.h"

namespace zo::cli {
namespace fs = std::filesystem;
namespace {

using json::Value;

// Holds the arguments before "--" in parsed form and those after it untouched in passthrough.
struct ServeArgs {
  std::optional<std::string> model;  // raw bytes as given
  std::string host = "127.0.0.1";
  std::string port = "31418";
  std::vector<std::string> passthrough;
  std::optional<std::string> hf_cache_root;
  bool download = false;
  bool offline = false;
  bool dry_run = false;
  bool json = false;
};

// The server argument list as the plan shows it: the value of the server's API key option is
// replaced, so that the key does not land in terminals, logs or saved plans. The server itself
// still receives the real value.
std::vector<std::string> shown_server_args(const std::vector<std::string>& args) {
  static constexpr std::string_view kKeyOption = "--api-key";
  static constexpr std::string_view kHidden = "<redacted>";
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = arg_text(args[i]);
    if (a == kKeyOption && i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      out.push_back(std::move(a));
      out.emplace_back(kHidden);
      // Steps over the real value, which the next round would otherwise copy into the output.
      ++i;
    } else if (a.size() > kKeyOption.size() && a.starts_with(kKeyOption) && a[kKeyOption.size()] == '=') {
      // The joined form keeps its shape: "--api-key=abc" is shown as "--api-key=<redacted>".
      out.push_back(std::string(kKeyOption) + "=" + std::string(kHidden));
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

base::Result<ServeArgs> parse_serve_args(const std::vector<std::string>& args) {
  ServeArgs out;
  // Everything after the first "--" belongs to the server and is not checked here, so options
  // unknown to serve can be passed on.
  auto dashdash = std::find(args.begin(), args.end(), std::string("--"));
  std::vector<std::string> own(args.begin(), dashdash);
  // Also reached for "serve -- x", where nothing stands before the separator.
  if (own.empty()) return base::err("serve requires a model directory or alias");
  for (size_t i = 0; i < own.size(); ++i) {
    std::string a = arg_text(own[i]);
    if (a == "--host" || a == "--port") {
      ZO_TRY(std::string value, require_value(own, i + 1, a));
      (a == "--host" ? out.host : out.port) = value;
      // Skips the value just read, so that it is not taken for the model argument.
      ++i;
    } else if (a == "--hf-cache-root") {
      if (i + 1 >= own.size()) return base::err("--hf-cache-root requires a value");
      out.hf_cache_root = arg_text(own[++i]);
    } else if (a == "--json") {
      out.json = true;
    } else if (a == "--offline" || a == "--local-only") {
      out.offline = true;
    } else if (a == "--dry-run") {
      out.dry_run = true;
    } else if (a == "--download") {
      out.download = true;
    } else if (!a.empty() && a[0] == '-') {
      return base::err("unknown serve option: " + a);
    } else if (out.model) {
      return base::err("serve accepts exactly one model argument");
    } else {
      // Keeps the argument as given, not its arg_text form, which the other checks use.
      out.model = own[i];
    }
  }
  if (!out.model) return base::err("serve requires a model directory or alias");
  // Without the separator the iterator is already at the end, and stepping past it would be
  // invalid.
  if (dashdash != args.end()) out.passthrough.assign(dashdash + 1, args.end());
  return out;
}

// Levenshtein distance over Unicode scalar values (the texts are valid UTF-8).
size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  // Two rows are enough, since each cell needs only the row above and the cell to its left.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Turning an empty prefix into j characters takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t subst = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      // The cheapest of a deletion, an insertion and a substitution, the last being free when the
      // characters match.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    std::swap(prev, cur);
  }
  // The swap has moved the finished row into prev. With an empty first text no swap happens, and
  // prev still holds the right answer, b.size().
  return prev[b.size()];
}

// Distances are counted in characters, not bytes, so one wrong accented letter costs one edit and
// not two.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // The bound on i + k stops a sequence that is cut short from reading past the end.
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += len;
  }
  return out;
}

bool is_hex_commit(std::string_view rev) {
  if (rev.size() < 40) return false;
  // The cast is needed because isxdigit is undefined for negative char values.
  return std::all_of(rev.begin(), rev.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

Value certification_of(const DownloadTarget& target) {
  if (!target.profile) return Value();
  return base::json::or_null(profile_certification(target.profile->repo_id));
}

}  // namespace

std::string unknown_serve_target_message(std::string_view model) {
  std::string key = normalize_alias(model);
  std::u32string key32 = to_u32(key);
  // Allows a quarter of the length, rounded up, and at least 2 edits: a 12-character key gives 15
  // / 4 = 3, a 4-character key gives 1 and is raised to 2.
  size_t threshold = std::max<size_t>(2, (key32.size() + 3) / 4);
  std::vector<std::pair<size_t, std::string>> kept;
  for (const ModelProfile& row : model_profiles()) {
    for (const std::string& entry : row.aliases) {
      size_t d = edit_distance(to_u32(normalize_alias(entry)), key32);
      if (d <= threshold) kept.emplace_back(d, entry);
    }
  }
  // Sorts by distance and then by text. Equal texts have equal distances, so duplicates end up
  // side by side, as std::unique requires.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second == b.second; }),
             kept.end());
  // The list is sorted, so the three kept are the nearest.
  if (kept.size() > 3) kept.resize(3);
  std::string suggestion;
  if (!kept.empty()) {
    suggestion = "; did you mean ";
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) suggestion += ", ";
      suggestion += "\"" + kept[i].second + "\"";
    }
    suggestion += "?";
  }
  return "unknown model alias or missing local directory: " + quote_text(model) + suggestion +
         "; pass a local directory, a Hugging Face owner/repo reference, or run `zo-engine download --list`";
}

CommandResult cmd_serve(const std::vector<std::string>& args) {
  ZO_TRY(ServeArgs opts, parse_serve_args(args));
  std::string server = find_executable("zo-engine-server");
  std::string model_text = arg_text(*opts.model);
  std::string model_path = expand_home(model_text);

  std::vector<std::string> server_args = {"--host", opts.host, "--port", opts.port, "--mlx"};
  Value resolved = Value::object();
  // An existing path wins over an alias of the same name, and no profile or preset is then
  // applied.
  if (path_exists(model_path)) {
    std::string dir = absolute_path(model_path);
    server_args.insert(server_args.end(), {"--mlx-model-artifacts-dir", dir});
    resolved.set("kind", "local_dir");
    resolved.set("model", dir);
  } else {
    std::optional<ModelProfile> profile = profile_for_model(model_text);
    // A slash or a hub host name marks the text as a reference worth resolving even without a
    // profile. A mistyped path containing a slash therefore goes to the resolver too, while a
    // plain unknown word gets the alias suggestions.
    bool hub_like = model_text.find('/') != std::string::npos || model_text.find(kHubHost) != std::string::npos ||
                    model_text.find(kHubShortHost) != std::string::npos;
    if (!profile && !hub_like) return base::err(unknown_serve_target_message(model_text));
    ZO_TRY(DownloadTarget target, download_repo_id(model_text, profile));
    std::optional<std::string> preset = target.profile ? target.profile->preset : std::nullopt;
    resolved.set("model", model_text);
    resolved.set("preset", base::json::or_null(preset));
    resolved.set("certification", certification_of(target));
    resolved.set("resolution", "local_cache_then_download");
    Value download = Value::object();
    download.set("offline", opts.offline);
    download.set("compatibility_flag", opts.download);
    std::string dir;
    // A dry run only predicts the directory and does not call the download step.
    if (opts.dry_run) {
      std::string root = opts.hf_cache_root ? expand_home(*opts.hf_cache_root) : default_hf_cache_root();
      std::optional<std::string> cached = cached_snapshot_path(target.repo_id, target.revision, root);
      if (cached) {
        dir = *cached;
      } else if (target.revision && is_hex_commit(*target.revision)) {
        // A revision of 40 or more hex digits already names its snapshot folder, so the path can
        // be worked out before the download.
        dir = (fs::path(root) / hf_repo_folder_name(target.repo_id) / "snapshots" / *target.revision).string();
      } else {
        // A branch, tag or absent revision does not tell which commit it will resolve to, so a
        // placeholder such as "<resolved-hf-snapshot:owner/repo>" stands in for the path.
        dir = "<resolved-hf-snapshot:" + target.repo_id + ">";
      }
      resolved.set("kind", "model_resolution_plan");
      resolved.set("repo_id", target.repo_id);
      resolved.set("revision", base::json::or_null(target.revision));
      // In a dry run this means that no cached snapshot was found.
      download.set("required", !cached.has_value());
      download.set("dry_run", true);
    } else {
      ZO_TRY(DownloadRun run, run_download_summary(model_text, std::nullopt, false, profile, ProgressMode::kBar,
                                                   opts.offline, opts.hf_cache_root));
      const Value* status = run.summary.find("status");
      bool ready = status && status->is_string() && status->as_string() == "ready";
      // Both signals must agree: a zero exit code without the status "ready" still counts as
      // failure.
      if (run.exit_code != 0 || !ready) {
        // The helper's own output and summary are shown first, since the error returned below
        // gives only general advice.
        if (!run.helper_stderr.empty()) write_stderr(run.helper_stderr);
        if (!run.summary.is_null()) print_download_summary(run.summary);
        return base::err(std::string("model resolution did not produce ready Zo artifacts; ") +
                         (opts.offline ? "disable --offline or download the pinned snapshot first"
                                       : "run: zo-engine download " + model_text));
      }
      const Value* dest = run.summary.find("dest");
      if (!dest || !dest->is_string()) return base::err("download helper returned ready status without a dest");
      dir = absolute_path(expand_home(dest->as_string()));
      // Prefers what the helper reported over what was requested. A key that is present wins even
      // when its value is null.
      auto copied = [&](std::string_view key, Value fallback) {
        const Value* v = run.summary.find(key);
        return v ? *v : fallback;
      };
      resolved.set("kind", "resolved_snapshot");
      resolved.set("repo_id", copied("repo_id", Value(target.repo_id)));
      resolved.set("revision", copied("revision", base::json::or_null(target.revision)));
      download.set("status", copied("status", Value()));
      download.set("manifest_present", copied("manifest_present", Value()));
    }
    resolved.set("path", dir);
    resolved.set("download", std::move(download));
    if (preset) server_args.insert(server_args.end(), {"--preset", *preset});
    server_args.insert(server_args.end(), {"--mlx-model-artifacts-dir", dir});
  }
  // Passthrough arguments go last, after the options built here, in the order the user gave them.
  server_args.insert(server_args.end(), opts.passthrough.begin(), opts.passthrough.end());

  Value argv = Value::array();
  argv.push_back(arg_text(server));
  // Only this displayed copy is masked; server_args keeps the real values for the launch below.
  for (std::string& a : shown_server_args(server_args)) argv.push_back(std::move(a));
  Value server_obj = Value::object();
  server_obj.set("url", "http://" + opts.host + ":" + opts.port);
  server_obj.set("argv", argv);
  Value plan = Value::object();
  plan.set("schema_version", "zo.local_serve_plan.v1");
  plan.set("command", "serve");
  plan.set("input", model_text);
  plan.set("resolved", std::move(resolved));
  plan.set("server", std::move(server_obj));
  if (opts.json) {
    // A failure to print the plan ends the command before the server is started.
    ZO_RETURN_IF_ERROR(print_json(plan));
  } else {
    std::string line;
    for (size_t i = 0; i < argv.items().size(); ++i) {
      if (i) line += " ";
      line += argv.items()[i].as_string();
    }
    write_stdout("De Durevo server: http://" + opts.host + ":" + opts.port + "\nCommand:\n  " + line + "\n");
  }
  // The plan has been printed by now, and the dry run ends here successfully.
  if (opts.dry_run) return 0;
  // Uses the unmasked arguments. Whatever text comes back from this call becomes the command's
  // error.
  return base::err(exec_or_status(server, server_args));
}

}  // namespace zo::cli
