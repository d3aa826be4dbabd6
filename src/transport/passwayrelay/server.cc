#include "transport/passwayrelay/server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include "base/jsonlib.h"

#include "base/json.h"
#include "transport/passwayrelay/flatjson.h"
#include "transport/passwayrelay/frame.h"
#include "transport/passwayrelay/tls_stream.h"

namespace quorvance::transport::passwayrelay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using WsStream = websocket::stream<TlsStream<beast::tcp_stream>>;
using Text = std::shared_ptr<const std::string>;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kNanos = 1'000'000'000;
constexpr size_t kMaxDropBody = 262'144;
constexpr size_t kMaxDropsPerBox = 32;
constexpr int64_t kMinTTL = 30;
constexpr int64_t kMaxTTL = 2'678'400;
constexpr size_t kMaxHeaderBytes = 8192;
// Queued texts written together at most; a few TLS records' worth.
constexpr size_t kMaxBatchBytes = 64 * 1024;

struct Session;

// Bytes waiting in out queues, counted against a connection, its source
// address and the relay (a chain of three). A connection found over any of
// them after a request is no longer read until what it is charged with has
// been written out.
struct Meter {
  Meter(size_t budget, std::shared_ptr<Meter> parent) : budget(budget), parent(std::move(parent)) {}
  const size_t budget;
  const std::shared_ptr<Meter> parent;
  std::atomic<size_t> bytes{0};
  std::atomic<bool> has_waiters{false};
  std::mutex mu;                                 // guards waiters
  std::vector<std::weak_ptr<Session>> waiters;  // connections paused on this meter

  void add(size_t n) {
    for (Meter* m = this; m; m = m->parent.get()) m->bytes += n;
  }
  void sub(size_t n);
  bool over() const {
    for (const Meter* m = this; m; m = m->parent.get()) {
      if (m->bytes.load() > m->budget) return true;
    }
    return false;
  }
};

// A text in an out queue and the meter it is counted against.
struct Queued {
  Text text;
  std::shared_ptr<Meter> meter;
};

// Mailboxes of the relay transit are kept to their parties (see server.h);
// any other name is an open mailbox as the message tables describe.
enum class Kind { kOpen, kListen, kConn };

bool hexTail(std::string_view name, std::string_view prefix, size_t hex_chars) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + hex_chars) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Kind kindOf(std::string_view name) {
  if (hexTail(name, "quorvance-mx-", 32)) return Kind::kListen;
  if (hexTail(name, "quorvance-cx-", 24)) return Kind::kConn;
  return Kind::kOpen;
}

struct StoredMsg {
  Text text;
  uint64_t sender = 0;
  std::string addr;  // the sender's source address, charged with it
  // Sent to at least one connection other than its sender: a late opener
  // may miss it, but no member does.
  bool delivered = false;
};

struct Mailbox {
  Kind kind = Kind::kOpen;
  std::deque<StoredMsg> msgs;
  size_t bytes = 0;
  std::map<uint64_t, std::shared_ptr<Session>> conns;
  // A listen mailbox: the capability its readers opened it with, bound by
  // the first and freed when the last of them leaves, and those readers.
  std::string cap;
  std::set<uint64_t> readers;
  // A connection mailbox whose second party has joined: closed to others.
  bool sealed = false;
};

struct DropMsg {
  int64_t seq = 0;
  std::string body;
  int64_t expires_ns = 0;
  std::string addr;  // the dropper's source address, charged with it
};

struct Dropbox {
  std::string cap;
  int64_t next_seq = 0;
  std::vector<DropMsg> msgs;
  int64_t expires_ns = 0;
};

// A request. The body, by far its largest field, is a view: into the
// received message when that was flat JSON (so it needs no escaping when
// written out again), else into body_owned.
struct Inbound {
  std::string type, side, mailbox, phase, cap, id, nameplate;
  std::string_view body;
  bool body_plain = false;
  std::string body_owned;
  int64_t ttl = 0, cursor = 0;
};

// Anything that does not decode into the request shape is ignored whole.
// in must be fresh; its body may point into s.
bool decode(std::string_view s, Inbound& in) {
  if (auto flat = flatjson::Scan(s)) {
    for (const auto& f : *flat) {
      std::string* str = nullptr;
      int64_t* num = nullptr;
      if (f.key == "body") {
        if (!f.is_string) return false;
        in.body = f.value;
        in.body_plain = true;
        continue;
      }
      if (f.key == "type") str = &in.type;
      else if (f.key == "side") str = &in.side;
      else if (f.key == "mailbox") str = &in.mailbox;
      else if (f.key == "phase") str = &in.phase;
      else if (f.key == "cap") str = &in.cap;
      else if (f.key == "id") str = &in.id;
      else if (f.key == "nameplate") str = &in.nameplate;
      else if (f.key == "ttl") num = &in.ttl;
      else if (f.key == "cursor") num = &in.cursor;
      else continue;
      if (str) {
        if (!f.is_string) return false;
        str->assign(f.value);
      } else {
        auto v = f.is_string ? std::nullopt : flatjson::Int(f.value);
        if (!v) return false;
        *num = *v;
      }
    }
    return true;
  }
  if (!base::JsonNestingWithin(s, 32)) return false;
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
  };
  auto num = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
      out = static_cast<int64_t>(it->get<uint64_t>());
      return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!str("type", in.type) || !str("side", in.side) || !str("mailbox", in.mailbox) || !str("phase", in.phase) ||
      !str("body", in.body_owned) || !str("cap", in.cap) || !str("id", in.id) || !str("nameplate", in.nameplate) ||
      !num("ttl", in.ttl) || !num("cursor", in.cursor)) {
    return false;
  }
  in.body = in.body_owned;
  return true;
}

