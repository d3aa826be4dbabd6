#include "transport/relaytransit/mailbox.h"

#include <cstring>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include "base/jsonlib.h"
#include <openssl/x509.h>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "transport/passwayrelay/cert.h"
#include "transport/passwayrelay/flatjson.h"
#include "transport/passwayrelay/frame.h"
#include "transport/passwayrelay/tls_stream.h"
#include "transport/relaytransit/transit.h"

namespace quorvance::transport::relaytransit {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using WsStream = websocket::stream<passwayrelay::TlsStream<beast::tcp_stream>>;

constexpr auto kCloseTimeout = std::chrono::seconds(2);
constexpr size_t kWriteBufferBytes = 2 * kChunkBytes + 4096;
// Text handed to Send and not yet written past which Send waits: enough
// for the writer to prepare the next batch while this one goes out.
constexpr size_t kMaxUnsentBytes = 512 * 1024;
// A Send held back waits until unsent text is down to this: woken once per
// many writes rather than at every write.
constexpr size_t kResumeUnsentBytes = kMaxUnsentBytes / 2;
// Queued texts written together at most; a few TLS records' worth.
constexpr size_t kMaxBatchBytes = 64 * 1024;
// Bytes taken from the socket per read at most.
constexpr size_t kReadBytes = 256 * 1024;

}  // namespace

std::string RandomHex(size_t bytes) { return base::HexEncode(crypto::RandomBytes(bytes)); }

base::Result<RelayURL> ParseRelayURL(std::string_view url) {
  RelayURL u;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    u.tls = false;
    rest = url.substr(5);
  } else {
    return base::Fail(fmt::format("relay address {:?}: not a ws:// or wss:// address", url));
  }
  size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = hostport, port;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return base::Fail("relay address: bad IPv6 host");
    host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') port = hostport.substr(close + 2);
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty()) return base::Fail("relay address: no host");
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  return u;
}

// All socket work runs on the one thread of ioc, so the TLS stream is
// never used from two threads.
struct Mailbox::Impl {
  net::io_context ioc{1};  // one thread runs it
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::ssl::context ssl{net::ssl::context::tls_client};
  std::optional<WsStream> ws;  // plain TCP addresses are refused before this is made
  std::jthread thread;
  std::string pin_der;
  bool pin_mismatch = false;  // io thread only
  bool opening = true;        // io thread only: the open chain is still running

  // Reading, on the io thread.
  beast::flat_buffer rbuf;
  bool reading = false;
  // Messages were queued and the reader not yet woken: held while more
  // input is in hand, so a burst read at once costs one wake-up.
  bool wake_due = false;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::deque<MailboxEvent> q;
  bool ended = false;     // no more events will come
  bool closed = false;    // Close was called: nothing more is posted
  bool paused = false;    // reading stopped while the queue is full
  std::optional<base::Error> end_err;
  std::string own_side;

  // Writing, on the io thread.
  struct Job {
    std::vector<std::string> texts;
    size_t next = 0;
    std::optional<std::promise<boost::system::error_code>> done;  // none for Send
  };
  std::deque<std::shared_ptr<Job>> jobs;
  bool writing = false;
  std::string trailer;  // framed texts riding behind the one being written
  // Mask keys come from the system's random source, as the WebSocket
  // protocol asks, drawn a pool at a time rather than per frame.
  std::string mask_pool;
  size_t mask_used = 0;
  bool closing = false;  // Close was posted: the close follows the last queued write
  net::steady_timer close_timer{ioc};

  // Sent and not yet written, guarded by mu.
  std::condition_variable wcv;
  size_t unsent = 0;
  size_t send_waiters = 0;  // Sends waiting for unsent text to drain
  boost::system::error_code write_err;

  static void finishJob(Job& job, boost::system::error_code ec) {
    if (job.done) job.done->set_value(ec);
  }

