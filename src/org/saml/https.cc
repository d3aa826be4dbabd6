/*
 * Accepts TCP connections, counts them against an overall and a per-client cap, and answers one
 * HTTP request on each over TLS. Start binds the socket, queues the first accept and then runs the
 * I/O context on its threads. Each admitted socket becomes a Session that passes through
 * handshake, header, body, handler and reply, kept alive by its pending callback. Sessions share
 * the counts under mu: admit takes a slot, the Session destructor returns it, and Shutdown waits
 * up to its grace for them to reach zero before it stops the context and joins the threads.
 */
#include "org/saml/https.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

namespace quorvance::org::saml {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string clientKey(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    // Unmapped so that a client counts the same whether the socket reports it as IPv4 or as mapped
    // IPv6.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto b = v6.to_bytes();
    // Zeroing the last 8 of 16 bytes gives all addresses of one /64 the same key; rebuilding from
    // bytes also drops any scope id.
    std::fill(b.begin() + 8, b.end(), 0);
    return asio::ip::address_v6(b).to_string() + "/64";
  }
  return a.to_string();
}

}  // namespace

std::string ClientKey(std::string_view ip) {
  beast::error_code ec;
  auto a = asio::ip::make_address(ip, ec);
  // Text that does not parse as an address is its own key.
  return ec ? std::string(ip) : clientKey(a);
}

base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr) {
  // The last colon separates the port, so the colons inside a bracketed IPv6 host stay in the
  // host.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(fmt::format("address {:?}: missing port", addr));
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view port = addr.substr(colon + 1);
  unsigned p = 0;
  // Five digits at most keep p at or below 99999, so the sum cannot overflow before the 65535
  // check. Port 0 passes, and the system then picks one at bind.
  if (port.empty() || port.size() > 5) return base::Fail(fmt::format("address {:?}: bad port", addr));
  for (char c : port) {
    if (c < '0' || c > '9') return base::Fail(fmt::format("address {:?}: bad port", addr));
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return base::Fail(fmt::format("address {:?}: bad port", addr));
  return std::pair{host, static_cast<uint16_t>(p)};
}

// Sessions point at the server without owning it: Shutdown destroys the
// I/O context, and with it every pending session, before the server goes.
struct HttpsServer::Impl {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Declared before the acceptor, which refers to it and so must be destroyed first.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*ioc);
  HttpHandler handler;
  HttpsLimits limits;
  std::vector<std::thread> threads;

  mutable std::mutex mu;
  std::condition_variable idle;
  // Equals the sum of the per_client counts, since admit and release change both under one lock.
  size_t conns = 0;                               // guarded by mu
  std::map<std::string, size_t, std::less<>> per_client;  // guarded by mu; open connections by ClientKey
  bool closed = false;                            // guarded by mu

  void accept();
  bool admit(const std::string& client);
  void release(const std::string& client) {
    std::lock_guard lock(mu);
    --conns;
    // Entries that reach zero are erased, so the map holds only clients with an open connection
    // and cannot grow past conns.
    if (auto it = per_client.find(client); it != per_client.end() && --it->second == 0) per_client.erase(it);
    if (conns == 0) idle.notify_all();
  }
};

namespace {

// One connection from handshake to close. Each pending callback holds a shared_ptr to the session;
// when a step returns without starting another, the last reference goes and the destructor closes
// the socket and frees the slot.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpsServer::Impl* srv, tcp::socket sock, std::string client)
      : srv_(srv), client_(std::move(client)), stream_(beast::tcp_stream(std::move(sock)), srv_->tls),
        start_(std::chrono::steady_clock::now()) {
    parser_.header_limit(static_cast<uint32_t>(srv_->limits.max_header_bytes));
    // Up to kMaxDrain announced bytes pass the header so that the answer
    // can be a 413 (after draining); the body limit is set once the header
    // is in.
    parser_.body_limit(std::max<uint64_t>(srv_->limits.max_body_bytes, kMaxDrain));
  }
  // Pairs with the admit call made before construction; a session built without it would make the
  // counts wrong.
  ~Session() { srv_->release(client_); }