Text makeText(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// body_plain: body is known to need no escaping (it came from flat JSON).
std::string encodeMessage(std::string_view side, std::string_view phase, std::string_view body, bool body_plain,
                          std::string_view id) {
  std::string out;
  out.reserve(body.size() + side.size() + phase.size() + id.size() + 64);
  out += R"({"type":"message","side":)";
  flatjson::AppendString(out, side);
  out += R"(,"phase":)";
  flatjson::AppendString(out, phase);
  out += R"(,"body":)";
  if (body_plain) {
    out += '"';
    out += body;
    out += '"';
  } else {
    flatjson::AppendString(out, body);
  }
  if (!id.empty()) {
    out += R"(,"id":)";
    flatjson::AppendString(out, id);
  }
  out += '}';
  return out;
}

}  // namespace

struct Server::Impl {
  Limits lim;
  std::string path;
  TLSConfig tls;
  std::function<int64_t()> now_ns;

  // What one source address holds.
  struct Source {
    size_t conns = 0;
    size_t stored = 0;  // mailbox messages and drops
    std::shared_ptr<Meter> queued;
  };

  mutable std::mutex mu;  // guards the relay state below and every session's open set
  std::map<std::string, Mailbox> mailboxes;
  std::set<std::string> nameplates;
  std::map<std::string, Dropbox> drops;
  size_t drop_bytes = 0;
  size_t stored_bytes = 0;  // in every mailbox
  std::map<std::string, Source> sources;
  std::map<uint64_t, std::weak_ptr<Session>> live;
  uint64_t next_id = 0;
  bool closing = false;
  std::atomic<size_t> queued_bytes{0};
  std::shared_ptr<Meter> relay_meter;

  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer sweep_timer{net::make_strand(ioc)};
  net::steady_timer retry_timer{acceptor.get_executor()};
  std::vector<std::jthread> threads;
  std::once_flag close_once;
  uint16_t port = 0;

