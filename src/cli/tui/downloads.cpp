// The download queue (tasks run one at a time as the program's own `download` command, their
// progress lines and finishing) and the Downloads screen: its keys, actions and the panes of
// its transfer and library views.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/download.h"
#include "cli/hub_cache.h"
#include "cli/tui/app.h"
#include "cli/tui/term/layout.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace fs = std::filesystem;
namespace json = base::json;
namespace {

std::string trimmed_text(std::string_view s) { return std::string(base::trim_ascii_white_space(s)); }

// "2m33s", "1h00m", "59s".
std::string eta_text(std::uint64_t t) {
  char out[48];
  // Hours drop the seconds: 3725 gives "1h02m", while 153 gives "2m33s". The two-digit padding
  // keeps "1h02m" from reading as "1h2m".
  if (t >= 3600) {
    std::snprintf(out, sizeof out, "%lluh%02llum", (unsigned long long)(t / 3600), (unsigned long long)(t % 3600 / 60));
  } else if (t < 60) {
    std::snprintf(out, sizeof out, "%llus", (unsigned long long)t);
  } else {
    std::snprintf(out, sizeof out, "%llum%02llus", (unsigned long long)(t / 60), (unsigned long long)(t % 60));
  }
  return out;
}

// A one-row gauge of whole cells with its label centred over it.
void draw_gauge_row(Buffer& buf, Rect area, double ratio, std::string_view label, Color filled, Color rest) {
  if (area.empty()) return;
  const Palette& p = palette();
  // Rounding down means the bar is full only at a ratio of 1: 0.999 of 50 cells fills 49.
  const std::uint16_t fill = std::uint16_t(std::floor(std::clamp(ratio, 0.0, 1.0) * area.width));
  // The whole row gets the background of the rest first, and the filled part is then painted over
  // it.
  buf.set_style(area, Style{}.with_bg(rest));
  if (fill > 0) buf.set_style(Rect{area.x, area.y, fill, 1}, Style{}.with_bg(filled));
  const std::size_t w = std::min<std::size_t>(text_width(label), area.width);
  // Centres the label: 7 columns in a 20-column row start 6 from the left. The position has 32
  // bits, so adding widths near the right edge cannot wrap.
  std::uint32_t x = area.x + std::uint32_t(area.width - w) / 2;
  for (const CodePoint& cp : code_points(label)) {
    const std::size_t cw = text_width(cp.bytes);
    // Stops before a character that would cross the edge, so a two-column character is never cut
    // in half.
    if (x + cw > area.right()) break;
    // Each label cell keeps the background of the part of the bar it lies over.
    const bool over_fill = x < std::uint32_t(area.x) + fill;
    Style st = fg(over_fill ? p.on_accent : p.text).with_bg(over_fill ? filled : rest);
    buf.set_stringn(std::uint16_t(x), area.y, cp.bytes, cw, st);
    x += std::uint32_t(cw);
  }
}

// One column per sample from the oldest, scaled to the largest, in eighth-block characters.
void draw_sparkline(Buffer& buf, Rect area, const std::deque<std::uint64_t>& samples, Color colour) {
  static constexpr std::string_view kBars[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  // The test for samples must come first, as the largest element of an empty queue cannot be read.
  if (area.empty() || samples.empty()) return;
  const std::uint64_t top = *std::max_element(samples.begin(), samples.end());
  const std::size_t n = std::min<std::size_t>(samples.size(), area.width);
  for (std::size_t i = 0; i < n; ++i) {
    // Rounds to eighths of the largest sample: with a top of 400, a sample of 100 gives level 2.
    // When all samples are zero the level is 0, without a division by zero.
    std::size_t level = top == 0 ? 0 : std::size_t(std::llround(double(samples[i]) / double(top) * 8.0));
    buf.set_stringn(std::uint16_t(area.x + i), area.y, kBars[std::min<std::size_t>(level, 8)], 1, fg(colour));
  }
}

// The last component of a path, or "" when it has none.
std::string last_component(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  // A path with a trailing slash has an empty file name, so its parent is asked: "/m/foo/" gives
  // "/m/foo" and then "foo".
  if (name.empty()) name = fs::path(path).parent_path().filename().string();
  return name;
}

}  // namespace

// A Mac shows a folder with `open`; on Linux `open` is the virtual-terminal program (openvt),
// which would fail or start a console instead, so there the desktop's `xdg-open` does it.
bool open_in_file_manager(const std::string& path, bool wait) {
#ifdef __APPLE__
  const char* program = "open";
#else
  const char* program = "xdg-open";
#endif
  // Its output is discarded: written to the terminal it would land inside the frame, where it
  // stays, since a redraw writes only the cells that changed.
  base::ProcessOptions opts;
  // Without an input of its own, the child would share the terminal and could take key presses
  // meant for the screen.
  opts.stdin_mode = base::Stdio::kNull;
  opts.stdout_mode = opts.stderr_mode = base::Stdio::kNull;
  auto child = base::Child::spawn({program, path}, opts);
  if (!child.ok()) return false;
  if (!wait) {
    // A detached thread waits for the child, so it does not remain as a zombie and the screen is
    // not held up. The true returned here means only that the program started.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return true;
  }
  // With wait set, the caller is blocked until the program exits, and true means that it reported
  // success.
  auto status = child->wait();
  return status.ok() && status->success();
}

// ----- tasks -----

std::string DownloadTask::status_label() const {
  // Tested first because a cancelled task may still hold a job, whose exit code would otherwise
  // label it as failed or ready.
  if (cancelled) return "cancelled";
  if (!job) return "queued";
  // An empty exit code is not equal to 0 and also fails the next test, so a job that has not ended
  // falls through to "running".
  if (job->exit_code == 0) return "ready";
  if (job->exit_code) return "failed (" + std::to_string(*job->exit_code) + ")";
  return "running";
}

std::optional<double> DownloadTask::progress_ratio() const {
  // An unknown or zero size has no ratio; this also avoids dividing by zero.
  if (!expected_bytes || *expected_bytes == 0) return std::nullopt;
  const double b = job ? double(job->bytes_on_disk) : 0.0;
  // The size on disk may pass the expected one, so the ratio is capped at 1.
  return std::min(b / double(*expected_bytes), 1.0);
}

std::optional<std::string> DownloadTask::output_path() const {
  // The path recorded on success comes first, then the requested folder, and only then a search of
  // the log.
  if (output) return output;
  if (dest) return dest;
  if (job) return parse_output_path_from_log(job->log);
  return std::nullopt;
}

// Tries three kinds of evidence, from the exact summary object to the loosest text, and the first
// match wins. The first two passes read from the newest line back, so a later line overrides an
// earlier one; the last reads forward because it needs the line after a marker.
std::optional<std::string> parse_output_path_from_log(const std::vector<std::string>& log) {
  if (log.empty()) return std::nullopt;
  // 1. The download command's summary object.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    std::string line = trimmed_text(*it);
    if (!std::string_view(line).starts_with("{")) continue;
    auto value = json::parse(line);
    if (!value.ok() || !value->is_object()) continue;
    const json::Value* schema = value->find("schema_version");
    // The schema tells the summary apart from other JSON lines in the same log, such as progress
    // events.
    if (!schema || !schema->is_string() || schema->as_string() != cli::kDownloadSchema) continue;
    const json::Value* dest = value->find("dest");
    if (dest && dest->is_string()) {
      std::string path = trimmed_text(dest->as_string());
      if (!path.empty()) return path;
    }
  }
  // 2. Lines that name a path.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    std::string line = trimmed_text(*it);
    for (std::string_view prefix : {"Path:", "Output dir:"}) {
      if (std::string_view(line).starts_with(prefix)) {
        std::string rest = trimmed_text(std::string_view(line).substr(prefix.size()));
        if (!rest.empty()) return rest;
      }
    }
    // A label with nothing after it ends the work on this line, so it is not searched for a serve
    // command as well.
    if (std::string_view(line).starts_with("Path:") || std::string_view(line).starts_with("Output dir:")) continue;
    constexpr std::string_view kServe = "zo-engine serve ";
    if (std::size_t at = line.find(kServe); at != std::string::npos) {
      std::string rest = trimmed_text(std::string_view(line).substr(at + kServe.size()));
      // Takes the first word after the command, so "zo-engine serve /m/foo --x" gives "/m/foo".
      // Without white space the search returns npos and the whole rest is kept.
      std::string word = rest.substr(0, rest.find_first_of(" \t\n\r\f\v"));
      // Only an absolute path counts; a command that names a model in another way is passed over.
      if (std::string_view(word).starts_with("/")) return word;
    }
  }
  // 3. The line after "... ready at:".
  bool after_marker = false;
  for (const std::string& raw : log) {
    std::string line = trimmed_text(raw);
    // Only the line directly below the marker can match: a blank one is not returned, and the
    // assignment that follows then clears the flag.
    if (after_marker && !line.empty()) return line;
    after_marker = line == "Sidecar ready at:" || std::string_view(line).ends_with("package ready at:") ||
                   std::string_view(line).ends_with("package ready at");
  }
  return std::nullopt;
}

