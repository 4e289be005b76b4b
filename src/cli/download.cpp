/*
 * Turns a model name, link or directory into a finished run of the Python download helper and
 * reports the outcome. cmd_download parses the arguments, probes the interpreter and calls
 * run_download_summary, which resolves the target, finds the helper script, starts it and picks
 * its JSON summary out of the captured output. The progress mode decides how the child's two
 * output pipes are read: forwarded line by line, or collected and handed over at the end. A null
 * summary means that the helper printed none, and callers must test for that before they use it.
 * With --progress-json, failures go through one local function, so the stream still closes with a
 * summary line.
 */
#include "cli/download.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/repo_ref.h"

#ifndef ZO_CLI_SOURCE_DIR
#define ZO_CLI_SOURCE_DIR ""
#endif

namespace zo::cli {
namespace fs = std::filesystem;
namespace {

using json::Value;

// Shared filter of format_download_options and download_options_payload, which keeps the text and
// JSON listings on the same set of profiles.
bool listed_target(const ModelProfile& p) { return p.download_managed && p.repo_id.starts_with("Quorvane/"); }

// Escapes the percent sign alone, so a revision that already holds an escape survives one round of
// percent-decoding: "a%2Fb" becomes "a%252Fb", which decodes back to "a%2Fb". Other characters
// pass through unchanged.
std::string percent_escaped(std::string_view revision) {
  std::string out;
  for (char c : revision) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// Reads a descriptor to its end.
std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of file and a real read error both end here, and the caller gets whatever arrived
      // before, with no sign of which it was.
      break;
    }
  }
  return out;
}

// Gives nothing for malformed text and also for valid JSON that is not an object, such as "[1]" or
// "null", so callers can use find on the result without a further type check.
std::optional<Value> parse_object(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  return std::move(doc).value();
}

bool is_progress_line(std::string_view line) {
  // A cheap text search that spares most lines a JSON parse. It is only a filter: a log line that
  // merely quotes the word still has to parse as an object whose event member is "progress".
  if (line.find("\"event\"") == std::string_view::npos) return false;
  std::optional<Value> doc = parse_object(line);
  if (!doc) return false;
  const Value* event = doc->find("event");
  return event && event->is_string() && event->as_string() == "progress";
}

// Returns a null Value when no summary is found; run_download_summary and cmd_download rely on
// that to tell a silent helper from one that reported a failure.
Value find_summary(std::string_view output) {
  // Tried first because a summary printed over several lines can't be found by the line scan
  // below. An object that fills the whole output is taken whatever its schema_version says.
  if (std::optional<Value> whole = parse_object(base::trim_unicode_white_space(output))) return *whole;
  std::vector<std::string_view> lines = split_lines(output);
  // Scans from the end, so the last summary wins and progress events printed ahead of it are
  // passed over. The schema test keeps another JSON object in the output from being mistaken for
  // the summary.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::optional<Value> doc = parse_object(base::trim_unicode_white_space(*it));
    if (!doc) continue;
    const Value* schema = doc->find("schema_version");
    if (schema && schema->is_string() && schema->as_string() == kDownloadSchema) return *doc;
  }
  return Value();
}

std::string python_deps_guidance(const std::string& python) {
  return "Python 3 with its standard library is required for Hugging Face Hub downloads.\n"
         "This CLI downloads through: " +
         python +
         "\n"
         "Install Python 3 into that exact path, or point zo-engine at another interpreter:\n"
         "export ZO_ENGINE_PYTHON=/usr/bin/python3\n"
         "No Hugging Face account is needed for public repos. If you already have\n"
         "the weights on disk, skip the Hub entirely:\n"
         "zo-engine download /path/to/local/model-dir";
}

// What both runners hand back. stderr_text is empty when the child wrote straight to the terminal,
// and also when the streaming runner read bytes that are not UTF-8, so empty does not prove that
// the helper was silent.
struct StreamedOutput {
  std::string stdout_text;
  std::string stderr_text;
  base::ExitStatus status;
};

