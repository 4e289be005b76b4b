// The dialogs: how each is drawn and how its keys are answered. Clicks are mapped onto these
// answers by the event routing (input.cpp).
#include <cstdlib>
#include <filesystem>

#include "base/env.h"
#include "cli/hub_cache.h"
#include "cli/tui/app.h"
#include "cli/tui/term/layout.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace {

// Answers the keys of the open dialog and paints it. Both halves dispatch with std::visit on the
// type held in `modal`: on_key_modal takes the value out, lets the matching branch act on App and
// puts it back if the dialog stays open, while draw_modal chooses title, frame, text and buttons
// for the same type and leaves the resulting areas in `modal_hits`. Several dialogs hold a row or
// a pair of catalog indices instead of the object itself, so the drawing looks the object up again
// each time. A new dialog type needs a branch in both functions.
bool is_yes(const KeyEvent& k) { return k.code == KeyCode::kEnter || k.is_char('y'); }
// Left and h count as a refusal here. A dialog with a text field cannot use this helper as it is,
// since h and n would close it instead of being typed.
bool is_no(const KeyEvent& k) {
  return k.code == KeyCode::kEsc || k.code == KeyCode::kLeft || k.is_char('h') || k.is_char('n');
}

// `destructive` only selects the colour of the primary button; it is set where a yes stops,
// deletes or discards something.
struct Buttons {
  std::string primary;
  bool destructive;
  std::string secondary;
};

// Yields three spans in a fixed order: primary, separator, secondary. The blanks around a label
// belong to its span, so the background colour reaches one cell past the text on both sides.
std::vector<Span> button_spans(const Buttons& b) {
  const Palette& p = palette();
  Style primary = b.destructive ? fg(p.text).with_bg(p.danger) : fg(p.on_accent).with_bg(p.accent);
  return {Span{" " + b.primary + " ", primary}, Span{" · ", fg(p.muted)},
          Span{" " + b.secondary + " ", fg(p.on_accent).with_bg(p.subtext)}};
}

}  // namespace

