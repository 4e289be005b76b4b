// One connection of the HTTP server: its life (start, graceful and forced close, timers), the
// reading and parsing of its request header, the checks of the header's framing and authority,
// and the refusals that close the connection.
#include "http/server_transport.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/blocking_pool.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace zo::http {

namespace transport {

class FramingCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zo.http.framing"; }
  std::string message(int value) const override {
    switch (static_cast<FramingError>(value)) {
      case FramingError::kChunkLineTooLarge: return "chunk extension too large";
      case FramingError::kTrailerTooLarge: return "trailer fields too large";
      case FramingError::kFieldTooLarge: return "field too large";
      case FramingError::kParserFailed: return "request could not be parsed";
    }
    return "framing error";
  }
};

const boost::system::error_category& framing_category() {
  static const FramingCategory category;
  return category;
}

beast::error_code framing_error(FramingError e) { return {static_cast<int>(e), framing_category()}; }

// The refusal of a request's transfer codings, if any: the only coding this server decodes is
// "chunked", applied once (RFC 9112 section 6.1: a server answers 501 to a coding it does not
// understand, rather than read the body with the wrong framing).
std::optional<std::pair<int, std::string>> transfer_coding_refusal(const bhttp::fields& fields) {
  int chunked = 0;
  auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      item = item.substr(0, item.find(';'));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      if (!base::equals_ignore_ascii_case(item, "chunked")) {
        return std::pair{501, "transfer coding \"" + std::string(item) + "\" is not supported"};
      }
      ++chunked;
    }
  }
  if (chunked > 1) return std::pair{400, std::string("chunked transfer coding applied more than once")};
  return std::nullopt;
}

// An absolute-form request target ("http://host:port/path?query", the form sent to proxies, which
// a server must accept as well) split into its authority and the origin form of the rest
// ("/path?query"); none for a target of any other form.
std::optional<std::pair<std::string, std::string>> split_absolute_form(std::string_view target) {
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!base::equals_ignore_ascii_case(scheme, "http") && !base::equals_ignore_ascii_case(scheme, "https"))
    return std::nullopt;
  std::string_view rest = target.substr(scheme_end + 3);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string origin = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (origin.empty() || origin.front() == '?') origin.insert(0, "/");
  return std::pair{std::string(authority), std::move(origin)};
}

Connection::~Connection() {
  base::MutexLock lock(shared_->mu);
  if (auto it = shared_->connections.find(this); it != shared_->connections.end()) {
    if (!it->second.evicted) shared_->release_slot(peer_->ip);
    shared_->connections.erase(it);
  }
  if (shared_->accept_paused && !shared_->stopping && shared_->admitted < shared_->options.max_connections) {
    shared_->accept_paused = false;
    shared_->resume_accept();
  }
  if (shared_->connections.empty()) shared_->drained.notify_all();
}

void Connection::start() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->socket_.set_option(tcp::no_delay(true), ec);
    self->read_header();
  });
}

// Server shutdown, first phase: idle connections close, busy ones close after the response.
void Connection::stop_gracefully() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->state_ == State::kIdle || self->state_ == State::kLingering) self->close();
  });
}

// Server shutdown, last phase, and client disconnects.
void Connection::force_close() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Connection::arm_at(net::steady_timer& timer, Clock::time_point at) {
  timer.expires_at(at);
  timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->close();  // the timed operation has taken too long: drop the connection
  });
}

void Connection::close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  read_timer_.cancel();
  write_timer_.cancel();
  keep_alive_timer_.cancel();
  disconnected_->store(true, std::memory_order_release);
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
  stream_guards_.clear();
  if (body_done_) finish_body(base::err(BodyError{400, "connection closed"}));
  return_body_place();
  // A step that waits for the watch read (sending a response, ending an exchange) holds this
  // connection; a watch read that ends in an error closes without running it. Run here, it
  // sees the connection closed and only releases what it holds.
  if (after_watch_) {
    auto next = std::move(after_watch_);
    after_watch_ = nullptr;
    next();
  }
}

void Connection::read_header() {
  if (stopping_) return close();
  state_ = State::kIdle;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(shared_->options.max_header_bytes));
  parser_->body_limit(kUnlimited);  // limits are enforced by read_body
  disconnected_ = std::make_shared<std::atomic<bool>>(false);
  if (first_request_ || buffer_.size() > 0) return read_header_bytes();
  // Kept alive with nothing buffered: wait for the next request's first byte, then give its
  // header the header deadline.
  shared_->set_phase(this, Phase::kWaiting);
  arm(read_timer_, shared_->options.idle_timeout);
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->read_timer_.cancel();
    if (self->state_ == State::kClosed) return;
    if (ec) return self->close();
    self->read_header_bytes();
  });
}

void Connection::read_header_bytes() {
  shared_->set_phase(this, Phase::kHeader);
  arm(read_timer_, shared_->options.header_timeout);
  read_header_more();
}

void Connection::read_header_more() {
  read_parse(/*header_only=*/true, [self = shared_from_this()](beast::error_code ec) {
    if (ec == bhttp::error::need_more) return self->read_header_more();
    self->on_header(ec);
  });
}