  void Run() {
    // Deadlines are absolute, measured from start_, so a slow handshake uses up header time. With
    // the defaults the handshake must end by 5 s, the header by 10 s and the whole request by 30
    // s.
    beast::get_lowest_layer(stream_).expires_at(
        start_ + std::min(srv_->limits.handshake_timeout, srv_->limits.header_timeout));
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) { self->onHandshake(ec); });
  }

 private:
  void onHandshake(beast::error_code ec) {
    if (ec) return;  // a bad handshake ends only this connection
    beast::get_lowest_layer(stream_).expires_at(start_ + srv_->limits.header_timeout);
    http::async_read_header(stream_, buf_, parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onHeader(ec);
    });
  }
  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return reply({.status = 431, .body = "request header too large\n"});
    if (ec == http::error::body_limit) return reply({.status = 413, .body = "request body too large\n"});
    if (ec) return;
    // With the default 256 KiB limit, an announced 300 KiB body is drained and then refused. A
    // chunked body announces no length and is caught by the parser's limit in onBody instead.
    if (auto len = parser_.content_length(); len && *len > srv_->limits.max_body_bytes) return tooLarge();
    parser_.body_limit(srv_->limits.max_body_bytes);
    beast::get_lowest_layer(stream_).expires_at(start_ + srv_->limits.request_timeout);
    http::async_read(stream_, buf_, parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onBody(ec);
    });
  }
  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return reply({.status = 413, .body = "request body too large\n"});
    if (ec) return;
    auto& req = parser_.get();
    HttpRequest r{.method = std::string(req.method_string()),
                  .target = std::string(req.target()),
                  .content_type = std::string(req[http::field::content_type]),
                  .body = std::move(req.body()),
                  .cookie = std::string(req[http::field::cookie]),
                  .client = client_};
    HttpResponse out;
    try {
      // Runs synchronously on an I/O thread, and sessions on other threads may call it at the same
      // time, so the handler must be thread-safe. While it blocks, that thread serves no other
      // connection.
      out = srv_->handler(r);
    } catch (...) {
      out = {.status = 500, .body = "internal error\n"};
    }
    reply(std::move(out));
  }
  // A client that is still sending would take a close with unread bytes
  // as a reset and lose the answer: what it announced is read and dropped
  // first, up to a bound and within the request's deadline.
  void tooLarge() {
    beast::get_lowest_layer(stream_).expires_at(start_ + srv_->limits.request_timeout);
    auto len = parser_.content_length();
    size_t want = len ? static_cast<size_t>(std::min<uint64_t>(*len, kMaxDrain)) : 0;
    // Body bytes that arrived along with the header count as drained. With 300 KiB announced and
    // 10 KiB buffered, drain reads the other 290 KiB in pieces of at most 16 KiB.
    drained_ = buf_.size();
    buf_.consume(buf_.size());
    drain(want);
  }
  void drain(size_t want) {
    if (drained_ >= want) return reply({.status = 413, .body = "request body too large\n"});
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this(), want](beast::error_code ec, size_t n) {
      // If the client stops sending early, the answer is still attempted.
      if (ec) return self->reply({.status = 413, .body = "request body too large\n"});
      self->drained_ += n;
      self->drain(want);
    });
  }
  void reply(HttpResponse r) {
    beast::get_lowest_layer(stream_).expires_at(start_ + srv_->limits.request_timeout);
    // The response lives in the member res_ because async_write needs it to stay valid until its
    // callback runs.
    res_.result(static_cast<unsigned>(r.status));
    res_.version(11);
    res_.set(http::field::content_type, r.content_type);
    if (!r.location.empty()) res_.set(http::field::location, r.location);
    if (!r.set_cookie.empty()) res_.set(http::field::set_cookie, r.set_cookie);
    res_.keep_alive(false);
    res_.body() = std::move(r.body);
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      // Limits the wait for the client's own TLS close. The slot stays taken until this shutdown
      // ends or times out.
      beast::get_lowest_layer(self->stream_).expires_after(std::chrono::seconds(2));
      self->stream_.async_shutdown([self](beast::error_code) {});
    });
  }

  HttpsServer::Impl* const srv_;
  const std::string client_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  const std::chrono::steady_clock::time_point start_;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> res_;
  static constexpr uint64_t kMaxDrain = 4 << 20;
  size_t drained_ = 0;
  std::array<char, 16 << 10> scratch_{};
};

}  // namespace

