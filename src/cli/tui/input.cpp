// Input and navigation: routing of terminal events, the order in which a key is offered to the
// dialog, the help overlay, the tab bar, the global keys and the screen; screen history, the
// quit rule, the guided next step, clicks and wheel turns, and the footer's key hints.
#include <algorithm>

#include "cli/tui/app.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace {

// Tests decoded code points and not bytes: "À" is encoded as C3 80, and a bytewise check for 0x80
// to 0x9F would tear it apart. Tabs and line breaks go too, so a pasted "a\nb" becomes "ab" and
// fits a one-line field.
std::string without_controls(std::string_view text) {
  std::string out;
  for (const CodePoint& cp : code_points(text)) {
    if (cp.value < 0x20 || cp.value == 0x7f || (cp.value >= 0x80 && cp.value <= 0x9f)) continue;
    out += cp.bytes;
  }
  return out;
}

// Maps '1' to '5' onto kScreens[0] to kScreens[4]; the range check is what keeps the index in
// bounds. Modifiers are ignored here, and on_key decides when a digit may jump.
std::optional<Screen> digit_screen(const KeyEvent& k) {
  if (k.code != KeyCode::kChar || k.ch < '1' || k.ch > '5') return std::nullopt;
  return kScreens[k.ch - '1'];
}

// Leaves out the one-cell border on every side: with x = 5 and width 10, columns 6 to 13 are
// inside. The size check comes first because a frame narrower than two cells has no two borders to
// subtract.
bool inside_frame(const Rect& r, std::uint16_t col, std::uint16_t row) {
  return r.width >= 2 && r.height >= 2 && col > r.x && row > r.y && col < r.x + r.width - 1 && row < r.y + r.height - 1;
}

}  // namespace

// Mouse and paste events follow the same precedence as keys in on_key: an open dialog takes them
// first, then the help overlay, and only then the screen. Other kinds of key event than a press
// are dropped here, so the key handlers need not check for them.
void App::on_event(const Event& event) {
  if (const auto* k = std::get_if<KeyEvent>(&event)) {
    if (k->kind == KeyKind::kPress) on_key(*k);
    return;
  }
  if (const auto* m = std::get_if<MouseEvent>(&event)) {
    const bool left_press = m->kind == MouseKind::kDown && m->button == MouseButton::kLeft;
    // With a dialog open, nothing reaches the screen below: wheel turns and other buttons are
    // swallowed, and a left press works on the dialog alone.
    if (modal) {
      if (!left_press) return;
      if (modal_hits.primary && modal_hits.primary->contains(m->column, m->row)) {
        // Moving out of the optional leaves it engaged with an emptied dialog, so it must be reset
        // before anything else runs. The two delete dialogs act directly on the moved value; any
        // other kind is put back first, because on_key passes Enter to the dialog only while modal
        // is set.
        Modal open = std::move(*modal);
        modal.reset();
        if (auto* dv = std::get_if<DeleteVariant>(&open)) {
          delete_installed_variant(dv->family, dv->variant);
        } else if (auto* dl = std::get_if<DeleteLocalModel>(&open)) {
          delete_local_model(dl->model);
        } else {
          modal = std::move(open);
          on_key(key(KeyCode::kEnter));
        }
      } else if (modal_hits.secondary && modal_hits.secondary->contains(m->column, m->row)) {
        on_key(key(KeyCode::kEsc));
      } else if (modal_hits.dialog.contains(m->column, m->row)) {
        // inside the dialog on no button: nothing
      } else {
        // A press outside the dialog dismisses it just as Esc does.
        on_key(key(KeyCode::kEsc));
      }
      return;
    }
    if (show_help) {
      if (left_press) show_help = false;
      return;
    }
    if (left_press) {
      on_click(m->column, m->row);
    } else if (m->kind == MouseKind::kScrollDown) {
      scroll(KeyCode::kDown, m->column, m->row);
    } else if (m->kind == MouseKind::kScrollUp) {
      scroll(KeyCode::kUp, m->column, m->row);
    }
    return;
  }
  if (const auto* p = std::get_if<PasteEvent>(&event)) {
    // Filtered for the one-line fields; the chat branch below passes on the text as it was pasted.
    std::string filtered = without_controls(p->text);
    if (modal) {
      if (auto* link = std::get_if<DownloadByLink>(&*modal)) {
        link->input += filtered;
        link->error.reset();
      }
      return;
    }
    if (show_help) return;
    switch (screen) {
      case Screen::kChat:
        // A ready server without a job is one this program did not start, and it accepts text as
        // well. While a server is still starting, or when there is none at all, the paste is
        // dropped without a message; only an exited job brings up the warning.
        if (server_ready && (!server_job || server_job->running())) {
          paste_chat_text(p->text);
        } else if (server_job && server_job->exited()) {
          toast_warn("server stopped — start one on Serve (4)");
        }
        break;
      case Screen::kServe: {
        // Focus 1 is the host and 2 the port. With any other focus the field is null and the paste
        // is ignored; the cursor pointer then names the port's cursor but is not used.
        std::string* field = serve_focus == 1 ? &serve_host : serve_focus == 2 ? &serve_port : nullptr;
        std::size_t* cursor = serve_focus == 1 ? &serve_host_cursor : &serve_port_cursor;
        if (field) {
          // The cursor counts characters while insert wants a byte position, hence the conversion:
          // after "é" the cursor is 1 but the byte offset is 2. The cursor then advances by
          // characters again and ends up behind the pasted text.
          field->insert(char_boundary(*field, *cursor), filtered);
          *cursor += char_count(filtered);
        }
        break;
      }
      case Screen::kModels:
        if (models_step == 0 && models_search_active) {
          models_filter += p->text;
          clamp_family_idx_to_filter();
        }
        break;
      case Screen::kHome:
      case Screen::kDownloads: break;
    }
  }
  // Resize and focus events only make the loop draw.
}

