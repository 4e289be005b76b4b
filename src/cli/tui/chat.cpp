// The chat session: sending, the streamed reply through curl, retry, copy, cancel and clear,
// the message editing with its prompt history, and the transcript scrolling.
#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "cli/tui/app.h"

namespace zo::tui {
namespace json = base::json;
namespace {

// Whitespace is any Unicode white space, as split_thinking trims the reasoning: an input of
// ideographic spaces alone is empty, not a message.
std::string_view chat_trim(std::string_view s) { return base::trim_unicode_white_space(s); }

// Rounds a quarter up: 0 gives 0, 1 to 4 give 1, 5 gives (5 + 3) / 4 = 2. ChatState::tick uses it
// to estimate tokens at four characters each.
std::uint64_t ceil_quarter(std::size_t chars) { return (std::uint64_t(chars) + 3) / 4; }

// The error text of an object with an "error" member.
std::optional<std::string> error_text(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* error = value.find("error");
  if (!error) return std::nullopt;
  // Only an object with a string "message" supplies its own text; an "error" of another shape,
  // such as a bare string, gets the generic sentence below.
  if (error->is_object()) {
    const json::Value* message = error->find("message");
    if (message && message->is_string()) return message->as_string();
  }
  return std::string("server returned an error");
}

}  // namespace

// Splits a reply into reasoning and answer. "<think>a</think> b" and "a</think> b" both give "a"
// and "b"; "<think>a", still being streamed, gives "a" and an empty answer; "hi" gives no
// reasoning and "hi". Both results are views into text, so the string behind it must outlive them
// and must not change meanwhile.
std::pair<std::optional<std::string_view>, std::string_view> split_thinking(std::string_view text) {
  constexpr std::string_view kOpen = "<think>", kClose = "</think>";
  const bool opened = text.starts_with(kOpen);
  std::string_view body = opened ? text.substr(kOpen.size()) : text;
  // Blank reasoning becomes nullopt, so "<think></think>hi" reads as a reply without any.
  auto reasoning_of = [](std::string_view r) -> std::optional<std::string_view> {
    r = base::trim_unicode_white_space(r);
    if (r.empty()) return std::nullopt;
    return r;
  };
  // The first closing tag decides, even if no opening tag was seen; later ones stay part of the
  // answer.
  if (std::size_t at = body.find(kClose); at != std::string_view::npos) {
    std::string_view answer = body.substr(at + kClose.size());
    // Only leading ASCII white space is dropped from the answer; its end is left as it came.
    std::size_t first = 0;
    while (first < answer.size() && std::string_view(" \t\n\r\f\v").find(answer[first]) != std::string_view::npos)
      ++first;
    return {reasoning_of(body.substr(0, at)), answer.substr(first)};
  }
  if (opened) return {reasoning_of(body), std::string_view()};
  return {std::nullopt, text};
}

// Builds the JSON by hand, with write_string producing the quoted content. Assistant messages go
// out without their reasoning, while user text is sent whole even if it contains think tags.
// Streaming is requested because ChatState::tick reads the reply as "data:" lines.
std::string chat_request_body(const std::vector<ChatMessage>& messages) {
  std::string out = "{\"messages\":[";
  bool first = true;
  for (const ChatMessage& m : messages) {
    if (!first) out += ',';
    first = false;
    out += "{\"content\":";
    json::write_string(out, m.role == ChatRole::kUser ? std::string_view(m.content) : split_thinking(m.content).second);
    out += m.role == ChatRole::kUser ? ",\"role\":\"user\"}" : ",\"role\":\"assistant\"}";
  }
  out += "],\"stream\":true}";
  return out;
}

// Counts the rows the input fills when wrapped at width columns. With width 10, eight narrow
// characters fill the first row beside the prompt and a ninth starts row two. Rows after the first
// begin at column 0, and an empty input still takes one row.
std::size_t chat_input_rows(std::string_view text, std::size_t width) {
  std::size_t rows = 1, used = 2;  // the prompt takes two columns of the first row
  for (const CodePoint& cp : code_points(text)) {
    if (cp.value == '\n') {
      ++rows;
      used = 0;
      continue;
    }
    const std::size_t w = cp.value < 0x20 ? 0 : text_width(cp.bytes);
    // The used > 0 test keeps a character wider than the whole row from adding a blank row before
    // itself.
    if (used > 0 && used + w > width) {
      ++rows;
      used = 0;
    }
    used += w;
  }
  return rows;
}

// Feeds new output lines into the last assistant message and closes the request when "[DONE]", an
// error or the exit of curl is seen. Until then each call returns early and keeps the job. The
// closing part runs once per job, since it ends by dropping reply_job.
void ChatState::tick(TimePoint now) {
  if (!reply_job) return;
  Job::TickResult r = reply_job->tick(now);
  if (r.lines.empty() && !reply_job->exited()) return;
  bool done = false;
  for (const std::string& raw : r.lines) {
    // Trimming also removes a trailing carriage return, and the blank lines that separate stream
    // events are skipped.
    std::string_view line = chat_trim(raw);
    if (line.empty()) continue;
    if (line.size() >= 5 && line.starts_with("data:")) {
      std::string_view payload = chat_trim(line.substr(5));
      if (payload == "[DONE]") {
        done = true;
        // The loop goes on after the end marker, so lines that came in the same batch are still
        // read.
        continue;
      }
      auto value = json::parse(payload);
      // A payload that does not parse is skipped and does not end the reply.
      if (!value.ok()) continue;
      if (auto e = error_text(*value)) {
        error = std::move(*e);
        done = true;
        continue;
      }
      const json::Value* choices = value->find("choices");
      if (!choices || !choices->is_array() || choices->items().empty()) continue;
      const json::Value* delta = choices->items()[0].find("delta");
      const json::Value* content = delta ? delta->find("content") : nullptr;
      // Chunks without text, such as one that carries only a role, must not start the first-token
      // clock or add to the count.
      if (!content || !content->is_string() || content->as_string().empty()) continue;
      if (!first_token_at) first_token_at = now;
      streamed_chars += char_count(content->as_string());
      // clear_chat empties the list without touching the job, so there may be no message to
      // extend; back() on an empty vector would be undefined.
      if (!messages.empty() && messages.back().role == ChatRole::kAssistant) {
        messages.back().content += content->as_string();
      }
    } else {
      // A server may answer with a plain JSON error instead of a stream. Other lines without
      // "data:" either fail to parse or carry no error, and are ignored.
      auto value = json::parse(line);
      if (!value.ok()) continue;
      if (auto e = error_text(*value)) {
        error = std::move(*e);
        done = true;
      }
    }
  }
  if (!done && !reply_job->exited()) return;
  // A failed exit is reported only if no text arrived and no error is set; a partial reply is kept
  // as it is.
  if (!error && reply_job->exited() && reply_job->exit_code != 0 && !messages.empty() &&
      messages.back().role == ChatRole::kAssistant && messages.back().content.empty()) {
    std::optional<std::string> last;
    // Searches backwards for the last log line that is not blank. curl runs silently, so there may
    // be none, and then the fixed text is used.
    for (auto it = reply_job->log.rbegin(); it != reply_job->log.rend() && !last; ++it) {
      if (!chat_trim(*it).empty()) last = *it;
    }
    error = "request failed: " + last.value_or("no response from server");
  }
  // Taking the start time out of the state leaves it empty for the next request.
  std::optional<TimePoint> started = std::exchange(started_at, std::nullopt);
  if (started && streamed_chars > 0) {
    std::optional<TimePoint> first = std::exchange(first_token_at, std::nullopt);
    if (!messages.empty() && messages.back().role == ChatRole::kAssistant) {
      ReplyStats stats;
      stats.tokens = ceil_quarter(streamed_chars);
      // Times are set only when strictly positive: if the first text was read at the starting
      // instant, ttft stays unset.
      if (first && *first > *started) stats.ttft = *first - *started;
      if (now > *started) stats.total = now - *started;
      messages.back().stats = stats;
    }
  }
  // A reply finished by "[DONE]" may leave curl running for a moment: it is stopped so that
  // no child outlives its request.
  if (reply_job->running()) reply_job->cancel();
  reply_job.reset();
}

// ----- sending -----

void App::send_chat_message() {
  if (chat.replying()) {
    toast("reply in progress — Esc cancels");
    return;
  }
  // The checks up to here return before the input is taken, so a refused message stays in the
  // editor.
  if (chat_trim(chat.input).empty()) return;
  if (!server_ready || !server_url) {
    chat.error = "start a server first (press 4 Serve)";
    return;
  }
  std::string text = std::exchange(chat.input, std::string());
  chat.cursor = 0;
  // This view serves only to find a slash behind leading white space; an ordinary message is sent
  // with its spacing intact.
  std::string_view leading = text;
  while (!leading.empty() && std::string_view(" \t\n\r\f\v").find(leading.front()) != std::string_view::npos)
    leading.remove_prefix(1);
  if (leading.starts_with("/")) {
    // The whole trimmed text is compared, so "/copy now" or a path such as "/usr/bin" is reported
    // as an unknown command.
    const std::string command(chat_trim(text));
    if (command == "/help" || command == "/?") {
      show_help = true;
    } else if (command == "/copy") {
      copy_last_reply();
    } else if (command == "/clear") {
      modal = ClearChat{};
    } else if (command == "/retry") {
      retry_last();
    } else {
      chat.error = "unknown command " + command + " — try /clear /copy /retry /help";
    }
    // Commands leave here, so they enter neither the prompt history nor the transcript.
    return;
  }
  // Only direct repeats are skipped: sending a, a, b, a stores a, b, a. At the limit the oldest
  // prompt makes room.
  if (chat.prompt_history.empty() || chat.prompt_history.back() != text) {
    if (chat.prompt_history.size() >= kPromptHistory) chat.prompt_history.erase(chat.prompt_history.begin());
    chat.prompt_history.push_back(text);
  }
  chat.recall.reset();
  chat.error.reset();
  chat.follow = true;
  // The text is moved here, so the history copy above has to be made first.
  chat.messages.push_back(ChatMessage{std::move(text), std::nullopt, ChatRole::kUser});
  stream_reply();
}

// Sends the transcript as it stands and opens an empty reply. Both callers leave a user message
// last in the list.
void App::stream_reply() {
  // retry_last does not test the server itself, so the test is repeated here.
  if (!server_url || !server_ready) {
    chat.error = "start a server first (press 4 Serve)";
    return;
  }
  // The body is built before the placeholder is added; otherwise the request would end with an
  // empty assistant message.
  const std::string body = chat_request_body(chat.messages);
  chat.messages.push_back(ChatMessage{"", std::nullopt, ChatRole::kAssistant});
  // -N turns off curl's output buffering so text shows as it arrives, and --max-time ends the
  // request after 600 seconds. "@-" reads the body from standard input, which keeps a long
  // transcript out of the argument list, and --data-binary sends it unaltered.
  std::vector<std::string> argv = {curl_program,
                                   "-sN",
                                   "--max-time",
                                   "600",
                                   "-X",
                                   "POST",
                                   *server_url + "/v1/chat/completions",
                                   "-H",
                                   "Content-Type: application/json",
                                   "--data-binary",
                                   "@-"};
  auto job = Job::spawn_with_stdin(argv, body, std::nullopt);
  // The previous job is dropped; should its curl still run, dropping it alone would leave that
  // child running unowned, so it is ended first (a no-op for a job that has exited).
  if (chat.reply_job) chat.reply_job->cancel();
  // A launch failure also becomes a job object, so reply_job is set on both paths and tick has
  // something to look at.
  chat.reply_job = job.ok() ? std::move(*job) : Job::failed("failed to launch curl: " + job.error().message);
  // tick measures from these values; a count left from the previous reply would inflate the token
  // estimate.
  chat.started_at = Clock::now();
  chat.first_token_at.reset();
  chat.streamed_chars = 0;
}

void App::retry_last() {
  if (chat.replying()) return;
  auto it = std::find_if(chat.messages.rbegin(), chat.messages.rend(),
                         [](const ChatMessage& m) { return m.role == ChatRole::kUser; });
  if (it == chat.messages.rend()) {
    toast_warn("nothing to retry yet");
    return;
  }
  // base() of a reverse iterator points one past the element found, so the user message stays and
  // everything after it goes: u1 a1 u2 a2 becomes u1 a1 u2.
  chat.messages.erase(it.base(), chat.messages.end());
  chat.error.reset();
  stream_reply();
}

void App::copy_last_reply() {
  // Empty content is skipped, so the placeholder of a reply that has no text yet does not hide the
  // previous reply. The reasoning is left out of the copy.
  auto it = std::find_if(chat.messages.rbegin(), chat.messages.rend(),
                         [](const ChatMessage& m) { return m.role == ChatRole::kAssistant && !m.content.empty(); });
  if (it == chat.messages.rend()) {
    toast_warn("no reply to copy yet");
  } else if (copy_to_clipboard(split_thinking(it->content).second)) {
    toast_success("reply copied");
  } else {
    toast_error("copy failed (pbcopy unavailable)");
  }
}

// Text received so far stays in the transcript, but without stats, because tick fills those only
// when it closes a job itself.
void App::cancel_reply() {
  if (!chat.reply_job) return;
  chat.reply_job->cancel();
  chat.reply_job.reset();
  toast_warn("reply cancelled");
}

// The prompt history is kept, so earlier prompts can still be recalled.
void App::clear_chat() {
  chat.messages.clear();
  chat.error.reset();
  toast("chat cleared");
}

// ----- editing -----

void App::insert_chat_char(char32_t c) {
  // An edit ends the recall: the text shown becomes the input and the saved draft is dropped.
  chat.recall.reset();
  std::string bytes;
  append_utf8(bytes, c);
  // The cursor counts code points while the string holds UTF-8 bytes, so char_boundary translates
  // between them. After "é", two bytes long, the cursor has moved by one.
  chat.input.insert(char_boundary(chat.input, chat.cursor), bytes);
  ++chat.cursor;
}

// Turns "\r\n" and a lone "\r" into "\n", the one line break the editor recognises: "a\r\nb\rc"
// becomes "a\nb\nc". An empty paste changes nothing and leaves a recall in place.
void App::paste_chat_text(std::string_view text) {
  std::string normal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal += text[i];
    }
  }
  if (normal.empty()) return;
  chat.recall.reset();
  chat.input.insert(char_boundary(chat.input, chat.cursor), normal);
  chat.cursor += char_count(normal);
}

