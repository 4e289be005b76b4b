// Server control: starting `zo-engine-server` as a background job for the chosen model,
// stopping it, watching its output for the listening line, probing /health through curl on a
// short-lived thread, and adopting a server found answering on the configured address.
#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/hub_cache.h"
#include "cli/toolkit.h"
#include "cli/tui/app.h"

namespace zo::tui {
namespace fs = std::filesystem;
namespace json = base::json;
namespace {

std::string trim_server_text(std::string_view s) { return std::string(base::trim_ascii_white_space(s)); }

// Runs the probe: curl with a one-second bound, then the answer decoded.
std::optional<ServerHealth> run_health_probe(const std::string& curl, std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // curl limits itself to one second, and the longer outer limit covers a curl that fails to exit.
  // Without a fail option curl also succeeds on HTTP error statuses, so the decision rests on the
  // body.
  auto out =
      base::run({curl, "-sS", "-m", "1", "--connect-timeout", "1", "-H", "Accept: application/json", url + "/health"},
                {}, std::chrono::milliseconds(5000));
  if (!out.ok() || out->timed_out || !out->status.success()) return std::nullopt;
  return parse_health_answer(base::utf8_lossy(out->stdout_data));
}

}  // namespace

// ----- pure helpers -----

bool serve_host_valid(std::string_view host) {
  for (char c : base::trim_ascii_white_space(host)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool serve_port_valid(std::string_view port) {
  std::string_view p = base::trim_ascii_white_space(port);
  // Blank is valid and stands for the default port, 31418.
  if (p.empty()) return true;
  if (p[0] == '+') p.remove_prefix(1);
  // A lone plus sign has no digits and is refused.
  if (p.empty()) return false;
  // Leading zeros are digits like any other ("08080" is port 8080); the value is bounded as it
  // is read, so a long run of digits cannot overflow.
  std::uint32_t value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + std::uint32_t(c - '0');
    if (value > 65535) return false;
  }
  // Only zero is left to refuse here, whether written "0" or "000".
  return value >= 1;
}

std::optional<std::string> server_base_url(std::string_view host, std::string_view port) {
  if (!serve_host_valid(host) || !serve_port_valid(port)) return std::nullopt;
  std::string h = trim_server_text(host), p = trim_server_text(port);
  if (h.empty()) h = "127.0.0.1";
  if (p.empty()) p = "31418";
  if (h.find(':') != std::string::npos && h[0] != '[') return "http://[" + h + "]:" + p;
  return "http://" + h + ":" + p;
}

// Accepts a JSON object whose status is the string "ok". The model id is optional, so a healthy
// answer may leave it unset.
std::optional<ServerHealth> parse_health_answer(std::string_view body) {
  auto value = json::parse(body);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const json::Value* status = value->find("status");
  if (!status || !status->is_string() || status->as_string() != "ok") return std::nullopt;
  const json::Value* service = value->find("service");
  // A service name that differs marks some other program on the port; an answer with no service
  // name is still accepted.
  if (service && service->is_string() && service->as_string() != "zo-engine-server") return std::nullopt;
  ServerHealth health;
  if (const json::Value* id = value->find("model_id"); id && id->is_string()) health.model_id = id->as_string();
  return health;
}

bool is_listening_line(std::string_view line) {
  const std::string lower = base::ascii_lowercase(line);
  if (lower.find("listening on http://") != std::string::npos) return true;
  return lower.find("preview listening") != std::string::npos &&
         (lower.find("bind_address=") != std::string::npos || lower.find("listening on") != std::string::npos);
}

// Makes three passes, each from the newest line back: strong markers, then the looser "error" or
// "failed", then any line that is not blank. An old "Error: no memory" therefore wins over a newer
// "failed to load". Returns nothing only when the log is empty or all blank.
std::optional<std::string> pick_server_error_line(const std::vector<std::string>& log) {
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    const std::string t = trim_server_text(*it);
    // "Error:" must begin the trimmed line, while the other markers may stand anywhere; case
    // matters for all of them.
    if ((t.size() >= 6 && t.starts_with("Error:")) || it->find("ERROR") != std::string::npos ||
        it->find("panic") != std::string::npos || it->find("could not") != std::string::npos ||
        it->find("InvalidInput") != std::string::npos || it->find("failed to launch") != std::string::npos ||
        it->find("Address already in use") != std::string::npos) {
      return *it;
    }
  }
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    const std::string t = trim_server_text(*it);
    // Lines starting with "mlx error:" are passed over here but can still be returned by the last
    // pass.
    if (t.empty() || (t.size() >= 10 && base::ascii_lowercase(t.substr(0, 10)) == "mlx error:")) continue;
    if (it->find("error") != std::string::npos || it->find("failed") != std::string::npos) return *it;
  }
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (!trim_server_text(*it).empty()) return *it;
  }
  return std::nullopt;
}