// Going to the current screen adds no history entry, so Back does not appear to do nothing. The
// history keeps the latest 16 screens, and a seventeenth push drops the oldest. Focus leaves the
// tab bar in either case.
void App::navigate_to(Screen target) {
  if (target != screen) {
    history.push_back(screen);
    if (history.size() > 16) history.erase(history.begin());
    screen = target;
  }
  tabs_focused = false;
}

// The way in for tabs and digit keys. Downloads then opens on its library with a fresh list, even
// if it is already showing; callers that want the transfers view use navigate_to instead.
void App::goto_screen(Screen target) {
  if (target == Screen::kDownloads) {
    downloads_library = true;
    reload_local_models();
  }
  navigate_to(target);
}

// Going back pushes nothing, so repeated calls walk steadily towards the oldest entry. Once the
// history is empty, the current screen is remembered on the way to Home: from Serve, the first
// call shows Home and the second returns to Serve.
void App::back_or_home() {
  if (!history.empty()) {
    screen = history.back();
    history.pop_back();
  } else if (screen != Screen::kHome) {
    history.push_back(screen);
    screen = Screen::kHome;
  }
  tabs_focused = false;
}

// Quits at once only if neither an own server nor a download is running. Otherwise the
// confirmation replaces whatever dialog was open and carries the state as it was at this moment.
void App::request_quit() {
  std::size_t active = active_download_count();
  if (!own_server_running() && active == 0) {
    should_quit = true;
    return;
  }
  modal = ConfirmQuit{own_server_running(), active};
}

