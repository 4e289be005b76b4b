// The Serve screen: the installed models to serve, the host and port fields, the server's
// state, its log, and the keys that start, switch, stop and copy.
#include <algorithm>

#include "cli/tui/app.h"
#include "cli/tui/term/layout.h"
#include "cli/tui/theme.h"

namespace zo::tui {

// Moves the log view by one line less than the height of log_area. While server_log_scrolled is
// false the view follows the end and server_log_offset is ignored. With height 10 and 100 lines,
// page is 9: the first page up goes from 91 to 82, and two pages down return to 91, where
// following resumes.
void App::page_server_log(bool up) {
  // A height of 1 would give a page of zero, and a height of 0 would wrap the unsigned subtraction
  // below.
  if (log_area.height < 2) return;
  const std::size_t page = log_area.height - 1u;
  const std::size_t n = server_job ? server_job->log.size() : 0;
  if (up) {
    // A log no longer than one page has nothing above it, and leaving here keeps n - page from
    // underflowing.
    if (!server_job || page >= n) return;
    // The stored offset counts only while scrolled and not past the end; otherwise paging starts
    // from the last page.
    const std::size_t base = server_log_scrolled && server_log_offset <= n - page ? server_log_offset : n - page;
    server_log_offset = base > page ? base - page : 0;
    server_log_scrolled = true;
  } else if (server_log_scrolled) {
    // Saturates instead of wrapping, since a wrapped sum would jump back to the top.
    server_log_offset = server_log_offset > SIZE_MAX - page ? SIZE_MAX : server_log_offset + page;
    // Reaching the last page switches back to following new output.
    server_log_scrolled = server_log_offset < (n > page ? n - page : 0);
  }
}

// serve_focus is 0 for the model list, 1 for the host and 2 for the port. A focused field gets the
// key first, so letters such as x or c are typed there instead of stopping or copying.
void App::on_key_serve(const KeyEvent& k) {
  if (serve_focus != 0) {
    edit_field(k, serve_focus == 1);
    return;
  }
  // Each row is a pair of indexes, family then variant, into families. The list is rebuilt for
  // every key, so selected_installed has to be checked against its size before use.
  const auto rows = installed_variants(families);
  if (k.code == KeyCode::kEnter) {
    if (server_ready) {
      if (selected_installed < rows.size()) {
        const auto [f, v] = rows[selected_installed];
        if (is_served_variant(f, v)) {
          navigate_to(Screen::kChat);
        } else {
          // Replacing a running server goes through a modal; nothing is stopped at this point.
          modal = RestartServer{f, v};
        }
      } else {
        navigate_to(Screen::kChat);
      }
    } else if (selected_installed < rows.size()) {
      // Remembers that Chat should open once the server is up, which server_notices acts on later.
      // serve_installed returns false when nothing was launched, and that clears the wish.
      chat_when_ready = serve_installed(rows[selected_installed].first, rows[selected_installed].second);
    } else if (rows.empty()) {
      toast_warn("no installed models — press 2 for Models");
    }
  } else if (k.code == KeyCode::kUp || k.is_char('k')) {
    if (selected_installed == 0) {
      tabs_focused = true;
      models_search_active = false;
    } else {
      --selected_installed;
    }
  } else if (k.code == KeyCode::kDown || k.is_char('j')) {
    // Adding to the index, rather than subtracting from the size, keeps an empty list from
    // underflowing.
    if (selected_installed + 1 < rows.size()) ++selected_installed;
  } else if (k.code == KeyCode::kPageUp || k.code == KeyCode::kPageDown) {
    page_server_log(k.code == KeyCode::kPageUp);
  } else if (k.code == KeyCode::kTab) {
    serve_host_cursor = char_count(serve_host);
    serve_focus = 1;
  } else if (k.is_char('x')) {
    if (server_up()) {
      modal = StopServer{};
    } else {
      toast_warn("no server running");
    }
  } else if (k.is_char('c')) {
    copy_server_url();
  } else if (k.is_char('t')) {
    navigate_to(Screen::kChat);
  } else if (k.code == KeyCode::kLeft || k.code == KeyCode::kEsc || k.is_char('h')) {
    back_or_home();
  }
}

// Tab goes from host to port and then back to the list. Enter and Esc both just leave the field:
// edits apply to the string as they are typed, so there is no earlier text to restore.
void App::edit_field(const KeyEvent& k, bool host_field) {
  if (k.code == KeyCode::kPageUp || k.code == KeyCode::kPageDown) {
    page_server_log(k.code == KeyCode::kPageUp);
    return;
  }
  if (k.code == KeyCode::kEnter || k.code == KeyCode::kEsc) {
    serve_focus = 0;
    return;
  }
  if (k.code == KeyCode::kTab) {
    if (host_field) {
      serve_port_cursor = char_count(serve_port);
      serve_focus = 2;
    } else {
      serve_focus = 0;
    }
    return;
  }
  std::string& text = host_field ? serve_host : serve_port;
  // Cursors count characters, while std::string works in bytes, so every edit goes through
  // char_boundary. A two-byte letter moves the cursor by one but the byte offset by two.
  std::size_t& cursor = host_field ? serve_host_cursor : serve_port_cursor;
  const std::size_t n = char_count(text);
  cursor = std::min(cursor, n);
  switch (k.code) {
    case KeyCode::kBackspace:
      if (cursor > 0) {
        // With "abc" and cursor 2 this erases from the boundary of character 1 to that of
        // character 2, leaving "ac" and cursor 1.
        const std::size_t from = char_boundary(text, cursor - 1);
        text.erase(from, char_boundary(text, cursor) - from);
        --cursor;
      }
      break;
    case KeyCode::kDelete:
      if (cursor < n) {
        // Removes the character after the cursor, so the cursor itself stays put.
        const std::size_t from = char_boundary(text, cursor);
        text.erase(from, char_boundary(text, cursor + 1) - from);
      }
      break;
    case KeyCode::kLeft:
      if (cursor > 0) --cursor;
      break;
    case KeyCode::kRight:
      if (cursor < n) ++cursor;
      break;
    case KeyCode::kHome: cursor = 0; break;
    case KeyCode::kEnd: cursor = n; break;
    case KeyCode::kChar: {
      std::string c;
      append_utf8(c, k.ch);
      // Any character is accepted here; the panel shows a message for a bad value, and
      // check_serve_address refuses it at launch.
      text.insert(char_boundary(text, cursor), c);
      ++cursor;
      break;
    }
    default: break;
  }
}

void App::copy_server_url() {
  // spawn_server sets the URL at launch, so it can be copied while the server is still loading.
  if (!server_url) {
    toast_warn("nothing to copy yet");
  } else if (copy_to_clipboard(*server_url)) {
    toast_success("URL copied");
  } else {
    toast_error("copy failed (pbcopy unavailable)");
  }
}

// Pushes five lines in every state, with a blank one where there is no message or curl example, so
// the rows below do not shift.
void App::draw_server_panel(Buffer& buf, Rect area) {
  const Palette& p = palette();
  const Glyphs& g = glyphs();
  Paragraph para;
  para.block = panel_block(" Server ", serve_focus != 0 || server_ready || own_server_running());
  para.lines.push_back(field_line("Host", serve_host, serve_focus == 1, serve_host_cursor));
  para.lines.push_back(field_line("Port", serve_port, serve_focus == 2, serve_port_cursor));
  // A bad host hides the message for a bad port until the host is corrected.
  if (!serve_host_valid(serve_host)) {
    para.lines.push_back(Line("host must be a hostname or IP address", fg(p.danger)));
  } else if (!serve_port_valid(serve_port)) {
    para.lines.push_back(Line("port must be 1-65535", fg(p.danger)));
  } else {
    para.lines.push_back(Line());
  }
  auto glyph = [](std::string_view gl) { return " " + std::string(gl) + " "; };
  const bool job_exited = server_job && server_job->exited();
  const Line stopped(
      {Span{glyph(g.circle) + "stopped — pick a model and press Enter (auto-detects external servers)", fg(p.muted)}});
  Line status;
  // An own job that has exited does not count as running even if server_ready is still set; an
  // external server is not tied to that job.
  if (server_url && server_ready && !(server_job && job_exited && !server_external)) {
    status.spans = {Span{glyph(g.dot) + "running at ", fg(p.success)}, Span{*server_url, fg(p.success).bold()},
                    Span{"  "}};
    if (server_external) status.spans.push_back(Span{"(external) ", fg(p.muted)});
    status.spans.push_back(Span{" Enter chat ", fg(p.on_accent).with_bg(p.accent).bold()});
    if (server_external) {
      // The wording differs because stop_server can only forget an external server, not end its
      // process.
      status.spans.push_back(Span{"  c copy · x detach", fg(p.muted)});
    } else if (own_server_running()) {
      status.spans.push_back(Span{"  c copy · x stop", fg(p.muted)});
    }
  } else if (server_url && server_ready) {
    status = stopped;
  } else if (own_server_running() && !server_ready) {
    status = Line(glyph(g.more) + "starting… (large models can take a minute to load)", fg(p.warning));
  } else if (job_exited && !server_ready) {
    status = Line(glyph(g.cross) + "failed: " + server_error_line().value_or("see log below"), fg(p.danger));
  } else {
    status = stopped;
  }
  para.lines.push_back(std::move(status));
  if (server_url && server_ready) {
    para.lines.push_back(Line("curl " + *server_url +
                                  "/v1/chat/completions -H 'Content-Type: application/json' -d "
                                  "'{\"messages\":[{\"role\":\"user\",\"content\":\"Hi\"}]}'",
                              fg(p.muted)));
  } else {
    para.lines.push_back(Line());
  }
  para.render(buf, area);
}

void App::draw_serve_model_list(Buffer& buf, Rect area) {
  const Palette& p = palette();
  const auto rows = installed_variants(families);
  std::vector<Line> items;
  if (rows.empty()) {
    items.push_back(Line());
    items.push_back(Line({Span{"  "}, Span{"No installed models", fg(p.warning)}}));
    items.push_back(Line());
    items.push_back(Line({Span{"  Press ", fg(p.muted)}, Span{"2", fg(p.accent).bold()},
                          Span{" Models to download one first.", fg(p.muted)}}));
  } else {
    std::size_t prec = 7, name = 16;
    for (const auto& [f, v] : rows) {
      prec = std::max(prec, char_count(families[f].variants[v].precision()));
      name = std::max(name, char_count(families[f].display_name()));
    }
    // The 24 covers the 9-wide size, the space and the 10-wide fit column, with 4 over. For width
    // 80 and prec 7 the reserve is 31, so names get at most 49. The cap keeps the narrowing cast
    // from wrapping.
    const std::uint16_t reserve = std::uint16_t(std::min<std::size_t>(prec + 24, 65535));
    // Compares before subtracting because the values are unsigned; on a narrow screen names still
    // keep 16.
    const std::size_t room = std::max<std::size_t>(area.width > reserve ? area.width - reserve : 0, 16);
    name = std::min(name, room);
    for (const auto& [f, v] : rows) {
      const Variant& var = families[f].variants[v];
      const MemoryFit fit = memory_fit(var.disk_bytes, host_memory_bytes);
      items.push_back(Line({Span{ellipsis(families[f].display_name(), name), fg(p.text).bold()},
                            Span{pad_to(var.precision(), prec), label_style()},
                            Span{pad_to(format_bytes(var.disk_bytes), 9, true), label_style()}, Span{" "},
                            Span{pad_to(std::string(memory_fit_short(fit)), 10), fg(memory_fit_colour(fit))}}));
    }
  }
  render_list_with_header(buf, area, server_ready ? " Enter switch · t chat " : " Models — Enter to serve ",
                          std::nullopt, std::move(items), selected_installed, serve_focus == 0, list_area, list_offset);
}

void App::draw_serve(Buffer& buf, Rect body) {
  Rect rest = body;
  const bool starting = own_server_running() && !server_ready;
  if (server_ready || starting) {
    std::vector<Rect> parts = split(body, Direction::kVertical, {Length(1), Min(0)});
    draw_banner(buf, parts[0], server_ready ? BannerKind::kSuccess : BannerKind::kWarning,
                server_ready ? "Running — press b or click to open Chat · c copy · x stop"
                             : "Starting… large models can take a minute to load");
    banner_area = parts[0];
    rest = parts[1];
  }
  // Null when there is no job, as with an external server, whose output is not available here.
  const std::vector<std::string>* log = server_job ? &server_job->log : nullptr;
  if (server_ready) {
    // Once a server is up or starting, the log takes the spare height and the list shrinks to a
    // few rows; when idle the list comes first.
    std::vector<Rect> parts = split(rest, Direction::kVertical, {Length(8), Min(4), Length(4)});
    draw_server_panel(buf, parts[0]);
    draw_log(buf, parts[1], log, " Log ", server_log_scrolled, server_log_offset, log_area);
    draw_serve_model_list(buf, parts[2]);
  } else if (starting) {
    std::vector<Rect> parts = split(rest, Direction::kVertical, {Length(7), Min(4), Length(5)});
    draw_server_panel(buf, parts[0]);
    draw_log(buf, parts[1], log, " Log ", server_log_scrolled, server_log_offset, log_area);
    draw_serve_model_list(buf, parts[2]);
  } else {
    std::vector<Rect> parts = split(rest, Direction::kVertical, {Min(3), Length(7), Min(3)});
    draw_serve_model_list(buf, parts[0]);
    draw_server_panel(buf, parts[1]);
    draw_log(buf, parts[2], log, " Log ", server_log_scrolled, server_log_offset, log_area);
  }
}

}  // namespace zo::tui