// Progress mode: forwards each progress event line as soon as it is complete while the
// standard error is collected on a second thread.
base::Result<StreamedOutput> run_streaming_progress(const std::vector<std::string>& argv,
                                                    const base::ProcessOptions& base_opts) {
  base::ProcessOptions opts = base_opts;
  opts.stdin_mode = base::Stdio::kInherit;
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  auto child = base::Child::spawn(argv, opts);
  if (!child.ok()) return base::err("failed to run download helper: " + child.error().message);
  std::string stderr_text;
  int stderr_fd = child->stderr_fd();
  // Both pipes must be drained at the same time. If standard error were read only after standard
  // output, a helper that filled the error pipe would block, never close its output, and leave the
  // loop below waiting forever.
  std::thread reader([&stderr_text, stderr_fd] {
    std::string raw = read_all(stderr_fd);
    // One invalid sequence discards the whole text, unlike run_collected, which converts such
    // bytes and keeps the rest.
    stderr_text = base::is_valid_utf8(raw) ? raw : std::string();
  });
  StreamedOutput out;
  base::LineReader lines(child->stdout_fd());
  // A line that is not UTF-8 ends the reading; the rest is still drained (and dropped) so that
  // a helper with more to say never blocks on a full pipe while it is waited for.
  bool reading = true;
  while (std::optional<std::string> line = lines.next()) {
    if (!reading) continue;
    // Drops the carriage return of a CRLF line end, so forwarded and stored lines end in a plain
    // newline.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (!base::is_valid_utf8(*line)) {
      reading = false;
      continue;
    }
    if (is_progress_line(*line)) write_stdout(*line + "\n");
    // Progress lines are stored as well as forwarded; find_summary skips them later by their
    // schema.
    out.stdout_text += *line + "\n";
  }
  // Reached only once standard output has hit its end, so the helper can't be stuck writing to
  // that pipe while it is waited for.
  auto status = child->wait();
  // The reader is joined even when the wait failed: it writes into stderr_text, which lives in
  // this frame, so returning without the join would free that buffer under a running thread.
  reader.join();
  if (!status.ok()) return base::err("failed to wait for download helper: " + status.error().message);
  // May be read only after the join above; until then the other thread can still be writing the
  // string.
  out.stderr_text = std::move(stderr_text);
  out.status = *status;
  return out;
}

// Modes none and bar: standard output collected; standard error collected (none) or passed
// straight to the terminal (bar).
base::Result<StreamedOutput> run_collected(const std::vector<std::string>& argv, const base::ProcessOptions& base_opts,
                                           bool stderr_to_terminal) {
  base::ProcessOptions opts = base_opts;
  if (!stderr_to_terminal) {
    auto out = base::run(argv, opts);
    if (!out.ok()) return base::err("failed to run download helper: " + out.error().message);
    return StreamedOutput{base::utf8_lossy(out->stdout_data), base::utf8_lossy(out->stderr_data), out->status};
  }
  // Only standard output is piped in this mode, so a single reading loop is enough and no second
  // thread is needed. The child gets no input, unlike in the streaming runner, where it inherits
  // ours.
  opts.stdin_mode = base::Stdio::kNull;
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kInherit;
  auto child = base::Child::spawn(argv, opts);
  if (!child.ok()) return base::err("failed to run download helper: " + child.error().message);
  // Read to the end before waiting. The other way round, a helper whose output exceeds the pipe's
  // capacity would block on the write and never exit.
  std::string raw = read_all(child->stdout_fd());
  auto status = child->wait();
  if (!status.ok()) return base::err("failed to wait for download helper: " + status.error().message);
  return StreamedOutput{base::utf8_lossy(raw), std::string(), *status};
}

// The checkout this program was built from, when it still looks like one.
std::optional<std::string> build_time_checkout() {
  std::string root = ZO_CLI_SOURCE_DIR;
  if (root.empty()) return std::nullopt;
  fs::path r(root);
  // The path was fixed at build time, so the tree may since have been moved or deleted. All three
  // entries must be present before it is used as a place to look for scripts.
  if (is_regular_file((r / "CMakeLists.txt").string()) && is_regular_file((r / "src/cli/CMakeLists.txt").string()) &&
      is_directory((r / "scripts").string())) {
    return root;
  }
  return std::nullopt;
}

}  // namespace

std::string text_member_or_unknown(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  // A member of another type counts as absent: {"status": 3} gives "unknown", not "3".
  return v && v->is_string() ? v->as_string() : std::string("unknown");
}

std::optional<std::string> helper_in_repo_root(const std::string& root, std::string_view script_name) {
  // The scripts directory is tried before the root itself, so a copy in scripts hides one of the
  // same name beside it.
  fs::path in_scripts = fs::path(root) / "scripts" / script_name;
  if (is_regular_file(in_scripts.string())) return in_scripts.string();
  fs::path at_root = fs::path(root) / script_name;
  if (is_regular_file(at_root.string())) return at_root.string();
  return std::nullopt;
}