// Returns the file name of a progress line, or nothing for other output, so callers can pass it
// each log line without sorting them first.
std::optional<std::string> progress_event_file(std::string_view line) {
  auto value = json::parse(base::trim_ascii_white_space(line));
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const json::Value* event = value->find("event");
  const json::Value* done = value->find("done");
  const json::Value* total = value->find("total");
  const json::Value* file = value->find("file");
  // Both counts must be present as unsigned whole numbers for the event to be accepted, though
  // only the file name is returned; the screens take their byte counts from the job.
  auto whole = [](const json::Value* v) { return v && v->is_number() && v->is_u64(); };
  if (!event || !event->is_string() || event->as_string() != "progress") return std::nullopt;
  if (!whole(done) || !whole(total) || !file || !file->is_string()) return std::nullopt;
  return file->as_string();
}

std::string download_error_summary(const Job& job) {
  std::optional<std::string> message;
  // Searches from the newest line back for an object with an "errors" list and takes the first
  // string in it. An empty or stringless list leaves the search going.
  for (auto it = job.log.rbegin(); it != job.log.rend() && !message; ++it) {
    auto value = json::parse(*it);
    if (!value.ok() || !value->is_object()) continue;
    const json::Value* errors = value->find("errors");
    if (!errors || !errors->is_array()) continue;
    for (const json::Value& e : errors->items()) {
      if (e.is_string()) {
        message = e.as_string();
        break;
      }
    }
  }
  if (!message) {
    // Without such an object, the oldest line that is neither blank nor starts with "{" is used,
    // so progress events are not shown as the error.
    for (const std::string& line : job.log) {
      std::string t = trimmed_text(line);
      if (!t.empty() && t[0] != '{') {
        message = line;
        break;
      }
    }
  }
  // Reached when the log is empty or holds nothing but blank lines and JSON without a usable
  // error; -1 stands in for an absent exit code.
  if (!message) message = "Download exited with code " + std::to_string(job.exit_code.value_or(-1));
  // An empty message says nothing, so it gets a text of its own; a message whose first line is
  // empty is shown as that line.
  if (message->empty()) message = "Download failed";
  std::string first = message->substr(0, message->find('\n'));
  // The "\r" is removed only as part of a line break, so "Boom\r\nmore" gives "Boom".
  if (!first.empty() && first.back() == '\r' && message->find('\n') != std::string::npos) first.pop_back();
  // Limits the text to about 300 bytes and cuts at a character boundary, so a multi-byte character
  // is not split.
  return first.substr(0, char_boundary(first, 300));
}