  // Counts written (or abandoned) text of Send jobs off the unsent total.
  void written(const Job& job, size_t bytes, boost::system::error_code ec) {
    if (job.done && !ec) return;
    sendWritten(job.done ? 0 : bytes, ec);
  }
  // Counts bytes of Send text written (or abandoned on ec); wakes a waiting
  // Send on an error or once enough has drained.
  void sendWritten(size_t bytes, boost::system::error_code ec) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      unsent -= std::min(unsent, bytes);
      if (ec && !write_err) write_err = ec;
      wake = ec || (send_waiters > 0 && unsent <= kResumeUnsentBytes);
    }
    if (wake) wcv.notify_all();
  }

  // Wakes the reader for messages queued since it was last woken.
  void wakeReader() {
    if (!std::exchange(wake_due, false)) return;
    cv.notify_all();
  }

  void startClose() {
    auto& lowest = beast::get_lowest_layer(*ws);
    if (!ws->is_open()) {
      lowest.close();
      close_timer.cancel();
      return;
    }
    // A close handshake makes the relay read everything sent before it;
    // bounded, since a relay that holds us back must not hold up Close.
    lowest.expires_after(kCloseTimeout);
    ws->async_close(websocket::close_code::normal, [this](boost::system::error_code) {
      beast::get_lowest_layer(*ws).close();
      close_timer.cancel();
    });
  }

  void endWith(std::optional<base::Error> err) {
    {
      std::lock_guard lock(mu);
      if (!ended && err && !end_err) end_err = std::move(err);
      ended = true;
    }
    cv.notify_all();
  }

  void doRead() {
    reading = true;
    ws->async_read(rbuf, [this](boost::system::error_code ec, size_t) { onRead(ec); });
  }

  void onRead(boost::system::error_code ec) {
    reading = false;
    if (ec) return endWith(std::nullopt);
    std::string_view data(static_cast<const char*>(rbuf.data().data()), rbuf.size());
    std::string type, side, phase, body, error;
    if (auto flat = passwayrelay::flatjson::Scan(data)) {
      for (const auto& f : *flat) {
        if (!f.is_string) continue;
        if (f.key == "type") type.assign(f.value);
        else if (f.key == "side") side.assign(f.value);
        else if (f.key == "phase") phase.assign(f.value);
        else if (f.key == "body") body.assign(f.value);
        else if (f.key == "error") error.assign(f.value);
      }
    } else {
      auto j = base::JsonNestingWithin(data, 32) ? nlohmann::json::parse(data, nullptr, false) : nlohmann::json();
      if (!j.is_object()) {
        rbuf.consume(rbuf.size());
        return endWith(std::nullopt);
      }
      auto str = [&](const char* k) -> std::string {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      type = str("type"), side = str("side"), phase = str("phase"), body = str("body"), error = str("error");
    }
    rbuf.consume(rbuf.size());
    if (type == "error") {
      // The relay refuses this connection (a full mailbox, a limit): the
      // stream ends here rather than waiting on messages that won't come.
      endWith(base::Error(fmt::format("{}: {}", kErrRelayRefused.text, error), kErrRelayRefused));
      beast::get_lowest_layer(*ws).close();
      return;
    }
    bool full = false;
    if (type == "message") {
      MailboxEvent ev{std::move(side), std::move(phase), std::move(body)};
      bool pushed = false;
      {
        std::lock_guard lock(mu);
        if (ev.side != own_side) {
          q.push_back(std::move(ev));
          pushed = true;
        }
        full = q.size() >= kEventQueue;
        if (full) paused = true;
      }
      wake_due = wake_due || pushed;
    }
    // Woken after the unlock, the reader does not wait again on mu. While
    // the next message is already in hand it is read first and one wake-up
    // covers both; a read that must wait on the socket wakes the reader
    // before it waits (see Open).
    if (full || !ws->next_layer().HasPendingInput()) wakeReader();
    if (!full) doRead();
  }

  void resume() {
    if (reading) return;
    {
      std::lock_guard lock(mu);
      if (!paused || ended) return;
      paused = false;
    }
    doRead();
  }

  void pump() {
    if (writing) return;
    while (!jobs.empty() && jobs.front()->next == jobs.front()->texts.size()) {
      finishJob(*jobs.front(), {});
      jobs.pop_front();
    }
    if (jobs.empty()) {
      if (closing) startClose();
      return;
    }
    // The first text goes through the WebSocket layer; texts queued behind
    // it are framed here and ride in the same write, so a burst of chunks
    // costs one system call and one completion.
    const std::string& first = jobs.front()->texts[jobs.front()->next];
    trailer.clear();
    size_t riders = 0, bytes = first.size();
    size_t ji = 0, ti = jobs.front()->next + 1;
    for (;;) {
      if (ti == jobs[ji]->texts.size()) {
        if (++ji == jobs.size()) break;
        ti = jobs[ji]->next;
        continue;
      }
      const std::string& t = jobs[ji]->texts[ti];
      if (bytes + t.size() > kMaxBatchBytes) break;
      appendMaskedFrame(t);
      bytes += t.size();
      ++riders;
      ++ti;
    }
    writing = true;
    if (riders > 0) ws->next_layer().SetTrailerAfter(clientFrameBytes(first.size()), {net::buffer(trailer)});
    ws->text(true);
    ws->async_write(net::buffer(first), [this, riders](boost::system::error_code ec, size_t) {
      writing = false;
      size_t sent = ws->next_layer().ClearTrailer() ? 1 : 1 + riders;
      if (ec) {
        // This job and every later one fail the same way.
        for (auto& j : jobs) {
          size_t left = 0;
          for (size_t i = j->next; i < j->texts.size(); ++i) left += j->texts[i].size();
          written(*j, left, ec);
          finishJob(*j, ec);
        }
        jobs.clear();
        if (closing) startClose();
        return;
      }
      size_t send_bytes = 0;
      for (size_t k = 0; k < sent;) {
        auto& job = jobs.front();
        if (job->next == job->texts.size()) {
          finishJob(*job, {});
          jobs.pop_front();
          continue;
        }
        std::string done = std::move(job->texts[job->next]);
        ++job->next;
        if (!job->done) send_bytes += done.size();
        ++k;
      }
      if (send_bytes > 0) sendWritten(send_bytes, {});
      pump();
    });
  }

  // A client frame of n payload bytes: header, mask key, payload.
  static size_t clientFrameBytes(size_t n) { return passwayrelay::TextFrameHeaderBytes(n) + 4 + n; }

  // Appends t to the trailer as one final, masked text frame.
  void appendMaskedFrame(std::string_view t) {
    size_t n = t.size();
    char h[14];
    size_t hl = passwayrelay::TextFrameHeader(h, n, true);
    if (mask_used + 4 > mask_pool.size()) {
      mask_pool = crypto::RandomBytes(256);
      mask_used = 0;
    }
    uint32_t key;
    std::memcpy(&key, mask_pool.data() + mask_used, 4);
    mask_used += 4;
    std::memcpy(h + hl, &key, 4);
    trailer.append(h, hl + 4);
    size_t at = trailer.size();
    trailer.resize(at + n);
    char* out = trailer.data() + at;
    // Byte i is masked with key byte i % 4; the key sits in memory in that
    // order, so eight bytes at a time take it twice.
    uint64_t key8 = static_cast<uint64_t>(key) << 32 | key;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      w ^= key8;
      std::memcpy(out + i, &w, 8);
    }
    const auto* kb = reinterpret_cast<const unsigned char*>(&key);
    for (; i < n; ++i) out[i] = static_cast<char>(t[i] ^ kb[i % 4]);
  }
};

