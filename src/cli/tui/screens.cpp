// The Downloads, Serve and Chat screens until the job runner, the server control and the chat
// session exist (TODO(#60)): their keys navigate, and their bodies say what is not built.
#include "cli/tui/app.h"
#include "cli/tui/term/layout.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace {

void draw_not_built(Buffer& buf, Rect body, std::string_view title, std::string_view text) {
  Paragraph para;
  para.block = panel_block(title, false);
  para.wrap = true;
  para.lines.push_back(Line());
  para.lines.push_back(Line("  " + std::string(text), fg(palette().warning)));
  para.render(buf, body);
}

}  // namespace

void App::on_key_downloads(const KeyEvent& k) {
  if (k.code == KeyCode::kEsc) {
    back_or_home();
  } else if (k.code == KeyCode::kUp || k.is_char('k')) {
    if (selected_local_model > 0) {
      --selected_local_model;
    } else {
      tabs_focused = true;
    }
  } else if (k.code == KeyCode::kDown || k.is_char('j')) {
    if (selected_local_model + 1 < local_models.size()) ++selected_local_model;
  } else if (k.is_char('R')) {
    reload_local_models();
  } else if (k.is_char('x') && selected_local_model < local_models.size()) {
    modal = DeleteLocalModel{local_models[selected_local_model]};
  } else if (k.code == KeyCode::kEnter && selected_local_model < local_models.size()) {
    modal = ServeLocalModel{local_models[selected_local_model]};
  }
}

void App::on_key_serve(const KeyEvent& k) {
  if (k.code == KeyCode::kEsc) {
    back_or_home();
  } else if (k.code == KeyCode::kUp || k.is_char('k')) {
    tabs_focused = true;
  }
}

void App::on_key_chat(const KeyEvent& k) {
  if (k.code == KeyCode::kEsc) back_or_home();
}

void App::draw_downloads(Buffer& buf, Rect body) {
  const Palette& p = palette();
  std::vector<Rect> rows = split(body, Direction::kVertical, {Length(1), Min(0)});
  std::string status = local_loading ? "Scanning the snapshot cache…"
                                     : std::to_string(local_models.size()) + " local model" +
                                           (local_models.size() == 1 ? "" : "s") + " · R refresh";
  if (local_error) status = *local_error;
  Paragraph line;
  line.lines.push_back(Line(status, fg(local_error ? p.danger : p.muted)));
  line.render(buf, rows[0]);
  std::vector<Line> items;
  for (const LocalModel& m : local_models) {
    items.push_back(Line({Span{ellipsis(m.repo_id, 48), fg(p.text)}, Span{" " + format_bytes(m.bytes), fg(p.subtext)},
                          Span{m.complete ? "" : "  incomplete", fg(p.warning)}}));
  }
  if (items.empty()) items.push_back(Line("No models in the snapshot cache yet.", fg(p.muted)));
  render_list_with_header(buf, rows[1], " Local models ", std::nullopt, std::move(items), selected_local_model, true,
                          list_area, list_offset);
}

void App::draw_serve(Buffer& buf, Rect body) {
  draw_not_built(buf, body, " Serve ", "Starting a server from the terminal interface is not supported yet.");
}

void App::draw_chat(Buffer& buf, Rect body) {
  draw_not_built(buf, body, " Chat ", "Chat in the terminal interface is not supported yet.");
}

}  // namespace zo::tui
