// Tests only: reading an App's frames and notifications, and whether a process is gone.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/app.h"

namespace zo::tui::testing {

// A frame of the App drawn off screen, row by row.
inline std::vector<std::string> frame_rows(App& app, std::uint16_t w, std::uint16_t h) {
  Buffer buf(Rect{0, 0, w, h});
  app.draw(buf);
  return buf.rows();
}

// Keeps the App's health probe from finding any server, whatever listens where it would ask (the
// user's own server on the default address among them): its curl is a program that does not
// exist, so every probe answers nothing.
inline void probe_finds_nothing(App& app) { app.curl_program = "/nonexistent/zo-tui-test-curl"; }

// A frame of the App drawn off screen, cells and styles kept.
inline Buffer drawn_frame(App& app, std::uint16_t w, std::uint16_t h) {
  Buffer buf(Rect{0, 0, w, h});
  app.draw(buf);
  return buf;
}

// The cell where `text` first begins in the frame, or none when no row shows it.
inline const Cell* cell_at_text(const Buffer& buf, std::string_view text) {
  for (std::uint16_t y = buf.area().y; y < buf.area().bottom(); ++y) {
    const std::string row = buf.row_text(y);
    const std::size_t at = row.find(text);
    if (at == std::string::npos) continue;
    return &buf.at(std::uint16_t(buf.area().x + text_width(std::string_view(row).substr(0, at))), y);
  }
  return nullptr;
}

inline bool shows(const std::vector<std::string>& rows, std::string_view text) {
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

// A notification with exactly this text is on the list.
inline bool toasted(const App& app, std::string_view text) {
  return std::any_of(app.toasts.begin(), app.toasts.end(), [&](const Toast& t) { return t.text == text; });
}

// The process no longer exists, or is only a zombie waiting for its reaper.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

}  // namespace zo::tui::testing