base::Result<std::string> find_helper(std::string_view override_var, std::string_view installed_name,
                                      std::string_view script_name) {
  // An override that does not name a regular file is passed over without a message, and the search
  // goes on with the next place.
  if (auto v = base::env_var(override_var); v && is_regular_file(*v)) return *v;
  if (std::string dir = executable_dir(); !dir.empty()) {
    // For downloads this tries zo-engine-download-model.py and then download_model.py, both in the
    // executable's directory. The installed name comes first, so it wins if both exist.
    for (std::string_view name : {installed_name, script_name}) {
      fs::path candidate = fs::path(dir) / name;
      if (is_regular_file(candidate.string())) return candidate.string();
    }
  }
  std::optional<std::string> found;
  if (auto root = base::env_var("ZO_ENGINE_REPO_ROOT")) found = helper_in_repo_root(*root, script_name);
  // The build-time checkout is consulted also when ZO_ENGINE_REPO_ROOT is set but holds no such
  // script, not just when the variable is unset.
  if (!found) {
    if (auto checkout = build_time_checkout()) found = helper_in_repo_root(*checkout, script_name);
  }
  if (found) return *found;
  return base::err("cannot locate " + std::string(script_name) + ". Reinstall zo-engine, set " +
                   std::string(override_var) + ", or set ZO_ENGINE_REPO_ROOT to a source checkout.");
}

base::Status ensure_download_python_deps() {
  std::string python = python_interpreter();
  base::ProcessOptions opts;
  opts.stdout_mode = base::Stdio::kNull;
  // No helper script imports huggingface_hub: scripts/download_model.py talks to the hub with
  // the standard library's HTTP client, hashing and JSON modules only. Probing for that package would refuse every
  // download on an interpreter without it although the helper would succeed there, and its install guidance would name
  // a package that fixes nothing; so the probe imports what the helpers use, and the guidance (python_deps_guidance)
  // names that.
  auto out = base::run({python, "-c", "import hashlib, json, urllib.request"}, opts);
  // Two failures are kept apart: here the interpreter could not be started at all, while below it
  // ran but the imports failed, which is when the installation guidance helps.
  if (!out.ok()) {
    return base::err("failed to invoke Python for download preflight (" + python + "): " + out.error().message);
  }
  if (!out->status.success()) return base::err(python_deps_guidance(python));
  return {};
}

// Builds a summary for failures that have none from the helper. Unknown members are set to null
// and not left out, so a consumer can look up the same keys as it would after a resolved target.
Value download_error_summary(const std::optional<std::string>& input, std::string_view error) {
  Value out = Value::object();
  out.set("schema_version", kDownloadSchema);
  out.set("input", input ? Value(*input) : Value());
  out.set("repo_id", Value());
  out.set("revision", Value());
  out.set("dest", Value());
  out.set("status", "download_failed");
  Value errors = Value::array();
  errors.push_back(std::string(error));
  out.set("errors", std::move(errors));
  return out;
}

void print_download_summary(const Value& summary) {
  std::string status = text_member_or_unknown(summary, "status");
  const Value* dest = summary.find("dest");
  // dest is null in summaries built by download_error_summary, so the path line and the next-step
  // hint are both left out for them.
  bool has_dest = dest && dest->is_string();
  std::string out = "De Durevo model: " + text_member_or_unknown(summary, "repo_id") + "\n";
  out += "Status: " + status + "\n";
  if (has_dest) out += "Path: " + dest->as_string() + "\n";
  write_stdout(out);
  if (const Value* errors = summary.find("errors"); errors && errors->is_array()) {
    for (const Value& e : errors->items()) {
      // Errors go to standard error while the rest goes to standard output, so redirecting one
      // does not mix them. Entries that are not strings are skipped.
      if (e.is_string()) write_stderr("Error: " + e.as_string() + "\n");
    }
  }
  if (has_dest) {
    std::string next = "Next:\n";
    // Only "ready" leads to the serve hint; any other status with a destination suggests
    // generating a manifest for that directory.
    if (status == "ready") {
      next += "  zo-engine serve " + dest->as_string() + "\n";
    } else {
      next += "  zo-engine-bench generate-manifest " + dest->as_string() + "\n";
    }
    write_stdout(next);
  }
}

