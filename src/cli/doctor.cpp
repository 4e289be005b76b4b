/*
 * Builds a readiness report in two stages: user_doctor_report merges the benchmark program's JSON
 * with local probes into a new JSON value, and format_user_doctor_report renders that value as
 * text. cmd_doctor drives both: it parses options, runs the child, checks its output and exit
 * code, and prints one of the two forms. The small lookup helpers at the top let both stages
 * accept JSON of any shape, because a missing or mistyped member turns into a default instead of a
 * failure. With CPU runtime support given, the processor's features replace the benchmark's
 * verdict on the runtime.
 */
#include "cli/doctor.h"

#include "base/process.h"
#include "base/text.h"
#include "cli/host_probe.h"

namespace zo::cli {
namespace {

using json::Value;

constexpr std::string_view kDoctorHelp =
    "Usage:\n"
    "  zo-engine doctor [--json] [--verbose] [--mlx-model-artifacts-dir <path>]\n"
    "\n"
    "Default output is an end-user readiness summary. Use --verbose for the detailed zo-engine-bench doctor "
    "report.\n";

// Gives null both for an absent key and for a value that is not an object, so callers need one
// test. The pointer refers into v and must not outlive it.
const Value* member(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::string text_or(const Value& v, std::string_view key, std::string_view fallback) {
  const Value* m = member(v, key);
  return m && m->is_string() ? m->as_string() : std::string(fallback);
}

std::optional<std::string> text_opt(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

bool bool_or_false(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_bool() && m->as_bool();
}

// The shared null is static so that the returned reference stays valid after the call. A member of
// the wrong type is returned as it is; the other helpers then find nothing in it and use their
// defaults, which is why lookups can be chained without checks.
const Value& object_or_null(const Value& v, std::string_view key) {
  static const Value kNull;
  const Value* m = member(v, key);
  return m ? *m : kNull;
}

// Returns a copy, so the caller can move it into a new report without touching the source
// document.
Value list_or_empty(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_array() ? *m : Value::array();
}

// A count written by the report: an unsigned integer; none otherwise.
std::optional<std::uint64_t> count_of(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m || !m->is_number() || !m->is_u64()) return std::nullopt;
  // The spelling must be digits only, so a sign, fraction or exponent makes the count absent.
  // Callers then print "unknown" instead of a converted number.
  if (m->number_text().find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return m->as_u64();
}

// Prints "none" for a missing, mistyped or empty list. Items that are not strings are skipped, so
// [3, "a"] gives one line and [1, 2] gives no line at all, not even "none".
void append_string_array(std::vector<std::string>& lines, const Value* list) {
  if (!list || !list->is_array() || list->items().empty()) {
    lines.push_back("  none");
    return;
  }
  for (const Value& item : list->items()) {
    if (item.is_string()) lines.push_back("  " + item.as_string());
  }
}

// A summary string wins over the counts, even when it is empty. Without it the physical count is
// required, and the split appears only when both parts are known: physical 12, logical 12,
// performance 8, efficiency 4 gives "12 physical / 12 logical (8P+4E)", while the same without
// efficiency stops after "logical".
std::string cpu_text(const Value& host) {
  const Value& cpu = object_or_null(host, "cpu_cores");
  if (!host.is_object() || !cpu.is_object()) return "unknown";
  if (const Value* s = member(cpu, "summary"); s && s->is_string()) return s->as_string();
  auto physical = count_of(cpu, "physical");
  auto logical = count_of(cpu, "logical");
  auto performance = count_of(cpu, "performance");
  auto efficiency = count_of(cpu, "efficiency");
  if (!physical) return "unknown";
  if (!logical) return std::to_string(*physical) + " physical";
  std::string out = std::to_string(*physical) + " physical / " + std::to_string(*logical) + " logical";
  if (performance && efficiency) {
    out += " (" + std::to_string(*performance) + "P+" + std::to_string(*efficiency) + "E)";
  }
  return out;
}

// The blocked case is tested before the enabled flag, so it is reported even if the stream also
// says enabled. The forced and required reasons count only when paging is enabled; with it off
// they fall through to the full weights line. An absent reason compares unequal to every literal
// here, so it needs no test of its own.
std::string model_loading_line(const Value& stream) {
  std::optional<std::string> reason = text_opt(stream, "decision_reason");
  bool enabled = bool_or_false(stream, "enabled");
  if (reason == "required_pack_rejects_off") return "Model loading: blocked; this pack requires expert paging.";
  if (enabled && reason == "forced_paging") {
    return "Model loading: expert paging forced by --stream-experts on; replies may be slower.";
  }
  if (enabled && reason == "required_pack") {
    return "Model loading: expert paging selected because this pack requires it; replies may be slower.";
  }
  if (enabled) return "Model loading: expert paging selected for capacity; replies may be slower.";
  if (reason == "unknown_host_capacity")
    return "Model loading: full weights selected; host memory capacity is unknown.";
  return "Model loading: full weights selected; this is separate from wired memory.";
}

// The host check on the CPU array runtime: whether this processor has what its kernels need.
std::string cpu_host_detail(const base::CpuRuntimeSupport& cpu, const Value& host) {
  const std::string where = " (" + text_or(host, "os", "unknown") + "/" + text_or(host, "arch", "unknown") + ")";
  // An empty requirement list is handled first, since there would be no feature names to put into
  // the sentences below.
  if (cpu.required.empty()) return "CPU array runtime needs no extra processor features" + where;
  if (cpu.ready()) return "CPU array runtime: " + base::feature_list(cpu.required) + " present" + where;
  return "CPU array runtime needs " + base::feature_list(cpu.required) + "; this processor lacks " +
         base::feature_list(cpu.missing) + where;
}

}  // namespace

// Supplies the probed support of this host. Tests call the two-argument form to choose the runtime
// kind themselves.
Value user_doctor_report(const Value& bench) { return user_doctor_report(bench, base::probe_cpu_runtime_support()); }

// Probes first, then derives the result, next actions, checks and issues from the same few local
// values, so these sections agree about the runtime. Nothing here prints or fails: a program that
// cannot be found becomes a failed check and a "not_ready" result.
Value user_doctor_report(const Value& bench, const std::optional<base::CpuRuntimeSupport>& cpu_runtime) {
  ProbeOutcome server = probe_binary("zo-engine-server");
  ProbeOutcome bench_probe = probe_binary("zo-engine-bench");
  Value host = probe_host();

  std::string bench_status = text_or(bench, "status", "unknown");
  // Given CPU support replaces the benchmark's own flag completely, so mlx_runtime_ready is not
  // read on such a host.
  bool runtime_ready = cpu_runtime ? cpu_runtime->ready() : bool_or_false(bench, "mlx_runtime_ready");
  // These references point into bench, or at the shared null, so bench has to stay alive and
  // unchanged until the report is built.
  const Value& bench_host = object_or_null(bench, "host");
  const Value& toolchain = object_or_null(bench, "metal_toolchain");
  const Value& assets = object_or_null(bench, "runtime_assets");
  const Value& workflow = object_or_null(bench, "workflow");
  const Value& model = object_or_null(bench, "model_artifacts");
  std::string model_status = text_or(model, "status", "unknown");
  bool model_selected = bool_or_false(model, "selected");
  std::optional<std::string> model_path = text_opt(model, "path");

  // Starting from "not_ready" covers a missing program: neither branch below runs unless both
  // probes succeeded. On the CPU runtime the feature check alone then decides, and the benchmark
  // status is kept only under "source".
  std::string result = "not_ready";
  if (server.ok && bench_probe.ok && cpu_runtime) {
    result = runtime_ready ? "ready" : "not_ready";
  } else if (server.ok && bench_probe.ok) {
    // "degraded" is still a usable state: ready_for is filled for it and cmd_doctor exits with 0.
    result = bench_status == "bringup_only" ? "degraded" : bench_status == "not_ready" ? "not_ready" : "ready";
  }

  // The chain stops at the first obstacle, ordered so that each step depends on those before it:
  // programs, then runtime, then model. With both programs missing, only the server advice is
  // given; the benchmark advice appears on the next run, once the server is found.
  Value next = Value::array();
  if (!server.ok) {
    next.push_back("Reinstall zo-engine so zo-engine-server is on PATH.");
  } else if (!bench_probe.ok) {
    next.push_back("Reinstall zo-engine so zo-engine-bench is on PATH.");
  } else if (!runtime_ready && cpu_runtime) {
    next.push_back("Run zo-engine on a processor with " + base::feature_list(cpu_runtime->required) + ".");
  } else if (!runtime_ready) {
    next.push_back("Fix the host or Metal runtime issues listed below.");
  } else if (model_status == "not_ready" && model_path) {
    // The order matters to the reader: the manifest is generated first, and the second command
    // then inspects the same directory again.
    next.push_back("zo-engine-bench generate-manifest " + *model_path + " --json");
    next.push_back("zo-engine doctor --mlx-model-artifacts-dir " + *model_path);
  } else if (model_status == "not_ready") {
    next.push_back("Pass --mlx-model-artifacts-dir <model-dir> to inspect a model.");
  } else if (!model_selected) {
    // With no model selected there is no path to suggest, so the advice is a ready-made alias and
    // the listing command.
    next.push_back("zo-engine serve qwen36-35b --port 31418");
    next.push_back("zo-engine models list");
  } else if (model_path) {
    next.push_back("zo-engine serve " + *model_path + " --port 31418");
  } else {
    next.push_back("zo-engine serve <model-dir> --port 31418");
  }

  Value ready_for = Value::array();
  // Both "ready" and "degraded" pass here. Model checks are added only when the model's own status
  // is "ready", so a machine can be ready to serve without them.
  if (result != "not_ready") {
    ready_for.push_back("serve");
    ready_for.push_back("python_sdk");
    if (model_status == "ready") ready_for.push_back("model_checks");
  }

  bool fully_available = bool_or_false(toolchain, "fully_available");
  std::optional<std::string> assets_status = text_opt(assets, "status");
  std::optional<std::string> assets_source = text_opt(assets, "source");
  // Chooses the most specific description. A full toolchain wins over the assets, and ready assets
  // found through the rpath are told apart from other ready assets. The text is used only in the
  // Metal branch below.
  std::string toolchain_detail = "Metal compiler or metallib missing";
  if (fully_available) {
    toolchain_detail = "Metal compiler and metallib available";
  } else if (assets_status == "ready" && assets_source == "rpath") {
    toolchain_detail = "MLX runtime resolved from the binary rpath; Metal compiler only needed for kernel rebuilds";
  } else if (assets_status == "ready") {
    toolchain_detail = "Bundled runtime assets available; Metal compiler only needed for kernel rebuilds";
  }
  Value model_check = Value::object();
  model_check.set("id", "model");
  model_check.set("status", model_status);
  model_check.set("selected", model_selected);
  // An explicit null keeps the "path" key present, so readers of the JSON see the same members
  // with or without a model.
  model_check.set("path", model_path ? Value(*model_path) : Value());
  Value checks = Value::array();
  // Both branches below add host, metal_toolchain and mlx_runtime in that order, so the list has
  // six entries with fixed positions and the model last. The tests index into it by position.
  checks.push_back(check("server_binary", server.ok, server.detail));
  checks.push_back(check("bench_binary", bench_probe.ok, bench_probe.detail));
  Value issues = list_or_empty(bench, "issues");
  if (cpu_runtime) {
    checks.push_back(check("host", runtime_ready, cpu_host_detail(*cpu_runtime, host)));
    Value metal = Value::object();
    metal.set("id", "metal_toolchain");
    metal.set("status", "not_applicable");
    metal.set("detail", "not applicable on this host: the CPU array runtime needs no Metal compiler or metallib");
    checks.push_back(std::move(metal));
    checks.push_back(
        check("mlx_runtime", runtime_ready, runtime_ready ? "CPU array runtime ready" : "CPU array runtime not ready"));
    // Drops the benchmark's issues copied above and starts again. At most one issue is added,
    // naming the missing features; a ready processor leaves the list empty.
    issues = Value::array();
    if (!runtime_ready) {
      issues.push_back("This processor lacks " + base::feature_list(cpu_runtime->missing) +
                       ", which the CPU array runtime's kernels need");
    }
  } else {
    checks.push_back(check("host", bool_or_false(bench_host, "supported_mlx_runtime"),
                           text_or(bench_host, "detected_soc", "unknown Apple Silicon") + " (" +
                               text_or(bench_host, "os", "unknown") + "/" + text_or(bench_host, "arch", "unknown") +
                               ")"));
    // Ready runtime assets are enough to pass without a compiler, which the detail text says is
    // needed only for kernel rebuilds.
    checks.push_back(check("metal_toolchain", fully_available || assets_status == "ready", toolchain_detail));
    checks.push_back(check("mlx_runtime", runtime_ready, bench_status));
  }
  checks.push_back(std::move(model_check));

  Value install = Value::object();
  install.set("version", kZoEngineVersion);
  install.set("mode", text_or(workflow, "mode", "unknown"));
  install.set("cwd", text_or(workflow, "cwd", "unknown"));
  Value source = Value::object();
  source.set("schema_version", text_or(bench, "schema_version", "unknown"));
  source.set("status", bench_status);
  source.set("details_command", "zo-engine-bench doctor --json");
  // Points into bench and may be null; the report receives a copy, or a JSON null when the member
  // is absent.
  const Value* stream = member(model, "expert_stream");

  Value report = Value::object();
  report.set("schema_version", "zo.engine.doctor.v1");
  report.set("result", result);
  report.set("ready_for", std::move(ready_for));
  report.set("install", std::move(install));
  // host is moved only now because the CPU host check above still reads its os and arch.
  report.set("host", std::move(host));
  report.set("checks", std::move(checks));
  report.set("issues", std::move(issues));
  report.set("model_issues", list_or_empty(model, "issues"));
  report.set("expert_stream", stream ? *stream : Value());
  report.set("next_actions", std::move(next));
  report.set("details_command", "zo-engine-bench doctor");
  report.set("source", std::move(source));
  return report;
}

// Works on the report alone and probes nothing, so any JSON value can be rendered: for a bare
// number every field prints as "unknown", "none" or an empty section.
std::string format_user_doctor_report(const Value& report) {
  const Value& host = object_or_null(report, "host");
  const Value& install = object_or_null(report, "install");
  std::string result = text_or(report, "result", "unknown");
  // Only the text form is softened, "not_ready" becoming "not ready". The report keeps the
  // underscore, which cmd_doctor compares against for its exit code.
  for (char& c : result) {
    if (c == '_') c = ' ';
  }
  auto ram = count_of(host, "ram_gib");
  auto gpu = count_of(host, "gpu_cores");
  std::vector<std::string> lines = {
      "De Durevo doctor",
      "",
      "Result: " + result,
      "",
      "Install:",
      "  version: " + text_or(install, "version", "unknown"),
      "  mode: " + text_or(install, "mode", "unknown"),
      "  host: " + text_or(host, "os", "unknown") + " " + text_or(host, "os_version", "unknown") + " (" +
          text_or(host, "arch", "unknown") + ")",
      "  RAM: " + (ram ? std::to_string(*ram) + " GiB" : std::string("unknown")),
      "  CPU cores: " + cpu_text(host),
      "  GPU cores: " + (gpu ? std::to_string(*gpu) : std::string("unknown")),
      "",
      "Checks:",
  };
  if (const Value* checks = member(report, "checks"); checks && checks->is_array()) {
    for (const Value& c : checks->items()) {
      std::string line = "  " + text_or(c, "id", "unknown") + ": " + text_or(c, "status", "unknown");
      // A check with a detail prints it. One without is taken to be the model check and prints its
      // selection and path, for example "model: ready (selected: true, path: /models/m)"; a null
      // path prints as "none".
      if (auto detail = text_opt(c, "detail")) {
        line += " - " + *detail;
      } else {
        const Value* selected = member(c, "selected");
        bool is_selected = selected && selected->is_bool() && selected->as_bool();
        line += std::string(" (selected: ") + (is_selected ? "true" : "false") +
                ", path: " + text_or(c, "path", "none") + ")";
      }
      lines.push_back(line);
    }
  }
  lines.push_back("");
  lines.push_back("Issues:");
  append_string_array(lines, member(report, "issues"));
  lines.push_back("");
  // The report stores null when the benchmark gave no stream, so the section and its blank line
  // appear only for an object. An empty object still counts and prints the full weights line.
  if (const Value* stream = member(report, "expert_stream"); stream && stream->is_object()) {
    lines.push_back(model_loading_line(*stream));
    lines.push_back("");
  }
  lines.push_back("Model issues:");
  append_string_array(lines, member(report, "model_issues"));
  lines.push_back("");
  lines.push_back("Next:");
  append_string_array(lines, member(report, "next_actions"));
  lines.push_back("");
  lines.push_back("More details: " + text_or(report, "details_command", "zo-engine-bench doctor"));
  std::string out;
  // Newlines go between lines only. The caller adds the last one.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

// Returns 0 or 1 by the report's result, the child's own code when that is not 0, or an error text
// when the child cannot be used.
CommandResult cmd_doctor(const std::vector<std::string>& args) {
  bool json_out = false, verbose = false;
  std::vector<std::string> pairs;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = arg_text(args[i]);
    if (a == "-h" || a == "--help") {
      // Help is answered as soon as it is met, so options after it are not examined, while a bad
      // option before it has already returned an error.
      write_stdout(kDoctorHelp);
      return 0;
    }
    if (a == "--json") {
      json_out = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--mlx-model-artifacts-dir") {
      // The bound is tested before ++i reads the value. The next argument is taken whatever it
      // looks like, even with a leading dash, and repeated options are all forwarded in the order
      // given.
      if (i + 1 >= args.size()) return base::err("--mlx-model-artifacts-dir requires a value");
      pairs.push_back(args[i]);
      pairs.push_back(args[++i]);
    } else if (a.empty() || a[0] != '-') {
      return base::err("doctor does not accept positional arguments");
    } else {
      return base::err("unknown doctor option: " + a);
    }
  }
  std::string bench = find_executable("zo-engine-bench");
  std::vector<std::string> bench_args = {"doctor"};
  if (verbose) {
    if (json_out) bench_args.push_back("--json");
    bench_args.insert(bench_args.end(), pairs.begin(), pairs.end());
    // The child's report is shown as it is, with nothing parsed or merged. Whatever comes back
    // from this call is handled as an error text.
    return base::err(exec_or_status(bench, bench_args));
  }
  // The child is always asked for JSON, whatever the user chose, because the report is built from
  // it; json_out affects only the printing at the end.
  bench_args.push_back("--json");
  bench_args.insert(bench_args.end(), pairs.begin(), pairs.end());
  std::vector<std::string> argv = {bench};
  argv.insert(argv.end(), bench_args.begin(), bench_args.end());
  // The benchmark doctor reads a few files and runs quick probes; a stuck one is stopped.
  auto out = base::run(argv, {}, std::chrono::minutes(10));
  if (!out.ok()) return base::err("failed to run " + bench + ": " + out.error().message);
  std::string stdout_text = base::utf8_lossy(out->stdout_data);
  // A view into stdout_text, which therefore has to live until the error message below has been
  // built.
  std::string_view trimmed = base::trim_unicode_white_space(stdout_text);
  auto doc = json::parse(trimmed);
  // Parsing comes before the exit code test, so a child that fails without printing JSON is
  // reported with its output rather than by a bare status.
  if (!doc.ok()) {
    return base::err("zo-engine-bench doctor did not emit valid JSON: " + doc.error().to_string() + "\nstdout:\n" +
                     std::string(trimmed));
  }
  std::string stderr_text = base::utf8_lossy(out->stderr_data);
  int code = child_exit_code(out->status);
  // The child's warnings are passed on even when it succeeds. They go to standard error, so they
  // do not mix with JSON on standard output.
  if (!stderr_text.empty()) write_stderr(stderr_text);
  // A failing child ends the command here with its own code, and no report is printed even though
  // its JSON was valid.
  if (code != 0) return code;
  Value report = user_doctor_report(*doc);
  if (json_out) {
    ZO_RETURN_IF_ERROR(print_json(report));
  } else {
    write_stdout(format_user_doctor_report(report) + "\n");
  }
  // The exit code follows the merged result, not the benchmark's status, so a CPU host can exit
  // with 0 while the benchmark said "not_ready".
  const Value* result = report.find("result");
  return result && result->is_string() && result->as_string() == "not_ready" ? 1 : 0;
}

}  // namespace zo::cli