// ----- the queue -----

void App::add_download(DownloadTask task) {
  // Copied before the task is moved into the list, since the message below still needs it.
  std::string label = task.label;
  downloads.push_back(std::move(task));
  downloads_library = false;
  // The log scroll position belongs to the selected task, so it is reset only when the selection
  // really moves to the new last row.
  if (selected_download != downloads.size() - 1) {
    selected_download = downloads.size() - 1;
    downloads_log_scrolled = false;
  }
  start_next_queued_download();
  toast(label + " queued");
  screen = Screen::kDownloads;
}

// Starts the oldest waiting task if none is running. Callers may call it at any time: with a
// running task or an empty queue it does nothing.
void App::start_next_queued_download() {
  for (const DownloadTask& d : downloads) {
    if (d.running()) return;
  }
  // Waiting means neither cancelled nor given a job, so finished and failed tasks, which keep
  // their jobs, are not picked again.
  auto next =
      std::find_if(downloads.begin(), downloads.end(), [](const DownloadTask& d) { return !d.cancelled && !d.job; });
  if (next == downloads.end()) return;
  // A program set in download_program is used as it is; otherwise the path of the running
  // executable is looked up, so the same program runs its own command.
  std::optional<std::string> program = download_program;
  if (!program) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      // A failure to start is stored as a failed job, so the row shows it, can be retried, and is
      // not taken for a waiting task again.
      next->job = Job::failed("failed to resolve zo-engine executable: " + base::os_error_text(ec.value()));
    } else {
      program = exe.string();
    }
  }
  if (program) {
    // The progress switch asks for the JSON lines from which tick_downloads learns the current
    // file.
    std::vector<std::string> argv = {*program, "download", next->target, "--progress-json"};
    if (next->dest) {
      argv.push_back("--dest");
      argv.push_back(*next->dest);
    }
    auto job = Job::spawn_with_stdin(argv, std::nullopt, next->watch_dir);
    next->job = job.ok() ? std::move(*job) : Job::failed("failed to launch download: " + job.error().message);
  }
  // Each path above has set a job by now. One that has already exited here is usually a failed
  // start, and its first log line is shown at once.
  if (next->job->exited() && !next->job->log.empty()) toast_error(next->job->log.front());
}

