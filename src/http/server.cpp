// The Beast/Asio transport behind server.h. Every operation of one connection runs on that
// connection's strand; handlers run on the handler pool and post their responses back.

#include "http/server.h"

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

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Named rather than anonymous: Server::Impl holds these types, and a member of internal linkage
// in a class of external linkage is a warning once the file is compiled in a unity batch.
namespace transport {

// Beast 1.74 compares lengths against an empty optional limit as if it were below every
// length, so "no limit" is spelled as the largest value.
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

constexpr size_t kWatchBytes = 4096;
constexpr size_t kReadBytes = 64 * 1024;  // the most one socket read asks for
// How long a connection may wait for (or read) its request header before a new client may
// take its place at a connection limit.
constexpr std::chrono::milliseconds kHeaderGrace{250};

// Failures of the transport's own parsing, beside Beast's parse errors.
enum class FramingError {
  kChunkLineTooLarge = 1,  // a chunk-size line (with extensions) beyond the header limit
  kTrailerTooLarge,        // trailer fields beyond the header limit
  kFieldTooLarge,          // a field the parser could not store (it threw length_error)
  kParserFailed,           // anything else the parser threw
};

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

class Connection;

// What a connection is doing, as the admission of new connections sees it.
enum class Phase {
  kWaiting,  // no request in hand: kept alive and idle, or lingering after an answer
  kHeader,   // waiting for or reading a request header (a fresh connection starts here)
  kBusy,     // a request in hand: body, handler, response
};

struct ConnectionEntry {
  std::weak_ptr<Connection> connection;
  std::string ip;
  Phase phase = Phase::kHeader;
  Clock::time_point since;
  bool evicted = false;  // chosen to make room; its slot is already given away
};

// Shared by the server and its connections; outlives both through shared_ptr.
struct Shared {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  base::Mutex pool_mu;
  base::BlockingPool* pool ZO_GUARDED_BY(pool_mu) = nullptr;  // null once shutdown stops handlers

  base::Mutex mu;
  std::condition_variable drained;
  std::unordered_map<Connection*, ConnectionEntry> connections ZO_GUARDED_BY(mu);
  std::unordered_map<std::string, size_t> per_peer ZO_GUARDED_BY(mu);  // slots held by peer ip
  size_t admitted ZO_GUARDED_BY(mu) = 0;                               // slots held in all
  bool accept_paused ZO_GUARDED_BY(mu) = false;                        // at max_connections
  std::function<void()> resume_accept;                                 // posts the next accept; set before serving
  bool stopping ZO_GUARDED_BY(mu) = false;

  // Dispatches of requests whose body is still on the wire: free places, and those waiting
  // for one (each gets the place it is handed, or gives it back).
  size_t body_places ZO_GUARDED_BY(mu) = 0;
  std::deque<std::function<bool()>> body_waiters ZO_GUARDED_BY(mu);

  Response refusal(int status, std::string_view reason) const {
    if (options.error_response) return options.error_response(status, reason);
    return Response::empty(status);
  }

  void set_phase(Connection* c, Phase phase) ZO_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    auto it = connections.find(c);
    if (it == connections.end() || it->second.phase == phase) return;
    it->second.phase = phase;
    it->second.since = Clock::now();
    // A client waiting for a full server may now take this connection's place.
    if (phase == Phase::kWaiting && accept_paused && !stopping) {
      accept_paused = false;
      resume_accept();
    }
  }

