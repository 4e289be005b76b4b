// The Serve and Chat screens until the server control and the chat session exist
// (TODO(#60)): their keys navigate, and their bodies say what is not built.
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

void App::draw_serve(Buffer& buf, Rect body) {
  draw_not_built(buf, body, " Serve ", "Starting a server from the terminal interface is not supported yet.");
}

void App::draw_chat(Buffer& buf, Rect body) {
  draw_not_built(buf, body, " Chat ", "Chat in the terminal interface is not supported yet.");
}

}  // namespace zo::tui

namespace zo::tui {

bool App::start_server_for_download(std::size_t) {
  toast_warn("Serving from the terminal interface is not supported yet");
  return false;
}

}  // namespace zo::tui