// Advances the jobs and handles those that ended since the last call. Returns whether anything
// changed, a finish included.
bool App::tick_downloads() {
  bool changed = false;
  // Results are collected first and acted on after the loop, when no reference to a task is held.
  // Nothing in the loop adds or removes tasks, so the stored indices match the list.
  std::vector<std::size_t> successes;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    DownloadTask& d = downloads[i];
    if (!d.job) continue;
    // Compared with the state after the tick, so each job's end is handled once and not again on
    // later ticks.
    const bool exited_before = d.job->exited();
    Job::TickResult r = d.job->tick();
    if (r.changed) changed = true;
    for (const std::string& line : r.lines) {
      // Keeps the previous name when a line is not a progress event, so the last file seen stays
      // on the screen.
      if (auto file = progress_event_file(line)) d.current_file = std::move(*file);
    }
    if (exited_before || !d.job->exited()) continue;
    changed = true;
    if (d.job->exit_code == 0) {
      // A recorded output is kept; otherwise the log is searched, and the repository's snapshot
      // folder is the fallback.
      if (!d.output) {
        d.output = parse_output_path_from_log(d.job->log);
        if (!d.output) d.output = repo_snapshot_dir(d.repo);
      }
      successes.push_back(i);
    } else if (!d.cancelled) {
      failures.push_back(d.label);
    }
  }
  for (const std::string& label : failures) toast_error(label + " failed — press r to retry");
  for (std::size_t i : successes) {
    reload_families();
    downloads_library = false;
    if (selected_download != i) {
      selected_download = i;
      downloads_log_scrolled = false;
    }
    // The screen is not switched while a dialog is open, in the chat, while a Serve field other
    // than the first has the focus, or during a model search, as this would redirect the user's
    // typing.
    const bool may_switch = !modal && screen != Screen::kChat && !(screen == Screen::kServe && serve_focus != 0) &&
                            !(screen == Screen::kModels && models_step == 0 && models_search_active);
    const std::string label = downloads[i].label;
    if (serve_after_download) {
      // Cleared before starting, so when several downloads finish in one tick only the first of
      // them starts the server.
      serve_after_download = false;
      toast_success(label + " ready — starting server…");
      if (may_switch) navigate_to(Screen::kServe);
      // Without a server there is nothing to wait for, so the pending move to the chat is dropped.
      if (!start_server_for_download(i)) chat_when_ready = false;
    } else {
      toast_success(label + " ready — Enter to serve");
      if (may_switch) navigate_to(Screen::kDownloads);
    }
  }
  return changed;
}

void App::cancel_download(std::size_t row) {
  if (row < downloads.size()) {
    DownloadTask& d = downloads[row];
    // A job that ended while the dialog was open keeps its outcome: marking a finished download
    // cancelled would hide its success (or its failure and retry) behind "cancelled".
    if (!d.job) {
      // A waiting task has no process to stop; the mark alone keeps start_next_queued_download
      // from picking it.
      d.cancelled = true;
    } else if (!d.job->exited()) {
      d.job->cancel();
      // The mark makes tick_downloads treat the coming exit as wanted, not as a failure.
      d.cancelled = true;
    }
    toast_warn(d.label + " cancelled");
  }
  // Has no effect while the cancelled job still counts as running, because only one task may run
  // at a time.
  start_next_queued_download();
}

// Marks the waiting tasks too and, unlike cancel_download, starts no other task afterwards.
void App::cancel_all_downloads() {
  for (DownloadTask& d : downloads) {
    if (!d.job) {
      d.cancelled = true;
    } else if (!d.job->exited()) {
      d.job->cancel();
      d.cancelled = true;
    }
  }
}

// ----- Downloads screen actions -----

void App::retry_selected_download() {
  if (selected_download >= downloads.size()) return;
  DownloadTask& d = downloads[selected_download];
  // A waiting, running or successful task is left alone, so its job and output are not thrown
  // away.
  if (!d.cancelled && !d.failed()) {
    toast_warn("only failed or cancelled downloads can be retried");
    return;
  }
  d.cancelled = false;
  // Without a job or a cancel mark the task counts as waiting again. It keeps its place in the
  // list, so it comes before waiting tasks further down.
  d.job.reset();
  d.current_file.reset();
  // output_path prefers this value, so an old one would be shown as the result of the new attempt.
  d.output.reset();
  const std::string label = d.label;
  start_next_queued_download();
  toast(label + " re-queued");
}