Mailbox::Mailbox(std::unique_ptr<Impl> impl, std::string side) : impl_(std::move(impl)), side_(std::move(side)) {}

Mailbox::~Mailbox() { Close(); }

base::Result<std::shared_ptr<Mailbox>> Mailbox::Open(const base::Context& ctx, std::string_view url_text,
                                                     std::string_view name, std::string_view pin_pem,
                                                     std::string_view cap) {
  auto url = ParseRelayURL(url_text);
  if (!url) return base::Wrap(url.error(), "relay dial");
  if (!url->tls) return base::Fail("relay dial: only TLS relay addresses are used");
  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  SSL_CTX_set_min_proto_version(p->ssl.native_handle(), TLS1_2_VERSION);
  p->pin_der = passwayrelay::FirstPEMBlockDER(pin_pem);
  if (!p->pin_der.empty()) {
    // The pinned leaf stands in for chain and name checks: the relay's
    // certificate is self-signed and published in the roster.
    p->ssl.set_verify_mode(net::ssl::verify_peer);
    p->ssl.set_verify_callback([p](bool, net::ssl::verify_context& vc) {
      X509_STORE_CTX* x = vc.native_handle();
      if (X509_STORE_CTX_get_error_depth(x) != 0) return true;
      X509* cert = X509_STORE_CTX_get_current_cert(x);
      unsigned char* der = nullptr;
      int n = i2d_X509(cert, &der);
      bool same = n > 0 && std::string_view(reinterpret_cast<char*>(der), n) == p->pin_der;
      OPENSSL_free(der);
      if (!same) p->pin_mismatch = true;
      return same;
    });
  } else {
    p->ssl.set_default_verify_paths();
    p->ssl.set_verify_mode(net::ssl::verify_peer);
    p->ssl.set_verify_callback(net::ssl::host_name_verification(url->host));
  }
  p->ws.emplace(net::make_strand(p->ioc), p->ssl);
  p->ws->read_message_max(1 << 20);
  p->ws->auto_fragment(false);
  // A client masks each frame through this buffer and writes it out per
  // fill: large enough for a whole chunk message, so one write per frame.
  p->ws->write_buffer_bytes(kWriteBufferBytes);
  p->ws->next_layer().SetBeforeSocketRead([p] { p->wakeReader(); });
  // A stream's receiving end falls behind the relay under bulk transfer:
  // taking all that has piled up in one read saves a system call and a
  // trip through the event loop for each few messages. A client has a
  // few of these connections; the relay keeps the smaller default.
  p->ws->next_layer().SetReadBytes(kReadBytes);
  SSL* tls = p->ws->next_layer().native_handle();
  if (tls == nullptr || !SSL_set_tlsext_host_name(tls, url->host.c_str())) {
    return base::Fail("relay dial: set server name");
  }
  p->work.emplace(p->ioc.get_executor());
  p->thread = std::jthread([p] { p->ioc.run(); });
  std::string side = RandomHex(5);
  p->own_side = side;
  std::shared_ptr<Mailbox> mb(new Mailbox(std::move(impl), side));

  // Connect, TLS, WebSocket upgrade: one chain on the io thread.
  auto resolver = std::make_shared<tcp::resolver>(p->ioc);
  std::promise<boost::system::error_code> opened;
  auto finish = [&opened, p](boost::system::error_code ec) {
    p->opening = false;
    opened.set_value(ec);
  };
  std::string host = url->host, port = url->port, path = url->path;
  net::post(p->ioc, [p, resolver, host, port, path, finish] {
    beast::get_lowest_layer(*p->ws).expires_after(kDialTimeout);
    resolver->async_resolve(host, port, [p, host, path, finish](boost::system::error_code ec,
                                                                tcp::resolver::results_type rs) {
      if (ec) return finish(ec);
      beast::get_lowest_layer(*p->ws).async_connect(rs, [p, host, path, finish](boost::system::error_code ec,
                                                                                 const tcp::endpoint&) {
        if (ec) return finish(ec);
        beast::get_lowest_layer(*p->ws).socket().set_option(tcp::no_delay(true));
        p->ws->next_layer().async_handshake(
            net::ssl::stream_base::client, [p, host, path, finish](boost::system::error_code ec) {
              if (ec) return finish(ec);
              p->ws->async_handshake(host, path, [p, finish](boost::system::error_code ec) {
                beast::get_lowest_layer(*p->ws).expires_never();
                finish(ec);
              });
            });
      });
    });
  });
  boost::system::error_code ec;
  {
    auto reg = ctx.OnDone([p, resolver] {
      net::post(p->ioc, [p, resolver] {
        if (!p->opening) return;
        resolver->cancel();
        beast::get_lowest_layer(*p->ws).close();
      });
    });
    ec = opened.get_future().get();
  }
  if (ec) {
    bool mismatch = false;
    std::promise<void> read;
    net::post(p->ioc, [p, &mismatch, &read] {
      mismatch = p->pin_mismatch;
      read.set_value();
    });
    read.get_future().wait();
    mb->Close();
    if (mismatch) return base::Wrap(base::Error(kErrPinMismatch), "relay dial");
    if (ctx.Done()) return base::Wrap(ctx.Err(), "relay dial");
    return base::Fail(fmt::format("relay dial: {}", ec.message()));
  }

  std::string bind = R"({"type":"bind","appid":)";
  base::AppendJsonString(bind, kAppID);
  bind += R"(,"side":)";
  base::AppendJsonString(bind, side);
  bind += "}\n";
  std::string open = R"({"type":"open","mailbox":)";
  base::AppendJsonString(open, name);
  if (!cap.empty()) {
    open += R"(,"cap":)";
    base::AppendJsonString(open, cap);
  }
  open += "}\n";
  if (auto s = mb->Write({std::move(bind), std::move(open)}); !s) {
    mb->Close();
    return base::Fail(s.error());
  }
  net::post(p->ioc, [p] { p->doRead(); });
  return mb;
}