  // The connection to close to make room: one with no request in hand (waiting ones first,
  // then those in their header for a while, the longest in that phase first), of `ip` only
  // when given. Its slot is released at once. Null when there is none; `soon` is then set when
  // one will be after its grace.
  std::shared_ptr<Connection> take_slot_from(const std::string* ip, bool* soon) ZO_REQUIRES(mu) {
    // A connection just accepted has had no time to send its request.
    const Clock::time_point header_since =
        Clock::now() - std::min<std::chrono::milliseconds>(kHeaderGrace, options.header_timeout);
    ConnectionEntry* best = nullptr;
    for (auto& [ptr, entry] : connections) {
      // An expired entry is a connection being destroyed (its destructor waits for this lock).
      if (entry.evicted || entry.phase == Phase::kBusy || entry.connection.expired() ||
          (ip != nullptr && entry.ip != *ip)) {
        continue;
      }
      if (entry.phase == Phase::kHeader && entry.since > header_since) {
        *soon = true;  // it may give way once its grace is over
        continue;
      }
      if (best == nullptr || std::pair(entry.phase, entry.since) < std::pair(best->phase, best->since)) best = &entry;
    }
    if (best == nullptr) return nullptr;
    // Only the chosen one is locked: a reference dropped under this lock could be the last one,
    // and the destructor would wait for the lock forever.
    std::shared_ptr<Connection> victim = best->connection.lock();
    if (!victim) return nullptr;  // gone meanwhile: its slot comes free on its own
    best->evicted = true;
    release_slot(best->ip);
    return victim;
  }

  void release_slot(const std::string& ip) ZO_REQUIRES(mu) {
    if (auto it = per_peer.find(ip); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    --admitted;
  }

  // Takes a place for a wire-body dispatch, or queues `resume` (which takes the place it is
  // handed later, returning false when its connection is gone).
  bool take_body_place(std::function<bool()> resume) ZO_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (body_places > 0) {
      --body_places;
      return true;
    }
    body_waiters.push_back(std::move(resume));
    return false;
  }

  void return_body_place() ZO_EXCLUDES(mu) {
    while (true) {
      std::function<bool()> next;
      {
        base::MutexLock lock(mu);
        if (body_waiters.empty()) {
          ++body_places;
          return;
        }
        next = std::move(body_waiters.front());
        body_waiters.pop_front();
      }
      if (next()) return;  // handed over
    }
  }
};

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

BodyError too_large() { return BodyError{413, "length limit exceeded"}; }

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

// Whether a body read failed on what the client sent (a malformed chunk, bad trailer fields)
// rather than on the connection (closed early, reset, timed out).
bool malformed_body(const beast::error_code& ec) {
  static const beast::error_category& parse_errors = bhttp::make_error_code(bhttp::error::bad_chunk).category();
  if (&ec.category() == &framing_category()) return true;
  return &ec.category() == &parse_errors && ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
}

// The body of a request whose body read failed before dispatch: the handler gets the failure.
class FailedBodyReader : public BodyReader {
 public:
  explicit FailedBodyReader(BodyError error) : error_(std::move(error)) {}
  base::Result<std::string, BodyError> read(size_t) override { return base::err(error_); }