void App::clear_finished_downloads() {
  const std::size_t before = downloads.size();
  std::erase_if(downloads, [](const DownloadTask& d) { return d.finished(); });
  // Removing rows can leave the selection past the end, so the indices are corrected before the
  // next use.
  clamp_list_indices();
  const std::size_t removed = before - downloads.size();
  if (removed == 0) {
    toast("no finished items to clear");
  } else {
    toast_success("cleared " + std::to_string(removed) + " finished item" + (removed == 1 ? "" : "s"));
  }
}

void App::reveal_selected_download() {
  if (selected_download >= downloads.size()) return;
  const DownloadTask& d = downloads[selected_download];
  // Before an output path is known, the folder watched for progress is opened instead.
  std::string path = d.output_path().value_or(d.watch_dir);
  std::error_code ec;
  // The form with an error code returns false where the other would throw, so an unreadable path
  // leads to the same warning.
  if (!fs::exists(path, ec)) {
    toast_warn("no local path to open yet");
    return;
  }
  // Waits for the program, so the message can tell success from failure; key handling pauses until
  // it exits.
  if (open_in_file_manager(path, true)) {
    toast_success("opened " + path);
  } else {
    toast_error("could not open path (open unavailable)");
  }
}

void App::on_key_downloads(const KeyEvent& k) {
  // The library view handles its own keys and returns, so the same key can mean something else
  // below: "x" deletes a model here but cancels a transfer there.
  if (downloads_library) {
    if (k.code == KeyCode::kUp || k.is_char('k')) {
      if (selected_local_model > 0) --selected_local_model;
    } else if (k.code == KeyCode::kDown || k.is_char('j')) {
      if (selected_local_model + 1 < local_models.size()) ++selected_local_model;
    } else if (k.code == KeyCode::kEnter || k.is_char('s')) {
      if (selected_local_model < local_models.size()) {
        // An incomplete snapshot gets a warning and no dialog, so it cannot be served from here.
        if (local_models[selected_local_model].complete) {
          modal = ServeLocalModel{local_models[selected_local_model]};
        } else {
          toast_warn("This snapshot is incomplete — finish its download before serving");
        }
      }
    } else if (k.code == KeyCode::kLeft || k.code == KeyCode::kEsc) {
      back_or_home();
    } else if (k.is_char('R')) {
      reload_local_models();
    } else if (k.is_char('t')) {
      downloads_library = false;
    } else if (k.is_char('x')) {
      if (selected_local_model < local_models.size()) modal = DeleteLocalModel{local_models[selected_local_model]};
    } else if (k.is_char('o')) {
      if (selected_local_model < local_models.size())
        (void)open_in_file_manager(local_models[selected_local_model].cache_dir, false);
    }
    return;
  }
  // Points into the list and becomes invalid when tasks are added or removed, so branches that
  // remove one must not use it afterwards.
  DownloadTask* sel = selected_download < downloads.size() ? &downloads[selected_download] : nullptr;
  if (k.code == KeyCode::kBackspace || k.code == KeyCode::kDelete) {
    if (!sel) return;
    if (sel->finished()) {
      // Copied before the erase, which would leave sel pointing at another task or past the end.
      const std::string label = sel->label;
      downloads.erase(downloads.begin() + std::ptrdiff_t(selected_download));
      clamp_list_indices();
      toast(label + " removed from list");
    } else {
      toast_warn("cancel the download first (x)");
    }
  } else if (k.code == KeyCode::kEnter || k.code == KeyCode::kRight) {
    if (!sel) return;
    // No job means the task either waits or was cancelled before it started, and the two need
    // different advice.
    if (!sel->job) {
      toast(sel->cancelled ? "cancelled — press r to retry" : "queued — starts after current download");
    } else if (sel->job->running()) {
      if (auto ratio = sel->progress_ratio()) {
        toast("still downloading — " + percent_digits(*ratio * 100.0) + "%");
      } else {
        toast("still downloading");
      }
    } else if (sel->job->exit_code == 0) {
      modal = StartServerForDownload{selected_download};
    } else {
      toast(sel->cancelled ? "cancelled — press r to retry" : "failed — press r to retry");
    }
  } else if (k.code == KeyCode::kLeft || k.code == KeyCode::kEsc || k.is_char('h')) {
    back_or_home();
  } else if (k.code == KeyCode::kUp || k.is_char('k')) {
    // Up on the first row, or in an empty list, hands the focus to the tabs and leaves the search
    // and Serve fields of other screens.
    if (selected_download > 0 && !downloads.empty()) {
      --selected_download;
      downloads_log_scrolled = false;
    } else {
      tabs_focused = true;
      models_search_active = false;
      serve_focus = 0;
    }
  } else if (k.code == KeyCode::kDown || k.is_char('j')) {
    if (selected_download + 1 < downloads.size()) {
      ++selected_download;
      downloads_log_scrolled = false;
    }
  } else if (k.code == KeyCode::kPageUp || k.code == KeyCode::kPageDown) {
    // One row less than the height is moved per page, so a height below 2 would leave no page at
    // all.
    if (log_area.height < 2) return;
    const std::size_t m = log_area.height - 1u;
    const std::size_t n = sel && sel->job ? sel->job->log.size() : 0;
    if (k.code == KeyCode::kPageUp) {
      if (!sel || !sel->job || n <= m) return;
      // The first line shown when the log is at its end: 100 lines and a page of 20 give 80, and
      // Page Up then moves to 60.
      const std::size_t base = n - m;
      const std::size_t first = downloads_log_scrolled ? std::min(base, downloads_log_offset) : base;
      downloads_log_offset = first > m ? first - m : 0;
      downloads_log_scrolled = true;
    } else if (downloads_log_scrolled) {
      // Stops at the largest value instead of wrapping round to the top of the log.
      downloads_log_offset = downloads_log_offset > SIZE_MAX - m ? SIZE_MAX : downloads_log_offset + m;
      // Reaching the last page turns following on again: from 60, a page of 20 gives 80, which is
      // no longer below 100 - 20.
      downloads_log_scrolled = downloads_log_offset < (n > m ? n - m : 0);
    }
  } else if (k.is_char('l')) {
    downloads_library = true;
    reload_local_models();
  } else if (k.is_char('o')) {
    reveal_selected_download();
  } else if (k.is_char('r')) {
    retry_selected_download();
  } else if (k.is_char('v')) {
    downloads_show_log = !downloads_show_log;
  } else if (k.is_char('x')) {
    if (!sel) return;
    // A waiting task is cancelled at once, a running one only after a dialog, and a finished one
    // is left as it is.
    if (!sel->job && !sel->cancelled) {
      sel->cancelled = true;
      toast_warn(sel->label + " removed from queue");
    } else if (sel->running()) {
      modal = CancelDownload{selected_download};
    }
  } else if (k.is_char('d')) {
    clear_finished_downloads();
  }
}