void HttpsServer::Impl::accept() {
  // The strand becomes the new socket's executor, so one session's callbacks never run at the same
  // time even with several I/O threads.
  acceptor->async_accept(asio::make_strand(*ioc), [self = this](beast::error_code ec, tcp::socket sock) {
    // Returning without calling accept again ends the loop once Shutdown has closed the acceptor.
    if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
    if (!ec) {
      beast::error_code aec;
      // Fails when the peer has already gone; such a socket is closed without being counted.
      auto peer = sock.remote_endpoint(aec);
      std::string client = aec ? std::string() : clientKey(peer.address());
      if (!aec && self->admit(client)) {
        std::make_shared<Session>(self, std::move(sock), std::move(client))->Run();
      } else {
        // A refused client is dropped before any TLS work is spent on it.
        beast::error_code ignored;
        sock.close(ignored);
      }
    }
    self->accept();
  });
}

// Checks and takes the slot under one lock, so concurrent callers cannot pass a cap together.
bool HttpsServer::Impl::admit(const std::string& client) {
  std::lock_guard lock(mu);
  if (closed || conns >= limits.max_conns) return false;
  auto it = per_client.find(client);
  size_t held = it == per_client.end() ? 0 : it->second;
  if (held >= limits.max_conns_per_client) return false;
  // The reserve is at most a quarter of the table, so that a small table
  // still serves more than one connection per client.
  size_t reserve = std::min(limits.reserve_conns, limits.max_conns / 4);
  // With the defaults the reserve is min(32, 256 / 4) = 32. At 224 open connections 32 slots are
  // free, so a client already holding one is refused while a new one gets in; at 223 both are
  // admitted. The subtraction cannot wrap because conns is below max_conns here.
  if (held > 0 && limits.max_conns - conns <= reserve) return false;
  ++conns;
  ++per_client[client];
  return true;
}

base::Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(std::string_view addr, std::string_view cert_pem,
                                                              std::string_view key_pem, HttpHandler handler,
                                                              HttpsLimits limits) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
  SSL_CTX* native = impl->tls.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  beast::error_code ec;
  impl->tls.use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  // Loaded after the certificate so that OpenSSL can reject a key that does not match it.
  if (!ec) impl->tls.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem, ec);
  if (ec) return base::Fail(fmt::format("sp tls keypair: {}", ec.message()));

  auto ip = asio::ip::make_address(hp->first.empty() ? "0.0.0.0" : hp->first, ec);
  if (ec) {
    // A host name: the first address it resolves to.
    tcp::resolver res(*impl->ioc);
    auto found = res.resolve(hp->first, std::to_string(hp->second), ec);
    if (ec || found.empty()) return base::Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
    ip = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(ip, hp->second);
  impl->acceptor->open(ep.protocol(), ec);
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
  // Must come before the threads start: run() returns at once when the context has no work, and
  // the pending accept is that work.
  impl->accept();
  for (int i = 0; i < std::max(1, limits.threads); ++i) {
    impl->threads.emplace_back([ioc = impl->ioc.get()] { ioc->run(); });
  }
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

HttpsServer::~HttpsServer() { Shutdown(std::chrono::milliseconds(0)); }

// Must not be called from the handler, because it joins the I/O threads and would wait for its
// own.
void HttpsServer::Shutdown(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->closed) return;
    // From here admit refuses newcomers, so conns can only fall during the wait below.
    impl_->closed = true;
  }
  // Posted rather than called directly, because the accept callback uses the acceptor on the I/O
  // threads.
  asio::post(*impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor->close(ec);
  });
  {
    std::unique_lock lock(impl_->mu);
    // The last release wakes this early; a grace of zero, as the destructor passes, does not wait
    // for open sessions.
    impl_->idle.wait_for(lock, grace, [&] { return impl_->conns == 0; });
  }
  impl_->ioc->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  // With the threads joined nothing else uses these. Destroying the context drops the pending
  // callbacks and with them the remaining sessions, whose destructors lock mu, so mu must not be
  // held here.
  impl_->acceptor.reset();
  impl_->ioc.reset();
}

uint16_t HttpsServer::Port() const {
  std::lock_guard lock(impl_->mu);
  // Shutdown sets closed under mu before it resets the acceptor, so checking it under the same
  // lock keeps the acceptor valid below.
  if (impl_->closed || !impl_->acceptor) return 0;
  beast::error_code ec;
  // Read from the socket, so a server started on port 0 reports the port it was really given.
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

size_t HttpsServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns;
}

}  // namespace quorvance::org::saml