// Offers the key to one taker after another, and the order is the rule: Ctrl+C works even over a
// dialog, a dialog hides the help overlay, and help closes on any key without passing it on. Ctrl
// with a digit is tested before the typing check, so it changes screens even from within a text
// field.
void App::on_key(const KeyEvent& k) {
  if (k.is_char('c') && k.ctrl()) {
    request_quit();
    return;
  }
  if (modal) {
    on_key_modal(k);
    return;
  }
  if (show_help) {
    show_help = false;
    return;
  }
  if (k.ctrl()) {
    if (auto target = digit_screen(k)) {
      goto_screen(*target);
      return;
    }
  }
  if (tabs_focused) {
    if (k.is_char('?')) {
      show_help = true;
    } else if (k.is_char('q')) {
      request_quit();
    } else if (auto target = digit_screen(k)) {
      goto_screen(*target);
    } else {
      on_key_tabs(k);
    }
    return;
  }
  // True while plain characters belong to a text field. The single-letter shortcuts below are then
  // skipped, so that "q" in a host name or a chat message is typed and does not quit.
  bool typing = false;
  switch (screen) {
    case Screen::kChat:
      if (server_ready) {
        // With a ready server that is not our job, every key goes to the chat. With our own job
        // the chat counts as typing until the job exits, after which "q", "?" and the digits work
        // as shortcuts again.
        if (!server_job) {
          on_key_chat(k);
          return;
        }
        typing = !server_job->exited();
      }
      break;
    case Screen::kServe: typing = serve_focus != 0; break;
    case Screen::kModels: typing = models_step == 0 && models_search_active; break;
    default: break;
  }
  if (!typing && k.code == KeyCode::kChar) {
    if (k.ch == '?') {
      show_help = true;
      return;
    }
    // Models and Chat deal with this key themselves; on the remaining screens it follows the
    // banner's next step.
    if (k.ch == 'b') {
      if (screen == Screen::kModels) {
        on_key_models(k);
      } else if (screen == Screen::kChat) {
        on_key_chat(k);
      } else {
        activate_journey_banner();
      }
      return;
    }
    if (k.ch == 'q') {
      request_quit();
      return;
    }
    if (auto target = digit_screen(k)) {
      goto_screen(*target);
      return;
    }
  }
  switch (screen) {
    case Screen::kHome: on_key_home(k); break;
    case Screen::kModels: on_key_models(k); break;
    case Screen::kDownloads: on_key_downloads(k); break;
    case Screen::kServe: on_key_serve(k); break;
    case Screen::kChat: on_key_chat(k); break;
  }
}

// Relies on the Screen values having the same order as kScreens, since the enum value is used as
// the index. Left and right stop at the ends without wrapping. Up keeps the focus, and any key not
// handled here hands it back to the content.
void App::on_key_tabs(const KeyEvent& k) {
  const int idx = int(screen);
  int target = idx;
  if (k.code == KeyCode::kRight || k.is_char('l')) {
    target = std::min(idx + 1, 4);
  } else if (k.code == KeyCode::kLeft || k.is_char('h')) {
    target = std::max(idx - 1, 0);
  } else if (k.code == KeyCode::kUp || k.is_char('k')) {
    return;
  } else {
    tabs_focused = false;
    return;
  }
  if (target != idx) {
    goto_screen(kScreens[target]);
    // goto_screen has just cleared the focus through navigate_to; setting it again lets the user
    // keep stepping through the tabs.
    tabs_focused = true;
  }
}

// Picks the next step from the most advanced state downwards: chat with a ready server, watch an
// own server that is still starting, serve a finished download, follow a running one, serve an
// installed variant, and otherwise begin with a quick start. The order matters because several can
// hold at once; with one download finished and another running, serving the finished one wins.
void App::activate_journey_banner() {
  if (server_ready) {
    navigate_to(Screen::kChat);
    return;
  }
  if (own_server_running()) {
    navigate_to(Screen::kServe);
    return;
  }
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    if (!downloads[i].finished_ok()) continue;
    // Switches to the transfers view, where the selected download is listed. That is also why
    // navigate_to is used below: goto_screen would turn the library back on.
    downloads_library = false;
    if (selected_download != i) {
      selected_download = i;
      // The scroll state belonged to the log of the previous selection, so a new one starts out
      // following its end.
      downloads_log_scrolled = false;
    }
    navigate_to(Screen::kDownloads);
    modal = StartServerForDownload{i};
    return;
  }
  if (active_download_count() > 0) {
    navigate_to(Screen::kDownloads);
  } else if (!installed_variants(families).empty()) {
    navigate_to(Screen::kServe);
  } else {
    selected_home_action = 0;
    navigate_to(Screen::kHome);
    quick_start_from_home();
  }
}

