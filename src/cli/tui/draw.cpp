// The frame: minimum size, header with brand, tabs and status, the screen body, footer,
// toolbar, toasts, help overlay and dialog, and the click rectangles they leave behind.
#include <algorithm>

#include "base/text.h"
#include "cli/toolkit.h"
#include "cli/tui/app.h"
#include "cli/tui/host_words.h"
#include "cli/tui/term/layout.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace {

// Under 60 columns or 15 rows, draw() shows a short notice instead of the interface. kWide decides
// between the long and short version text in the footer and whether the Models screen may use its
// compact key hints.
constexpr std::uint16_t kMinWidth = 60, kMinHeight = 15, kWide = 100;

struct ToolbarButton {
  std::string_view label;
  ToolbarAction action;
  bool enabled;
};

// Picks one download to report: the first in list order whose job is still running, with its
// percentage and rate when known. Without one it falls back to the number of queued tasks, and
// then to an empty string. `colour` is written only when the result is non-empty, so the caller
// has to initialise it.
std::string status_download_text(const std::vector<DownloadTask>& downloads, Color& colour) {
  const Palette& p = palette();
  for (const DownloadTask& d : downloads) {
    // A task without a job is still queued or was cancelled before it started. Testing for null
    // first also keeps the exited() call valid.
    if (!d.job || d.job->exited()) continue;
    std::string text = d.label;
    if (std::optional<double> ratio = d.progress_ratio()) text += " " + percent_digits(*ratio * 100.0) + "%";
    // A rate of zero is left out, so a job that has not measured any throughput yet shows just its
    // label and, if known, its percentage.
    if (d.job->bytes_per_sec > 0) text += " · " + format_bytes(std::uint64_t(d.job->bytes_per_sec)) + "/s";
    colour = p.accent;
    return text;
  }
  std::size_t queued = std::size_t(
      std::count_if(downloads.begin(), downloads.end(), [](const DownloadTask& d) { return !d.job && !d.cancelled; }));
  if (queued > 0) {
    colour = p.warning;
    return std::to_string(queued) + " queued";
  }
  return "";
}

}  // namespace