// ----- state views -----

bool App::server_up() const { return own_server_running() || (server_external && server_ready); }

std::optional<std::string> App::configured_server_url() const { return server_base_url(serve_host, serve_port); }

std::optional<std::string> App::server_error_line() const {
  // A running job has no error line, even if its log already mentions errors.
  if (!server_job || !server_job->exited()) return std::nullopt;
  return pick_server_error_line(server_job->log);
}

// Compares names, as no index of the served variant is kept. server_model holds the label after a
// launch from here, or the model id an external server reported, so both spellings are tried. An
// unknown model matches nothing.
bool App::is_served_variant(std::size_t family, std::size_t variant) const {
  if (!server_up() || family >= families.size() || variant >= families[family].variants.size()) return false;
  if (!server_model) return false;
  const Variant& v = families[family].variants[variant];
  return *server_model == families[family].display_name() + " " + v.precision() || *server_model == v.label;
}

// ----- starting and stopping -----

bool App::check_serve_address() {
  if (!serve_host_valid(serve_host)) {
    toast_error("host must be a hostname or IP address");
    return false;
  }
  if (!serve_port_valid(serve_port)) {
    toast_error("port must be 1-65535");
    return false;
  }
  return true;
}

// Callers check the address and server_up first. True means only that the process was launched;
// readiness comes later from tick_server or a health answer.
bool App::spawn_server(const std::optional<std::string>& preset, const std::optional<std::string>& model_dir,
                       const std::string& label) {
  if (server_job) server_job->cancel();
  // Clears what belonged to the previous server. The scan position must restart with the new log,
  // and dropping health_rx discards an answer still on its way for the old address.
  server_ready = false;
  served_dir.reset();
  server_scan_pos = 0;
  server_external = false;
  health_rx.reset();
  last_probe_at.reset();
  last_probed_url.reset();
  server_log_scrolled = false;

  const std::string program = server_program.value_or(cli::find_executable("zo-engine-server"));
  std::string bind_host = trim_server_text(serve_host), bind_port = trim_server_text(serve_port);
  if (bind_host.empty()) bind_host = "127.0.0.1";
  if (bind_port.empty()) bind_port = "31418";
  std::vector<std::string> argv = {program, "--host", bind_host, "--port", bind_port, "--mlx"};
  // A preset with a known directory uses that directory; without one, the server is told to
  // resolve the files from the cache. A directory alone is enough for a local model, and having
  // neither is an error.
  if (preset) {
    argv.insert(argv.end(), {"--preset", *preset});
    if (model_dir) {
      argv.insert(argv.end(), {"--mlx-model-artifacts-dir", *model_dir});
    } else {
      argv.insert(argv.end(), {"--resolve-model-artifacts", "hf-cache"});
    }
  } else if (model_dir) {
    argv.insert(argv.end(), {"--mlx-model-artifacts-dir", *model_dir});
  } else {
    constexpr std::string_view kNoArtifacts = "no server artifact path could be resolved for this download";
    // The failed job takes the place of a real one, so server_job is set although nothing was
    // launched.
    server_job = Job::failed(std::string(kNoArtifacts));
    server_url.reset();
    server_model.reset();
    toast_error(std::string(kNoArtifacts));
    return false;
  }
  last_server_argv = argv;
  auto job = Job::spawn_with_stdin(argv, std::nullopt, std::nullopt);
  if (!job.ok()) {
    const std::string error = job.error().message;
    server_job = Job::failed("failed to launch server (" + base::utf8_lossy(program) + "): " + error);
    server_url.reset();
    server_model.reset();
    toast_error("failed to launch server: " + error);
    return false;
  }
  // Added before the move below, after which job no longer owns the log.
  job->log.push_back("spawning " + program + " for " + label);
  server_job = std::move(*job);
  // The URL is fixed at launch, so later edits to the fields do not change where this server is
  // probed.
  server_url = configured_server_url();
  server_model = label;
  served_dir = model_dir;
  return true;
}