// Expects an open dialog, since `modal` is dereferenced without a check. A key that no branch
// knows leaves `stays` true, so the dialog simply remains.
void App::on_key_modal(const KeyEvent& k) {
  // The dialog is moved out and the slot emptied before any action runs. An action may therefore
  // open a dialog of its own without destroying the one that `m` refers to.
  Modal open = std::move(*modal);
  modal.reset();
  bool stays = true;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ConfirmQuit>) {
          if (is_yes(k)) {
            should_quit = true;
            stays = false;
          } else if (is_no(k)) {
            stays = false;
          }
        } else if constexpr (std::is_same_v<T, DeleteVariant>) {
          if (k.code == KeyCode::kBackspace) {
            pop_last_char(m.typed);
          } else if (k.code == KeyCode::kEnter) {
            // Enter counts only on an exact, case-sensitive match. With `Delete` or `delet` it
            // does nothing, and the dialog stays open with its text.
            if (m.typed == "delete") {
              delete_installed_variant(m.family, m.variant);
              stays = false;
            }
          } else if (k.code == KeyCode::kEsc || k.code == KeyCode::kLeft) {
            stays = false;
          } else if ((k.is_char('h') || k.is_char('n')) && m.typed.empty()) {
            // h and n refuse only while nothing has been typed; after that they are ordinary text.
            // The word asked for contains neither letter, so the shortcut never gets in the way of
            // typing it.
            stays = false;
          } else if (k.code == KeyCode::kChar) {
            append_utf8(m.typed, k.ch);
          }
        } else if constexpr (std::is_same_v<T, ServeLocalModel>) {
          if (k.code == KeyCode::kEnter || k.is_char('y')) {
            // The flag takes the result of the start request, while the Serve screen is opened
            // either way.
            chat_when_ready = serve_local_model(m.model);
            navigate_to(Screen::kServe);
            stays = false;
          } else if (k.is_char('n') || k.code == KeyCode::kEsc) {
            stays = false;
          }
        } else if constexpr (std::is_same_v<T, DeleteLocalModel>) {
          // Only y confirms. Enter matches no branch and leaves the dialog open, so a stray Enter
          // does not delete the files.
          if (k.is_char('y')) {
            delete_local_model(m.model);
            stays = false;
          } else if (k.is_char('n') || k.code == KeyCode::kEsc) {
            stays = false;
          }
        } else if constexpr (std::is_same_v<T, DownloadByLink>) {
          if (k.code == KeyCode::kBackspace) {
            pop_last_char(m.input);
            // The message described the previous text, so any edit drops it.
            m.error.reset();
          } else if (k.code == KeyCode::kEnter) {
            // The returned optional carries an error text, so a value means failure: the dialog
            // stays open and keeps the input for correction. An empty optional means the download
            // was queued.
            if (auto error = queue_download_by_link(m.input)) {
              m.error = *error;
            } else {
              stays = false;
            }
          } else if (k.code == KeyCode::kEsc) {
            // Esc is the only key that cancels here, because y, n and h have to reach the text
            // field.
            stays = false;
          } else if (k.code == KeyCode::kChar) {
            append_utf8(m.input, k.ch);
            m.error.reset();
          }
        } else if constexpr (std::is_same_v<T, PickFolder>) {
          // `p` refers into `open`, which is moved back into `modal` at the end, so a changed
          // folder or cursor position is still there for the next key.
          DirectoryPicker& p = m.picker;
          if (k.code == KeyCode::kEnter || k.code == KeyCode::kRight || k.is_char('l')) {
            p.enter_selected();
          } else if (k.code == KeyCode::kLeft || k.is_char('h')) {
            // `/data/models` goes up to `/data`. At the root the parent equals the path itself,
            // and a single relative name such as `models` has an empty parent; in both cases the
            // folder stays as it is.
            std::string parent = std::filesystem::path(p.current).parent_path().string();
            if (!parent.empty() && parent != p.current) p.set_current(parent);
          } else if (k.code == KeyCode::kUp || k.is_char('k')) {
            if (p.selected > 0) --p.selected;
          } else if (k.code == KeyCode::kDown || k.is_char('j')) {
            // Adding to the index rather than subtracting from size() handles an empty list: 0 + 1
            // < 0 is false, whereas size() - 1 would wrap to a huge number.
            if (p.selected + 1 < p.entries.size()) ++p.selected;
          } else if (k.is_char('~')) {
            if (std::optional<std::string> home = base::env_bytes_now("HOME")) p.set_current(*home);
          } else if (k.is_char('s')) {
            // The folder is tested before it is adopted. On failure `download_dir` keeps its old
            // value and the dialog stays open to show the message.
            auto ok = validate_writable_parent(p.current);
            if (!ok.ok()) {
              p.error = ok.error();
            } else {
              // Only the parent folder is stored; explicit_destination_path() later appends a
              // folder named after the variant's label.
              download_dir = p.current;
              stays = false;
            }
          } else if (k.is_char('d')) {
            // An empty `download_dir` stands for the default cache.
            download_dir.reset();
            toast("using the shared HF cache");
            stays = false;
          } else if (k.code == KeyCode::kEsc) {
            stays = false;
          }
        } else {
          // The confirmations of downloads, serving and chat.
          if (is_yes(k)) {
            // This chain is resolved at compile time for each type. A type without a branch here
            // still compiles, and a yes then closes the dialog without doing anything.
            if constexpr (std::is_same_v<T, CancelDownload>) {
              cancel_download(m.row);
            } else if constexpr (std::is_same_v<T, StartServerForDownload>) {
              chat_when_ready = start_server_for_download(m.row);
              navigate_to(Screen::kServe);
            } else if constexpr (std::is_same_v<T, ServeInstalled>) {
              const bool ok = serve_installed(m.family, m.variant);
              chat_when_ready = ok;
              navigate_to(Screen::kServe);
              // The wizard returns to its first step and forgets the confirmed pair only on
              // success; a failed start leaves the choice in place.
              if (ok) {
                models_step = 0;
                confirm_target.reset();
              }
            } else if constexpr (std::is_same_v<T, StopServer>) {
              // Worked out before stop_server(), because the message has to describe the server as
              // it was when the user answered. After a detach the process keeps running, so
              // `server stopped` would be false.
              const bool detach = server_external && !own_server_running();
              stop_server();
              if (!detach) toast_warn("server stopped");
            } else if constexpr (std::is_same_v<T, RestartServer>) {
              stop_server();
              chat_when_ready = serve_installed(m.family, m.variant);
            } else if constexpr (std::is_same_v<T, ClearChat>) {
              clear_chat();
            }
            stays = false;
          } else if (is_no(k)) {
            stays = false;
          }
        }
      },
      open);
  // Apart from the answer itself, a quit under way drops the dialog, and a dialog newly placed in
  // `modal` by an action takes precedence over the old one.
  if (stays && !should_quit && !modal) modal = std::move(open);
}

