// The answer of one connection: the request handed to its handler (inline on the I/O thread for
// the inline paths, else on the handler pool within the wire-body places), the response written
// whole or streamed in chunks, the disconnect watch while the handler runs, and the end of the
// exchange (keep-alive, or a bounded linger before the close).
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

void Connection::dispatch(std::shared_ptr<Request> req) {
  state_ = State::kHandling;
  // With the whole request read, any further read is either a pipelined request or the
  // client going away; watching tells the handler about the latter.
  if (parser_->is_done()) watch();
  if (parser_->is_done() && (req->method == "GET" || req->method == "HEAD")) {
    const auto& paths = shared_->options.inline_paths;
    if (std::find(paths.begin(), paths.end(), req->path) != paths.end()) return run_inline(*req);
  }
  if (!req->has_body()) {
    // The handler would hold its thread while the body arrives: only so many at once.
    std::weak_ptr<Connection> weak = shared_from_this();
    auto resume = [weak, req] {
      auto self = weak.lock();
      if (!self) return false;
      net::post(self->socket_.get_executor(), [self, req] {
        self->holds_body_place_ = true;
        if (self->state_ == State::kClosed) return self->return_body_place();
        self->submit(req);
      });
      return true;
    };
    if (!shared_->take_body_place(std::move(resume))) return;
    holds_body_place_ = true;
  }
  submit(std::move(req));
}

// A request of an inline path, answered here on the I/O thread.
void Connection::run_inline(Request& req) {
  req.on_io_thread = true;
  Response res;
  try {
    res = shared_->router->dispatch(req);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: handler for %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
    res = shared_->refusal(500, "internal server error");
  }
  on_response(std::move(res));
}

void Connection::submit(std::shared_ptr<Request> req) {
  base::MutexLock lock(shared_->pool_mu);
  if (shared_->pool == nullptr) return close();  // shutting down
  // The future is dropped: completion is reported by posting the response back.
  (void)shared_->pool->submit([self = shared_from_this(), req = std::move(req)] {
    auto res = std::make_shared<Response>();
    try {
      *res = self->shared_->router->dispatch(*req);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: handler for %s %s failed: %s\n", req->method.c_str(), req->path.c_str(), e.what());
      *res = self->shared_->refusal(500, "internal server error");
    }
    net::post(self->socket_.get_executor(), [self, res] { self->on_response(std::move(*res)); });
  });
}

void Connection::on_response(Response res) {
  return_body_place();
  if (state_ == State::kClosed) {
    if (res.stream) res.stream->close();
    return;
  }
  after_watch([self = shared_from_this(), res = std::make_shared<Response>(std::move(res))] {
    try {
      self->send_response(std::move(*res));
    } catch (const std::exception& e) {
      // A response the serializer cannot take (a header field too large): drop the connection.
      std::fprintf(stderr, "http: response could not be sent: %s\n", e.what());
      if (res->stream) res->stream->close();
      self->close();
    }
  });
}

void Connection::send_response(Response res) {
  if (state_ == State::kClosed) {
    if (res.stream) res.stream->close();
    return;
  }
  if (!parser_->is_done()) keep_alive_ = false;  // unread body bytes still on the wire
  if (stopping_) keep_alive_ = false;
  if (res.stream && head_) {
    // The header of a streamed answer, without its body (whose length is unknown).
    res.stream->close();
    res.stream.reset();
    return write_full(std::move(res), /*length_known=*/false);
  }
  if (res.stream) return start_stream(std::move(res));
  write_full(std::move(res));
}

template <class Message>
void Connection::copy_headers(const Response& res, Message& msg) {
  for (const auto& [name, value] : res.headers.fields()) {
    if (base::equals_ignore_ascii_case(name, "content-length") ||
        base::equals_ignore_ascii_case(name, "transfer-encoding") ||
        base::equals_ignore_ascii_case(name, "connection")) {
      continue;  // framing is the transport's
    }
    msg.insert(name, value);
  }
}

// Writes a whole response; for HEAD only its header, with the length of the body left out
// (none when `length_known` is false).
void Connection::write_full(Response res, bool length_known) {
  state_ = State::kWriting;
  if (head_) {
    auto msg = std::make_shared<bhttp::response<bhttp::empty_body>>();
    msg->version(11);
    msg->result(static_cast<unsigned>(res.status));
    copy_headers(res, *msg);
    if (length_known) msg->content_length(res.body.size());
    msg->keep_alive(keep_alive_);
    return write_message(std::move(msg), std::move(res.guards));
  }
  auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
  msg->version(11);
  msg->result(static_cast<unsigned>(res.status));
  copy_headers(res, *msg);
  msg->body() = std::move(res.body);
  msg->keep_alive(keep_alive_);
  msg->prepare_payload();
  write_message(std::move(msg), std::move(res.guards));
}

template <class Message>
void Connection::write_message(std::shared_ptr<Message> msg, std::vector<std::shared_ptr<void>> guards) {
  arm(write_timer_, shared_->options.write_timeout);
  bhttp::async_write(socket_, *msg,
                     [self = shared_from_this(), msg, guards = std::move(guards)](beast::error_code ec, size_t) {
                       self->write_timer_.cancel();
                       if (ec) return self->close();
                       self->finish_exchange();
                     });
}

