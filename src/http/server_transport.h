// The transport behind the HTTP server, shared by its files: the listener (server.cpp), the
// admission of connections and of wire-body dispatches (server_admission.cpp), one connection's
// life and request header (server_connection.cpp), its request body (server_body.cpp) and its
// answer, whole or streamed (server_response.cpp). Every operation of one connection runs on
// that connection's strand; handlers run on the handler pool and post their responses back.
#pragma once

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

const boost::system::error_category& framing_category();

beast::error_code framing_error(FramingError e);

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

  // Admission of connections and of wire-body dispatches (server_admission.cpp).
  Response refusal(int status, std::string_view reason) const;
  void set_phase(Connection* c, Phase phase) ZO_EXCLUDES(mu);
  std::shared_ptr<Connection> take_slot_from(const std::string* ip, bool* soon) ZO_REQUIRES(mu);
  void release_slot(const std::string& ip) ZO_REQUIRES(mu);
  bool take_body_place(std::function<bool()> resume) ZO_EXCLUDES(mu);
  void return_body_place() ZO_EXCLUDES(mu);
};

// The refusal of a request's transfer codings, if any: the only coding this server decodes is
// "chunked", applied once (RFC 9112 section 6.1: a server answers 501 to a coding it does not
// understand, rather than read the body with the wrong framing).
std::optional<std::pair<int, std::string>> transfer_coding_refusal(const bhttp::fields& fields);

BodyError too_large();

// An absolute-form request target ("http://host:port/path?query", the form sent to proxies, which
// a server must accept as well) split into its authority and the origin form of the rest
// ("/path?query"); none for a target of any other form.
std::optional<std::pair<std::string, std::string>> split_absolute_form(std::string_view target);

// Whether a body read failed on what the client sent (a malformed chunk, bad trailer fields)
// rather than on the connection (closed early, reset, timed out).
bool malformed_body(const beast::error_code& ec);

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

  ~Connection();
  void start();
  void stop_gracefully();
  void force_close();
  const std::string& peer_ip() const { return peer_->ip; }

  void read_body_async(size_t limit, std::function<void(base::Result<std::string, BodyError>)> done);

 private:
  enum class State { kIdle, kReadingBody, kHandling, kWriting, kStreaming, kLingering, kClosed };
  using BodyDone = std::function<void(base::Result<std::string, BodyError>)>;
  void arm(net::steady_timer& timer, std::chrono::milliseconds d) { arm_at(timer, Clock::now() + d); }

  void arm_at(net::steady_timer& timer, Clock::time_point at);
  void close();

  // --- request header -------------------------------------------------------------------

  void read_header();
  void read_header_bytes();
  void read_header_more();

  // --- parsing --------------------------------------------------------------------------

  beast::error_code feed(bool header_only);
  void read_parse(bool header_only, std::function<void(beast::error_code)> then);
  void on_header(beast::error_code ec);
  void reject_and_close(int status, std::string_view reason);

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
  void read_body(size_t limit, BodyDone done);
  void read_body_some();
  void body_failed(beast::error_code ec);
  void finish_body(base::Result<std::string, BodyError> r);
  void return_body_place();

  // --- handling -------------------------------------------------------------------------

  void dispatch(std::shared_ptr<Request> req);
  void run_inline(Request& req);
  void submit(std::shared_ptr<Request> req);
  void on_response(Response res);
  void send_response(Response res);
  template <class Message>
  void copy_headers(const Response& res, Message& msg);
  void write_full(Response res, bool length_known = true);
  template <class Message>
  void write_message(std::shared_ptr<Message> msg, std::vector<std::shared_ptr<void>> guards);
  void finish_exchange();
  void linger();

  // --- disconnect watch -----------------------------------------------------------------

  void watch();
  void after_watch(std::function<void()> next);

  // --- streamed bodies ------------------------------------------------------------------

  void start_stream(Response res);
  void pump();
  void write_chunk(std::string chunk);
  void end_stream();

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
  std::atomic<bool> serving{false};

  // The socket accepted while the server was full, waiting for a connection to close.
  std::optional<tcp::socket> pending;
  net::steady_timer pending_retry{ioc};
  void retry_pending();
  void accept();
  void admit(tcp::socket socket, bool from_listener = true);

  // Sockets held at their peer's limit for the grace of its header-phase connections.
  static constexpr size_t kHeldSockets = 64;
  std::vector<tcp::socket> held;  // guarded by shared->mu
  net::steady_timer held_retry{ioc};
  void retry_held();
  static std::optional<PeerAddress> peer_of(const tcp::socket& socket);
  std::vector<std::shared_ptr<Connection>> live_connections();
};

}  // namespace zo::http