bool App::serve_installed(std::size_t family, std::size_t variant) {
  if (!check_serve_address()) return false;
  if (server_up()) {
    toast_warn("stop the running server first (x on Serve)");
    return false;
  }
  // The indexes come from a list built earlier, so they are checked again before use.
  if (family >= families.size() || variant >= families[family].variants.size()) return false;
  const Variant& v = families[family].variants[variant];
  return spawn_server(v.preset, repo_snapshot_dir(v.repo_id), v.label);
}

bool App::serve_local_model(const LocalModel& model) {
  if (!check_serve_address()) return false;
  if (server_up()) {
    toast_warn("Stop the running server before serving another model");
    return false;
  }
  // The complete flag was set earlier, so the files on disk are also checked at launch.
  if (!model.complete || !cli::snapshot_has_complete_weights(model.snapshot)) {
    toast_error("Snapshot is incomplete — refresh or finish downloading this model");
    return false;
  }
  return spawn_server(std::nullopt, model.snapshot, model.repo_id);
}

bool App::start_server_for_download(std::size_t row) {
  if (!check_serve_address()) return false;
  if (server_up()) {
    toast_warn("stop the running server first (x on Serve)");
    return false;
  }
  if (row >= downloads.size() || !downloads[row].finished_ok()) return false;
  const DownloadTask& d = downloads[row];
  // Prefers the path the download reported and falls back to the snapshot directory of its
  // repository. If both are missing, spawn_server can still go by the preset.
  std::optional<std::string> dir = d.output_path();
  if (!dir) dir = repo_snapshot_dir(d.repo);
  const std::optional<std::string> preset = d.preset;
  const std::string label = d.label;
  return spawn_server(preset, dir, label);
}

void App::stop_server() {
  // Both facts are read before the resets below, which would make them false.
  const bool was_external = server_external;
  const bool own_running = own_server_running();
  served_dir.reset();
  if (server_job) server_job->cancel();
  server_job.reset();
  server_url.reset();
  server_ready = false;
  server_scan_pos = 0;
  server_model.reset();
  server_external = false;
  health_rx.reset();
  last_probe_at.reset();
  last_probed_url.reset();
  server_log_scrolled = false;
  if (was_external && !own_running) toast_warn("detached external server — stop the process outside the TUI");
}

// ----- the server step of each tick -----

App::ServerStep App::tick_server() {
  // Records the state before anything changes; server_notices compares against it later to find
  // what became ready or failed.
  ServerStep step;
  step.ready_before = server_ready;
  step.external_before = server_external;
  step.starting_before = own_server_running() && !server_ready;
  if (server_job) {
    if (server_job->tick().changed) step.changed = true;
    if (server_job->exited()) {
      // A server that stops after being ready is reported here. One that exits while loading is
      // only cleared, and server_notices reports it. The job is kept in both cases, so its log
      // stays readable.
      if (server_ready && !server_external) {
        server_ready = false;
        toast_warn("server stopped — restart it on Serve");
        server_url.reset();
        server_model.reset();
      } else if (!server_ready && !server_external) {
        server_url.reset();
        server_model.reset();
      }
    } else if (server_ready) {
      server_external = false;
    } else {
      // server_scan_pos counts lines since the job began, including those since dropped from the
      // front of the log. At position 120 with 100 dropped, scanning starts at index 20; with 150
      // dropped it starts at 0.
      const std::uint64_t first = server_job->dropped_lines;
      const std::size_t from = server_scan_pos > first ? std::size_t(server_scan_pos - first) : 0;
      for (std::size_t i = from; i < server_job->log.size(); ++i) {
        if (is_listening_line(server_job->log[i])) {
          server_ready = true;
          server_external = false;
          break;
        }
      }
      // Moves past everything present, so a line is not examined again on the next tick.
      server_scan_pos = server_job->dropped_lines + server_job->log.size();
    }
  }
  // Runs after the log scan, so a listening line found in this tick already spares a probe.
  tick_server_health_probe();
  return step;
}