// Feeds the buffered bytes to the parser until it has the whole header (header_only) or
// message. need_more when it waits for bytes; what the parser throws (a field too long to
// store) becomes an error of this request. Past the header, the bytes of an unfinished
// chunk-size line or trailer are all the buffer holds, and they are bounded by the header
// limit.
beast::error_code Connection::feed(bool header_only) {
  auto reached = [&] { return header_only ? parser_->is_header_done() : parser_->is_done(); };
  while (!reached() && buffer_.size() > 0) {
    beast::error_code ec;
    size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      return framing_error(FramingError::kFieldTooLarge);
    } catch (const std::exception&) {
      return framing_error(FramingError::kParserFailed);
    }
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) break;
    if (ec) return ec;
    if (used == 0) break;
  }
  if (reached()) return {};
  if (!header_only && buffer_.size() > shared_->options.max_header_bytes) {
    // A chunk-size line is complete once its CRLF is in (the parser then takes it), so an
    // unfinished frame with a line end past the previous chunk's CRLF is a trailer.
    std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (held.starts_with("\r\n")) held.remove_prefix(2);
    return framing_error(held.find("\r\n") == std::string_view::npos ? FramingError::kChunkLineTooLarge
                                                                     : FramingError::kTrailerTooLarge);
  }
  return bhttp::error::need_more;
}

// Parses what is buffered and, when the parser wants more, reads once from the socket and
// parses again. `then` gets success (the goal reached), need_more, or the error.
void Connection::read_parse(bool header_only, std::function<void(beast::error_code)> then) {
  beast::error_code fed = feed(header_only);
  if (fed != bhttp::error::need_more) return then(fed);
  size_t room = std::clamp<size_t>(buffer_.capacity() - buffer_.size(), 512, kReadBytes);
  // Past the header, read no more than fills the buffer one byte past the header limit, so
  // that an oversized frame is found out before the parser takes it whole.
  if (!header_only) room = std::min(room, shared_->options.max_header_bytes + 1 - buffer_.size());
  socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this(), header_only, then = std::move(then)](
                                                     beast::error_code ec, size_t n) {
    self->buffer_.commit(n);
    if (self->state_ == State::kClosed) return then(net::error::operation_aborted);
    if (ec == net::error::eof) {
      if (!self->parser_->got_some()) return then(bhttp::error::end_of_stream);
      beast::error_code end;
      self->parser_->put_eof(end);
      return then(end ? end : beast::error_code(bhttp::error::partial_message));
    }
    if (ec) return then(ec);
    then(self->feed(header_only));
  });
}

void Connection::on_header(beast::error_code ec) {
  read_timer_.cancel();
  if (state_ == State::kClosed) return;
  if (ec) {
    if (ec == bhttp::error::header_limit || ec == framing_error(FramingError::kFieldTooLarge)) {
      return reject_and_close(431, "request header fields too large");
    }
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset) {
      return close();
    }
    return reject_and_close(400, "malformed HTTP request: " + ec.message());
  }
  first_request_ = false;
  auto& msg = parser_->get();
  if (auto refusal = transfer_coding_refusal(msg)) return reject_and_close(refusal->first, refusal->second);
  if (msg.count(bhttp::field::host) > 1) return reject_and_close(400, "more than one Host header");
  auto absolute = split_absolute_form(msg.target());
  // HTTP/1.1 requires the authority of every request, as a Host header or an absolute-form
  // target; HTTP/1.0 has no Host.
  if (msg.version() >= 11 && !absolute && msg.count(bhttp::field::host) == 0) {
    return reject_and_close(400, "missing Host header");
  }
  head_ = msg.method() == bhttp::verb::head;
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->set_target(absolute ? absolute->second : std::string(msg.target()));
  for (const auto& field : msg) {
    // The authority of an absolute-form target takes the place of any Host header.
    if (absolute && field.name() == bhttp::field::host) continue;
    req->headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  if (absolute) req->headers.set("host", absolute->first);
  req->peer = peer_;
  req->disconnected = disconnected_;
  keep_alive_ = parser_->keep_alive();
  http10_ = msg.version() < 11;
  expect_continue_ = base::equals_ignore_ascii_case(msg[bhttp::field::expect], "100-continue");
  shared_->set_phase(this, Phase::kBusy);

  if (parser_->is_done()) {
    req->set_body({});
    return dispatch(std::move(req));
  }
  // A short body is read here, before dispatch, so that it holds no handler thread while it
  // arrives: a Content-Length within the eager limit, or a chunked body that ends within it
  // (one that goes on is handed over, with what has come so far, to the handler's read).
  const size_t eager = shared_->options.eager_body_bytes;
  auto length = parser_->content_length();
  if (!expect_continue_ && (length ? *length <= eager : parser_->chunked())) {
    state_ = State::kReadingBody;
    read_body(eager, [self = shared_from_this(), req](base::Result<std::string, BodyError> r) {
      if (r.ok()) {
        req->set_body(std::move(r).value());
      } else if (r.error().status == 413) {
        // A chunked body longer than the eager limit: the rest is read when asked for.
        req->set_body_reader(std::make_unique<WireBodyReader>(self));
      } else if (self->state_ != State::kClosed) {
        // Broken framing: the handler answers it (after the middleware), as it would have.
        req->set_body_reader(std::make_unique<FailedBodyReader>(std::move(r).error()));
      } else {
        return self->close();  // a read error or timeout: nothing to answer
      }
      self->dispatch(req);
    });
    return;
  }
  req->set_body_reader(std::make_unique<WireBodyReader>(shared_from_this()));
  dispatch(std::move(req));
}

void Connection::reject_and_close(int status, std::string_view reason) {
  keep_alive_ = false;
  head_ = false;
  write_full(shared_->refusal(status, reason));
}

}  // namespace transport

}  // namespace zo::http