void Connection::finish_exchange() {
  if (state_ == State::kClosed) return;
  if (keep_alive_ && !stopping_) return read_header();
  // Half-close so the client reads the whole response before seeing the end.
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // The request was answered before all of it was read (a refused or ignored body, a refused
  // header): the client may still be sending. Closing now, with its bytes unread, resets the
  // connection, and the reset can destroy the answer before the client has read it, so the
  // client would see a broken pipe instead of the 413 or 401. Read and drop what it sends
  // until it closes, for a bounded time. (A handler abandoned by the request timeout may still
  // be waiting for its body; that read owns the socket, and the connection closes instead.)
  if (!stopping_ && parser_ && !parser_->is_done() && !body_done_ && !watching_) {
    state_ = State::kLingering;
    shared_->set_phase(this, Phase::kWaiting);
    linger_until_ = Clock::now() + shared_->options.linger_time;
    return linger();
  }
  close();
}

void Connection::linger() {
  if (state_ != State::kLingering) return;
  arm_at(read_timer_, std::min(linger_until_, Clock::now() + shared_->options.linger_idle_timeout));
  socket_.async_read_some(net::buffer(watch_buf_), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->read_timer_.cancel();
    if (ec) return self->close();  // the client has closed its side (or the time is up)
    self->linger();
  });
}

void Connection::watch() {
  if (watching_ || read_closed_ || state_ == State::kClosed) return;
  if (buffer_.size() > shared_->options.max_header_bytes) return;  // enough pipelined bytes
  watching_ = true;
  socket_.async_read_some(net::buffer(watch_buf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->watching_ = false;
    if (self->state_ == State::kClosed) return;
    if (n > 0) {
      // Pipelined bytes of the next request: keep them for the parser.
      auto dst = self->buffer_.prepare(n);
      net::buffer_copy(dst, net::buffer(self->watch_buf_, n));
      self->buffer_.commit(n);
    }
    if (ec == net::error::eof && self->state_ == State::kHandling) {
      // The client has stopped sending: it may be waiting for the answer (a half-close) or
      // gone; the two look the same from here. The handler is told, and whatever it answers
      // is still sent, as are the answers to requests pipelined before the end.
      self->read_closed_ = true;
      self->disconnected_->store(true, std::memory_order_release);
    } else if (ec && ec != net::error::operation_aborted) {
      return self->close();  // client gone
    }
    if (self->after_watch_) {
      auto next = std::move(self->after_watch_);
      self->after_watch_ = nullptr;
      return next();
    }
    if (!ec && !self->read_closed_) self->watch();
  });
}

// Runs `next` once no watch read is pending (the socket takes one read at a time).
void Connection::after_watch(std::function<void()> next) {
  if (!watching_) return next();
  after_watch_ = std::move(next);
  beast::error_code ec;
  socket_.cancel(ec);
}

void Connection::start_stream(Response res) {
  state_ = State::kStreaming;
  stream_ = std::move(res.stream);
  stream_guards_ = std::move(res.guards);
  auto msg = std::make_shared<bhttp::response<bhttp::empty_body>>();
  msg->version(11);
  msg->result(static_cast<unsigned>(res.status));
  copy_headers(res, *msg);
  // HTTP/1.0 has no chunked coding: the body runs until the connection closes.
  chunked_ = !http10_;
  if (!chunked_) keep_alive_ = false;
  msg->keep_alive(keep_alive_);
  msg->chunked(chunked_);
  auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*msg);
  arm(write_timer_, shared_->options.write_timeout);
  bhttp::async_write_header(socket_, *sr, [self = shared_from_this(), msg, sr](beast::error_code ec, size_t) {
    self->write_timer_.cancel();
    if (ec) return self->close();
    self->last_write_ = Clock::now();
    self->watch();
    self->pump();
  });
}

void Connection::pump() {
  if (state_ != State::kStreaming || !stream_) return;
  std::string chunk;
  switch (stream_->try_recv(&chunk)) {
    case StreamReceiver::Poll::kItem: return write_chunk(std::move(chunk));
    case StreamReceiver::Poll::kEnded: return end_stream();
    case StreamReceiver::Poll::kEmpty: break;
  }
  waiting_ = true;
  if (stream_->keep_alive_interval.count() > 0) {
    keep_alive_timer_.expires_at(last_write_ + stream_->keep_alive_interval);
    keep_alive_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->waiting_ || !self->stream_) return;
      self->waiting_ = false;
      self->write_chunk(self->stream_->keep_alive_chunk);
    });
  }
  std::weak_ptr<Connection> weak = shared_from_this();
  stream_->set_waker([weak] {
    if (auto self = weak.lock()) {
      net::post(self->socket_.get_executor(), [self] {
        if (!self->waiting_) return;
        self->waiting_ = false;
        self->keep_alive_timer_.cancel();
        self->pump();
      });
    }
  });
}

void Connection::write_chunk(std::string chunk) {
  auto data = std::make_shared<std::string>(std::move(chunk));
  arm(write_timer_, shared_->options.write_timeout);
  auto written = [self = shared_from_this(), data](beast::error_code ec, size_t) {
    self->write_timer_.cancel();
    if (ec) return self->close();
    self->last_write_ = Clock::now();
    self->pump();
  };
  if (chunked_) return net::async_write(socket_, bhttp::make_chunk(net::buffer(*data)), std::move(written));
  if (data->empty()) return written({}, 0);  // nothing to send, and no chunk to mark it
  net::async_write(socket_, net::buffer(*data), std::move(written));
}

void Connection::end_stream() {
  stream_.reset();
  if (!chunked_) {
    // The close is the end of the body.
    stream_guards_.clear();
    return after_watch([self = shared_from_this()] { self->finish_exchange(); });
  }
  arm(write_timer_, shared_->options.write_timeout);
  net::async_write(socket_, bhttp::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->write_timer_.cancel();
    self->stream_guards_.clear();
    if (ec) return self->close();
    self->after_watch([self] { self->finish_exchange(); });
  });
}

}  // namespace transport

}  // namespace zo::http