// Moves by lines between '\n' characters, not by wrapped rows, and returns false when there is no
// line that way so the key can do something else. In "abcd\nxy", going down from 4 gives min(5 +
// 4, 7) = 7, the end of "xy". Going up again gives 2, since the earlier column is not remembered.
bool App::move_chat_cursor_vert(int direction) {
  std::vector<CodePoint> cps = code_points(chat.input);
  const std::size_t cursor = std::min(chat.cursor, cps.size());
  std::size_t line_start = cursor;
  while (line_start > 0 && cps[line_start - 1].value != '\n') --line_start;
  const std::size_t column = cursor - line_start;
  auto line_end = [&](std::size_t from) {
    while (from < cps.size() && cps[from].value != '\n') ++from;
    return from;
  };
  if (direction < 0) {
    if (line_start == 0) return false;
    std::size_t prev_start = line_start - 1;
    while (prev_start > 0 && cps[prev_start - 1].value != '\n') --prev_start;
    // line_start - 1 is the '\n' that ends the previous line, so a shorter line stops the cursor
    // at its end.
    chat.cursor = std::min(prev_start + column, line_start - 1);
    return true;
  }
  const std::size_t end = line_end(cursor);
  if (end >= cps.size()) return false;
  const std::size_t next_start = end + 1;
  chat.cursor = std::min(next_start + column, line_end(next_start));
  return true;
}