// ----- Downloads screen drawing -----

void App::draw_download_queue(Buffer& buf, Rect area) {
  const Palette& p = palette();
  const Glyphs& g = glyphs();
  std::vector<Line> items;
  if (downloads.empty()) {
    items.push_back(Line());
    items.push_back(Line("  No downloads yet", fg(p.warning)));
    items.push_back(Line());
    items.push_back(Line({Span{"  Press ", fg(p.muted)}, Span{"2", fg(p.accent).bold()},
                          Span{" Models to pick a model and queue a download.", fg(p.muted)}}));
  }
  static constexpr std::string_view kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  // Thirty columns are held back for the rest of the row, and the name keeps at least 8 in a
  // narrow pane.
  const std::size_t label_width = std::max<std::size_t>(area.width > 30 ? area.width - 30u : 0u, 8);
  for (const DownloadTask& d : downloads) {
    std::string_view glyph = g.dot;
    Style st = fg(p.accent).bold();
    // Tested in the same order as in status_label, so the sign and the text of a row agree.
    if (d.cancelled) {
      glyph = g.circle;
      st = fg(p.muted);
    } else if (!d.job) {
      glyph = g.more;
      st = fg(p.warning);
    } else if (d.job->exit_code == 0) {
      glyph = g.check;
      st = fg(p.success);
    } else if (d.job->exited()) {
      glyph = g.cross;
      st = fg(p.danger);
    }
    const bool running = d.running() && !d.cancelled;
    std::string spin = running ? std::string(kSpinner[d.job->spinner_frame % 10]) : " ";
    std::string pct = "    ";
    if (running && d.expected_bytes && *d.expected_bytes > 0) {
      char text[16];
      std::snprintf(text, sizeof text, "%4.0f",
                    std::min(double(d.job->bytes_on_disk) / double(*d.expected_bytes), 1.0) * 100.0);
      pct = text;
    }
    if (pct != "    ") pct += "%";
    std::string where = d.dest ? last_component(*d.dest) : std::string();
    // A task without a folder of its own, or whose folder has no last component, is shown as going
    // to the cache.
    if (where.empty()) where = "cache";
    items.push_back(
        Line({Span{std::string(glyph) + " ", st}, Span{pad_to(d.status_label(), 7), st}, Span{spin + pct + " "},
              Span{ellipsis(d.label, label_width), fg(p.text).bold()}, Span{"  " + where, fg(p.muted)}}));
  }
  render_list_with_header(buf, area, " Queue ", std::nullopt, std::move(items), selected_download, true, list_area,
                          list_offset);
}