// Leads to one of three places: the model list when there is no target, the serve dialog when the
// variant is already installed, or the confirmation step, with both follow-up flags set so that
// serving and chatting come after the download.
void App::quick_start_from_home() {
  auto target = quick_start_target();
  if (!target) {
    models_step = 0;
    navigate_to(Screen::kModels);
    return;
  }
  selected_family = target->first;
  selected_variant = target->second;
  if (families[target->first].variants[target->second].installed) {
    modal = ServeInstalled{target->first, target->second};
    return;
  }
  serve_after_download = true;
  chat_when_ready = true;
  // The same bookkeeping as navigate_to, cap of 16 included; on Models itself no entry is added.
  if (screen != Screen::kModels) {
    history.push_back(screen);
    if (history.size() > 16) history.erase(history.begin());
  }
  confirm_target = target;
  // A folder chosen for an earlier download must not carry over to this one.
  download_dir.reset();
  models_step = 2;
  screen = Screen::kModels;
  tabs_focused = false;
}

// Tests the areas in a fixed order: toolbar, tabs, banner, quick start, step header, then the
// list. The first hit ends the search, and a toolbar hit returns whatever its action did.
void App::on_click(std::uint16_t column, std::uint16_t row) {
  for (const auto& [rect, action] : toolbar_areas) {
    if (!rect.contains(column, row)) continue;
    tabs_focused = false;
    // Ended before the action, so the Enter passed on below does not meet an open filter field,
    // where it would mean "done".
    models_search_active = false;
    switch (action) {
      case ToolbarAction::kBack:
        if (screen != Screen::kModels) {
          back_or_home();
        } else if (!families.empty()) {
          // Undoes one layer per click. From step 2 with a filter set, it takes two clicks to
          // reach step 0, a third to clear the filter and a fourth to leave the screen.
          if (models_step > 0) {
            --models_step;
          } else if (!models_filter.empty()) {
            models_filter.clear();
          } else {
            back_or_home();
          }
        }
        break;
      case ToolbarAction::kModels: navigate_to(Screen::kModels); break;
      case ToolbarAction::kSizes:
      case ToolbarAction::kDownload: on_key_models(key(KeyCode::kEnter)); break;
      case ToolbarAction::kServe:
        if (screen == Screen::kDownloads) {
          on_key_downloads(key(KeyCode::kEnter));
        } else {
          on_key_serve(key(KeyCode::kEnter));
        }
        break;
      case ToolbarAction::kDelete:
        if (selected_local_model < local_models.size()) modal = DeleteLocalModel{local_models[selected_local_model]};
        break;
      case ToolbarAction::kRefresh:
        if (screen == Screen::kModels) {
          start_hub_catalog();
        } else {
          reload_local_models();
        }
        break;
      case ToolbarAction::kFiles:
        if (!downloads_library) {
          reveal_selected_download();
        } else if (selected_local_model < local_models.size()) {
          (void)open_in_file_manager(local_models[selected_local_model].cache_dir, false);
        }
        break;
      case ToolbarAction::kRetry:
        if (!downloads_library) retry_selected_download();
        break;
      case ToolbarAction::kCancel: on_key_downloads(char_key('x')); break;
      case ToolbarAction::kLog:
        if (!downloads_library) downloads_show_log = !downloads_show_log;
        break;
      case ToolbarAction::kStop:
        if (screen == Screen::kServe && serve_focus != 0) {
          on_key_serve(char_key('x'));
        } else if (own_server_running() || (server_external && server_ready)) {
          modal = StopServer{};
        } else {
          toast_warn("no server running");
        }
        break;
      case ToolbarAction::kLocalModels:
        downloads_library = true;
        reload_local_models();
        navigate_to(Screen::kDownloads);
        break;
      case ToolbarAction::kTransfers: downloads_library = false; break;
    }
    return;
  }
  for (const auto& [rect, index] : tab_areas) {
    if (rect.contains(column, row) && index < 5) {
      goto_screen(kScreens[index]);
      return;
    }
  }
  tabs_focused = false;
  if (banner_area.height > 0 && banner_area.contains(column, row)) {
    activate_journey_banner();
    return;
  }
  if (quick_start_area.height > 0 && quick_start_area.contains(column, row)) {
    selected_home_action = 0;
    quick_start_from_home();
    return;
  }
  if (screen == Screen::kModels && step_header_area.height > 0 && row == step_header_area.y &&
      column >= step_header_area.x) {
    // Measured over the header as the Models screen draws it, leading space included: without
    // that space every segment would sit one column left of its word and a click on the last
    // letter of "Model" would miss it.
    const std::size_t c = char_count(" Step " + std::to_string(models_step + 1) + " of 3 — ");
    // For step 1 the prefix is 15 characters long, so c is 15 and the three words cover offsets 15
    // to 19, 23 to 26 and 30 to 36, with three columns between them. column is known to be no less
    // than the header's x, so the subtraction cannot wrap.
    const std::size_t dx = column - step_header_area.x;
    int step = -1;
    if (dx >= c && dx < c + 5) step = 0;
    if (dx >= c + 8 && dx < c + 12) step = 1;
    if (dx >= c + 15 && dx < c + 22) step = 2;
    // Only the current step or an earlier one can be chosen; moving forward takes the Enter path.
    if (step >= 0 && step <= models_step) models_step = step;
    return;
  }
  if (!inside_frame(list_area, column, row)) return;
  // The first row under the top border shows entry list_offset: with y = 4 and offset 10, row 5
  // gives 10. inside_frame has already ensured that row is greater than y, so this does not wrap.
  // Each case still compares the result with its own list, since the frame may have empty rows.
  const std::size_t r = list_offset + (row - list_area.y - 1);
  switch (screen) {
    case Screen::kHome:
      if (r < home_actions().size()) {
        selected_home_action = r;
        on_key_home(key(KeyCode::kEnter));
      }
      break;
    case Screen::kModels: on_click_models(r); break;
    case Screen::kDownloads:
      if (downloads_library) {
        // A click below the last model selects the last one; in the transfers view such a click is
        // ignored.
        if (!local_models.empty()) selected_local_model = std::min(r, local_models.size() - 1);
      } else if (r < downloads.size()) {
        downloads_library = false;
        if (selected_download != r) downloads_log_scrolled = false;
        selected_download = r;
      }
      break;
    case Screen::kServe:
      if (r < installed_variants(families).size()) {
        serve_focus = 0;
        selected_installed = r;
      }
      break;
    case Screen::kChat: break;
  }
}

