// The Home screen: the journey banner, the quick-start card or the installed models, the
// action list, and the host panel; the quick-start target and the next step of the journey.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "cli/tui/app.h"
#include "cli/tui/host_words.h"
#include "cli/tui/metrics_panel.h"
#include "cli/tui/term/layout.h"
#include "cli/tui/theme.h"

namespace zo::tui {

// Picks the download to suggest: the smallest variant that fits in memory or, if none does, the
// smallest whose fit is not kTooLarge. The result is a pair of indices into `families` and that
// family's variants, so it holds only until the catalogue changes. Callers must handle the empty
// result, which comes from an empty catalogue or one with no eligible variant.
std::optional<std::pair<std::size_t, std::size_t>> App::quick_start_target() const {
  static constexpr std::string_view kSkipped[] = {"embedding", "diffusiongemma", "asr", "ocr", "genrm"};
  std::optional<std::pair<std::size_t, std::size_t>> best;
  bool best_fits = false;
  std::uint64_t best_bytes = 0;
  for (std::size_t f = 0; f < families.size(); ++f) {
    std::string key = base::ascii_lowercase(families[f].key);
    // The match is on any part of the lowercased key, so a family is passed over wherever one of
    // these words occurs in it.
    if (std::any_of(std::begin(kSkipped), std::end(kSkipped),
                    [&](std::string_view s) { return key.find(s) != std::string::npos; })) {
      continue;
    }
    for (std::size_t v = 0; v < families[f].variants.size(); ++v) {
      std::optional<std::uint64_t> bytes = families[f].variants[v].fit_bytes();
      // Without a size the variant can be neither judged against memory nor compared with the
      // others.
      if (!bytes) continue;
      MemoryFit fit = memory_fit(bytes, host_memory_bytes);
      if (fit == MemoryFit::kTooLarge) continue;
      bool fits = fit == MemoryFit::kFits;
      // A fitting variant replaces a non-fitting one whatever its size; within the same class the
      // smaller wins, and a tie keeps the earlier. Given 3 GB that does not rate kFits, then 8 GB
      // and 5 GB that do, the choice moves from 3 to 8 to 5.
      bool better = !best || (fits && !best_fits) || (fits == best_fits && *bytes < best_bytes);
      if (better) {
        best = std::pair(f, v);
        best_fits = fits;
        best_bytes = *bytes;
      }
    }
  }
  return best;
}

// Builds the action list from the current state on each call. Key handling, the list and the
// quick-start card all call it, so selected_home_action means the same entry to them within one
// state. When models, server or catalogue change, the same index may name another action, so
// compare the HomeAction and not the position.
std::vector<std::pair<std::string, HomeAction>> App::home_actions() const {
  std::vector<std::pair<std::string, HomeAction>> out;
  // Models found on disk take precedence over the catalogue, and this form of the list has no
  // quick-start entry.
  if (!local_models.empty()) {
    out.emplace_back("Manage downloaded models — serve or delete", HomeAction::kManageDownloaded);
    out.emplace_back("Browse Quorvane models", HomeAction::kBrowseModels);
    if (server_ready) out.emplace_back("Open chat", HomeAction::kOpenChat);
    out.emplace_back("Help", HomeAction::kHelp);
    return out;
  }
  // The loading entry appears only while there is nothing to show; a refresh with families already
  // present keeps the normal list. It still opens the Models screen when chosen.
  if (hub_loading && families.empty()) {
    out.emplace_back("Loading models from Hugging Face…", HomeAction::kBrowseModels);
    out.emplace_back("Help", HomeAction::kHelp);
    return out;
  }
  std::string text = "Browse models";
  // Without a target the entry reads "Quick start — Browse models" but keeps the kQuickStart
  // action.
  if (auto t = quick_start_target()) {
    const Family& f = families[t->first];
    const Variant& v = f.variants[t->second];
    text = v.installed ? "Serve " + f.display_name() + " " + v.precision() + " (shortcut)"
                       : "Download " + f.display_name() + " " + v.precision() + " (" +
                             format_approx_bytes(v.approx_bytes) + ")";
  }
  std::string quick = "Quick start — " + text;
  // With nothing installed, quick start comes first and so is what index 0 selects. Once a variant
  // is installed, browsing and serving move ahead of it.
  if (installed_variants(families).empty()) {
    out.emplace_back(quick, HomeAction::kQuickStart);
    out.emplace_back("Browse all models", HomeAction::kBrowseModels);
    out.emplace_back("Help", HomeAction::kHelp);
  } else {
    out.emplace_back("Browse all models", HomeAction::kBrowseModels);
    out.emplace_back("Serve an installed model", HomeAction::kServeInstalled);
    if (server_ready) out.emplace_back("Open chat", HomeAction::kOpenChat);
    out.emplace_back(quick, HomeAction::kQuickStart);
    out.emplace_back("Help", HomeAction::kHelp);
  }
  return out;
}

// Returns the single most advanced step: open chat, watch the server start, serve a finished
// download, watch a running one, or get started. The order of the tests is the ranking, so a ready
// server hides the download messages. Empty means no banner.
std::optional<std::pair<BannerKind, std::string>> App::journey_next_step() const {
  if (server_ready) return std::pair(BannerKind::kSuccess, std::string("Server ready — press b or click to open Chat"));
  if (own_server_running()) {
    return std::pair(BannerKind::kWarning, std::string("Server starting — press b or click to open Serve log…"));
  }
  // Finished downloads get a loop of their own, ahead of the running ones. If the first task is
  // still running and the second is done, the banner therefore offers to serve the second.
  for (const DownloadTask& d : downloads) {
    if (d.finished_ok()) return std::pair(BannerKind::kSuccess, d.label + " ready — press b or click to serve");
  }
  for (const DownloadTask& d : downloads) {
    if (d.job && !d.job->exited()) {
      std::optional<double> ratio = d.progress_ratio();
      std::optional<double> pct = ratio ? std::optional<double>(*ratio * 100.0) : std::nullopt;
      return std::pair(BannerKind::kInfo, "Downloading " + d.label + (pct ? " · " + percent_digits(*pct) + "%" : "") +
                                              " — press b or click to watch progress");
    }
  }
  // Reached when no download is finished or running; tasks that are merely queued end up here too.
  // Anyone who already has a model gets no banner.
  if (!installed_variants(families).empty() || !local_models.empty()) return std::nullopt;
  return std::pair(BannerKind::kInfo, std::string("Get started — press b or click for Quick start"));
}

// Changes the focus fields together, so the tab bar does not gain focus while the model search is
// still active.
void App::move_home_focus_to_tabs() {
  tabs_focused = true;
  models_search_active = false;
  serve_focus = 0;
}

void App::on_key_home(const KeyEvent& k) {
  auto actions = home_actions();
  const std::size_t n = actions.size();
  // The list may have become shorter since the last key, for instance when a server stopped and
  // "Open chat" went away. Clamping before anything else keeps the index below valid.
  if (selected_home_action >= n) selected_home_action = n == 0 ? 0 : n - 1;
  if (k.code == KeyCode::kDown || k.is_char('j')) {
    if (n > 0) selected_home_action = std::min(selected_home_action + 1, n - 1);
  } else if (k.code == KeyCode::kUp || k.is_char('k')) {
    // Moving up from the first entry leaves the list for the tab bar, as Esc does from any entry.
    // Moving down stops at the last one.
    if (selected_home_action > 0) {
      --selected_home_action;
    } else {
      move_home_focus_to_tabs();
    }
  } else if (k.code == KeyCode::kEsc) {
    move_home_focus_to_tabs();
  } else if (k.code == KeyCode::kEnter || k.code == KeyCode::kRight || k.is_char('l')) {
    if (n == 0) return;
    switch (actions[selected_home_action].second) {
      case HomeAction::kQuickStart: quick_start_from_home(); break;
      case HomeAction::kBrowseModels:
        models_step = 0;
        navigate_to(Screen::kModels);
        break;
      // The library flag is set before the switch so that the Downloads screen opens on the local
      // models and not on the transfers; the reload refreshes that list from here.
      case HomeAction::kManageDownloaded:
        tabs_focused = false;
        models_search_active = false;
        downloads_library = true;
        reload_local_models();
        navigate_to(Screen::kDownloads);
        break;
      case HomeAction::kServeInstalled: navigate_to(Screen::kServe); break;
      case HomeAction::kOpenChat: navigate_to(Screen::kChat); break;
      case HomeAction::kHelp: show_help = true; break;
    }
  }
}

// Draws the action list and records where it lies for mouse handling. `also` changes only the
// title, used when the list stands under the quick-start card.
void App::draw_home_actions(Buffer& buf, Rect area, bool also) {
  const Palette& p = palette();
  std::vector<Line> items;
  auto actions = home_actions();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    bool selected = i == selected_home_action;
    Style st = selected ? fg(p.on_highlight).with_bg(p.highlight).bold()
                        : fg(actions[i].second == HomeAction::kQuickStart ? label_colour() : p.text);
    // Unselected entries get two spaces in place of the pointer and its space, so that labels do
    // not shift as the selection moves.
    std::string prefix = selected ? std::string(glyphs().pointer) + " " : "  ";
    items.push_back(Line({Span{prefix, st}, Span{actions[i].first, st}}));
  }
  List list;
  list.items = std::move(items);
  list.highlight_style = fg(p.on_highlight).with_bg(p.highlight);
  list.block = panel_block(also ? " Also " : " Actions ", true);
  ListState state;
  state.selected = selected_home_action;
  list.render(buf, area, state);
  // The offset is read back after rendering, when the list state is final. draw() has reset both
  // fields earlier in the frame, so a screen without a list leaves them empty.
  list_area = area;
  list_offset = state.offset;
}

