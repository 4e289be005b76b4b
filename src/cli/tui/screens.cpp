// The Chat screen until the chat session exists (TODO(#60)): its keys navigate, and its body
// says what is not built.
#include "cli/tui/app.h"
#include "cli/tui/term/layout.h"
#include "cli/tui/theme.h"

namespace zo::tui {

void App::on_key_chat(const KeyEvent& k) {
  if (k.code == KeyCode::kEsc) back_or_home();
}

void App::draw_chat(Buffer& buf, Rect body) {
  Paragraph para;
  para.block = panel_block(" Chat ", false);
  para.wrap = true;
  para.lines.push_back(Line());
  para.lines.push_back(Line("  Chat in the terminal interface is not supported yet.", fg(palette().warning)));
  para.render(buf, body);
}

}  // namespace zo::tui