void App::focus_tabs_from_chat() {
  tabs_focused = true;
  models_search_active = false;
  serve_focus = 0;
}

// Walks the sent prompts while recall holds the position and the unsent draft. With history a, b
// and draft x, Up shows b, then a; Down shows b, then x again. One more Up at the oldest prompt
// restores the draft and moves the focus to the tabs.
void App::history_recall(int direction) {
  // With nothing to recall the arrows scroll the transcript instead, and Up at its top goes to the
  // tabs.
  if (chat.prompt_history.empty() || (!chat.recall && direction > 0)) {
    if (direction < 0) {
      if (chat.transcript_scroll.offset > 0) {
        scroll_transcript(true, false);
      } else {
        focus_tabs_from_chat();
      }
    } else {
      scroll_transcript(false, false);
    }
    return;
  }
  auto show = [&](std::string text) {
    chat.input = std::move(text);
    chat.cursor = char_count(chat.input);
  };
  if (!chat.recall) {
    // The draft is saved first because show overwrites the input.
    chat.recall = std::pair(chat.prompt_history.size() - 1, chat.input);
    show(chat.prompt_history.back());
    return;
  }
  // These are references into chat.recall, so the draft must be moved out before the recall is
  // reset.
  auto& [pos, draft] = *chat.recall;
  if (direction < 0) {
    if (pos == 0) {
      show(std::move(draft));
      chat.recall.reset();
      focus_tabs_from_chat();
    } else {
      --pos;
      show(chat.prompt_history[pos]);
    }
  } else if (pos + 1 >= chat.prompt_history.size()) {
    show(std::move(draft));
    chat.recall.reset();
  } else {
    ++pos;
    show(chat.prompt_history[pos]);
  }
}