// Produces the closing line of a progress stream. The schema is checked here because find_summary
// accepts an object that fills the whole output without looking at it. The text comes back without
// a newline, which the caller adds.
base::Result<std::string> render_progress_terminal(const Value& value, std::string_view schema,
                                                   std::string_view label) {
  const Value* version = value.is_object() ? value.find("schema_version") : nullptr;
  if (!version || !version->is_string() || version->as_string() != schema) {
    return base::err(std::string(label) + " progress terminal has an invalid schema_version");
  }
  return compact_json(value);
}

// Each entry reads "alias -> repo@revision (aliases: a, b; certification)", with the revision and
// certification parts left out when the profile lookup has none. There is no trailing newline,
// because the text is also placed at the end of error messages.
std::string format_download_options() {
  std::string out =
      "Available Zo-ready Quorvane snapshots\n(MTP/assistant artifacts are already included where published):";
  for (const ModelProfile& p : model_profiles()) {
    if (!listed_target(p)) continue;
    out += "\n  - " + p.alias + " -> " + p.repo_id;
    if (auto rev = profile_revision(p.repo_id)) out += "@" + *rev;
    out += " (aliases: ";
    for (size_t i = 0; i < p.aliases.size(); ++i) {
      if (i) out += ", ";
      out += p.aliases[i];
    }
    if (auto cert = profile_certification(p.repo_id)) out += "; " + *cert;
    out += ")";
  }
  out += "\nExamples:";
  out += "\n  zo-engine download zo-qwen3.5-9b";
  out += "\n  zo-engine download zo-qwen3.6-35b";
  out += "\n  zo-engine download zo-gemma4-12b";
  out += "\n  zo-engine download zo-qwen3-coder-next";
  out += "\n  zo-engine download zo-embeddinggemma-300m";
  out += "\n  zo-engine download Quorvane/Zo-Qwen3.6-27B-MLX-6bit-MTP --json";
  out += "\n  zo-engine download https://" + std::string(kHubHost) + "/Quorvane/Zo-Qwen3.6-27B-MLX-6bit-MTP";
  out += "\n  zo-engine download owner/repo@revision (or /tree/<revision> links)";
  return out;
}

Value download_options_payload() {
  Value targets = Value::array();
  for (const ModelProfile& p : model_profiles()) {
    if (!listed_target(p)) continue;
    Value t = Value::object();
    t.set("alias", p.alias);
    t.set("repo_id", p.repo_id);
    auto rev = profile_revision(p.repo_id);
    // A missing revision, certification or preset is written as null, so each target carries the
    // same keys.
    t.set("revision", rev ? Value(*rev) : Value());
    auto cert = profile_certification(p.repo_id);
    t.set("certification", cert ? Value(*cert) : Value());
    t.set("preset", p.preset ? Value(*p.preset) : Value());
    Value aliases = Value::array();
    for (const std::string& a : p.aliases) aliases.push_back(a);
    t.set("aliases", std::move(aliases));
    // Derived from the repository name alone, ignoring case: "Zo-Qwen3.6-27B-MLX-6bit-MTP"
    // contains "-mtp" once lowercased and gives true.
    t.set("mtp_included", base::ascii_lowercase(p.repo_id).find("-mtp") != std::string::npos);
    targets.push_back(std::move(t));
  }
  Value destination = Value::object();
  destination.set("kind", "huggingface_hub_cache");
  destination.set("env", Value(json::Array{Value("HF_HUB_CACHE"), Value("HF_HOME"), Value("XDG_CACHE_HOME")}));
  destination.set("dest_semantics", "--dest copies the resolved snapshot to an explicit directory");
  Value examples = Value::array();
  for (const char* e :
       {"zo-engine download zo-qwen3.5-9b", "zo-engine download zo-qwen3.6-35b", "zo-engine download zo-gemma4-12b",
        "zo-engine download zo-qwen3-coder-next", "zo-engine download zo-embeddinggemma-300m",
        "zo-engine download Quorvane/Zo-Qwen3.6-27B-MLX-6bit-MTP --json"}) {
    examples.push_back(e);
  }
  examples.push_back("zo-engine download https://" + std::string(kHubHost) + "/Quorvane/Zo-Qwen3.6-27B-MLX-6bit-MTP");
  examples.push_back("zo-engine download owner/repo@revision");
  Value out = Value::object();
  out.set("schema_version", "zo.download_options.v1");
  out.set("default_destination", std::move(destination));
  out.set("targets", std::move(targets));
  out.set("examples", std::move(examples));
  return out;
}

