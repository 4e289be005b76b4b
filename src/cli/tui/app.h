// The whole state of the terminal interface (App) and the operations on it: notifications,
// selection clamping, background intake, event routing, navigation, dialogs and drawing.
//
// One interface thread owns the App and passes it by reference to every handler and drawer;
// background threads only hold the sending ends of the channels whose receivers live here.
// Drawing is immediate: App::draw rebuilds the frame from the state and records only the
// click rectangles and list offsets that mouse handling reads back.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "cli/tui/catalog.h"
#include "cli/tui/chat.h"
#include "cli/tui/hub_listing.h"
#include "cli/tui/jobs.h"
#include "cli/tui/library.h"
#include "cli/tui/metrics.h"
#include "cli/tui/term/buffer.h"
#include "cli/tui/term/input.h"
#include "cli/tui/widgets.h"

namespace zo::tui {

using Clock = std::chrono::steady_clock;

enum class Screen : std::uint8_t { kHome, kModels, kDownloads, kServe, kChat };
inline constexpr Screen kScreens[] = {Screen::kHome, Screen::kModels, Screen::kDownloads, Screen::kServe,
                                      Screen::kChat};

enum class ToastKind : std::uint8_t { kInfo, kSuccess, kWarning, kError };

struct Toast {
  std::string text;
  Clock::time_point shown_at;
  ToastKind kind;
};

// One entry of the download queue: the program's own `download` command run for one model
// reference, one task at a time.
struct DownloadTask {
  std::optional<std::uint64_t> expected_bytes;  // the catalog's size estimate; none for links
  std::optional<Job> job;                       // none while queued
  std::string label;                            // "{family} {precision}", or the repo id
  std::string repo;                             // owner/name
  std::string target;                           // the reference handed to `download`
  std::string watch_dir;                        // measured for progress
  std::optional<std::string> preset;            // handed to the server when served
  std::optional<std::string> dest;              // explicit destination (--dest)
  std::optional<std::string> output;            // local path of the finished download
  std::optional<std::string> current_file;      // named by the latest progress event
  bool cancelled = false;

