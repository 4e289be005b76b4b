// The Beast transport behind client.h. Each blocking call starts one asynchronous operation on
// the connection's private io_context and runs it for at most the operation's timeout; on
// timeout the socket is closed, which cancels the operation and retires the connection.

#include "http/client.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zo::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Beast 1.74 compares lengths against an empty optional limit as if it were below every
// length, so "no limit" is spelled as the largest value.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
// Upper bound on what one read from the stream hands to the caller; the piece lives on the stack
// of `read_some`.
constexpr size_t kReadPiece = 16 * 1024;
}  // namespace

// State of one connection. Members are destroyed in reverse order, so the streams go before the
// TLS context and the io_context they use.
struct ClientConnection::Impl {
  ClientOptions options;
  Url url;
  net::io_context ioc;
  tcp::socket socket{ioc};
  std::unique_ptr<ssl::context> tls_ctx;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;  // owns the socket once TLS is on

  // After the move into `tls`, the plain `socket` member is empty, so closing and polling must go
  // through here.
  tcp::socket& sock() { return tls ? tls->next_layer() : socket; }
  // Kept across reads and responses: reading a head may also pull in the first body bytes, which
  // later reads take from here.
  beast::flat_buffer buffer;
  // A parser serves one message, so `send` builds a new one each time; empty until the first
  // request has been written.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  bool open = false;
  bool keep_alive = true;
  std::string pending;  // bytes read past the last line handed out by read_line

  // Runs one started operation for at most `timeout`. The callback passed to `start` must be
  // the operation's completion handler.
  // `timeout` cut to what is left before the connection's deadline, if it has one.
  std::chrono::milliseconds bounded(std::chrono::milliseconds timeout) const {
    if (!options.deadline) return timeout;
    // Rounds up, so a remainder under a millisecond does not become zero. With a 60 s timeout and
    // 5 s left the result is 5 s; past the deadline it is 1 ms, and the operation still starts and
    // ends through the normal timeout path.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(1), std::max(timeout, std::chrono::milliseconds(1)));
  }

  template <class Start>
  beast::error_code run(std::chrono::milliseconds timeout, size_t* bytes, Start&& start) {
    timeout = bounded(timeout);
    beast::error_code result;
    bool done = false;
    // The handler writes to locals of this frame, so `run` must not return before it has been
    // called.
    start([&](beast::error_code ec, size_t n = 0) {
      result = ec;
      done = true;
      if (bytes) *bytes = n;
    });
    // An io_context that ran out of work stays stopped, and `run_for` would return at once without
    // this.
    ioc.restart();
    ioc.run_for(timeout);
    if (!done) {
      beast::error_code ignored;
      sock().close(ignored);
      ioc.restart();
      // Runs until the cancelled operation has called its handler. Its own error code is then
      // dropped in favour of `timed_out`, which callers test for.
      ioc.run();
      open = false;
      return net::error::timed_out;
    }
    return result;
  }

  // The TLS and plain streams are different types, so `f` must be generic and return the same type
  // for both.
  template <class F>
  auto with_stream(F&& f) {
    if (tls) return f(*tls);
    return f(socket);
  }

  // Leaves `parser` and `pending` alone, so text already received and the end of a finished body
  // can still be read after the socket is closed.
  void drop() {
    beast::error_code ignored;
    sock().close(ignored);
    open = false;
  }
};

ClientConnection::ClientConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the `unique_ptr` needs the complete `Impl`.
ClientConnection::~ClientConnection() = default;