void App::scroll_transcript(bool up, bool page) {
  TranscriptScroll& s = chat.transcript_scroll;
  // Before the view height is known, a page counts as one row.
  const std::uint32_t view = s.view_height.value_or(1);
  std::uint32_t offset = s.offset;
  if (up) {
    // A page moves one row less than the view so one row stays visible: with view 10, paging up
    // from 30 gives 31 - 10 = 21, paging down gives 40 - 1 = 39. The cap of 65535 lets the offset
    // fit its 16-bit field.
    const std::uint32_t raised = page ? std::min<std::uint32_t>(offset + 1, 65535) : offset;
    offset = page ? (raised > view ? raised - view : 0) : (offset > 0 ? offset - 1 : 0);
    chat.follow = false;
  } else {
    offset = page ? std::min<std::uint32_t>(offset + view, 65535) : std::min<std::uint32_t>(offset + 1, 65535);
    if (page) offset = offset > 0 ? offset - 1 : 0;
    const std::uint32_t last = s.content_height ? (*s.content_height > 0 ? *s.content_height - 1u : 0u) : 0u;
    // Following resumes once the last row is in view. With 50 rows and view 10, offset 40 gives 50
    // > 49 and follows, while 39 does not. An unknown content height also follows.
    if (!s.content_height || std::min<std::uint32_t>(offset + view, 65535) > last) chat.follow = true;
  }
  s.offset = std::uint16_t(offset);
}