  // Running, or waiting in the queue.
  bool active() const { return job ? !job->exited() : !cancelled; }
  bool running() const { return job && !job->exited(); }
  bool finished_ok() const { return job && job->exit_code == 0; }
  bool failed() const { return job && job->exit_code && *job->exit_code != 0; }
  // Finished tasks may be removed: their job exited, or they were cancelled before starting.
  bool finished() const { return job ? job->exited() : cancelled; }
  // "cancelled", "queued", "ready", "failed ({code})", "running".
  std::string status_label() const;
  // min(bytes on disk / expected size, 1), when the expected size is known and not zero.
  std::optional<double> progress_ratio() const;
  // The output, else dest, else the path the job's log names.
  std::optional<std::string> output_path() const;
};

// The local path a finished download printed: its summary's "dest", else a "Path:" /
// "Output dir:" line or a suggested "zo-engine serve /path", else the line after a
// "... ready at:" line.
std::optional<std::string> parse_output_path_from_log(const std::vector<std::string>& log);
// The "file" of a progress line of the download command ({"event":"progress","done":n,
// "total":n,"file":"..."} with whole numbers), or nothing for any other line.
std::optional<std::string> progress_event_file(std::string_view line);
// The one-line summary of a failed download's log: the first message of the newest "errors"
// list, else the first line that is not JSON, else "Download exited with code {}".
std::string download_error_summary(const Job& job);

// The decoded answer of one successful /health probe.
struct ServerHealth {
  std::optional<std::string> model_id;
};

// The Serve screen's host text: ASCII letters, digits and "-.:[]_" (empty means 127.0.0.1).
bool serve_host_valid(std::string_view host);
// The port text: empty (31418), or 1-65535 with an optional leading "+".
bool serve_port_valid(std::string_view port);
// "http://{host}:{port}", with an IPv6 host in brackets; nothing when either text is invalid.
std::optional<std::string> server_base_url(std::string_view host, std::string_view port);
// A healthy answer: {"status":"ok"} whose "service", when a string, is "zo-engine-server".
std::optional<ServerHealth> parse_health_answer(std::string_view body);
// The server's line saying it accepts connections.
bool is_listening_line(std::string_view line);
// The line of a failed server's log that best says why: an error line, else a line with
// "error" or "failed", else the newest non-blank line.
std::optional<std::string> pick_server_error_line(const std::vector<std::string>& log);

enum class ToolbarAction : std::uint8_t {
  kBack,
  kModels,
  kSizes,
  kDownload,
  kServe,
  kDelete,
  kRefresh,
  kRetry,
  kFiles,
  kCancel,
  kLog,
  kStop,
  kLocalModels,
  kTransfers,
};

enum class HomeAction : std::uint8_t {
  kQuickStart,
  kBrowseModels,
  kManageDownloaded,
  kServeInstalled,
  kOpenChat,
  kHelp
};

// The dialogs; at most one is open (App::modal).
struct ConfirmQuit {
  bool server_running = false;
  std::size_t active_downloads = 0;
};
struct StartServerForDownload {
  std::size_t row = 0;
};
struct ServeInstalled {
  std::size_t family = 0, variant = 0;
};
struct CancelDownload {
  std::size_t row = 0;
};
struct DeleteVariant {
  std::size_t family = 0, variant = 0;
  std::string typed;
};
struct ServeLocalModel {
  LocalModel model;
};
struct DeleteLocalModel {
  LocalModel model;
};
struct StopServer {};
struct RestartServer {
  std::size_t family = 0, variant = 0;
};
struct ClearChat {};
struct PickFolder {
  DirectoryPicker picker;
};
struct DownloadByLink {
  std::string input;
  std::optional<std::string> error;
};
using Modal =
    std::variant<ConfirmQuit, StartServerForDownload, ServeInstalled, CancelDownload, DeleteVariant, ServeLocalModel,
                 DeleteLocalModel, StopServer, RestartServer, ClearChat, PickFolder, DownloadByLink>;

// Host facts probed once at start.
struct HostFacts {
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> disk_free_bytes;
  std::optional<std::uint32_t> logical_cpus;
  std::optional<std::uint32_t> performance_cores;
  std::optional<std::uint32_t> efficiency_cores;
  std::optional<double> load_1m;
};

using LocalScanResult = base::Result<std::vector<LocalModel>>;

class App {
 public:
  explicit App(HostFacts host = {});
  // Releases the fields that own memory in their declaration order .
  ~App();
  App(App&&) = default;
  App& operator=(App&&) = default;

  // --- state: the fields owning memory first, in declaration and release order ---
  std::vector<Family> families;
  std::vector<LocalModel> local_models;
  std::optional<std::string> local_error;
  std::optional<base::Receiver<LocalScanResult>> local_rx;
  std::optional<std::string> hub_error;
  std::optional<std::vector<std::string>> hub_repo_ids;
  std::optional<Modal> modal;
  std::vector<Toast> toasts;
  LiveMetrics metrics;  // the live host figures of the Home panel
  std::optional<std::string> download_dir;
  std::string models_filter;
  std::vector<DownloadTask> downloads;
  std::string serve_host = "127.0.0.1";
  std::string serve_port = "31418";
  std::optional<Job> server_job;            // the server started here; kept after it exits for its log
  std::optional<std::string> server_url;    // base URL of the server in use
  std::optional<std::string> server_model;  // the label it was started with, or what it reports
  std::optional<std::string> served_dir;    // the model directory the own server was given
  std::optional<base::Receiver<std::optional<ServerHealth>>> health_rx;
  std::optional<base::Receiver<CatalogRefresh>> catalog_rx;
  std::optional<std::string> last_probed_url;
  ChatState chat;
  std::vector<Screen> history;
  std::vector<std::pair<Rect, std::size_t>> tab_areas;
  std::vector<std::pair<Rect, ToolbarAction>> toolbar_areas;
  // The programs the interface starts, settable by tests: the one run with `download` for the
  // queue (the running executable when unset), the server (found beside this program or on
  // PATH when unset) and curl; and the arguments of the last server started.
  std::optional<std::string> download_program;
  std::optional<std::string> server_program;
  std::string curl_program = "curl";
  std::vector<std::string> last_server_argv;

