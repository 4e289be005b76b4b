// Server-sent events and newline-delimited JSON framing over a stream body.
//
// SSE wire form: an event is field lines ("event: NAME", "data: LINE") and one empty line; a
// keep-alive is the comment block ": keep-alive" plus the empty line. Data holding line feeds
// is split over several "data:" lines, which a client joins back with '\n'.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "http/stream.h"

namespace zo::http {

inline constexpr std::chrono::milliseconds kSseKeepAliveInterval{5000};

// "event: NAME\ndata: DATA\n\n"; an empty name writes no event line.
std::string sse_event(std::string_view name, std::string_view data);
// "data: DATA\n\n"
inline std::string sse_data(std::string_view data) { return sse_event({}, data); }
// ": TEXT\n\n"
std::string sse_comment(std::string_view text);
// The JSON text and one line feed. REQUIRES: json holds no line feed (compact JSON).
std::string ndjson_line(std::string_view json);

// 200 text/event-stream over the receiver, with a ": keep-alive" comment after every
// `keep_alive` without events (zero: none).
Response sse_response(std::shared_ptr<StreamReceiver> receiver,
                      std::chrono::milliseconds keep_alive = kSseKeepAliveInterval);
// 200 application/x-ndjson over the receiver.
Response ndjson_response(std::shared_ptr<StreamReceiver> receiver);

// One event read back from an SSE body (client side and tests).
struct SseMessage {
  std::string event;          // empty when the block had no event line
  std::string data;           // data lines joined with '\n'
  bool comment_only = false;  // a block of comments only (keep-alive)
  std::string comment;        // comment text without ": "
};

// Incremental SSE parser: feed lines (without their line feed), take whole messages.
class SseParser {
 public:
  // Returns a message when `line` is the empty line that ends a block.
  std::optional<SseMessage> feed_line(std::string_view line);

 private:
  SseMessage current_;
  bool has_data_ = false;
  bool has_fields_ = false;
};

}  // namespace zo::http
