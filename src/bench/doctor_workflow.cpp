/*
 * Climbs from the given directory towards the root, testing each level for a fixed set of marker
 * files. The first level that has them all becomes the source root, and its commands go through
 * the checkout's script with that level as their working directory; when no level matches, the
 * commands are bare program names with no directory. The finished report is plain data, which the
 * remaining functions turn into JSON or one line of text. Nothing here runs a command.
 */
#include "bench/doctor_workflow.h"

#include <system_error>

#include "base/text.h"

namespace zo::bench {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// The error_code overload does not throw, so a directory that cannot be read counts as one without
// the marker and the climb goes on.
bool wf_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A checkout of this tree: its top CMakeLists.txt, the model download script, and the build
// files of the server and bench programs, which live under src/ here. Looking for package
// directories under crates/ instead would never find this checkout, so the doctor could never
// suggest the commands that work in it.
bool wf_is_source_checkout(const fs::path& dir) {
  for (const char* marker :
       {"CMakeLists.txt", "scripts/download_model.py", "src/server/CMakeLists.txt", "src/bench/CMakeLists.txt"}) {
    if (!wf_is_file(dir / marker)) return false;
  }
  return true;
}

// `head` is taken by value, so one prefix such as `bench` can be extended for several commands
// without being changed itself.
std::vector<std::string> wf_words(std::vector<std::string> head, std::initializer_list<const char*> tail) {
  for (const char* w : tail) head.emplace_back(w);
  return head;
}

// A command without a directory has no "cwd" key at all, rather than a null one.
Value wf_command_json(const DoctorWorkflowCommand& c) {
  Value v = Value::object();
  Value argv = Value::array();
  for (const std::string& w : c.argv) argv.push_back(w);
  v.set("argv", std::move(argv));
  if (c.cwd) v.set("cwd", *c.cwd);
  return v;
}

}  // namespace

// The constructor from words and an optional directory (`new` is a C++ keyword, hence `make`).
DoctorWorkflowCommand DoctorWorkflowCommand::make(std::vector<std::string> words, const std::optional<fs::path>& dir) {
  DoctorWorkflowCommand c;
  c.argv = std::move(words);
  if (dir) c.cwd = base::utf8_lossy(dir->string());
  return c;
}

std::string_view doctor_workflow_mode_word(DoctorWorkflowMode mode) {
  switch (mode) {
    case DoctorWorkflowMode::Unknown: return "unknown";
    case DoctorWorkflowMode::SourceCheckout: return "source_checkout";
    case DoctorWorkflowMode::InstalledTools: return "installed_tools";
  }
  return "unknown";
}

// The directory goes into the text because the checkout commands name their script by a relative
// path. For example, {"bash", "x.sh"} with cwd "/src" gives "bash x.sh [in: /src]".
std::string command_text(const DoctorWorkflowCommand& command) {
  if (command.argv.empty()) return "none";
  std::string out = base::join(command.argv, " ");
  if (command.cwd) out += " [in: " + *command.cwd + "]";
  return out;
}

std::vector<std::string> checkout_run_words(std::string_view program) {
  return {"bash", "scripts/run_program.sh", std::string(program)};
}

DoctorWorkflowReport discover_doctor_workflow(const fs::path& cwd) {
  DoctorWorkflowReport r;
  r.cwd = base::utf8_lossy(cwd.string());
  fs::path dir = cwd;
  // `cwd` itself is tested first, so with one checkout nested inside another the inner one wins.
  while (true) {
    if (wf_is_source_checkout(dir)) {
      r.mode = DoctorWorkflowMode::SourceCheckout;
      r.source_root = base::utf8_lossy(dir.string());
      const std::vector<std::string> bench = checkout_run_words("zo-engine-bench");
      // The words become: bash scripts/run_program.sh zo-engine-bench -- doctor --json.
      r.doctor = DoctorWorkflowCommand::make(wf_words(bench, {"--", "doctor", "--json"}), dir);
      r.server = DoctorWorkflowCommand::make(wf_words(checkout_run_words("zo-engine-server"), {"--"}), dir);
      r.generate_manifest =
          DoctorWorkflowCommand::make(wf_words(bench, {"--", "generate-manifest", "<model-dir>", "--json"}), dir);
      r.benchmark = DoctorWorkflowCommand::make(
          wf_words(bench, {"--", "scenario", "--manifest", "<manifest>", "--output-root", "<output-root>", "--json"}),
          dir);
      r.download_model =
          DoctorWorkflowCommand::make({"python3", "scripts/download_model.py", "<repo-id>", "--json"}, dir);
      return r;
    }
    // Two ends are possible. The parent of "/" is "/" again, which would loop for ever without the
    // second test. A relative path such as "a/b" climbs to "a", which has no parent, so only its
    // own components are searched.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  // `source_root` and `download_model` stay unset in this mode, and to_json leaves their keys out.
  r.mode = DoctorWorkflowMode::InstalledTools;
  r.doctor = DoctorWorkflowCommand::make({"zo-engine-bench", "doctor", "--json"});
  r.server = DoctorWorkflowCommand::make({"zo-engine-server"});
  r.generate_manifest = DoctorWorkflowCommand::make({"zo-engine-bench", "generate-manifest", "<model-dir>", "--json"});
  r.benchmark = DoctorWorkflowCommand::make(
      {"zo-engine-bench", "scenario", "--manifest", "<manifest>", "--output-root", "<output-root>", "--json"});
  return r;
}

Value to_json(const DoctorWorkflowReport& r) {
  Value v = Value::object();
  v.set("mode", doctor_workflow_mode_word(r.mode));
  v.set("cwd", r.cwd);
  if (r.source_root) v.set("source_root", *r.source_root);
  v.set("doctor", wf_command_json(r.doctor));
  v.set("server", wf_command_json(r.server));
  v.set("generate_manifest", wf_command_json(r.generate_manifest));
  v.set("benchmark", wf_command_json(r.benchmark));
  if (r.download_model) v.set("download_model", wf_command_json(*r.download_model));
  return v;
}

}  // namespace zo::bench