void App::tick_server_health_probe() {
  // An own running server is probed at its launch address; otherwise the address now in the fields
  // is used, which is how an external server is found.
  auto probe_url = [&]() -> std::optional<std::string> {
    if (own_server_running() && server_url) return server_url;
    return configured_server_url();
  };
  if (health_rx) {
    auto msg = health_rx->try_recv();
    // Empty means the probe is still running. Any other error means it ended without an answer,
    // and a new probe may start below.
    if (!msg.ok() && msg.error() == base::RecvError::kEmpty) return;  // at most one probe in flight
    health_rx.reset();
    if (msg.ok()) {
      const std::optional<std::string> url = probe_url();
      // An answer for an address no longer wanted is thrown away. Forgetting that address also
      // lifts the one-second wait, so the current one is probed in this same tick.
      if (url != last_probed_url) {
        last_probed_url.reset();  // stale: the address changed while it ran
      } else {
        apply_health(*msg, url);
        return;
      }
    }
  }
  // Once the own server is ready, its process state is enough to notice that it stopped.
  if (own_server_running() && server_ready && !server_external) return;
  const std::optional<std::string> url = probe_url();
  if (!url) return;
  const Clock::time_point now = Clock::now();
  // The same address is probed at most once a second; a changed one is probed at once.
  if (last_probed_url == url && last_probe_at && now - *last_probe_at < std::chrono::seconds(1)) return;
  last_probe_at = now;
  last_probed_url = url;
  auto [tx, rx] = base::channel<std::optional<ServerHealth>>();
  health_rx = std::move(rx);
  // The thread owns copies of all it needs and touches no App state, so it may outlive the
  // receiver. The result of send is ignored because spawn_server and stop_server can drop the
  // receiver first.
  std::thread([tx = std::move(tx), curl = curl_program, u = *url] {
    (void)tx.send(run_health_probe(curl, u));
  }).detach();
}

void App::apply_health(const std::optional<ServerHealth>& health, const std::optional<std::string>& url) {
  const bool live = own_server_running();
  if (!health) {
    // A failed probe ends only an external server. An own server that is still loading does not
    // answer yet, and that is no sign of failure.
    if (server_external && !live) {
      server_ready = false;
      server_external = false;
      server_url.reset();
      server_model.reset();
    }
    return;
  }
  if (url) {
    std::string u = *url;
    while (!u.empty() && u.back() == '/') u.pop_back();
    server_url = u;
  }
  // A good answer makes the server ready even if no listening line was seen in its log.
  server_ready = true;
  if (live) {
    server_external = false;
  } else {
    // With no own process alive, whatever answered is external. The old job goes, and its log with
    // it.
    server_external = true;
    server_job.reset();
    if (health->model_id) server_model = health->model_id;
  }
}

bool App::server_notices(const ServerStep& step) {
  // Acts only on the change from not ready to ready, so a toast is not repeated on later ticks.
  if (server_ready && !step.ready_before) {
    if (chat_when_ready) {
      chat_when_ready = false;
      // An open modal or a field being typed in keeps the user on the current screen; the toast
      // still appears.
      const bool typing = (screen == Screen::kServe && serve_focus != 0) ||
                          (screen == Screen::kModels && models_step == 0 && models_search_active);
      if (!modal && !typing && screen != Screen::kChat) navigate_to(Screen::kChat);
      toast_success("Server ready — type a message");
    } else if (server_external && !step.external_before) {
      toast_success("Found running server — press t Chat");
    } else {
      toast_success("Server ready — press t Chat");
    }
  } else if (!server_ready && step.starting_before && server_job && server_job->exited()) {
    // Needs a server that was starting when the step was recorded, so an exit is reported once.
    toast_error("server failed to start — " + server_error_line().value_or("see Serve log"));
  }
  // True when the log, the readiness or the external state changed during this step.
  return step.changed || server_ready != step.ready_before || server_external != step.external_before;
}

}  // namespace zo::tui