void App::draw_download_details(Buffer& buf, Rect area) {
  const Palette& p = palette();
  Block block = panel_block(" Progress ", true);
  Rect inner = block.render(buf, area);
  // The frame is already drawn here, so without a selection the panel is empty rather than absent.
  if (selected_download >= downloads.size()) return;
  const DownloadTask& d = downloads[selected_download];
  std::vector<Rect> rows = split(inner, Direction::kVertical, {Length(1), Length(1), Length(1), Length(1), Length(1)});
  const Job* job = d.job ? &*d.job : nullptr;
  double ratio = 0;
  std::string label;
  // Success counts as 100% even if the size on disk differs from the expected size, which is only
  // approximate.
  if (job && job->exit_code == 0) {
    ratio = 1.0;
    label = "100% · complete";
  } else {
    const std::uint64_t b = job ? job->bytes_on_disk : 0;
    const std::uint64_t s = job ? std::uint64_t(job->bytes_per_sec) : 0;
    if (d.expected_bytes && *d.expected_bytes > 0) {
      const std::uint64_t e = *d.expected_bytes;
      ratio = std::min(double(b) / double(e), 1.0);
      std::string eta;
      // A speed of zero gives no estimate, which also avoids a division by zero.
      if (job && job->bytes_per_sec > 0) {
        // The remainder is taken only when positive, since the unsigned difference would wrap. For
        // example, 600 MB left at 4 MB/s take 150 s, shown as "2m30s".
        eta = " · ETA " + eta_text(std::uint64_t(double(e > b ? e - b : 0) / job->bytes_per_sec));
      }
      label = percent_digits(ratio * 100.0) + "% · " + format_bytes(std::min(e, b)) + " of ~" + format_bytes(e) +
              " · " + format_bytes(s) + "/s" + eta;
    } else {
      // Without an expected size the bar stays empty, and the label gives only the amount and the
      // speed.
      label = format_bytes(b) + " · " + format_bytes(s) + "/s";
    }
  }
  draw_gauge_row(buf, rows[0], ratio, label, p.accent, p.muted);
  std::string phase = "downloading";
  // Success is tested before the file name, because current_file stays set after the job has
  // ended.
  if (job && job->exit_code == 0) {
    phase = "done";
  } else if (d.current_file) {
    phase = *d.current_file;
  } else if (!job || job->exited()) {
    phase = d.status_label();
  }
  buf.set_line(rows[1].x, rows[1].y, Line({Span{"phase:  ", fg(p.muted)}, Span{phase, fg(p.text)}}), rows[1].width);
  buf.set_line(rows[2].x, rows[2].y, Line({Span{"target: ", fg(p.muted)}, Span{d.target, fg(p.text)}}), rows[2].width);
  std::optional<std::string> out = d.output_path();
  // A path need not be valid UTF-8, so it is converted before it goes to the screen.
  buf.set_line(rows[3].x, rows[3].y,
               Line({Span{"output: ", fg(p.muted)}, Span{out ? base::utf8_lossy(*out) : "pending", fg(p.subtext)}}),
               rows[3].width);
  if (job) draw_sparkline(buf, rows[4], job->speed_history, p.accent);
}

void App::draw_download_log_or_error(Buffer& buf, Rect area) {
  const Palette& p = palette();
  const DownloadTask* d = selected_download < downloads.size() ? &downloads[selected_download] : nullptr;
  // The summary replaces the log only for a real failure and until "v" asks for the log; cancelled
  // tasks keep showing theirs.
  if (d && !downloads_show_log && !d->cancelled && d->failed()) {
    Paragraph para;
    para.wrap = true;
    para.block = panel_block(" Download failed · v full log ", false);
    para.lines.push_back(Line(download_error_summary(*d->job), fg(p.danger)));
    para.lines.push_back(Line());
    para.lines.push_back(Line("r retry · v full log · d clear finished"));
    para.render(buf, area);
    return;
  }
  // A task that has not started has no log, so a null pointer is passed. The scroll state is the
  // one the page keys change.
  draw_log(buf, area, d && d->job ? &d->job->log : nullptr, " Log · v error summary ", downloads_log_scrolled,
           downloads_log_offset, log_area);
}