base::Status Mailbox::Write(std::vector<std::string> texts) {
  if (texts.empty()) return {};
  auto job = std::make_shared<Impl::Job>();
  job->texts = std::move(texts);
  job->done.emplace();
  auto done = job->done->get_future();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return base::Fail(noise::kErrClosed);
    Impl* p = impl_.get();
    net::post(p->ioc, [p, job] {
      p->jobs.push_back(job);
      p->pump();
    });
  }
  auto ec = done.get();
  if (ec) {
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return base::Fail(noise::kErrClosed);
    return base::Fail(fmt::format("relay write: {}", ec.message()));
  }
  return {};
}

Mailbox::Wait Mailbox::Next(MailboxEvent& ev, std::optional<Clock::time_point> deadline) {
  Impl* p = impl_.get();
  std::unique_lock lock(p->mu);
  auto ready = [&] { return !p->q.empty() || p->ended || p->closed; };
  if (deadline) {
    if (!p->cv.wait_until(lock, *deadline, ready)) return Wait::kTimeout;
  } else {
    p->cv.wait(lock, ready);
  }
  if (p->q.empty()) return Wait::kEnd;
  ev = std::move(p->q.front());
  p->q.pop_front();
  if (p->paused && !p->closed && p->q.size() < kEventQueue / 2) net::post(p->ioc, [p] { p->resume(); });
  return Wait::kEvent;
}