// Over a log the wheel moves the log by three lines; elsewhere it acts as an arrow key for the
// screen, or scrolls the transcript on Chat. Two pairs of fields hold the log state: while the
// scrolled flag is false the view follows the end and the offset has no meaning.
void App::scroll(KeyCode direction, std::uint16_t column, std::uint16_t row) {
  if (tabs_focused) {
    on_key_tabs(key(direction));
    return;
  }
  if ((screen == Screen::kDownloads || screen == Screen::kServe) && log_area.contains(column, row)) {
    const Job* job = nullptr;
    if (screen == Screen::kDownloads && selected_download < downloads.size() && downloads[selected_download].job) {
      job = &*downloads[selected_download].job;
    } else if (screen == Screen::kServe && server_job) {
      job = &*server_job;
    }
    bool& scrolled = screen == Screen::kDownloads ? downloads_log_scrolled : server_log_scrolled;
    std::size_t& offset = screen == Screen::kDownloads ? downloads_log_offset : server_log_offset;
    const std::size_t n = job ? job->log.size() : 0;
    // The next line needs at least two rows; with none, the unsigned subtraction would wrap.
    if (log_area.height < 2) return;
    const std::size_t v = log_area.height - 1u;
    const std::size_t bottom = n > v ? n - v : 0;
    if (direction == KeyCode::kUp) {
      if (v < n) {
        // Starts from the bottom when the log was following its end, or when the stored offset
        // lies beyond it. With 50 lines and 10 visible, bottom is 40 and one turn up gives 37.
        std::size_t base = (scrolled && offset <= bottom) ? offset : bottom;
        scrolled = true;
        offset = base > 3 ? base - 3 : 0;
      }
    } else if (scrolled) {
      offset += 3;
      // Reaching the bottom returns to following: 37 plus 3 is 40, no longer below the bottom, so
      // new lines scroll into view again.
      scrolled = offset < bottom;
    }
    return;
  }
  KeyEvent k = key(direction);
  switch (screen) {
    case Screen::kHome: on_key_home(k); break;
    case Screen::kModels: on_key_models(k); break;
    case Screen::kDownloads: on_key_downloads(k); break;
    case Screen::kServe: on_key_serve(k); break;
    case Screen::kChat: scroll_transcript(direction == KeyCode::kUp, false); break;
  }
}