void App::draw(Buffer& buf) {
  const Palette& p = palette();
  const Glyphs& g = glyphs();
  const Rect area = buf.area();
  if (area.width < kMinWidth || area.height < kMinHeight) {
    Rect box = centered(area, std::min<std::uint16_t>(area.width, 44), std::min<std::uint16_t>(area.height, 4));
    Paragraph msg;
    msg.lines.push_back(Line("terminal too small", fg(p.warning)));
    msg.lines.push_back(
        Line("need at least " + std::to_string(kMinWidth) + "×" + std::to_string(kMinHeight) + " — resize to continue",
             fg(p.muted)));
    msg.render(buf, box);
    return;
  }
  // The click rectangles describe one frame, so they are emptied before anything is drawn and
  // refilled by the code that draws each part. A screen that has no list, log or banner thus
  // leaves an empty rectangle and not one from the previous screen. This has to stay ahead of the
  // body switch below.
  tab_areas.clear();
  toolbar_areas.clear();
  list_area = log_area = step_header_area = banner_area = quick_start_area = Rect{};
  list_offset = 0;

  // Four rows are fixed and the body takes what remains: 20 rows on a 24-row terminal, 11 at the
  // minimum height of 15.
  std::vector<Rect> rows = split(area, Direction::kVertical, {Length(2), Min(0), Length(1), Length(1)});
  const Rect header = rows[0], body = rows[1], toolbar = rows[2], footer = rows[3];

  // Header row 1: brand, tabs with badges, status.
  Line head;
  head.spans.push_back(Span{" "});
  head.spans.push_back(Span{" De Durevo ", fg(p.accent).bold()});
  head.spans.push_back(Span{" "});
  // Column where the first tab starts: one space, the 11 columns of " De Durevo " and one more
  // space. The tab rectangles are computed from x and not from the spans, so a change to the brand
  // text must change this number too.
  std::size_t x = 13;
  static constexpr std::string_view kTabLabels[] = {"Home", "Models", "Downloads", "Serve", "Chat"};
  const std::size_t active = active_download_count();
  const std::size_t done = std::size_t(
      std::count_if(downloads.begin(), downloads.end(), [](const DownloadTask& d) { return d.finished_ok(); }));
  // The index serves as tab number, label index and Screen value at once, so kTabLabels must keep
  // the order of the Screen enumerators.
  for (std::size_t i = 0; i < 5; ++i) {
    std::optional<Span> badge;
    // Running downloads take precedence over finished ones: with two active and three done the
    // badge reads "·2", and "·3" appears once none is active.
    if (i == 2 && active > 0) badge = Span{"·" + std::to_string(active), fg(p.accent)};
    if (i == 2 && active == 0 && done > 0) badge = Span{"·" + std::to_string(done), fg(p.success)};
    if (i == 3 && server_ready) badge = Span{std::string(g.dot), fg(p.success)};
    if (i == 3 && !server_ready && own_server_running()) badge = Span{std::string(g.more), fg(p.warning)};
    std::string text = " " + std::to_string(i + 1) + " " + std::string(kTabLabels[i]) + " ";
    // The badge becomes part of the label, as in " 3 Downloads ·2 ", so it widens the clickable
    // area and takes the style of the whole tab.
    if (badge) text = " " + std::to_string(i + 1) + " " + std::string(kTabLabels[i]) + " " + badge->text + " ";
    Style st;
    // The order of these cases is a ranking. The current screen is marked whatever its badge,
    // focus on the tab bar gives the other tabs plain text colour, and a badge colours its tab
    // only when neither applies.
    if (std::size_t(screen) == i) {
      st = (tabs_focused ? fg(p.on_highlight).with_bg(p.highlight) : fg(p.accent)).with(kBold | kUnderlined);
    } else if (tabs_focused) {
      st = fg(p.text);
    } else if (badge) {
      st = badge->style.with(kDim);
    } else {
      st = label_style();
    }
    // Measured in columns, not bytes, because badges hold multi-byte characters. The rectangle
    // leaves out the separating space: " 1 Home " covers columns 13 to 20 of the header and Models
    // starts at 22.
    const std::size_t w = text_width(text);
    tab_areas.emplace_back(Rect{std::uint16_t(header.x + x), header.y, std::uint16_t(w), 1}, i);
    head.spans.push_back(Span{text, st});
    head.spans.push_back(Span{" "});
    x += w + 1;
  }
  std::vector<Span> status;
  // Readiness is tested first because a ready server may have been started elsewhere, with no
  // server_job here. The null test must precede exited(). A job that has exited while the server
  // is not ready counts as failed.
  if (server_ready) {
    status.push_back(Span{std::string(g.dot) + " running", fg(p.success)});
  } else if (!server_job) {
    status.push_back(Span{std::string(g.circle) + " stopped", fg(p.muted)});
  } else if (server_job->exited()) {
    status.push_back(Span{std::string(g.cross) + " failed", fg(p.danger)});
  } else {
    status.push_back(Span{std::string(g.more) + " starting", fg(p.warning)});
  }
  Color dl_colour = p.accent;
  std::string dl = status_download_text(downloads, dl_colour);
  if (!dl.empty()) {
    status.push_back(Span{"  "});
    // With a percentage present, the text is cut at the first '%', which drops the transfer rate
    // and keeps the header short. Queue counts and downloads of unknown size have no percentage
    // and are shown whole.
    std::size_t pct = dl.find('%');
    if (pct != std::string::npos) {
      std::string before(base::trim_ascii_white_space(dl.substr(0, pct)));
      status.push_back(Span{"  ↓ " + before + "%", fg(dl_colour)});
    } else {
      status.push_back(Span{"  ↓ " + dl, fg(dl_colour)});
    }
  }
  std::size_t w_status = 0;
  for (const Span& s : status) w_status += text_width(s.text);
  // Pushes the status to the right, leaving two blank columns at the edge. With width 100, x at 70
  // and a 9-column status, 19 spaces are added and the status fills columns 89 to 97. The
  // comparison also keeps the unsigned subtraction from wrapping when the header is too full; then
  // no padding is added.
  if (x + w_status + 2 < header.width) head.spans.push_back(Span{std::string(header.width - (x + w_status + 2), ' ')});
  // The spans are moved out here, so their widths have to be summed before this loop.
  for (Span& s : status) head.spans.push_back(std::move(s));
  head.spans.push_back(Span{" "});
  buf.set_line(header.x, header.y, head, header.width);

  // Header row 2: the rule.
  std::string rule;
  // The line character takes several bytes in UTF-8, so the string is built by appending it once
  // per column.
  for (std::uint16_t i = 0; i < header.width; ++i) rule += "─";
  buf.set_stringn(header.x, std::uint16_t(header.y + 1), rule, header.width, fg(tabs_focused ? p.highlight : p.border));

  // Body.
  switch (screen) {
    case Screen::kHome: draw_home(buf, body); break;
    case Screen::kModels: draw_models(buf, body); break;
    case Screen::kDownloads: draw_downloads(buf, body); break;
    case Screen::kServe: draw_serve(buf, body); break;
    case Screen::kChat: draw_chat(buf, body); break;
  }

  // Footer: key hints and the version.
  const std::string version = area.width >= kWide ? "De Durevo v" + std::string(cli::kZoEngineVersion)
                                                  : "v" + std::string(cli::kZoEngineVersion);
  // The version column is exactly as wide as its text, with one column of gap. The key hints get
  // the rest.
  std::vector<Rect> fcols =
      split(footer, Direction::kHorizontal, {Min(0), Length(1), Length(std::uint16_t(text_width(version)))});
  Paragraph hints;
  hints.style = label_style();
  // The compact hints apply only to the first Models step with the list itself in focus. Tab
  // focus, an active search or a dialog changes what the keys do, so those states go through
  // footer_line().
  if (area.width < kWide && screen == Screen::kModels && models_step == 0 && !tabs_focused && !models_search_active &&
      !modal) {
    hints.lines.push_back(Line("↑↓ · Enter next · / filter · R refresh · d link"));
  } else {
    hints.lines.push_back(footer_line());
  }
  hints.render(buf, fcols[0]);
  Paragraph ver;
  Line vline(version, fg(p.muted));
  vline.alignment = Alignment::kRight;
  ver.lines.push_back(vline);
  ver.render(buf, fcols[2]);

  // Toolbar.
  std::vector<ToolbarButton> buttons;
  const bool has_families = !families.empty();
  switch (screen) {
    case Screen::kHome:
      buttons = {{"Models", ToolbarAction::kModels, true}, {"Local models", ToolbarAction::kLocalModels, true}};
      break;
    case Screen::kModels: {
      bool installed = false;
      // Both indices are checked before use, since the catalogue may be empty or shorter than the
      // stored selection. Outside step 1 `installed` stays false, so the button reads "Download".
      if (models_step == 1 && selected_family < families.size() &&
          selected_variant < families[selected_family].variants.size()) {
        installed = families[selected_family].variants[selected_variant].installed;
      }
      buttons = {{"Back", ToolbarAction::kBack, true},
                 {"Sizes", ToolbarAction::kSizes, has_families && models_step == 0},
                 {installed ? "Downloaded" : "Download", ToolbarAction::kDownload, has_families && !installed},
                 {"Local models", ToolbarAction::kLocalModels, true},
                 {"Refresh", ToolbarAction::kRefresh, models_step == 0 && !hub_loading}};
      break;
    }
    case Screen::kDownloads: {
      if (!downloads_library) {
        // Null when the selection is past the end of the list, which is why the conditions below
        // test `d` first. Cancel covers a task still waiting for a job as well as a running one.
        const DownloadTask* d = selected_download < downloads.size() ? &downloads[selected_download] : nullptr;
        buttons = {{"Back", ToolbarAction::kBack, true},
                   {"Local models", ToolbarAction::kLocalModels, true},
                   {"Serve", ToolbarAction::kServe, d && d->finished_ok()},
                   {"Retry", ToolbarAction::kRetry, d && (d->cancelled || d->failed())},
                   {"Cancel", ToolbarAction::kCancel, d && ((!d->job && !d->cancelled) || d->running())},
                   {"Log", ToolbarAction::kLog, true}};
        break;
      }
      const bool sel = selected_local_model < local_models.size();
      buttons = {{"Back", ToolbarAction::kBack, true},
                 {"Serve", ToolbarAction::kServe, sel && local_models[selected_local_model].complete},
                 {"Delete", ToolbarAction::kDelete, sel},
                 {"Files", ToolbarAction::kFiles, sel},
                 {"Transfers", ToolbarAction::kTransfers, true},
                 {"Refresh", ToolbarAction::kRefresh, !local_rx}};
      break;
    }
    case Screen::kServe:
      buttons = {{"Back", ToolbarAction::kBack, true}, {"Local models", ToolbarAction::kLocalModels, true}};
      // A server started here can be stopped even while it is still starting. One found elsewhere
      // offers Stop only once it is ready, and Serve otherwise.
      if (own_server_running()) {
        buttons.push_back({"Stop", ToolbarAction::kStop, true});
      } else if (server_external) {
        buttons.push_back(server_ready ? ToolbarButton{"Stop", ToolbarAction::kStop, true}
                                       : ToolbarButton{"Serve", ToolbarAction::kServe, true});
      } else {
        buttons.push_back({"Serve", ToolbarAction::kServe, true});
      }
      break;
    case Screen::kChat:
      buttons = {{"Back", ToolbarAction::kBack, true}, {"Local models", ToolbarAction::kLocalModels, true}};
      break;
  }
  // Kept in 32 bits so that adding a button width cannot wrap before the comparison with the right
  // edge.
  std::uint32_t bx = toolbar.x;
  for (const ToolbarButton& b : buttons) {
    std::string text = " " + std::string(b.label) + " ";
    std::uint32_t w = std::uint32_t(text_width(text));
    // Stops at the first button that does not fit, so later ones are neither drawn nor clickable.
    // The widest set, that of the local model library, needs 53 columns and fits the minimum
    // width.
    if (bx + w > toolbar.right()) break;
    Style st = b.enabled ? fg(p.text).with_bg(p.surface).bold() : fg(p.muted).with(kDim);
    buf.set_stringn(std::uint16_t(bx), toolbar.y, text, w, st);
    // A disabled button is drawn dimmed but gets no rectangle, so a click on it matches no toolbar
    // action.
    if (b.enabled) toolbar_areas.emplace_back(Rect{std::uint16_t(bx), toolbar.y, std::uint16_t(w), 1}, b.action);
    bx += w + 1;
  }

  // Toasts, newest first.
  for (std::size_t i = 0; i < std::min<std::size_t>(3, toasts.size()); ++i) {
    const Toast& t = toasts[toasts.size() - 1 - i];
    // Icons and backgrounds are both indexed by the toast kind, so the two arrays must follow the
    // order of its enumerators.
    static constexpr std::string_view kIcons[] = {"ℹ", "✓", "⚠", "✗"};
    const Color bgs[] = {p.accent, p.success, p.warning, p.danger};
    std::string text = " " + std::string(kIcons[int(t.kind)]) + " " + t.text + " ";
    std::uint16_t w = std::uint16_t(std::min<std::size_t>(text_width(text), area.width - 2u));
    // Leaves one free column at the right: a 20-column toast on an 80-column screen covers columns
    // 59 to 78. The minimum width checked at the top keeps these subtractions from wrapping.
    Rect r{std::uint16_t(area.x + area.width - (w + 1)), std::uint16_t(area.y + 2 + i), w, 1};
    clear(buf, r);
    Paragraph para;
    para.lines.push_back(Line(text));
    para.style = fg(p.on_accent).with_bg(bgs[int(t.kind)]);
    para.render(buf, r);
  }

  // Help overlay.
  if (show_help) {
    Paragraph backdrop;
    backdrop.style = Style{}.with_bg(p.backdrop);
    backdrop.render(buf, area);
    Rect box = centered(area, std::min<std::uint16_t>(area.width, 74), std::min<std::uint16_t>(area.height, 22));
    clear(buf, box);
    Paragraph help;
    help.block = Block{kAllBorders, fg(p.accent), Line(" Help ", fg(p.accent).bold()), Style{}};
    // One entry per Screen value, in enumerator order. The Chat entry is two adjacent literals
    // that the compiler joins, so a comma between them would cut its text short.
    static constexpr std::string_view kKeyLines[] = {
        "Home: ↑↓ move · Enter run the highlighted action",
        "Models: wizard steps · / filter · d download by link · Enter next · Esc back",
        "Downloads: Enter serve when ready · x cancel · PgUp/PgDn scroll log",
        "Serve: Enter start/switch · x stop · c copy URL · t chat · Tab fields · PgUp/PgDn scroll log",
        "Chat: Enter send · ↑ history · Ctrl+J newline · Ctrl+U clear draft · Ctrl+Y copy · Ctrl+R retry · Ctrl+L "
        "clear · Ctrl+T thinking · / commands · PgUp/PgDn scroll",
    };
    help.lines = {Line("De Durevo", fg(p.accent).bold()),
                  Line(),
                  Line("Screens: 1-5 (or click tabs). While typing, use Ctrl+1-5."),
                  Line("  1 Home        " + std::string(kHostWords.this_host) + " + quick start"),
                  Line("  2 Models      pick family → size → confirm"),
                  Line("  3 Downloads   queue with live progress"),
                  Line("  4 Serve       start/stop the local server"),
                  Line("  5 Chat        talk to the running model"),
                  Line(),
                  Line("Fit badges compare download size to " + std::string(kHostWords.this_hosts) + " memory."),
                  Line("Nothing downloads until you confirm. Partials resume later."),
                  Line(),
                  Line("b runs the highlighted next step on Home / Downloads / Serve."),
                  Line("Log panes (Downloads / Serve) scroll with PgUp/PgDn or the mouse wheel;"),
                  Line("scrolling back to the bottom re-pins to the newest output."),
                  Line(),
                  Line(std::string(kKeyLines[int(screen)]), fg(p.text)),
                  Line(),
                  Line("Any key closes help. Esc steps back one level; q quits.", fg(p.muted))};
    help.render(buf, box);
  }

  // Drawn last so that the dialog lies over the body, the toasts and the help box.
  if (modal) draw_modal(buf, area);
}

}  // namespace zo::tui