  int64_t nowNs() const {
    if (now_ns) return now_ns();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::string serverTx() const {
    int64_t ns = nowNs();
    return fmt::format("{}.{:09d}", ns / kNanos, ns % kNanos);
  }

  // Stored bytes charged to addr, freed; the source's entry goes once it
  // holds nothing. Under mu.
  void unstoreLocked(const std::string& addr, size_t n) {
    auto it = sources.find(addr);
    if (it == sources.end()) return;
    it->second.stored -= std::min(it->second.stored, n);
    if (it->second.conns == 0 && it->second.stored == 0) sources.erase(it);
  }

  void doAccept();
  void onAccept(boost::system::error_code ec, tcp::socket sock);
  void armSweep();
  void sweep();
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
  using Impl = Server::Impl;

  Session(Impl* srv, tcp::socket sock, uint64_t id, std::string addr, std::shared_ptr<Meter> meter)
      : srv(srv),
        ws(std::move(sock), *srv->tls.ctx),
        stall_timer(ws.get_executor()),
        idle_timer(ws.get_executor()),
        id(id),
        addr(std::move(addr)),
        meter(std::move(meter)) {}

  Impl* const srv;
  WsStream ws;
  net::steady_timer stall_timer;
  net::steady_timer idle_timer;
  const uint64_t id;
  const std::string addr;        // source address (an IPv6 one as its /64)
  const std::shared_ptr<Meter> meter;  // what this connection has queued

  // Touched only on this connection's strand.
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::empty_body>> parser;
  std::string side;
  bool upgraded = false;
  bool ended = false;
  bool paused = false;
  bool stall_armed = false;
  bool socket_closed = false;
  bool graceful_close = false;
  SteadyClock::time_point last_request{};
  bool holding = false;  // a request is being handled: replies may wait
  bool held = false;     // replies were queued without starting the writer
  bool forwarded = false;  // the request being handled started an idle connection's writer
  // Connections whose writers our forwards left idle while more of our
  // input was in hand: started together once it runs out.
  std::vector<std::shared_ptr<Session>> kicks;
  std::vector<std::weak_ptr<Session>> blocked;  // connections whose full queues hold up our reading
  std::vector<Text> batch;                      // being written: the front of out
  std::string heads;                            // frame headers of batch's trailer

  std::set<std::string> open;  // guarded by srv->mu

  std::mutex qmu;  // guards the out queue and its state below
  std::deque<Queued> out;
  size_t out_bytes = 0;
  bool qclosed = false;
  bool writing = false;
  std::optional<SteadyClock::time_point> full_since;
  std::vector<std::weak_ptr<Session>> waiters;  // senders held up by this queue

  void post(std::function<void()> fn) { net::post(ws.get_executor(), std::move(fn)); }

  void start() {
    // Forwards held back for a burst must not wait on the socket.
    ws.next_layer().SetBeforeSocketRead([this] { releaseKicks(); });
    beast::get_lowest_layer(ws).expires_after(srv->lim.upgrade_timeout);
    ws.next_layer().async_handshake(net::ssl::stream_base::server,
                                    [self = shared_from_this()](boost::system::error_code ec) { self->onTls(ec); });
  }

  void onTls(boost::system::error_code ec) {
    if (ec) return abort();
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(0);
    http::async_read(ws.next_layer(), buf, *parser,
                     [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(boost::system::error_code ec) {
    if (ec) return abort();
    auto& req = parser->get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path == srv->path && websocket::is_upgrade(req)) {
      websocket::stream_base::timeout t{srv->lim.upgrade_timeout, websocket::stream_base::none(), false};
      ws.set_option(t);
      ws.read_message_max(srv->lim.max_message_bytes);
      ws.auto_fragment(false);
      // Bytes in hand may turn out to be a ping rather than a request: the
      // replies held for that request must not wait for one more.
      ws.control_callback([this](websocket::frame_type, beast::string_view) {
        if (!held) return;
        held = false;
        post([self = shared_from_this()] { self->startWriter(); });
      });
      ws.async_accept(req, [self = shared_from_this()](boost::system::error_code ec) { self->onUpgraded(ec); });
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(req.version());
    res->keep_alive(false);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    if (path == kHealthPath && req.method() == http::verb::get) {
      res->result(http::status::ok);
      res->body() = "ok";
    } else if (path == srv->path) {
      res->result(http::status::bad_request);
      res->body() = "Bad Request\n";
    } else {
      res->result(http::status::not_found);
      res->body() = "404 page not found\n";
    }
    res->prepare_payload();
    http::async_write(ws.next_layer(), *res,
                      [self = shared_from_this(), res](boost::system::error_code, size_t) { self->abort(); });
  }

  void onUpgraded(boost::system::error_code ec) {
    if (ec) return abort();
    beast::get_lowest_layer(ws).expires_never();
    upgraded = true;
    buf.consume(buf.size());
    last_request = SteadyClock::now();
    armIdle(srv->lim.idle_timeout);
    send(makeText(R"({"type":"welcome","welcome":{}})"));
    if (!blocked.empty()) {
      paused = true;
      return;
    }
    doRead();
  }

  void doRead() {
    ws.async_read(buf, [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(boost::system::error_code ec) {
    if (ec || ended) return abort();
    last_request = SteadyClock::now();
    if (ws.got_text()) {
      // The request is read in place: its body stays in buf until handled.
      std::string_view msg(static_cast<const char*>(buf.data().data()), buf.size());
      Inbound in;
      holding = true;
      if (decode(msg, in)) handle(in);
      holding = false;
    }
    buf.consume(buf.size());
    // A large message leaves no large buffer behind on a connection.
    if (buf.capacity() > 256 * 1024) buf.shrink_to_fit();
    if (ended) return;
    // Past its byte budget a connection is read no more until what it has
    // queued is written out.
    bool over = waitBudget();
    // A forward that found its connection idle goes out before this
    // connection's own ack and next read: both cost a system call, and the
    // forward is what the other side waits on. Posted, they run after the
    // forward's writer. (A busy connection's writer picks the forward up
    // by itself: nothing to reorder.)
    bool after = std::exchange(forwarded, false);
    bool in_hand = ws.next_layer().HasPendingInput();
    // Forwards of a burst go out together, as acks do below.
    if (!kicks.empty() && (over || !blocked.empty() || !in_hand)) {
      releaseKicks();
      after = true;
    }
    // Replies wait while the client's next request is already in hand, so
    // a client that streams requests gets their acks in one write instead
    // of a write each. Nothing in hand, or our own queue full: they go now.
    if (held && (over || !blocked.empty() || !in_hand)) {
      held = false;
      if (after) {
        post([self = shared_from_this()] { self->startWriter(); });
      } else {
        startWriter();
      }
    }
    if (over || !blocked.empty()) {
      paused = true;
      return;
    }
    if (after) {
      post([self = shared_from_this()] {
        if (!self->ended) self->doRead();
      });
      return;
    }
    doRead();
  }

  // Queues text for this connection. False when the queue is at its limit:
  // from (if any) is then woken once it has room again.
  // started tells whether this offer started the writer.
  // defer: leave an idle writer idle (deferred then tells so); the caller
  // starts it later with startWriter.
  bool offer(Text t, const std::shared_ptr<Session>& from, bool hold = false, bool* started = nullptr,
             bool defer = false, bool* deferred = nullptr) {
    bool arm = false;
    bool room = true;
    bool start = false;
    {
      std::lock_guard lock(qmu);
      if (qclosed) return true;
      size_t n = t->size();
      srv->queued_bytes += n;
      out_bytes += n;
      std::shared_ptr<Meter> m = from ? from->meter : meter;
      m->add(n);
      out.push_back(Queued{std::move(t), std::move(m)});
      if (fullLocked()) {
        room = false;
        if (!full_since) {
          full_since = SteadyClock::now();
          arm = true;
        }
        if (from) waiters.push_back(from);
      }
      if (!writing) {
        if (hold) {
          held = true;
        } else if (defer) {
          *deferred = true;
        } else {
          writing = true, start = true;
        }
      }
    }
    // Posted after the unlock: the writer takes qmu first thing.
    if (start) post([self = shared_from_this()] { self->doWrite(); });
    if (started) *started = start;
    if (arm) post([self = shared_from_this()] { self->armStall(); });
    return room;
  }

  // True when the queue is still full; from is then registered to be woken.
  bool waitIfFull(const std::shared_ptr<Session>& from) {
    std::lock_guard lock(qmu);
    if (qclosed || !fullLocked()) return false;
    waiters.push_back(from);
    return true;
  }

  bool fullLocked() const { return out.size() >= srv->lim.out_queue || out_bytes >= srv->lim.out_queue_bytes; }

  // Takes the front of out off the books. Under qmu.
  void popLocked() {
    Queued& q = out.front();
    size_t n = q.text->size();
    srv->queued_bytes -= n;
    out_bytes -= n;
    q.meter->sub(n);
    out.pop_front();
  }
  void clearLocked() {
    while (!out.empty()) popLocked();
  }

  // True when this connection, its source address or the relay has more
  // queued than its budget; it is then woken when that has drained.
  bool waitBudget() {
    if (!meter->over()) return false;
    auto self = shared_from_this();
    for (Meter* m = meter.get(); m; m = m->parent.get()) {
      if (m->bytes.load() <= m->budget) continue;
      std::lock_guard lock(m->mu);
      m->waiters.push_back(self);
      m->has_waiters = true;
    }
    // Drained meanwhile: the wake-up may have missed us.
    return meter->over();
  }

  // Queues a reply. One made while a request is handled may be held back
  // until the read loop lets it go (see onRead).
  void send(Text t) {
    auto self = shared_from_this();
    if (!offer(std::move(t), self, holding)) blocked.push_back(self);
  }

  // Starts the writer on what is queued, unless it runs already.
  void startWriter() {
    {
      std::lock_guard lock(qmu);
      if (writing || out.empty()) return;
      writing = true;
    }
    doWrite();
  }
  // A forward to an idle connection starts its writer at once, unless our
  // next request is already in hand: then the writer starts when our input
  // runs out, with every forward of the burst queued (one write, one
  // wake-up of that connection's thread, instead of one per message).
  void forward(const std::shared_ptr<Session>& to, const Text& t) {
    bool started = false, deferred = false;
    bool defer = ws.next_layer().HasPendingInput();
    if (!to->offer(t, shared_from_this(), false, &started, defer, &deferred)) blocked.push_back(to);
    forwarded = forwarded || started;
    if (deferred && std::find(kicks.begin(), kicks.end(), to) == kicks.end()) kicks.push_back(to);
  }

  void releaseKicks() {
    for (auto& to : kicks) to->post([to] { to->startWriter(); });
    kicks.clear();
  }

  static void wakeAll(std::vector<std::weak_ptr<Session>>& w) {
    for (auto& s : w) {
      if (auto p = s.lock()) p->post([p] { p->recheck(); });
    }
  }

  void recheck() {
    auto self = shared_from_this();
    std::erase_if(blocked, [&](const std::weak_ptr<Session>& w) {
      auto t = w.lock();
      return !t || !t->waitIfFull(self);
    });
    if (blocked.empty() && paused && !ended) {
      if (waitBudget()) return;
      paused = false;
      doRead();
    }
  }

  // Writes what is queued: the first text through the WebSocket layer, the
  // ones queued behind it (acks above all) framed here and carried in the
  // same TLS write, so a burst costs one write and one completion.
  void doWrite() {
    batch.clear();
    {
      std::lock_guard lock(qmu);
      if (out.empty()) {
        writing = false;
        if (!qclosed) return;
      } else {
        size_t bytes = 0;
        for (auto& q : out) {
          const Text& t = q.text;
          if (!batch.empty() && bytes + t->size() > kMaxBatchBytes) break;
          bytes += t->size();
          batch.push_back(t);
        }
      }
    }
    if (batch.empty()) return closeSocket();
    const Text& first = batch.front();
    if (batch.size() > 1) {
      heads.assign(10 * (batch.size() - 1), '\0');
      std::vector<net::const_buffer> trailer;
      trailer.reserve(2 * (batch.size() - 1));
      char* h = heads.data();
      for (size_t i = 1; i < batch.size(); ++i) {
        size_t n = TextFrameHeader(h, batch[i]->size(), false);
        trailer.emplace_back(h, n);
        trailer.emplace_back(batch[i]->data(), batch[i]->size());
        h += n;
      }
      ws.next_layer().SetTrailer(first->data() + first->size(), std::move(trailer));
    }
    ws.text(true);
    ws.async_write(net::buffer(*first), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->onWrite(ec);
    });
  }

  void onWrite(boost::system::error_code ec) {
    // A trailer the TLS layer never matched was not sent: only the first is.
    size_t written = ws.next_layer().ClearTrailer() ? 1 : batch.size();
    batch.clear();
    std::vector<std::weak_ptr<Session>> w;
    {
      std::lock_guard lock(qmu);
      if (ec) {
        clearLocked();
        qclosed = true;
        writing = false;
        full_since.reset();
        w.swap(waiters);
      } else if (!out.empty()) {
        for (size_t i = 0; i < written && !out.empty(); ++i) popLocked();
        if (!fullLocked()) full_since.reset();
        // Senders resume once half the queue has drained, not at every free
        // slot: a fast sender to a slow reader would otherwise be paused and
        // woken once per message.
        if (out.size() <= srv->lim.out_queue / 2 && out_bytes <= srv->lim.out_queue_bytes / 2) w.swap(waiters);
      }
    }
    wakeAll(w);
    if (ec) {
      closeSocket();
      abort();
      return;
    }
    doWrite();
  }

  void armStall() {
    if (stall_armed || ended) return;
    SteadyClock::duration left;
    {
      std::lock_guard lock(qmu);
      if (!full_since) return;
      left = *full_since + srv->lim.stall_limit - SteadyClock::now();
    }
    stall_armed = true;
    stall_timer.expires_after(left);
    stall_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->stall_armed = false;
      if (ec || self->ended) return;
      bool stalled = false;
      {
        std::lock_guard lock(self->qmu);
        stalled = self->full_since && SteadyClock::now() - *self->full_since >= self->srv->lim.stall_limit;
      }
      // A reader that has not made room for this long is cut off, so its
      // peers see the stream end rather than wait on it for ever.
      if (stalled) return self->abort();
      self->armStall();
    });
  }

  // A connection that holds no mailbox and has sent nothing for the idle
  // limit is closed: it only takes a place.
  void armIdle(SteadyClock::duration after) {
    idle_timer.expires_after(after);
    idle_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended) return;
      auto limit = self->srv->lim.idle_timeout;
      auto quiet = SteadyClock::now() - self->last_request;
      bool holds = false;
      {
        std::lock_guard lock(self->srv->mu);
        holds = !self->open.empty();
      }
      if (!holds && quiet >= limit) {
        self->graceful_close = true;
        return self->finish();
      }
      self->armIdle(holds ? limit : limit - quiet);
    });
  }

  void closeSocket() {
    if (socket_closed) return;
    socket_closed = true;
    if (graceful_close && upgraded) {
      ws.async_close(websocket::close_code::policy_error, [self = shared_from_this()](boost::system::error_code) {
        beast::get_lowest_layer(self->ws).close();
      });
      return;
    }
    beast::get_lowest_layer(ws).close();
  }

  // Ends the connection after what is queued has been written.
  void finish() {
    if (ended) return;
    ended = true;
    releaseKicks();
    leaveAll();
    stall_timer.cancel();
    idle_timer.cancel();
    std::vector<std::weak_ptr<Session>> w;
    bool idle = false;
    bool start = false;
    {
      std::lock_guard lock(qmu);
      qclosed = true;
      // Replies held back (an error before a refusal among them) go first.
      if (!writing && !out.empty()) writing = true, start = true;
      idle = !writing;
      w.swap(waiters);
    }
    held = false;
    wakeAll(w);
    blocked.clear();
    if (start) post([self = shared_from_this()] { self->doWrite(); });
    if (idle) closeSocket();
  }

  // Ends the connection now.
  void abort() {
    finish();
    {
      std::lock_guard lock(qmu);
      clearLocked();
    }
    closeSocket();
  }

  void leaveAll() {
    std::lock_guard lock(srv->mu);
    while (!open.empty()) leaveLocked(*open.begin());
    if (auto it = srv->sources.find(addr); it != srv->sources.end()) {
      --it->second.conns;
      if (it->second.conns == 0 && it->second.stored == 0) srv->sources.erase(it);
    }
    srv->live.erase(id);
  }

  void leaveLocked(std::string name) {
    if (!open.erase(name)) return;  // a connection leaves only what it holds
    auto it = srv->mailboxes.find(name);
    if (it == srv->mailboxes.end()) return;
    Mailbox& mb = it->second;
    mb.conns.erase(id);
    if (mb.readers.erase(id) && mb.readers.empty()) mb.cap.clear();
    if (!mb.conns.empty()) return;
    for (auto& m : mb.msgs) unstoreLocked(m);
    srv->mailboxes.erase(it);
    if (name.starts_with("np-")) srv->nameplates.erase(name.substr(3));
  }

  void unstoreLocked(const StoredMsg& m) {
    srv->stored_bytes -= m.text->size();
    srv->unstoreLocked(m.addr, m.text->size());
  }

  // Hands every stored message to a party that may read them, and forgets
  // them: a listen mailbox's reader, a connection mailbox's second party.
  void takeStoredLocked(Mailbox& mb, std::vector<Text>& replay) {
    for (auto& m : mb.msgs) {
      replay.push_back(m.text);
      unstoreLocked(m);
    }
    mb.msgs.clear();
    mb.bytes = 0;
  }

  void sendError(std::string_view text) {
    send(makeText(nlohmann::json{{"type", "error"}, {"error", text}}.dump()));
  }
  void ack(std::string_view req_id) {
    std::string s = R"({"type":"ack","id":)";
    base::AppendJsonString(s, req_id);
    s += R"(,"server_tx":)" + srv->serverTx() + "}";
    send(makeText(std::move(s)));
  }
  void refuseAndClose(std::string_view text) {
    sendError(text);
    graceful_close = true;
    finish();
  }

  void handle(const Inbound& in) {
    const std::string& t = in.type;
    if (t == "bind") {
      side = in.side;
      ack(in.id);
    } else if (t == "allocate") {
      std::string np;
      {
        std::lock_guard lock(srv->mu);
        if (srv->nameplates.size() < srv->lim.max_nameplates) {
          for (uint64_t n = 1;; ++n) {
            np = std::to_string(n);
            if (!srv->nameplates.contains(np)) break;
          }
          srv->nameplates.insert(np);
        }
      }
      ack(in.id);
      if (np.empty()) return sendError("too many nameplates");
      std::string s = R"({"type":"allocated","nameplate":)";
      base::AppendJsonString(s, np);
      s += R"(,"server_tx":)" + srv->serverTx() + "}";
      send(makeText(std::move(s)));
    } else if (t == "claim") {
      bool ok = true;
      if (!in.nameplate.empty()) {
        std::lock_guard lock(srv->mu);
        if (!srv->nameplates.contains(in.nameplate) && srv->nameplates.size() >= srv->lim.max_nameplates) ok = false;
        if (ok) srv->nameplates.insert(in.nameplate);
      }
      ack(in.id);
      if (!ok) return sendError("too many nameplates");
      std::string s = R"({"type":"claimed","mailbox":)";
      base::AppendJsonString(s, "np-" + in.nameplate);
      s += R"(,"server_tx":)" + srv->serverTx() + "}";
      send(makeText(std::move(s)));
    } else if (t == "release") {
      {
        std::lock_guard lock(srv->mu);
        srv->nameplates.erase(in.nameplate);
      }
      ack(in.id);
      send(makeText(R"({"type":"released","server_tx":)" + srv->serverTx() + "}"));
    } else if (t == "list") {
      nlohmann::json list = nlohmann::json::array();
      {
        std::lock_guard lock(srv->mu);
        for (auto& np : srv->nameplates) list.push_back({{"id", np}});
      }
      ack(in.id);
      send(makeText(R"({"type":"nameplates","nameplates":)" + list.dump() + R"(,"server_tx":)" + srv->serverTx() +
                    "}"));
    } else if (t == "open") {
      doOpen(in);
    } else if (t == "add") {
      doAdd(in);
    } else if (t == "close") {
      {
        std::lock_guard lock(srv->mu);
        if (in.mailbox.empty()) {
          while (!open.empty()) leaveLocked(*open.begin());
        } else {
          leaveLocked(in.mailbox);
        }
      }
      ack(in.id);
      send(makeText(R"({"type":"closed","server_tx":)" + srv->serverTx() + "}"));
    } else if (t == "ping") {
      send(makeText(R"({"type":"pong"})"));
    } else if (t == "drop") {
      doDrop(in);
    } else if (t == "fetch") {
      doFetch(in);
    }
  }

  void doOpen(const Inbound& in) {
    if (in.mailbox.empty()) return ack(in.id);
    std::vector<Text> replay;
    std::string_view refused;
    bool close = false;
    {
      std::lock_guard lock(srv->mu);
      auto it = srv->mailboxes.find(in.mailbox);
      const bool exists = it != srv->mailboxes.end();
      const Kind kind = exists ? it->second.kind : kindOf(in.mailbox);
      const bool member = open.contains(in.mailbox);
      if (!member && open.size() >= srv->lim.max_open_per_conn) {
        refused = "too many open mailboxes", close = true;
      } else if (kind == Kind::kListen && !in.cap.empty() && exists && !it->second.cap.empty() &&
                 it->second.cap != in.cap) {
        refused = "capability mismatch";
      } else if (kind == Kind::kConn && !member && exists && (it->second.sealed || it->second.conns.size() >= 2)) {
        refused = "mailbox in use";
      } else {
        if (!exists) it = srv->mailboxes.emplace(in.mailbox, Mailbox{.kind = kind}).first;
        Mailbox& mb = it->second;
        mb.conns[id] = shared_from_this();
        open.insert(in.mailbox);
        switch (kind) {
          case Kind::kOpen:
            for (auto& m : mb.msgs) {
              replay.push_back(m.text);
              if (m.sender != id) m.delivered = true;
            }
            break;
          case Kind::kListen:
            // Without the capability a connection may only leave messages.
            if (!in.cap.empty()) {
              mb.cap = in.cap;
              mb.readers.insert(id);
              takeStoredLocked(mb, replay);
            }
            break;
          case Kind::kConn:
            if (!member && mb.conns.size() == 2) {
              mb.sealed = true;
              takeStoredLocked(mb, replay);
            }
            break;
        }
      }
    }
    if (!refused.empty()) return close ? refuseAndClose(refused) : sendError(refused);
    for (auto& m : replay) send(m);
    ack(in.id);
  }

  // Makes room for one more message of n bytes (need across every mailbox
  // the add is stored in) by dropping the oldest messages some other
  // connection has already been sent. False when the undelivered ones
  // alone leave no room.
  bool makeRoomLocked(Mailbox& mb, size_t n, size_t need, const Impl::Source& src) {
    const Limits& l = srv->lim;
    auto over = [&] {
      return mb.msgs.size() + 1 > l.mailbox_max_messages || mb.bytes + n > l.mailbox_max_bytes ||
             src.stored + need > l.addr_stored_bytes || srv->stored_bytes + need > l.relay_stored_bytes;
    };
    for (auto it = mb.msgs.begin(); over() && it != mb.msgs.end();) {
      if (!it->delivered) {
        ++it;
        continue;
      }
      mb.bytes -= it->text->size();
      unstoreLocked(*it);
      it = mb.msgs.erase(it);
    }
    return !over();
  }

  void doAdd(const Inbound& in) {
    Text text = makeText(encodeMessage(side, in.phase, in.body, in.body_plain, in.id));
    std::vector<std::shared_ptr<Session>> targets;
    bool full = false;
    {
      std::lock_guard lock(srv->mu);
      struct Plan {
        Mailbox* mb;
        std::vector<std::shared_ptr<Session>> to;
        bool store;
      };
      std::vector<Plan> plans;
      size_t need = 0;
      for (auto& name : open) {
        auto it = srv->mailboxes.find(name);
        if (it == srv->mailboxes.end()) continue;
        Mailbox& mb = it->second;
        Plan p{&mb, {}, true};
        switch (mb.kind) {
          case Kind::kOpen:
            for (auto& [cid, c] : mb.conns) {
              if (cid != id) p.to.push_back(c);
            }
            break;
          case Kind::kListen:
            // Only readers hear a listen mailbox; what comes while none is
            // there waits for one.
            for (uint64_t r : mb.readers) {
              if (r != id) p.to.push_back(mb.conns.at(r));
            }
            p.store = mb.readers.empty();
            break;
          case Kind::kConn:
            // Kept only for the second party until it joins.
            for (auto& [cid, c] : mb.conns) {
              if (cid != id) p.to.push_back(c);
            }
            p.store = !mb.sealed;
            break;
        }
        if (p.store) need += text->size();
        plans.push_back(std::move(p));
      }
      auto src = srv->sources.find(addr);
      if (need > 0 && src == srv->sources.end()) full = true;
      for (Plan& p : plans) {
        if (full) break;
        if (!p.store || makeRoomLocked(*p.mb, text->size(), need, src->second)) continue;
        // No room: a message every member gets is only lost to late
        // openers; one that nobody has had yet is refused.
        if (p.to.empty()) {
          full = true;
        } else {
          p.store = false;
        }
      }
      if (!full) {
        for (Plan& p : plans) {
          if (p.store) {
            p.mb->msgs.push_back(StoredMsg{text, id, addr, !p.to.empty()});
            p.mb->bytes += text->size();
            srv->stored_bytes += text->size();
            src->second.stored += text->size();
          }
          for (auto& c : p.to) targets.push_back(std::move(c));
        }
      }
    }
    if (full) return refuseAndClose("mailbox full");
    for (auto& c : targets) forward(c, text);
    ack(in.id);
  }

  void doDrop(const Inbound& in) {
    if (in.mailbox.empty() || in.cap.empty() || in.body.empty()) return sendError("drop needs mailbox, cap, and body");
    if (in.body.size() > kMaxDropBody) return sendError("blob too large");
    int64_t ttl = std::clamp<int64_t>(in.ttl, kMinTTL, kMaxTTL);
    int64_t seq = 0;
    std::string err;
    {
      std::lock_guard lock(srv->mu);
      auto it = srv->drops.find(in.mailbox);
      if (it != srv->drops.end() && it->second.cap != in.cap) {
        err = "capability mismatch";
      } else if (it != srv->drops.end() && it->second.msgs.size() >= kMaxDropsPerBox) {
        err = "topic full";
      } else if (srv->drop_bytes + in.body.size() > srv->lim.max_drop_bytes || !srv->sources.contains(addr) ||
                 srv->sources[addr].stored + in.body.size() > srv->lim.addr_stored_bytes) {
        err = "relay storage full";
      } else {
        if (it == srv->drops.end()) it = srv->drops.emplace(in.mailbox, Dropbox{.cap = in.cap}).first;
        Dropbox& box = it->second;
        int64_t exp = srv->nowNs() + ttl * kNanos;
        seq = ++box.next_seq;
        box.msgs.push_back(DropMsg{seq, std::string(in.body), exp, addr});
        box.expires_ns = std::max(box.expires_ns, exp);
        srv->drop_bytes += in.body.size();
        srv->sources[addr].stored += in.body.size();
      }
    }
    if (!err.empty()) return sendError(err);
    send(makeText(fmt::format(R"({{"type":"dropped","seq":{}}})", seq)));
  }

  void doFetch(const Inbound& in) {
    if (in.mailbox.empty() || in.cap.empty()) return sendError("fetch needs mailbox and cap");
    std::string msgs = "[";
    int64_t cursor = in.cursor;
    {
      std::lock_guard lock(srv->mu);
      auto it = srv->drops.find(in.mailbox);
      if (it != srv->drops.end()) {
        if (it->second.cap != in.cap) {
          msgs.clear();
        } else {
          int64_t now = srv->nowNs();
          for (auto& m : it->second.msgs) {
            if (m.seq <= in.cursor || m.expires_ns <= now) continue;
            if (msgs.size() > 1) msgs += ',';
            msgs += fmt::format(R"({{"seq":{},"body":)", m.seq);
            base::AppendJsonString(msgs, m.body);
            msgs += '}';
            cursor = std::max(cursor, m.seq);
          }
        }
      }
    }
    if (msgs.empty()) return sendError("capability mismatch");
    msgs += ']';
    send(makeText(fmt::format(R"({{"type":"fetched","msgs":{},"cursor":{}}})", msgs, cursor)));
  }
};

void Meter::sub(size_t n) {
  for (Meter* m = this; m; m = m->parent.get()) {
    size_t left = m->bytes -= n;
    // Woken once well under the budget, not at every byte written.
    if (!m->has_waiters.load() || left > m->budget / 4 * 3) continue;
    std::vector<std::weak_ptr<Session>> w;
    {
      std::lock_guard lock(m->mu);
      w.swap(m->waiters);
      m->has_waiters = false;
    }
    Session::wakeAll(w);
  }
}

// Connections are counted per source address; an IPv6 host commonly holds
// a whole /64.
std::string sourceOf(const net::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
    auto b = v6.to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return net::ip::address_v6(b).to_string() + "/64";
  }
  return a.to_string();
}

}  // namespace