void App::draw_home(Buffer& buf, Rect body) {
  const Palette& p = palette();
  const Glyphs& g = glyphs();
  auto step = journey_next_step();
  // Without a next step the banner gets zero rows and banner_area stays empty, as draw() left it.
  std::vector<Rect> rows = split(body, Direction::kVertical, {Length(step ? 1 : 0), Min(0)});
  if (step) {
    draw_banner(buf, rows[0], step->first, step->second);
    banner_area = rows[0];
  }
  Rect rest = rows[1];
  // The large start card is for a host with no models, no server and an empty download list. One
  // task in that list, even a cancelled one, is enough to switch to the two-column layout.
  const bool hero = installed_variants(families).empty() && local_models.empty() && downloads.empty() &&
                    !own_server_running() && !(server_external && server_ready);
  auto sat = [](int a) { return a < 0 ? 0 : a; };
  const int H = rest.height;
  // Height of the upper part, between 4 and 12 rows, with the rest left to the metrics. H is a
  // signed int so that the differences can go below zero and be clamped. For H = 10 the result is
  // 4, for 19 it is min(12, 9, 8) = 8, and for 40 it is 12.
  const std::uint16_t d = std::uint16_t(std::min({12, std::max(4, sat(H - 10)), std::max(8, sat(H - 26))}));
  Rect metrics_area;
  if (hero) {
    // Splits d between card and action list, holding back 4 rows for the actions. With d = 12 the
    // card gets 5 rows and the list 7; with d = 8 both get 4; with d = 4 the card gets none and
    // the list takes everything.
    const std::uint16_t g_rows = std::uint16_t(std::min<int>(sat(d - 4), std::max(d * 215 / 512, 4)));
    std::vector<Rect> parts = split(rest, Direction::kVertical, {Length(g_rows), Length(d - g_rows), Min(14)});
    // Quick-start card.
    auto target = quick_start_target();
    bool quick_selected = false;
    // The index is checked because drawing does not clamp it; only the key handler does. The
    // action is compared, since its place in the list varies.
    if (auto actions = home_actions(); selected_home_action < actions.size()) {
      quick_selected = actions[selected_home_action].second == HomeAction::kQuickStart;
    }
    Block card;
    card.borders = kAllBorders;
    card.border_style = fg(quick_selected ? p.highlight : p.border);
    card.title = Line(" Start here · press b or click ", fg(p.accent).bold());
    Rect inner = card.render(buf, parts[0]);
    quick_start_area = parts[0];
    std::string title, text;
    MemoryFit fit = MemoryFit::kUnknown;
    // A target is shown even while the catalogue is still loading. The loading text is for the
    // case where there is nothing to suggest yet.
    if (target) {
      const Family& f = families[target->first];
      const Variant& v = f.variants[target->second];
      fit = memory_fit(v.fit_bytes(), host_memory_bytes);
      title = "Quick start  ·  " + f.display_name() + " " + v.precision();
      text = "Download " + format_approx_bytes(v.fit_bytes()) + " · " + std::string(memory_fit_long(fit)) +
             " · Enter to begin";
    } else if (!hub_loading) {
      title = "Quick start";
      text = "Browse the model catalog and pick a size that fits.";
    } else {
      title = "Loading models";
      text = "Fetching the Quorvane list from Hugging Face…";
    }
    Paragraph para;
    para.lines.push_back(Line({Span{"  "}, Span{title, fg(p.text).bold()}}));
    para.lines.push_back(Line());
    para.lines.push_back(Line({Span{"  "}, Span{text, label_style()}}));
    // Variants rated kTooLarge were already excluded by quick_start_target(), so any known fit
    // earns the badge. The blank line in the other branch keeps the key hint below on the same
    // row.
    if (target && fit != MemoryFit::kUnknown) {
      para.lines.push_back(Line(
          {Span{"  "}, Span{" " + std::string(g.star) + " recommended for " + std::string(kHostWords.this_host) + " ",
                            fg(p.on_accent).with_bg(p.accent)}}));
    } else {
      para.lines.push_back(Line());
    }
    para.lines.push_back(Line({Span{"  "}, Span{quick_selected ? " Enter  run  " : " ↑↓  then Enter  ",
                                                fg(p.on_accent).with_bg(p.accent).bold()}}));
    para.render(buf, inner);
    draw_home_actions(buf, parts[1], true);
    metrics_area = parts[2];
  } else {
    std::vector<Rect> parts = split(rest, Direction::kVertical, {Length(d), Min(14)});
    std::vector<Rect> cols = split(parts[0], Direction::kHorizontal, {Percentage(50), Percentage(50)});
    // Installed models.
    Block panel = panel_block(" Installed models ", false);
    Rect inner = panel.render(buf, cols[0]);
    std::vector<Line> lines;
    auto installed = installed_variants(families);
    if (installed.empty()) {
      lines.push_back(Line());
      lines.push_back(Line({Span{"  "}, Span{"No models installed yet", fg(p.warning)}}));
      lines.push_back(
          Line({Span{"  Press "}, Span{"Enter", fg(p.text).bold()}, Span{" on Quick start, or ", fg(p.muted)},
                Span{"2", fg(p.accent).bold()}, Span{" for Models.", fg(p.muted)}}));
    } else {
      // Rows left between the borders, at least one. If the models do not all fit, the last row is
      // given to the count: with 6 rows and 10 models, 5 are listed and the line reads "+5 more",
      // while exactly 6 are listed in full.
      const std::size_t r = std::max<int>(int(cols[0].height) - 2, 1);
      const std::size_t shown = installed.size() > r ? r - 1 : installed.size();
      for (std::size_t i = 0; i < shown; ++i) {
        const Family& f = families[installed[i].first];
        const Variant& v = f.variants[installed[i].second];
        MemoryFit fit = memory_fit(v.fit_bytes(), host_memory_bytes);
        lines.push_back(
            Line({Span{"  " + std::string(g.dot) + " ", fg(memory_fit_colour(fit))},
                  Span{ellipsis(f.display_name(), 18), fg(p.text)}, Span{pad_to(v.precision(), 10), label_style()},
                  Span{pad_to(format_bytes(v.disk_bytes), 12), fg(p.muted)},
                  Span{pad_to(std::string(memory_fit_short(fit)), 10), fg(memory_fit_colour(fit))}}));
      }
      if (installed.size() > r) {
        lines.push_back(Line("  … +" + std::to_string(installed.size() - shown) + " more · Models tab", fg(p.muted)));
      }
    }
    Paragraph para;
    para.lines = std::move(lines);
    para.render(buf, inner);
    draw_home_actions(buf, cols[1], false);
    metrics_area = parts[1];
  }
  // Both layouts set metrics_area, so the host panel is drawn here once for either of them.
  metrics_panel::draw_live_metrics(buf, metrics_area, metrics);
}

}  // namespace zo::tui