base::Status Mailbox::Send(std::vector<std::string> texts) {
  if (texts.empty()) return {};
  auto job = std::make_shared<Impl::Job>();
  size_t bytes = 0;
  for (auto& t : texts) bytes += t.size();
  job->texts = std::move(texts);
  Impl* p = impl_.get();
  std::unique_lock lock(p->mu);
  if (p->unsent >= kMaxUnsentBytes) {
    ++p->send_waiters;
    p->wcv.wait(lock, [&] { return p->unsent <= kResumeUnsentBytes || p->write_err || p->closed; });
    --p->send_waiters;
  }
  if (p->closed) return base::Fail(noise::kErrClosed);
  if (auto ec = p->write_err) {
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return base::Fail(noise::kErrClosed);
    return base::Fail(fmt::format("relay write: {}", ec.message()));
  }
  p->unsent += bytes;
  net::post(p->ioc, [p, job] {
    p->jobs.push_back(job);
    p->pump();
  });
  return {};
}

std::optional<base::Error> Mailbox::EndError() {
  std::lock_guard lock(impl_->mu);
  return impl_->end_err;
}

void Mailbox::Close() {
  Impl* p = impl_.get();
  {
    std::lock_guard lock(p->mu);
    if (p->closed) return;
    p->closed = true;
    p->cv.notify_all();
  }
  p->wcv.notify_all();
  if (!p->work) return;
  net::post(p->ioc, [p] {
    p->closing = true;
    // Sent text still queued goes out first, within the close bound: a
    // relay that holds us back gets its socket closed instead.
    p->close_timer.expires_after(kCloseTimeout);
    p->close_timer.async_wait([p](boost::system::error_code ec) {
      if (!ec) beast::get_lowest_layer(*p->ws).close();
    });
    p->pump();
  });
  p->work.reset();
  if (p->thread.joinable() && p->thread.get_id() != std::this_thread::get_id()) p->thread.join();
  p->endWith(std::nullopt);
}

}  // namespace quorvance::transport::relaytransit
