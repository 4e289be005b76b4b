/*
 * Converts between strings and the text framing of event streams and line-delimited JSON, and
 * wraps a stream receiver in a matching response. The framing functions build whole blocks and
 * keep no state. The parser is their inverse: it gathers fields line by line and hands over a
 * message at the blank line that closes a block.
 */
#include "http/sse.h"

#include "base/check.h"

namespace zo::http {

std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  // The 16 covers the fixed text of a named one-line event: 7 for "event: ", 6 for "data: " and 3
  // line feeds. Data with more lines makes the string grow.
  out.reserve(name.size() + data.size() + 16);
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  size_t start = 0;
  while (true) {
    size_t nl = data.find('\n', start);
    // Runs at least once, so empty data still gives one data line. For "a\nb" the first pass
    // writes "a" and moves start to 2, and the second finds no line feed, writes "b" and stops.
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

std::string sse_comment(std::string_view text) {
  std::string out = ": ";
  out += text;
  out += "\n\n";
  return out;
}

std::string ndjson_line(std::string_view json) {
  // A line feed inside the text would make the reader see two records, so it fails the check.
  ZO_CHECK(json.find('\n') == std::string_view::npos);
  std::string out(json);
  out += '\n';
  return out;
}

Response sse_response(std::shared_ptr<StreamReceiver> receiver, std::chrono::milliseconds keep_alive) {
  // The hints must be set before the receiver is moved into the response below.
  receiver->keep_alive_interval = keep_alive;
  receiver->keep_alive_chunk = sse_comment("keep-alive");
  Response r = Response::streaming(200, "text/event-stream", std::move(receiver));
  r.headers.set("cache-control", "no-cache");
  return r;
}

Response ndjson_response(std::shared_ptr<StreamReceiver> receiver) {
  return Response::streaming(200, "application/x-ndjson", std::move(receiver));
}

std::optional<SseMessage> SseParser::feed_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    // Repeated blank lines yield no empty messages.
    if (!has_fields_) return std::nullopt;
    SseMessage out = std::move(current_);
    // Must be computed before has_data_ is cleared for the next block.
    out.comment_only = !has_data_ && out.event.empty();
    current_ = SseMessage();
    has_data_ = false;
    has_fields_ = false;
    return out;
  }
  has_fields_ = true;
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  // At most one space goes, so "data:  x" keeps its second space as part of the value.
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field.empty()) {
    current_.comment = std::string(value);
  } else if (field == "event") {
    current_.event = std::string(value);
  } else if (field == "data") {
    // Tests the flag, not the text: an empty first data line followed by "b" must give "\nb".
    if (has_data_) current_.data += '\n';
    current_.data += value;
    has_data_ = true;
  }
  return std::nullopt;
}

}  // namespace zo::http