// Resolving, connecting and the handshake share one time budget: `left` gives each step what the
// earlier ones did not use, and at least 1 ms. An early return destroys `impl` and with it the
// socket.
base::Result<std::unique_ptr<ClientConnection>> ClientConnection::open(const Url& url, ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->url = url;
  std::string where = url.host + ":" + std::to_string(url.port);
  auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  if (options.deadline) deadline = std::min(deadline, *options.deadline);
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };

  tcp::resolver resolver(impl->ioc);
  tcp::resolver::results_type endpoints;
  beast::error_code ec = impl->run(left(), nullptr, [&](auto done) {
    resolver.async_resolve(url.host, std::to_string(url.port),
                           [&, done](beast::error_code e, tcp::resolver::results_type r) {
                             endpoints = std::move(r);
                             done(e, 0);
                           });
  });
  if (ec == net::error::timed_out) {
    resolver.cancel();
    return base::err("connect to " + where + " timed out");
  }
  if (ec) return base::err("failed to resolve " + url.host + ": " + ec.message());

  ec = impl->run(left(), nullptr, [&](auto done) {
    net::async_connect(impl->socket, endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e, 0); });
  });
  if (ec == net::error::timed_out) return base::err("connect to " + where + " timed out");
  if (ec) return base::err("failed to connect to " + where + ": " + ec.message());
  // Sends small writes at once instead of letting Nagle's algorithm hold them back. A failure here
  // does not fail the connection.
  impl->socket.set_option(tcp::no_delay(true), ec);

  if (url.scheme == "https") {
    impl->tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    impl->tls_ctx->set_default_verify_paths(ec);
    if (!options.ca_file.empty()) {
      impl->tls_ctx->load_verify_file(options.ca_file, ec);
      if (ec) return base::err("failed to load CA file " + options.ca_file + ": " + ec.message());
    }
    impl->tls_ctx->set_verify_mode(options.verify_tls ? ssl::verify_peer : ssl::verify_none);
    // From here on the TLS stream owns the socket, and `sock` and `with_stream` switch to it.
    impl->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(impl->socket), *impl->tls_ctx);
    // Chain verification alone would accept a valid certificate issued for another host; the
    // callback ties it to this one.
    if (options.verify_tls) impl->tls->set_verify_callback(ssl::host_name_verification(url.host));
    // Server name indication for virtual hosts.
    SSL_set_tlsext_host_name(impl->tls->native_handle(), url.host.c_str());
    // The server name travels in the first handshake message and the certificate is checked during
    // the exchange, so both settings must be in place before this.
    ec = impl->run(left(), nullptr, [&](auto done) {
      impl->tls->async_handshake(ssl::stream_base::client, [done](beast::error_code e) { done(e, 0); });
    });
    if (ec == net::error::timed_out) return base::err("connect to " + where + " timed out");
    if (ec) return base::err("TLS handshake failed: " + ec.message());
  }
  impl->open = true;
  return std::unique_ptr<ClientConnection>(new ClientConnection(std::move(impl)));
}

base::Result<ResponseHead> ClientConnection::send(const ClientRequest& request) {
  auto& d = *impl_;
  if (!d.open) return base::err("connection is closed");
  // Unread body bytes would otherwise be parsed as the head of the next response.
  if (d.parser && !d.parser->is_done()) return base::err("previous response body not read to its end");
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method_string(request.method);
  msg.target(request.target);
  // `insert` keeps repeated fields, where `set` would replace the earlier one.
  for (const auto& [name, value] : request.headers.fields()) msg.insert(name, value);
  if (!request.headers.contains("host")) {
    bool default_port = d.url.port == (d.url.scheme == "https" ? 443 : 80);
    // A colon in the host means an IPv6 literal, which needs brackets: `::1` on port 8080 becomes
    // `[::1]:8080`. A scheme's default port is left out.
    std::string host = d.url.host.find(':') != std::string::npos ? "[" + d.url.host + "]" : d.url.host;
    msg.set(bhttp::field::host, default_port ? host : host + ":" + std::to_string(d.url.port));
  }
  msg.body() = request.body;
  // Sets the content length. POST and PUT get it even when empty, so the server sees an explicit
  // zero; other requests without a body go out without it.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") msg.prepare_payload();

  beast::error_code ec = d.run(d.options.write_timeout, nullptr,
                               [&](auto done) { d.with_stream([&](auto& s) { bhttp::async_write(s, msg, done); }); });
  if (ec == net::error::timed_out) return base::err("write timed out");
  if (ec) {
    d.drop();
    return base::err("failed to send request: " + ec.message());
  }

  d.parser.emplace();
  d.parser->header_limit(static_cast<uint32_t>(d.options.max_header_bytes));
  d.parser->body_limit(kNoLimit);  // read_to_end enforces the caller's
  // A HEAD response may announce a length but carries no body; without this the parser would wait
  // for bytes that never come.
  if (request.method == "HEAD") d.parser->skip(true);
  // A caller may have stopped between lines with the old body fully parsed; its leftover text must
  // not appear in the new one.
  d.pending.clear();
  ec = d.run(d.options.read_timeout, nullptr, [&](auto done) {
    d.with_stream([&](auto& s) { bhttp::async_read_header(s, d.buffer, *d.parser, done); });
  });
  if (ec == net::error::timed_out) return base::err("read timed out");
  if (ec) {
    d.drop();
    return base::err("failed to read response: " + ec.message());
  }
  ResponseHead head;
  head.status = static_cast<int>(d.parser->get().result_int());
  for (const auto& field : d.parser->get()) {
    head.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  d.keep_alive = d.parser->keep_alive();
  // A response without a body is complete already, so if it also ends the connection no later read
  // would close it.
  if (d.parser->is_done() && !d.keep_alive) d.drop();
  return head;
}

base::Result<std::string> ClientConnection::read_some() {
  auto& d = *impl_;
  // Text left over by `read_line` comes before anything still on the stream, so the two ways of
  // reading can be mixed.
  if (!d.pending.empty()) return std::exchange(d.pending, std::string());
  if (!d.parser) return base::err("no response");
  char piece[kReadPiece];
  // A read may finish without yielding body bytes, for instance on chunk framing. Looping avoids
  // returning an empty string then, which callers take as the end.
  while (!d.parser->is_done()) {
    if (!d.open) return base::err("connection is closed");
    // The parser writes into `piece` and lowers `size` to the space left, so both are set again
    // before each read.
    d.parser->get().body().data = piece;
    d.parser->get().body().size = sizeof(piece);
    beast::error_code ec = d.run(d.options.read_timeout, nullptr, [&](auto done) {
      d.with_stream([&](auto& s) { bhttp::async_read_some(s, d.buffer, *d.parser, done); });
    });
    // Means only that `piece` is full, which is normal for a long body.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == net::error::timed_out) return base::err("read timed out");
    if (ec) {
      d.drop();
      return base::err("failed to read response body: " + ec.message());
    }
    // With 15,384 bytes of space left out of 16,384, the read produced 1,000.
    size_t n = sizeof(piece) - d.parser->get().body().size;
    if (d.parser->is_done() && !d.keep_alive) d.drop();
    if (n > 0) return std::string(piece, n);
  }
  return std::string();
}

base::Result<std::optional<std::string>> ClientConnection::read_line() {
  auto& d = *impl_;
  std::string buf = std::move(d.pending);
  d.pending.clear();
  // Marks the part already searched, so a long line arriving in many pieces is not scanned from
  // its start each time.
  size_t scanned = 0;
  while (true) {
    size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      // For "a\r\nbc" the caller gets "a" and "bc" waits in `pending`.
      d.pending = buf.substr(nl + 1);
      size_t end = (nl > 0 && buf[nl - 1] == '\r') ? nl - 1 : nl;
      buf.resize(end);
      return std::optional<std::string>(std::move(buf));
    }
    scanned = buf.size();
    // `pending` was emptied above, so this takes new bytes from the stream.
    ZO_TRY(std::string more, read_some());
    if (more.empty()) {
      // A blank line comes back as an empty string, so only nullopt marks the end.
      if (buf.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(buf));
    }
    buf += more;
  }
}