void Server::Impl::doAccept() {
  // Work a connection's handlers hand on (to itself or to the peer it
  // forwards to) stays with the thread that made it rather than waking
  // another, as a wake-up often costs more than the work it carries.
  // The threads still share the socket events.
  acceptor.async_accept(net::make_strand(net::prefer(ioc.get_executor(), net::execution::relationship.continuation)),
                        [this](boost::system::error_code ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void Server::Impl::onAccept(boost::system::error_code ec, tcp::socket sock) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: wait a little rather than spin.
    retry_timer.expires_after(std::chrono::milliseconds(50));
    retry_timer.async_wait([this](boost::system::error_code e) {
      if (!e) doAccept();
    });
    return;
  }
  boost::system::error_code aec;
  // Small messages (acks, handshakes, round trips) must not wait for more.
  sock.set_option(tcp::no_delay(true), aec);
  auto ep = sock.remote_endpoint(aec);
  std::string addr = aec ? std::string("?") : sourceOf(ep.address());
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu);
    Source& src = sources[addr];
    if (!closing && src.conns < lim.max_conns_per_addr && live.size() < lim.max_conns) {
      ++src.conns;
      if (!src.queued) src.queued = std::make_shared<Meter>(lim.addr_queued_bytes, relay_meter);
      s = std::make_shared<Session>(this, std::move(sock), ++next_id, addr,
                                    std::make_shared<Meter>(lim.conn_queued_bytes, src.queued));
      live[s->id] = s;
    } else if (src.conns == 0 && src.stored == 0) {
      sources.erase(addr);
    }
  }
  if (s) {
    s->post([s] { s->start(); });
  } else {
    sock.close(aec);
  }
  doAccept();
}

