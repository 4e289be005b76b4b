#include "cli/tui/entry.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/env.h"
#include "cli/host_probe.h"
#include "cli/hub_cache.h"
#include "cli/tui/app.h"
#include "cli/tui/jobs.h"
#include "cli/tui/metrics.h"
#include "cli/tui/term/terminal.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace {

// Off a Mac there is no `sysctl hw.memsize`, so without this stand-in (MemTotal of
// /proc/meminfo) the memory total, and with it every fit hint, would be absent on Linux.
std::optional<std::uint64_t> proc_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> name >> kib >> unit) {
    if (name == "MemTotal:") return kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::string> read_whole_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

// The start-up host facts. Where the macOS keys give nothing (any host but a Mac) the CPU count
// comes from sysconf and the one-minute load from /proc/loadavg, as the memory total does from
// /proc/meminfo; otherwise Home would show these figures as unknown on every Linux host.
HostFacts probe_host_facts() {
  HostFacts h;
  h.disk_free_bytes = free_disk_bytes(cli::default_hf_cache_root());
  if (auto text = sysctl_text("hw.memsize")) h.memory_bytes = base::parse_uint(*text);
  if (!h.memory_bytes) h.memory_bytes = proc_memory_bytes();
  h.logical_cpus = sysctl_u32("hw.logicalcpu");
  if (!h.logical_cpus) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) h.logical_cpus = std::uint32_t(n);
  }
  h.performance_cores = sysctl_u32("hw.perflevel0.logicalcpu");
  if (!h.performance_cores) h.performance_cores = sysctl_u32("hw.perflevel0.physicalcpu");
  h.efficiency_cores = sysctl_u32("hw.perflevel1.logicalcpu");
  if (!h.efficiency_cores) h.efficiency_cores = sysctl_u32("hw.perflevel1.physicalcpu");
  h.load_1m = parse_loadavg_1m(sysctl_text("vm.loadavg").value_or(""));
  if (!h.load_1m) {
    if (auto text = read_whole_file("/proc/loadavg")) h.load_1m = parse_loadavg_1m(*text);
  }
  return h;
}

std::string tui_help_text() {
  return "zo-engine tui — guided model downloader, server launcher, and chat.\n"
         "\n"
         "Screens: 1 Home · 2 Models · 3 Downloads · 4 Serve · 5 Chat.\n"
         "Home shows your hardware and a Quick start action.  The Models\n"
         "wizard walks family -> size (with RAM-fit info) -> a confirm\n"
         "summary before anything is downloaded. Published MTP/assistant\n"
         "artifacts are already included in the selected snapshot.\n"
         "Downloads run in a background queue with live progress; Serve\n"
         "launches zo-engine-server; Chat streams replies with markdown,\n"
         "live tok/s stats, prompt history (↑), and /clear /copy /retry.\n"
         "Keys: 1-5 screens (Ctrl+1-5 while typing) · ↑↓ move · Enter select\n"
         "· b next step · Esc back one level · ? help · q quit\n"
         "(quitting asks first while jobs are running).\n"
         "Theme: ZO_TUI_THEME=light|mono · NO_COLOR disables color.\n";
}

cli::CommandResult cmd_tui(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      cli::write_stdout(tui_help_text());
      return 0;
    }
  }
  if (!::isatty(STDOUT_FILENO)) return base::err(std::string("zo-engine tui needs an interactive terminal"));
  install_theme();
  auto opened = Terminal::open();
  if (!opened.ok()) return base::err("failed to initialize terminal: " + opened.error());
  std::unique_ptr<Terminal> term = std::move(*opened);
  // Killed instead of quitting (SIGTERM, SIGHUP when the terminal closes, SIGQUIT, SIGINT): the
  // children this interface started are ended as the quit steps would end them and the terminal
  // is restored, so no download or server is left running without an owner and the shell is
  // not left in raw mode.
  Terminal::set_signal_hook(kill_running_job_groups);
  term->enable_extras();

  std::optional<std::string> loop_error;
  {
    App app(probe_host_facts());
    app.reload_local_models();
    app.start_hub_catalog();
    bool dirty = true;
    while (true) {
      if (dirty) {
        auto st = term->draw([&](Buffer& buf) { app.draw(buf); });
        if (!st.ok()) {
          loop_error = st.error();
          break;
        }
      }
      dirty = false;
      auto ev = term->poll_event(std::chrono::milliseconds(100));
      if (!ev.ok()) {
        loop_error = ev.error();
        break;
      }
      if (*ev) {
        dirty = true;
        app.on_event(**ev);
        while (true) {
          auto more = term->poll_event(std::chrono::milliseconds(0));
          if (!more.ok()) {
            loop_error = more.error();
            break;
          }
          if (!*more) break;
          app.on_event(**more);
        }
        if (loop_error) break;
      }
      if (app.tick()) dirty = true;
      if (app.should_quit) {
        // Quit steps: every queued or running download is cancelled (a running one's process
        // group killed), and so are the server started here and the chat request; a server
        // found running elsewhere is left alone.
        app.cancel_all_downloads();
        if (app.server_job) app.server_job->cancel();
        if (app.chat.reply_job) {
          app.chat.reply_job->cancel();
          app.chat.reply_job.reset();
        }
        break;
      }
    }
  }
  term->disable_extras();
  if (auto st = term->restore(); !st.ok()) cli::write_stderr("Failed to restore terminal: " + st.error() + "\n");
  if (auto st = term->show_cursor(); !st.ok()) cli::write_stderr("Failed to show the cursor: " + st.error() + "\n");
  if (loop_error) return base::err("tui error: " + *loop_error);
  return 0;
}

}  // namespace zo::tui