// Call it only while a dialog is open, as `*modal` is read unchecked. The folder picker needs a
// list instead of a message with buttons and returns early; the others fill title, frame, body and
// buttons, which are painted in one place at the end.
void App::draw_modal(Buffer& buf, Rect area) {
  const Palette& p = palette();
  if (auto* pick = std::get_if<PickFolder>(&*modal)) {
    // Subtraction that stops at zero. For a width of 1 a plain 1 - 2 cast to 16 bits would give
    // 65535, and the dialog would become 72 wide on a one-column area. A width of 60 gives 58, and
    // 100 gives the cap of 72.
    auto sat = [](std::uint16_t a, std::uint16_t b) { return std::uint16_t(a > b ? a - b : 0); };
    Rect dialog = centered(area, std::min<std::uint16_t>(sat(area.width, 2), 72),
                           std::min<std::uint16_t>(sat(area.height, 2), 22));
    clear(buf, dialog);
    std::vector<Rect> parts = split(dialog, Direction::kVertical, {Length(2), Min(0)});
    Paragraph head;
    head.lines.push_back(Line(" Download into a custom folder ", fg(p.text).bold()));
    // The error takes the place of the key hints, so the header keeps its two lines and the list
    // below does not shift.
    if (pick->picker.error) {
      head.lines.push_back(Line(*pick->picker.error, fg(p.danger)));
    } else {
      head.lines.push_back(Line("Enter open · s use this folder · d default cache · ~ home · Esc cancel", fg(p.muted)));
    }
    head.render(buf, parts[0]);
    std::vector<Line> items;
    for (const DirEntry& e : pick->picker.entries) items.push_back(Line(e.display));
    render_list_with_header(buf, parts[1], " " + pick->picker.current + " ", std::nullopt, std::move(items),
                            pick->picker.selected, true, list_area, list_offset);
    // This dialog has no buttons, so the first two entries stay empty and only its rectangle is
    // recorded.
    modal_hits = ModalHits{std::nullopt, std::nullopt, dialog};
    return;
  }
  std::string title;
  // The warning colour stands unless a branch below replaces it.
  Color frame = p.warning;
  std::vector<Line> body;
  Buttons buttons;
  // A dialog's row can lie past the end of the current list; the name is empty then.
  auto download_label = [&](std::size_t row) { return row < downloads.size() ? downloads[row].label : std::string(); };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ConfirmQuit>) {
          title = "⚠ Quit";
          if (m.active_downloads > 0) {
            body.push_back(Line(std::to_string(m.active_downloads) + " download" +
                                (m.active_downloads == 1 ? "" : "s") +
                                " still in progress — partial data resumes on the next run."));
          }
          if (m.server_running) body.push_back(Line("The server is running and will be stopped."));
          body.push_back(Line());
          body.push_back(Line("Quit De Durevo?", Style{}.bold()));
          buttons = {"y quit", true, "Esc stay"};
        } else if constexpr (std::is_same_v<T, StartServerForDownload>) {
          title = "✓ Serve model";
          frame = p.success;
          body.push_back(Line("Start the server with " + download_label(m.row) + "?"));
          buttons = {"y serve", false, "Esc not now"};
        } else if constexpr (std::is_same_v<T, ServeInstalled>) {
          title = "✓ Already installed";
          frame = p.success;
          body.push_back(Line(model_label(families, m.family, m.variant) + " is already downloaded."));
          body.push_back(Line("Serve it now instead?"));
          buttons = {"y serve", false, "Esc back"};
        } else if constexpr (std::is_same_v<T, CancelDownload>) {
          title = "⚠ Cancel download";
          body.push_back(
              Line("Stop downloading " + download_label(m.row) + "? Partial data resumes if you retry later."));
          buttons = {"y cancel", true, "Esc keep"};
        } else if constexpr (std::is_same_v<T, DeleteVariant>) {
          title = "⚠ Delete model";
          frame = p.danger;
          std::string label = model_label(families, m.family, m.variant);
          bool exists = !label.empty();
          // An empty label means that the index pair names no variant. `v` stays null in that
          // case, and `families` must not be indexed before this test.
          const Variant* v = exists ? &families[m.family].variants[m.variant] : nullptr;
          body.push_back(
              Line("Remove " + label + " (" + (v ? format_bytes(v->disk_bytes) : std::string()) + ") from disk?"));
          body.push_back(Line(v ? repo_cache_dir(v->repo_id) : std::string(), fg(p.muted)));
          if (exists && is_served_variant(m.family, m.variant)) {
            body.push_back(Line("⚠ this model is currently served", fg(p.warning)));
          }
          if (exists) {
            for (const DownloadTask& d : downloads) {
              // Tasks are matched by label, which queue_confirmed_download() builds with the same
              // model_label() call. One match is enough for the warning.
              if (d.active() && d.label == label) {
                body.push_back(Line("⚠ download in progress", fg(p.warning)));
                break;
              }
            }
          }
          body.push_back(Line());
          // The underscore acts as the cursor, and the typed text takes the success colour exactly
          // when Enter would accept it.
          body.push_back(Line({Span{"Click Delete files, or type 'delete': "},
                               Span{m.typed + "_", fg(m.typed == "delete" ? p.success : p.warning)}}));
          buttons = {"Delete files", true, "Cancel"};
        } else if constexpr (std::is_same_v<T, ServeLocalModel>) {
          title = "Serve local model";
          frame = p.accent;
          body.push_back(Line("Start the server with " + m.model.repo_id + "?"));
          body.push_back(Line(m.model.snapshot));
          buttons = {"Serve", false, "Cancel"};
        } else if constexpr (std::is_same_v<T, DeleteLocalModel>) {
          title = "Delete local model";
          frame = p.danger;
          body.push_back(Line("Delete " + m.model.repo_id + "?"));
          body.push_back(Line("Removes all " + std::to_string(m.model.snapshot_count) +
                              " cached revision(s), including weights (" + format_bytes(m.model.bytes) + ")."));
          body.push_back(Line(m.model.cache_dir));
          body.push_back(Line("This removes local files only. You can download them again."));
          buttons = {"Delete files", true, "Cancel"};
        } else if constexpr (std::is_same_v<T, StopServer>) {
          // The same test as in on_key_modal. The two have to agree, or the dialog would offer a
          // detach and then report a stop.
          if (server_external && !own_server_running()) {
            title = "⚠ Detach external server";
            body.push_back(Line("This server was started outside the TUI. Detach from it? (process keeps running)"));
            buttons = {"y detach", true, "Esc keep"};
          } else {
            title = "⚠ Stop server";
            body.push_back(Line("Stop the running server?"));
            buttons = {"y stop", true, "Esc keep"};
          }
        } else if constexpr (std::is_same_v<T, RestartServer>) {
          title = "⚠ Restart server";
          body.push_back(Line("Restart the server with " + model_label(families, m.family, m.variant) + "?"));
          body.push_back(Line("The current model stops."));
          buttons = {"y restart", true, "Esc keep"};
        } else if constexpr (std::is_same_v<T, ClearChat>) {
          title = "⚠ Clear chat";
          body.push_back(Line("Clear the whole transcript? This cannot be undone."));
          buttons = {"y clear", true, "Esc keep"};
        } else if constexpr (std::is_same_v<T, DownloadByLink>) {
          title = "Download by link";
          frame = p.accent;
          body.push_back(Line("Hugging Face link or owner/repo id (optionally @revision):"));
          body.push_back(Line(m.input + "_", fg(p.text)));
          if (m.error) {
            body.push_back(Line());
            body.push_back(Line(*m.error, fg(p.danger)));
          }
          buttons = {"Enter download", false, "Esc cancel"};
        }
      },
      *modal);
  modal_hits = draw_modal_with(buf, area, title, body, button_spans(buttons), frame);
}

}  // namespace zo::tui