void Server::Impl::armSweep() {
  sweep_timer.expires_after(lim.sweep_interval);
  sweep_timer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    sweep();
    armSweep();
  });
}

void Server::Impl::sweep() {
  std::lock_guard lock(mu);
  int64_t now = nowNs();
  for (auto it = drops.begin(); it != drops.end();) {
    auto& msgs = it->second.msgs;
    std::erase_if(msgs, [&](const DropMsg& m) {
      if (m.expires_ns > now) return false;
      drop_bytes -= m.body.size();
      unstoreLocked(m.addr, m.body.size());
      return true;
    });
    if (msgs.empty() && it->second.expires_ns <= now) {
      it = drops.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<std::unique_ptr<Server>> Server::Start(std::string_view addr, std::string ws_path, TLSConfig tls,
                                                    Limits limits, std::function<int64_t()> now_ns) {
  if (!tls.ctx) return base::Fail("relay: no TLS configuration");
  auto impl = std::make_shared<Impl>();
  impl->lim = limits;
  impl->path = std::move(ws_path);
  impl->tls = std::move(tls);
  impl->now_ns = std::move(now_ns);
  impl->relay_meter = std::make_shared<Meter>(limits.relay_queued_bytes, nullptr);

  std::string_view host = addr;
  std::string_view port_s;
  if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port_s = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  unsigned long port = 0;
  try {
    port = std::stoul(std::string(port_s));
  } catch (...) {
    return base::Fail(fmt::format("listen tcp {}: invalid port", addr));
  }
  if (port > 65535) return base::Fail(fmt::format("listen tcp {}: invalid port", addr));
  auto ip = host.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(host, ec);
  if (ec) return base::Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
  impl->port = impl->acceptor.local_endpoint(ec).port();

  impl->work.emplace(impl->ioc.get_executor());
  Impl* p = impl.get();
  net::post(impl->acceptor.get_executor(), [p] { p->doAccept(); });
  net::post(impl->sweep_timer.get_executor(), [p] { p->armSweep(); });
  for (int i = 0; i < std::max(1, limits.threads); ++i) {
    impl->threads.emplace_back([p] { p->ioc.run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { (void)Close(); }

base::Status Server::Close() {
  Impl* p = impl_.get();
  std::call_once(p->close_once, [p] {
    std::promise<void> closed;
    net::post(p->acceptor.get_executor(), [p, &closed] {
      boost::system::error_code ec;
      p->acceptor.close(ec);
      p->retry_timer.cancel();
      closed.set_value();
    });
    closed.get_future().wait();
    net::post(p->sweep_timer.get_executor(), [p] { p->sweep_timer.cancel(); });
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(p->mu);
      p->closing = true;
      for (auto& [id, w] : p->live) {
        if (auto s = w.lock()) all.push_back(std::move(s));
      }
    }
    for (auto& s : all) s->post([s] { s->abort(); });
    all.clear();
    p->work.reset();
    for (auto& t : p->threads) t.join();
    p->threads.clear();
  });
  return {};
}

uint16_t Server::Port() const { return impl_->port; }

Stats Server::GetStats() const {
  Stats st;
  std::lock_guard lock(impl_->mu);
  st.conns = impl_->live.size();
  st.mailboxes = impl_->mailboxes.size();
  for (auto& [n, mb] : impl_->mailboxes) {
    st.stored_messages += mb.msgs.size();
    st.stored_bytes += mb.bytes;
  }
  st.dropboxes = impl_->drops.size();
  st.queued_bytes = impl_->queued_bytes.load();
  return st;
}

void Server::SweepNow() { impl_->sweep(); }

}  // namespace quorvance::transport::passwayrelay
