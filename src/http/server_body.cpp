// The request body of one connection: read eagerly before dispatch or when a handler asks for
// it, within its length limit, its read deadline and its minimum rate, with 100 Continue on
// request; broken framing becomes the handler's 400, a broken connection closes.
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

BodyError too_large() { return BodyError{413, "length limit exceeded"}; }

// Whether a body read failed on what the client sent (a malformed chunk, bad trailer fields)
// rather than on the connection (closed early, reset, timed out).
bool malformed_body(const beast::error_code& ec) {
  static const beast::error_category& parse_errors = bhttp::make_error_code(bhttp::error::bad_chunk).category();
  if (&ec.category() == &framing_category()) return true;
  return &ec.category() == &parse_errors && ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
}

// Body read requested by a handler thread (BodyReader). Completes `done` exactly once.
void Connection::read_body_async(size_t limit, std::function<void(base::Result<std::string, BodyError>)> done) {
  net::post(socket_.get_executor(),
            [self = shared_from_this(), limit, done = std::move(done)] { self->read_body(limit, std::move(done)); });
}

void Connection::read_body(size_t limit, BodyDone done) {
  if (state_ == State::kClosed) return done(base::err(BodyError{400, "connection closed"}));
  body_done_ = std::move(done);
  body_limit_ = limit;
  body_started_ = Clock::now();
  auto length = parser_->content_length();
  if (length && *length > limit) return finish_body(base::err(too_large()));
  if (expect_continue_) {
    expect_continue_ = false;
    auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    arm(write_timer_, shared_->options.write_timeout);
    net::async_write(socket_, net::buffer(*interim),
                     [self = shared_from_this(), interim](beast::error_code ec, size_t) {
                       self->write_timer_.cancel();
                       if (ec) return self->close();
                       self->read_body_some();
                     });
    return;
  }
  read_body_some();
}

void Connection::read_body_some() {
  // What is buffered already (sent with the header, or before a read was asked for) first.
  if (beast::error_code fed = feed(/*header_only=*/false); fed && fed != bhttp::error::need_more) {
    return body_failed(fed);
  }
  if (parser_->get().body().size() > body_limit_) return finish_body(base::err(too_large()));
  if (parser_->is_done()) {
    finish_body(std::move(parser_->get().body()));
    if (state_ == State::kHandling) watch();  // a handler's lazy read: now watch the socket
    return;
  }
  // The next bytes are due within read_timeout, and soon enough to keep the average rate at
  // min_body_bytes_per_second once the grace period is over.
  Clock::time_point due = Clock::now() + shared_->options.read_timeout;
  if (const size_t rate = shared_->options.min_body_bytes_per_second; rate > 0) {
    const uint64_t got = parser_->get().body().size();
    due = std::min(
        due, body_started_ + shared_->options.body_rate_grace + std::chrono::microseconds(got * 1'000'000 / rate));
  }
  arm_at(read_timer_, due);
  read_parse(/*header_only=*/false, [self = shared_from_this()](beast::error_code ec) {
    self->read_timer_.cancel();
    if (!self->body_done_) return;
    if (ec && ec != bhttp::error::need_more) return self->body_failed(ec);
    self->read_body_some();
  });
}

void Connection::body_failed(beast::error_code ec) {
  // Broken framing (a bad chunk) is the client's fault, and the handler's 400 for it is
  // worth sending; a connection that broke or timed out has no one left to answer.
  if (!malformed_body(ec)) return close();
  keep_alive_ = false;
  finish_body(base::err(BodyError{400, ec.message()}));
}

void Connection::finish_body(base::Result<std::string, BodyError> r) {
  BodyDone done = std::move(body_done_);
  body_done_ = nullptr;
  if (state_ == State::kHandling) return_body_place();  // the handler's read is over
  if (done) done(std::move(r));
}

// Gives back the place this connection's wire-body dispatch holds, if any.
void Connection::return_body_place() {
  if (!holds_body_place_) return;
  holds_body_place_ = false;
  shared_->return_body_place();
}

}  // namespace transport

}  // namespace zo::http