base::Result<std::string> ClientConnection::read_to_end(size_t limit) {
  std::string out;
  while (true) {
    ZO_TRY(std::string more, read_some());
    if (more.empty()) return out;
    // Tested before appending, so `out` never grows past the limit; a body of exactly `limit`
    // bytes passes.
    if (out.size() + more.size() > limit) {
      // The rest of the body is still unread, so the connection cannot carry another request.
      impl_->drop();
      return base::err("response body exceeds " + std::to_string(limit) + " bytes");
    }
    out += more;
  }
}

// The parser can be finished while lines are still waiting in `pending`, so both count. True
// before the first request too.
bool ClientConnection::body_done() const {
  return impl_->pending.empty() && (!impl_->parser || impl_->parser->is_done());
}

bool ClientConnection::reusable() {
  auto& d = *impl_;
  if (!d.open || !body_done() || d.buffer.size() != 0) return false;
  // Bytes OpenSSL has already decrypted are no longer in the socket, so `poll` would miss them.
  if (d.tls && SSL_pending(d.tls->native_handle()) > 0) return false;
  // The zero timeout makes this a pure query. A failing `poll` returns -1 and also retires the
  // connection.
  pollfd p{d.sock().native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) {
    // Readable while idle: the peer closed the connection (end of stream) or sent bytes no
    // request asked for; either way it cannot carry the next exchange.
    d.drop();
    return false;
  }
  return true;
}

bool ClientConnection::is_open() const { return impl_->open; }

void ClientConnection::close() { impl_->drop(); }

// Does not judge the status: a 404 comes back as a normal response with its body. The connection
// is closed on return, when `conn` is destroyed.
base::Result<ClientResponse> fetch(std::string_view url, ClientRequest request, ClientOptions options, size_t limit) {
  ZO_TRY(Url parsed, parse_url(url));
  request.target = parsed.target;
  ZO_TRY(auto conn, ClientConnection::open(parsed, options));
  ZO_TRY(ResponseHead head, conn->send(request));
  ZO_TRY(std::string body, conn->read_to_end(limit));
  return ClientResponse{head.status, std::move(head.headers), std::move(body)};
}

}  // namespace zo::http