// Checks the dialog, the tab bar and the screen in the same order as on_key, so the hints name
// keys that are live in the current state. A key whose meaning changes in a handler needs its hint
// changed here by hand.
Line App::footer_line() const {
  const Palette& p = palette();
  Line line;
  line.spans.push_back(Span{"  "});
  // Puts separators only between its own pairs. After a prompt the caller therefore adds one
  // itself before calling this.
  auto hints = [&](std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    bool first = true;
    for (auto [k, d] : pairs) {
      if (!first) line.spans.push_back(Span{" · ", fg(p.muted)});
      first = false;
      line.spans.push_back(key_hint(k));
      line.spans.push_back(key_label(d));
    }
  };
  auto prompt = [&](std::string_view text) { line.spans.push_back(Span{std::string(text), fg(p.accent)}); };
  if (modal) {
    hints({{"Esc", " close"}});
  } else if (tabs_focused) {
    hints({{"←→", " screen"}, {"↓/Enter", " content"}, {"1-5", " jump"}, {"Esc", " content"}});
  } else {
    switch (screen) {
      case Screen::kHome:
        hints({{"↑↓", " move"}, {"Enter", " select"}, {"b", " next step"}, {"Esc", " back"}, {"q", " quit"}});
        break;
      case Screen::kModels:
        if (models_step == 1) {
          hints({{"↑↓", " move"}, {"Enter", " next"}, {"x", " delete"}, {"Esc", " back"}});
        } else if (models_step == 2) {
          hints({{"Enter", " download"}, {"f", " folder"}, {"r", " default"}, {"Esc", " back"}});
        } else if (models_search_active) {
          prompt("type to filter");
          line.spans.push_back(Span{" · ", fg(p.muted)});
          hints({{"Enter/Esc", " done — keeps the filter"}});
        } else {
          hints({{"↑↓", " move"},
                 {"Enter", " next"},
                 {"/", " filter"},
                 {"R", " refresh"},
                 {"d", " by link"},
                 {"Esc", " home"}});
        }
        break;
      case Screen::kDownloads:
        if (downloads_library) {
          hints({{"↑↓", " select"}, {"Enter", " serve"}, {"x", " delete"}, {"R", " refresh"}, {"t", " transfers"}});
        } else {
          hints({{"↑↓", " move"},
                 {"v", " log"},
                 {"Enter", " serve"},
                 {"r", " retry"},
                 {"o", " open"},
                 {"⌫", " remove"},
                 {"d", " clear"},
                 {"x", " cancel"},
                 {"PgUp/Dn", " log"},
                 {"b", " next step"},
                 {"Esc", " back"}});
        }
        break;
      case Screen::kServe:
        if (serve_focus != 0) {
          prompt("type to edit");
          line.spans.push_back(Span{" · ", fg(p.muted)});
          hints({{"Tab", " next"}, {"Esc", " done"}});
        } else if (server_ready) {
          hints({{"Enter", " chat/switch"}, {"c", " copy"}, {"x", " stop"}, {"PgUp/Dn", " log"}, {"Esc", " back"}});
        } else {
          hints({{"↑↓", " move"},
                 {"Enter", " start"},
                 {"x", " stop"},
                 {"c", " copy"},
                 {"t", " chat"},
                 {"PgUp/Dn", " log"},
                 {"Tab", " fields"},
                 {"b", " next step"},
                 {"Esc", " back"}});
        }
        break;
      case Screen::kChat:
        if (server_ready) {
          hints({{"Enter", " send"},
                 {"Ctrl+J", " newline"},
                 {"↑", " history"},
                 {"PgUp", " scroll"},
                 {"Ctrl+Y", " copy"},
                 {"Ctrl+R", " retry"},
                 {"Ctrl+T", " thinking"},
                 {"/", " cmds"},
                 {"Esc", " leave"}});
        } else if (server_job && server_job->exited()) {
          hints(
              {{"PgUp", " scroll"}, {"Ctrl+Y", " copy"}, {"Ctrl+T", " thinking"}, {"4", " Serve"}, {"Esc", " leave"}});
        } else {
          hints({{"4", " Serve"}, {"Esc", " home"}});
        }
        break;
    }
  }
  return line;
}

}  // namespace zo::tui