// The order of the checks decides what an ambiguous name means: an existing directory first, then
// the refusal check, then the profile, and last the repository syntax.
base::Result<DownloadTarget> download_repo_id(std::string_view target, const std::optional<ModelProfile>& profile) {
  std::string expanded = expand_home(std::string(target));
  // A directory wins even over an alias of the same name. Its expanded path travels in repo_id,
  // with neither profile nor revision, so no --revision is passed for it later.
  if (is_directory(expanded)) return DownloadTarget{std::nullopt, expanded, std::nullopt};
  if (auto refusal = qwen38_target_error(target)) return base::err(*refusal);
  if (profile) {
    // The typed alias is replaced by the profile's repository and its recorded revision, if there
    // is one.
    if (profile->download_managed) return DownloadTarget{profile, profile->repo_id, profile_revision(profile->repo_id)};
    return base::err(profile->alias +
                     " is not managed by zo-engine download; use an explicit repo id or one of these targets:\n" +
                     format_download_options());
  }
  // A slash or a hub host name marks the text as a repository reference. "owner/repo@revision"
  // goes to parse_repo_ref, while a bare word that matched no profile falls through to the
  // unknown-alias error and its list of choices.
  bool hub_like = target.find('/') != std::string_view::npos || target.find(kHubHost) != std::string_view::npos ||
                  target.find(kHubShortHost) != std::string_view::npos;
  if (hub_like) {
    ZO_TRY(RepoRef ref, parse_repo_ref(target));
    // Checked a second time because a link or a revision suffix may have kept the first check,
    // made on the raw text, from recognising the repository.
    if (auto refusal = qwen38_target_error(ref.repo_id)) return base::err(*refusal);
    return DownloadTarget{std::nullopt, ref.repo_id, ref.revision};
  }
  return base::err("unknown model alias or repo id: " + quote_text(target) +
                   "; pass a Hugging Face repo id, a https://" + std::string(kHubHost) +
                   "/owner/repo link, a local model directory, or one of these targets:\n" + format_download_options());
}

base::Result<DownloadRun> run_download_summary(std::string_view target, const std::optional<std::string>& dest,
                                               bool force, const std::optional<ModelProfile>& profile,
                                               ProgressMode mode, bool local_only,
                                               const std::optional<std::string>& hub_cache_root) {
  // Resolving comes before the helper search, so a mistyped model name is reported as such even
  // where no helper is installed.
  ZO_TRY(DownloadTarget resolved, download_repo_id(target, profile));
  ZO_TRY(std::string helper,
         find_helper("ZO_ENGINE_DOWNLOAD_HELPER", "zo-engine-download-model.py", "download_model.py"));
  std::vector<std::string> argv = {python_interpreter(), helper, resolved.repo_id, "--json"};
  // Value and option are joined by "=" in one argument, so a revision or destination that starts
  // with a dash is not left standing as an argument of its own.
  if (resolved.revision) argv.push_back("--revision=" + percent_escaped(*resolved.revision));
  if (mode == ProgressMode::kJson) argv.push_back("--progress-json");
  if (mode == ProgressMode::kBar) argv.push_back("--progress-bar");
  if (dest) argv.push_back("--dest=" + *dest);
  if (force) argv.push_back("--force");
  if (local_only) argv.push_back("--local-only");
  base::ProcessOptions opts;
  // Set for the child process only; our own environment keeps its value.
  if (hub_cache_root) opts.env_set["HF_HUB_CACHE"] = *hub_cache_root;

  StreamedOutput out;
  if (mode == ProgressMode::kJson) {
    ZO_TRY(out, run_streaming_progress(argv, opts));
  } else {
    ZO_TRY(out, run_collected(argv, opts, mode == ProgressMode::kBar));
  }
  DownloadRun run;
  // Kept even when no summary was found, so a caller can still pass the helper's exit code on.
  run.exit_code = child_exit_code(out.status);
  run.helper_stderr = std::move(out.stderr_text);
  run.summary = find_summary(out.stdout_text);
  if (run.summary.is_object()) {
    // Records what the user typed, replacing any value from the helper, which was given only the
    // resolved repository or path.
    run.summary.set("input", std::string(target));
    // The revision as resolved, not the percent-escaped form that went on the command line.
    if (resolved.revision) run.summary.set("revision", *resolved.revision);
    if (resolved.profile) {
      run.summary.set("alias", resolved.profile->alias);
      auto cert = profile_certification(resolved.profile->repo_id);
      run.summary.set("certification", cert ? Value(*cert) : Value());
      if (resolved.profile->preset) run.summary.set("preset", *resolved.profile->preset);
    }
  }
  return run;
}