void App::draw_downloads(Buffer& buf, Rect body) {
  const Palette& p = palette();
  // The library takes the whole body and returns, so the panes of the transfer view are not drawn
  // over it.
  if (downloads_library) {
    std::vector<Rect> rows = split(body, Direction::kVertical, {Length(1), Min(3), Length(5)});
    std::string status;
    if (local_loading) {
      status = "Scanning local snapshots…";
    } else if (local_error) {
      status = *local_error + " · R retry";
    } else {
      status = std::to_string(local_models.size()) + " local models · all publishers · " +
               std::to_string(downloads.size()) + " transfer jobs";
    }
    Paragraph line;
    line.lines.push_back(Line(status, fg(p.muted)));
    line.render(buf, rows[0]);
    // What remains after the fixed columns goes to the name: a width of 100 gives 96 and then 69.
    // Both steps stop at zero, as unsigned values would wrap in a narrow terminal.
    const std::size_t row_width = rows[1].width > 4 ? rows[1].width - 4u : 0u;
    const std::size_t name_width = row_width > 27 ? row_width - 27 : 0;
    // The heading is cut to the name width as well, so it does not push the other columns aside
    // when space is short.
    Line header("  " + std::string("Repository").substr(0, name_width) + " " + pad_to("Disk", 9, true) + "  Status");
    std::vector<Line> items;
    for (const LocalModel& m : local_models) {
      items.push_back(Line({Span{ellipsis(m.repo_id, name_width), fg(p.text)},
                            Span{" " + pad_to(format_bytes(m.bytes), 9, true) + "  ", label_style()},
                            m.complete ? Span{"Ready", fg(p.success)} : Span{"Incomplete", fg(p.warning)}}));
    }
    // Added as a row of the list, so an empty library still tells the user where to get a model.
    if (items.empty()) items.push_back(Line("No local snapshots. Open Models to download a model.", fg(p.muted)));
    render_list_with_header(buf, rows[1], " Local models ", header, std::move(items), selected_local_model, true,
                            list_area, list_offset);
    Paragraph panel;
    panel.block = panel_block(" Selected model ", false);
    if (selected_local_model < local_models.size()) {
      const LocalModel& m = local_models[selected_local_model];
      panel.lines = {Line(m.repo_id), Line("Snapshot: " + m.snapshot),
                     Line(std::to_string(m.snapshot_count) +
                          " cached revision(s). Delete removes this repository's local cache.")};
    } else {
      panel.lines = {Line("Snapshot cache: " + cli::default_hf_cache_root())};
    }
    panel.render(buf, rows[2]);
    return;
  }
  Rect rest = body;
  if (selected_download < downloads.size()) {
    const DownloadTask& d = downloads[selected_download];
    // Stays empty for waiting, running and cancelled tasks; the panes then use the full height.
    std::optional<std::pair<BannerKind, std::string_view>> banner;
    if (d.finished_ok()) {
      banner = std::pair(BannerKind::kSuccess, std::string_view("Ready — press b or click to serve this model"));
    } else if (!d.cancelled && d.failed()) {
      banner =
          std::pair(BannerKind::kError, std::string_view("Failed — press r to retry · ⌫ remove · d clear finished"));
    }
    if (banner) {
      std::vector<Rect> parts = split(body, Direction::kVertical, {Length(1), Min(0)});
      draw_banner(buf, parts[0], banner->first, banner->second);
      banner_area = parts[0];
      // The panes below are laid out in what is left under the banner, so they do not cover it.
      rest = parts[1];
    }
  }
  Rect queue, details, log;
  // Below 100 columns the panes are stacked; from 100 on the queue stands to the left of the
  // details and the log.
  if (rest.width < 100) {
    std::vector<Rect> halves = split(rest, Direction::kVertical, {Percentage(45), Percentage(55)});
    // Seven rows fit the five one-row lines of draw_download_details and the border above and
    // below; the log takes the rest.
    std::vector<Rect> lower = split(halves[1], Direction::kVertical, {Length(7), Min(3)});
    queue = halves[0];
    details = lower[0];
    log = lower[1];
  } else {
    std::vector<Rect> halves = split(rest, Direction::kHorizontal, {Percentage(48), Percentage(52)});
    std::vector<Rect> right = split(halves[1], Direction::kVertical, {Length(7), Min(3)});
    queue = halves[0];
    details = right[0];
    log = right[1];
  }
  draw_download_queue(buf, queue);
  draw_download_details(buf, details);
  draw_download_log_or_error(buf, log);
}

}  // namespace zo::tui