 private:
  BodyError error_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Shared> shared, PeerAddress peer)
      : socket_(std::move(socket)),
        shared_(std::move(shared)),
        read_timer_(socket_.get_executor()),
        write_timer_(socket_.get_executor()),
        keep_alive_timer_(socket_.get_executor()),
        peer_(std::move(peer)) {}

  ~Connection() {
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

  void start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->socket_.set_option(tcp::no_delay(true), ec);
      self->read_header();
    });
  }

  // Server shutdown, first phase: idle connections close, busy ones close after the response.
  void stop_gracefully() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->state_ == State::kIdle || self->state_ == State::kLingering) self->close();
    });
  }

  // Server shutdown, last phase, and client disconnects.
  void force_close() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  const std::string& peer_ip() const { return peer_->ip; }

  // Body read requested by a handler thread (BodyReader). Completes `done` exactly once.
  void read_body_async(size_t limit, std::function<void(base::Result<std::string, BodyError>)> done) {
    net::post(socket_.get_executor(),
              [self = shared_from_this(), limit, done = std::move(done)] { self->read_body(limit, std::move(done)); });
  }

 private:
  enum class State { kIdle, kReadingBody, kHandling, kWriting, kStreaming, kLingering, kClosed };
  using BodyDone = std::function<void(base::Result<std::string, BodyError>)>;

  void arm(net::steady_timer& timer, std::chrono::milliseconds d) { arm_at(timer, Clock::now() + d); }

  void arm_at(net::steady_timer& timer, Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();  // the timed operation has taken too long: drop the connection
    });
  }

  void close() {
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

  // --- request header -------------------------------------------------------------------

  void read_header() {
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

  void read_header_bytes() {
    shared_->set_phase(this, Phase::kHeader);
    arm(read_timer_, shared_->options.header_timeout);
    read_header_more();
  }

  void read_header_more() {
    read_parse(/*header_only=*/true, [self = shared_from_this()](beast::error_code ec) {
      if (ec == bhttp::error::need_more) return self->read_header_more();
      self->on_header(ec);
    });
  }

  // --- parsing --------------------------------------------------------------------------

  // Feeds the buffered bytes to the parser until it has the whole header (header_only) or
  // message. need_more when it waits for bytes; what the parser throws (a field too long to
  // store) becomes an error of this request. Past the header, the bytes of an unfinished
  // chunk-size line or trailer are all the buffer holds, and they are bounded by the header
  // limit.
  beast::error_code feed(bool header_only) {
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
  void read_parse(bool header_only, std::function<void(beast::error_code)> then) {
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

  void on_header(beast::error_code ec) {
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

  void reject_and_close(int status, std::string_view reason) {
    keep_alive_ = false;
    head_ = false;
    write_full(shared_->refusal(status, reason));
  }

  // --- request body ---------------------------------------------------------------------

  class WireBodyReader : public BodyReader {
   public:
    explicit WireBodyReader(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
    base::Result<std::string, BodyError> read(size_t limit) override {
      auto promise = std::make_shared<std::promise<base::Result<std::string, BodyError>>>();
      auto future = promise->get_future();
      conn_->read_body_async(limit,
                             [promise](base::Result<std::string, BodyError> r) { promise->set_value(std::move(r)); });
      return future.get();
    }

   private:
    std::shared_ptr<Connection> conn_;
  };

  void read_body(size_t limit, BodyDone done) {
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

  void read_body_some() {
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

  void body_failed(beast::error_code ec) {
    // Broken framing (a bad chunk) is the client's fault, and the handler's 400 for it is
    // worth sending; a connection that broke or timed out has no one left to answer.
    if (!malformed_body(ec)) return close();
    keep_alive_ = false;
    finish_body(base::err(BodyError{400, ec.message()}));
  }

  void finish_body(base::Result<std::string, BodyError> r) {
    BodyDone done = std::move(body_done_);
    body_done_ = nullptr;
    if (state_ == State::kHandling) return_body_place();  // the handler's read is over
    if (done) done(std::move(r));
  }

  // Gives back the place this connection's wire-body dispatch holds, if any.
  void return_body_place() {
    if (!holds_body_place_) return;
    holds_body_place_ = false;
    shared_->return_body_place();
  }

  // --- handling -------------------------------------------------------------------------

  void dispatch(std::shared_ptr<Request> req) {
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
  void run_inline(Request& req) {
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

  void submit(std::shared_ptr<Request> req) {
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

  void on_response(Response res) {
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

  void send_response(Response res) {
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
  void copy_headers(const Response& res, Message& msg) {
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
  void write_full(Response res, bool length_known = true) {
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
  void write_message(std::shared_ptr<Message> msg, std::vector<std::shared_ptr<void>> guards) {
    arm(write_timer_, shared_->options.write_timeout);
    bhttp::async_write(socket_, *msg,
                       [self = shared_from_this(), msg, guards = std::move(guards)](beast::error_code ec, size_t) {
                         self->write_timer_.cancel();
                         if (ec) return self->close();
                         self->finish_exchange();
                       });
  }

  void finish_exchange() {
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

  void linger() {
    if (state_ != State::kLingering) return;
    arm_at(read_timer_, std::min(linger_until_, Clock::now() + shared_->options.linger_idle_timeout));
    socket_.async_read_some(net::buffer(watch_buf_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->read_timer_.cancel();
      if (ec) return self->close();  // the client has closed its side (or the time is up)
      self->linger();
    });
  }

  // --- disconnect watch -----------------------------------------------------------------

  void watch() {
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
  void after_watch(std::function<void()> next) {
    if (!watching_) return next();
    after_watch_ = std::move(next);
    beast::error_code ec;
    socket_.cancel(ec);
  }

  // --- streamed bodies ------------------------------------------------------------------

  void start_stream(Response res) {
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

  void pump() {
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

  void write_chunk(std::string chunk) {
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

  void end_stream() {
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

  tcp::socket socket_;
  std::shared_ptr<Shared> shared_;
  net::steady_timer read_timer_;
  net::steady_timer write_timer_;
  net::steady_timer keep_alive_timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<PeerAddress> peer_;  // always set; optional as Request::peer is
  std::shared_ptr<std::atomic<bool>> disconnected_ = std::make_shared<std::atomic<bool>>(false);
  State state_ = State::kIdle;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool first_request_ = true;
  bool head_ = false;              // the request in hand is a HEAD request
  bool http10_ = false;            // ... is an HTTP/1.0 request
  bool chunked_ = true;            // the streamed answer in progress is chunked
  bool read_closed_ = false;       // the client has ended its sending side
  bool holds_body_place_ = false;  // a wire-body dispatch place (Shared::take_body_place)
  Clock::time_point body_started_;
  bool stopping_ = false;
  BodyDone body_done_;
  size_t body_limit_ = 0;
  bool watching_ = false;
  std::function<void()> after_watch_;
  char watch_buf_[kWatchBytes];
  std::shared_ptr<StreamReceiver> stream_;
  std::vector<std::shared_ptr<void>> stream_guards_;
  bool waiting_ = false;
  Clock::time_point last_write_;
  Clock::time_point linger_until_;
};

}  // namespace transport

using transport::Connection;
using transport::ConnectionEntry;
using transport::Phase;
using transport::Shared;

struct Server::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  std::unique_ptr<base::BlockingPool> pool;
  std::vector<std::thread> io_threads;
  tcp::endpoint local;
  bool shut_down = false;

  // The socket accepted while the server was full, waiting for a connection to close.
  std::optional<tcp::socket> pending;
  net::steady_timer pending_retry{ioc};

  // Tries the waiting socket again after the header grace, unless a closing or idling
  // connection has resumed the listener first.
  void retry_pending() {
    pending_retry.expires_after(transport::kHeaderGrace);
    pending_retry.async_wait([this](beast::error_code ec) {
      if (ec) return;
      {
        base::MutexLock lock(shared->mu);
        if (!shared->accept_paused || shared->stopping) return;
        shared->accept_paused = false;
      }
      accept();
    });
  }

  void accept() {
    {
      base::MutexLock lock(shared->mu);
      if (shared->stopping) return;
    }
    if (pending) {
      tcp::socket socket = std::move(*pending);
      pending.reset();
      return admit(std::move(socket));
    }
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors: make room as at a cap, closing a connection with no request in
        // hand, and try again at once; other failures back off briefly instead of spinning.
        auto retry_after = std::chrono::milliseconds(50);
        if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
          std::shared_ptr<Connection> victim;
          {
            base::MutexLock lock(shared->mu);
            bool soon = false;
            if (!shared->stopping) victim = shared->take_slot_from(nullptr, &soon);
          }
          if (victim) {
            victim->force_close();
            retry_after = std::chrono::milliseconds(1);
          }
        }
        accept_retry.expires_after(retry_after);
        accept_retry.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      admit(std::move(socket));
    });
  }

  // Gives the new connection a slot (taking one from a connection with no request in hand when
  // a limit is reached), or closes it, or keeps it waiting with the listener until a connection
  // closes.
  void admit(tcp::socket socket, bool from_listener = true) {
    std::shared_ptr<Connection> conn, victim;
    std::optional<PeerAddress> peer = peer_of(socket);
    if (peer) {
      base::MutexLock lock(shared->mu);
      if (shared->stopping) return;
      const ServerOptions& o = shared->options;
      const size_t open = shared->per_peer.count(peer->ip) ? shared->per_peer[peer->ip] : 0;
      const size_t reserve_from = o.max_connections - o.max_connections / 8;
      const bool small_peer = open < std::max<size_t>(1, o.max_connections_per_peer / 8);
      bool fits = true, soon = false;
      if (open >= o.max_connections_per_peer || (!small_peer && shared->admitted >= reserve_from)) {
        // At the peer's limit (or a large peer in the reserve): only its own connections give
        // way. One of them still in its grace may give way soon: hold the socket until then
        // (once, and only a few at a time), while the listener goes on.
        victim = shared->take_slot_from(&peer->ip, &soon);
        fits = victim != nullptr;
        if (!fits && soon && from_listener && held.size() < kHeldSockets) {
          held.push_back(std::move(socket));
          if (held.size() == 1) retry_held();
        }
      } else if (shared->admitted >= o.max_connections) {
        victim = shared->take_slot_from(nullptr, &soon);
        if (!victim && from_listener) {
          // Full of requests in progress: wait (and the listener with it) for one to end or go
          // idle, as new clients wait in the backlog, or for the grace of one in its header.
          shared->accept_paused = true;
          pending = std::move(socket);
          if (soon) retry_pending();
          return;
        }
        fits = victim != nullptr;
      }
      if (fits) {
        ++shared->per_peer[peer->ip];
        ++shared->admitted;
        conn = std::make_shared<Connection>(std::move(socket), shared, std::move(*peer));
        shared->connections.emplace(conn.get(), ConnectionEntry{conn, conn->peer_ip(), Phase::kHeader, Clock::now()});
      }
    }
    if (victim) victim->force_close();
    if (conn) conn->start();  // else the socket closes as it goes out of scope
    if (from_listener) accept();
  }

  // Sockets held at their peer's limit for the grace of its header-phase connections.
  static constexpr size_t kHeldSockets = 64;
  std::vector<tcp::socket> held;  // guarded by shared->mu
  net::steady_timer held_retry{ioc};

  void retry_held() {
    held_retry.expires_after(transport::kHeaderGrace);
    held_retry.async_wait([this](beast::error_code ec) {
      if (ec) return;
      std::vector<tcp::socket> again;
      {
        base::MutexLock lock(shared->mu);
        again.swap(held);
      }
      for (auto& socket : again) admit(std::move(socket), /*from_listener=*/false);
    });
  }

  // The remote address in standard text form (an IPv4-mapped IPv6 address as IPv4); none when
  // the peer has already gone.
  static std::optional<PeerAddress> peer_of(const tcp::socket& socket) {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    return PeerAddress{addr.to_string(), ep.port()};
  }

  std::vector<std::shared_ptr<Connection>> live_connections() {
    std::vector<std::shared_ptr<Connection>> out;
    base::MutexLock lock(shared->mu);
    for (auto& [ptr, entry] : shared->connections) {
      if (auto c = entry.connection.lock()) out.push_back(std::move(c));
    }
    return out;
  }
};

ConnectionCaps connection_caps_for_limit(size_t max_connections, size_t max_connections_per_peer,
                                         uint64_t open_file_limit) {
  const uint64_t reserve = std::max<uint64_t>(128, open_file_limit / 4);
  const uint64_t room = open_file_limit > reserve ? open_file_limit - reserve : 1;
  ConnectionCaps caps;
  caps.max_connections = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(max_connections, room)));
  caps.max_connections_per_peer = std::max<size_t>(1, std::min(max_connections_per_peer, caps.max_connections));
  return caps;
}

std::optional<uint64_t> raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(limit.rlim_cur);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { shutdown(std::chrono::milliseconds(0)); }

base::Result<std::unique_ptr<Server>> Server::start(ServerOptions options, std::shared_ptr<const Router> router) {
  auto impl = std::make_unique<Impl>();
  std::string where = options.host + ":" + std::to_string(options.port);
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(options.host, std::to_string(options.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return base::err("failed to bind " + where + ": " + ec.message());
  std::string last_error = "no address resolved";
  bool bound = false;
  for (const auto& entry : results) {
    beast::error_code e;
    tcp::acceptor& a = impl->acceptor;
    a.open(entry.endpoint().protocol(), e);
    if (!e) a.set_option(net::socket_base::reuse_address(true), e);
    if (!e) a.bind(entry.endpoint(), e);
    if (!e) a.listen(net::socket_base::max_listen_connections, e);
    if (!e) {
      bound = true;
      impl->local = a.local_endpoint(e);
      break;
    }
    last_error = e.message();
    beast::error_code ignored;
    a.close(ignored);
  }
  if (!bound) return base::err("failed to bind " + where + ": " + last_error);

  if (std::optional<uint64_t> files = raise_open_file_limit()) {
    const ConnectionCaps caps =
        connection_caps_for_limit(options.max_connections, options.max_connections_per_peer, *files);
    options.max_connections = caps.max_connections;
    options.max_connections_per_peer = caps.max_connections_per_peer;
  }
  impl->shared->options = options;
  impl->shared->router = std::move(router);
  {
    base::MutexLock lock(impl->shared->mu);
    impl->shared->body_places = options.body_reading_handlers > 0
                                    ? options.body_reading_handlers
                                    : static_cast<size_t>(std::max(1, options.handler_threads / 4));
  }
  impl->pool = std::make_unique<base::BlockingPool>(static_cast<size_t>(std::max(1, options.handler_threads)),
                                                    options.thread_name + "-h");
  {
    base::MutexLock lock(impl->shared->pool_mu);  // no handler runs yet; taken for the lock analysis
    impl->shared->pool = impl->pool.get();
  }
  impl->work.emplace(net::make_work_guard(impl->ioc));
  impl->shared->resume_accept = [raw = impl.get()] { net::post(raw->ioc, [raw] { raw->accept(); }); };
  impl->accept();
  for (int i = 0; i < std::max(1, options.io_threads); ++i) {
    impl->io_threads.emplace_back([ioc = &impl->ioc, name = options.thread_name + "-io" + std::to_string(i)] {
      base::set_current_thread_name(name);
      // Every step of a connection handles its own failures; this is the last guard, so that
      // anything a completion handler still throws ends that step, not the process.
      while (true) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: I/O step failed: %s\n", e.what());
        }
      }
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return impl_->local.port(); }

std::string Server::local_address() const {
  auto addr = impl_->local.address();
  std::string ip = addr.to_string();
  if (addr.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(impl_->local.port());
}

size_t Server::connection_count() const {
  base::MutexLock lock(impl_->shared->mu);
  return impl_->shared->connections.size();
}

void Server::shutdown(std::chrono::milliseconds grace, const std::function<void()>& at_grace_end) {
  if (!impl_ || impl_->shut_down) return;
  impl_->shut_down = true;
  auto& shared = *impl_->shared;
  {
    base::MutexLock lock(shared.mu);
    shared.stopping = true;
  }
  std::promise<void> closed;
  net::post(impl_->ioc, [&] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->accept_retry.cancel();
    impl_->pending_retry.cancel();
    impl_->held_retry.cancel();
    closed.set_value();
  });
  closed.get_future().wait();

  for (auto& c : impl_->live_connections()) c->stop_gracefully();
  const auto wait_drained = [&shared](std::chrono::milliseconds limit) {
    base::MutexLock lock(shared.mu);
    return lock.wait_for(shared.drained, limit, [&]() ZO_REQUIRES(shared.mu) { return shared.connections.empty(); });
  };
  if (!wait_drained(grace) && at_grace_end) {
    at_grace_end();
    (void)wait_drained(kFinalWriteWindow);
  }
  for (auto& c : impl_->live_connections()) c->force_close();
  // Handlers still running hold their connection; they finish, post into the still-running
  // I/O threads, and release it.
  {
    base::MutexLock lock(shared.pool_mu);
    shared.pool = nullptr;
  }
  impl_->pool.reset();  // runs what is queued, joins
  {
    base::MutexLock lock(shared.mu);
    lock.wait_for(shared.drained, std::chrono::seconds(5),
                  [&]() ZO_REQUIRES(shared.mu) { return shared.connections.empty(); });
  }
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
}

void wait_for_termination_signal(const std::function<void()>& on_ready) {
  net::io_context ioc;
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([](beast::error_code, int) {});
  if (on_ready) on_ready();
  ioc.run();
}

}  // namespace zo::http