  // Host facts probed once at start: total memory and the free bytes of the hub cache's file
  // system.
  std::optional<std::uint64_t> host_memory_bytes, host_disk_free_bytes;
  std::size_t selected_family = 0, selected_variant = 0, selected_installed = 0, selected_download = 0,
              selected_local_model = 0, selected_home_action = 0;
  std::optional<std::pair<std::size_t, std::size_t>> confirm_target;
  std::size_t serve_host_cursor = 9, serve_port_cursor = 5;
  bool downloads_log_scrolled = false, server_log_scrolled = false;
  std::size_t downloads_log_offset = 0, server_log_offset = 0;
  bool server_ready = false, server_external = false;
  std::uint64_t server_scan_pos = 0;  // log position searched for the listening line
  std::optional<Clock::time_point> last_probe_at;
  bool local_loading = false, hub_loading = true, families_reload_pending = false;
  Screen screen = Screen::kHome;
  bool tabs_focused = false, show_help = false, should_quit = false;
  bool downloads_library = true, downloads_show_log = false;
  int models_step = 0;
  bool models_search_active = false;
  int serve_focus = 0;
  bool serve_after_download = false, chat_when_ready = false;
  Rect list_area, log_area, step_header_area, banner_area, quick_start_area;
  std::size_t list_offset = 0;
  ModalHits modal_hits;

  // --- notifications and selections (app.cpp) ---
  void toast(std::string text) { raise(std::move(text), ToastKind::kInfo); }
  void toast_success(std::string text) { raise(std::move(text), ToastKind::kSuccess); }
  void toast_warn(std::string text) { raise(std::move(text), ToastKind::kWarning); }
  void toast_error(std::string text) { raise(std::move(text), ToastKind::kError); }
  // Drops toasts 4 seconds old or older (as of `now`).
  void expire_toasts(Clock::time_point now);
  void clamp_list_indices();
  bool own_server_running() const { return server_job && !server_job->exited(); }
  std::size_t active_download_count() const;

  // --- background work (intake.cpp) ---
  // Takes in what the background threads produced; true when the frame should be redrawn.
  bool tick();
  void reload_local_models();
  void start_hub_catalog();
  void reload_families();
  void delete_local_model(const LocalModel& model);

  // --- input (input.cpp) ---
  void on_event(const Event& event);
  void on_key(const KeyEvent& key);
  void on_key_tabs(const KeyEvent& key);
  void on_click(std::uint16_t column, std::uint16_t row);
  void scroll(KeyCode direction, std::uint16_t column, std::uint16_t row);
  void goto_screen(Screen target);
  void navigate_to(Screen target);
  void back_or_home();
  void request_quit();
  void quick_start_from_home();
  void activate_journey_banner();
  Line footer_line() const;

  // --- dialogs (modal.cpp) ---
  void on_key_modal(const KeyEvent& key);
  void draw_modal(Buffer& buf, Rect area);

  // --- Home (home.cpp) ---
  std::vector<std::pair<std::string, HomeAction>> home_actions() const;
  std::optional<std::pair<std::size_t, std::size_t>> quick_start_target() const;
  std::optional<std::pair<BannerKind, std::string>> journey_next_step() const;
  void on_key_home(const KeyEvent& key);
  void draw_home(Buffer& buf, Rect body);
  void draw_home_actions(Buffer& buf, Rect area, bool also);

  // --- Models (models.cpp) ---
  std::vector<std::size_t> filtered_family_indices() const;
  bool move_family_selection(int direction);
  void clamp_family_idx_to_filter();
  void on_key_models(const KeyEvent& key);
  void on_click_models(std::size_t row);
  void begin_confirm();
  std::optional<std::string> queue_download_by_link(const std::string& text);
  // Queues the variant of confirm_target (after the download tool's preflight).
  void queue_confirmed_download();
  void delete_installed_variant(std::size_t family, std::size_t variant);
  void draw_models(Buffer& buf, Rect body);
  // The wizard's drawers, placed by draw_models: the "Step n of 3" header, the family list (with
  // the filter in its title), the size list of the selected family and the confirm summary.
  void draw_step_header(Buffer& buf, Rect area);
  void draw_families_panel(Buffer& buf, Rect area, bool focused);
  void draw_precision(Buffer& buf, Rect area);
  void draw_confirm(Buffer& buf, Rect area);