// ----- keys -----

void App::on_key_chat(const KeyEvent& k) {
  // Keys have three modes: full editing while the server is ready, reading the transcript after
  // the server job has exited, and otherwise just leaving the screen or moving to the tabs.
  const bool ctrl = k.ctrl();
  if (server_ready) {
    const bool has_newline = chat.input.find('\n') != std::string::npos;
    switch (k.code) {
      case KeyCode::kEnter:
        if (k.modifiers & (kShift | kAlt)) {
          insert_chat_char('\n');
        } else {
          send_chat_message();
        }
        return;
      case KeyCode::kBackspace:
        chat.recall.reset();
        if (chat.cursor > 0) {
          // The cursor is first limited to the text length, then steps back onto the character to
          // remove; the erase covers all bytes of that code point.
          chat.cursor = std::min(chat.cursor, char_count(chat.input)) - 1;
          const std::size_t from = char_boundary(chat.input, chat.cursor);
          chat.input.erase(from, char_boundary(chat.input, chat.cursor + 1) - from);
        }
        return;
      case KeyCode::kDelete:
        chat.recall.reset();
        if (chat.cursor < char_count(chat.input)) {
          const std::size_t from = char_boundary(chat.input, chat.cursor);
          chat.input.erase(from, char_boundary(chat.input, chat.cursor + 1) - from);
        }
        return;
      case KeyCode::kLeft:
        if (chat.cursor > 0) --chat.cursor;
        return;
      case KeyCode::kRight: chat.cursor = std::min(chat.cursor + 1, char_count(chat.input)); return;
      case KeyCode::kHome:
      case KeyCode::kEnd: {
        // Home and End stay within the current line of a multi-line input.
        std::vector<CodePoint> cps = code_points(chat.input);
        std::size_t c = std::min(chat.cursor, cps.size());
        if (k.code == KeyCode::kHome) {
          while (c > 0 && cps[c - 1].value != '\n') --c;
        } else {
          while (c < cps.size() && cps[c].value != '\n') ++c;
        }
        chat.cursor = c;
        return;
      }
      case KeyCode::kUp:
        // During a recall the arrows keep walking the history even if the prompt shown has several
        // lines; otherwise they would move inside it.
        if (!has_newline || chat.recall) {
          history_recall(-1);
        } else if (!move_chat_cursor_vert(-1)) {
          focus_tabs_from_chat();
        }
        return;
      case KeyCode::kDown:
        if (!has_newline || chat.recall) {
          history_recall(1);
        } else if (!move_chat_cursor_vert(1)) {
          scroll_transcript(false, false);
        }
        return;
      case KeyCode::kPageUp: scroll_transcript(true, true); return;
      case KeyCode::kPageDown: scroll_transcript(false, true); return;
      case KeyCode::kEsc:
        // Esc stops a running reply first; pressing it again leaves the chat.
        if (chat.replying()) {
          cancel_reply();
        } else {
          back_or_home();
        }
        return;
      case KeyCode::kChar:
        if (ctrl && k.ch == 'j') {
          insert_chat_char('\n');
        } else if (ctrl && k.ch == 'u') {
          chat.input.clear();
          chat.cursor = 0;
        } else if (ctrl && k.ch == 'l') {
          modal = ClearChat{};
        } else if (ctrl && k.ch == 'r') {
          retry_last();
        } else if (ctrl && k.ch == 't') {
          chat.show_thinking = !chat.show_thinking;
        } else if (ctrl && k.ch == 'y') {
          copy_last_reply();
        } else {
          insert_chat_char(k.ch);
        }
        return;
      default: return;
    }
  }
  // Nothing can be typed without a server, so plain k and j are free to scroll, and earlier
  // replies can still be read and copied.
  if (server_job && server_job->exited()) {
    if (k.code == KeyCode::kEnter) {
      toast_error("server not running — start one on Serve (4)");
    } else if (k.code == KeyCode::kUp || k.is_char('k')) {
      if (chat.transcript_scroll.offset > 0) {
        scroll_transcript(true, false);
      } else {
        focus_tabs_from_chat();
      }
    } else if (k.code == KeyCode::kDown || k.is_char('j')) {
      scroll_transcript(false, false);
    } else if (k.code == KeyCode::kPageUp || k.code == KeyCode::kPageDown) {
      scroll_transcript(k.code == KeyCode::kPageUp, true);
    } else if (ctrl && k.is_char('l')) {
      modal = ClearChat{};
    } else if (ctrl && k.is_char('t')) {
      chat.show_thinking = !chat.show_thinking;
    } else if (ctrl && k.is_char('y')) {
      copy_last_reply();
    } else if (k.code == KeyCode::kEsc) {
      if (chat.replying()) {
        cancel_reply();
      } else {
        back_or_home();
      }
    }
    return;
  }
  if (k.code == KeyCode::kBackspace || k.code == KeyCode::kLeft || k.code == KeyCode::kEsc || k.is_char('h')) {
    back_or_home();
  } else if (k.code == KeyCode::kUp || k.is_char('k')) {
    focus_tabs_from_chat();
  }
}

}  // namespace zo::tui