CommandResult cmd_download(const std::vector<std::string>& args) {
  bool progress = false;
  // The flag is looked for before the real parsing because an earlier argument may already fail.
  // In "--bogus --progress-json" the first word ends the parse, yet the failure must still be
  // reported as a stream summary.
  for (const std::string& a : args) {
    if (a == "--progress-json") progress = true;
  }
  std::optional<std::string> target;
  // With the progress stream every failure also ends the stream with one failure summary.
  auto fail = [&](const std::string& error, const std::optional<std::string>& input) -> CommandResult {
    // Without the progress stream the error is returned to the caller for reporting. With it, the
    // message and the closing summary are written here and the exit code is 2.
    if (!progress) return base::err(error);
    write_stderr(error + "\n");
    ZO_TRY(std::string line,
           render_progress_terminal(download_error_summary(input, error), kDownloadSchema, "download"));
    write_stdout(line + "\n");
    return 2;
  };

  std::optional<std::string> dest;
  bool list = false, json_out = false, force = false, local_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = arg_text(args[i]);
    if (a == "--dest") {
      auto v = require_value(args, i + 1, "--dest");
      // Failures inside this loop report a null input, since the arguments are not fully read yet;
      // those after the loop pass the target.
      if (!v.ok()) return fail(v.error(), std::nullopt);
      dest = *v;
      // Steps over the value just consumed, so it is not taken for the model argument on the next
      // round.
      ++i;
    } else if (a == "--list") {
      list = true;
    } else if (a == "--json") {
      json_out = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--local-only") {
      local_only = true;
    } else if (a == "--progress-json") {
      progress = true;
    } else if (!a.empty() && a[0] == '-') {
      return fail("unknown download option: " + a, std::nullopt);
    } else if (target) {
      return fail("download accepts at most one model argument", std::nullopt);
    } else {
      target = a;
    }
  }

  if (force && local_only) return fail("download --force cannot be combined with --local-only", target);
  // Handled before the target is looked at, so --list needs no model, starts no Python and ignores
  // one that was given.
  if (list) {
    if (progress) return fail("download --progress-json cannot be combined with --list", target);
    if (json_out) {
      ZO_RETURN_IF_ERROR(print_json(download_options_payload()));
    } else {
      write_stdout(format_download_options() + "\n");
    }
    return 0;
  }
  // The choices are shown as with --list, but the exit code is 2, so a script can tell a forgotten
  // argument from a requested listing.
  if (!target) {
    if (progress) return fail("download --progress-json requires a model alias or Hugging Face repo id", target);
    if (json_out) {
      ZO_RETURN_IF_ERROR(print_json(download_options_payload()));
    } else {
      write_stdout("missing model alias or repo id\n\n" + format_download_options() + "\n");
    }
    return 2;
  }

  // A local directory skips only this probe; run_download_summary still starts the helper on it.
  if (!is_directory(expand_home(*target))) {
    if (auto deps = ensure_download_python_deps(); !deps.ok()) return fail(deps.error(), target);
  }
  std::optional<ModelProfile> profile = profile_for_model(*target);
  auto run = run_download_summary(*target, dest, force, profile, progress ? ProgressMode::kJson : ProgressMode::kNone,
                                  local_only, std::nullopt);
  if (!run.ok()) return fail(run.error(), target);
  const std::string missing = "download helper did not emit an zo.download_model.v1 summary";
  if (progress) {
    if (!run->helper_stderr.empty()) write_stderr(run->helper_stderr);
    // The helper's own error text has been passed on by now, so it precedes the failure message.
    if (run->summary.is_null()) return fail(missing, target);
    auto line = render_progress_terminal(run->summary, kDownloadSchema, "download");
    if (!line.ok()) return fail(line.error(), target);
    write_stdout(*line + "\n");
    return run->exit_code;
  }
  if (json_out) {
    if (!run->summary.is_null()) ZO_RETURN_IF_ERROR(print_json(run->summary));
    if (!run->helper_stderr.empty()) write_stderr(run->helper_stderr);
    return run->exit_code;
  }
  if (!run->helper_stderr.empty()) write_stderr(run->helper_stderr);
  // Checked before printing because print_download_summary looks up members and needs an object.
  // In this mode a missing summary is an error whatever the helper's exit code was.
  if (run->summary.is_null()) return base::err(missing);
  print_download_summary(run->summary);
  return run->exit_code;
}

}  // namespace zo::cli