  // --- download queue and Downloads screen (downloads.cpp) ---
  // Appends a task, shows it in the transfer view and starts it when nothing else runs.
  void add_download(DownloadTask task);
  void start_next_queued_download();
  // Step 2 of the tick: the download jobs' output, progress and completion.
  bool tick_downloads();
  // The answer of the cancel dialog; also starts the next queued download.
  void cancel_download(std::size_t row);
  // Quitting: queued tasks are cancelled and the running one is killed.
  void cancel_all_downloads();
  void retry_selected_download();
  void clear_finished_downloads();
  void reveal_selected_download();
  void on_key_downloads(const KeyEvent& key);
  void draw_downloads(Buffer& buf, Rect body);
  void draw_download_queue(Buffer& buf, Rect area);
  void draw_download_details(Buffer& buf, Rect area);
  void draw_download_log_or_error(Buffer& buf, Rect area);

  // --- server control (server.cpp) ---
  // The own server runs, or an external one answers.
  bool server_up() const;
  std::optional<std::string> configured_server_url() const;
  std::optional<std::string> server_error_line() const;
  bool is_served_variant(std::size_t family, std::size_t variant) const;
  bool spawn_server(const std::optional<std::string>& preset, const std::optional<std::string>& model_dir,
                    const std::string& label);
  bool serve_installed(std::size_t family, std::size_t variant);
  bool serve_local_model(const LocalModel& model);
  bool start_server_for_download(std::size_t row);
  void stop_server();
  // The server step of the tick: its job, the listening line and the health probe (step 4),
  // then its notices (step 6).
  struct ServerStep {
    bool ready_before = false, external_before = false, starting_before = false, changed = false;
  };
  ServerStep tick_server();
  void tick_server_health_probe();
  bool server_notices(const ServerStep& step);

  // --- Serve screen (serve.cpp) ---
  void on_key_serve(const KeyEvent& key);
  void edit_field(const KeyEvent& key, bool host_field);
  void copy_server_url();
  void draw_serve(Buffer& buf, Rect body);
  void draw_server_panel(Buffer& buf, Rect area);
  void draw_serve_model_list(Buffer& buf, Rect area);

  // --- chat (chat.cpp, chat_view.cpp) ---
  void send_chat_message();
  void stream_reply();
  void retry_last();
  void copy_last_reply();
  void cancel_reply();
  void clear_chat();
  void insert_chat_char(char32_t c);
  void paste_chat_text(std::string_view text);
  // Moves the cursor one line up (-1) or down (+1) in a multi-line input; false at the edge.
  bool move_chat_cursor_vert(int direction);
  void history_recall(int direction);
  void scroll_transcript(bool up, bool page);
  void on_key_chat(const KeyEvent& key);
  std::vector<Line> build_transcript_lines() const;
  void draw_chat(Buffer& buf, Rect body);
  void draw_chat_transcript(Buffer& buf, Rect area);
  void draw_chat_input(Buffer& buf, Rect area);

  // --- the frame (draw.cpp) ---
  void draw(Buffer& buf);

 private:
  void raise(std::string text, ToastKind kind);
  bool check_serve_address();
  void apply_health(const std::optional<ServerHealth>& health, const std::optional<std::string>& url);
  void page_server_log(bool up);
  void focus_tabs_from_chat();
  void move_home_focus_to_tabs();
};

// The model label of a (family, variant) pair: "{display name} {precision}", or "" when either
// index no longer exists.
std::string model_label(const std::vector<Family>& families, std::size_t family, std::size_t variant);
// The colour of a memory-fit class: success, warning, danger, or muted when unknown.
Color memory_fit_colour(MemoryFit fit);
// "40" for 40.2: a percentage as "{:.0}".
std::string percent_digits(double pct);
// The bit widths of a family's variants: "MXFP4", "4b", "4–8b" or "--".
std::string compact_quant_summary(const std::vector<Variant>& variants);
// `base` joined with the label made a folder name (runs of other characters than ASCII
// letters, digits, '-', '.', '_' become one '-'; leading and trailing '-' removed).
std::string explicit_destination_path(const std::string& base, std::string_view label);
// Shows a folder in the desktop's file manager ("open" on macOS, xdg-open elsewhere). With
// `wait`, true when the program ran and exited with status 0; without, started and left alone.
bool open_in_file_manager(const std::string& path, bool wait);

}  // namespace zo::tui
