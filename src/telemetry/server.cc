#include "telemetry/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "base/time.h"
#include "telemetry.pb.h"
#include "telemetry/wire.h"

namespace quorvance::telemetry {

namespace telemetrypb = ::telemetry;

namespace {

constexpr char kStreamMethod[] = "/telemetry.Telemetry/Stream";

int64_t systemNanos() { return base::UnixNanos(base::Now()); }

std::string flatten(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  out.reserve(bb.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The serialized events of one call on their way to its sender, at most
// capacity of them, counting those the sender has taken and not yet
// written. The sender takes all that wait at once, and emitters blocked on
// a full box are woken once it has drained to half, not once per event: on
// a busy machine a thread switch per event, more than the work, is what
// bounds a fast source.
class Outbox {
 public:
  explicit Outbox(size_t capacity) : cap_(capacity) {}

  // Waits while full; false once the box is closed. from: the records the
  // event came from, whose source may fill them up while this waits.
  bool Send(grpc::ByteBuffer bb, RecordQueue* from) {
    std::unique_lock lock(mu_);
    if (!closed_ && q_.size() + taken_ >= cap_) {
      if (from) {
        lock.unlock();
        from->Release();
        lock.lock();
      }
      ++room_waiters_;
      room_.wait(lock, [&] { return closed_ || q_.size() + taken_ < cap_; });
      --room_waiters_;
    }
    if (closed_) return false;
    q_.push_back(std::move(bb));
    bool wake = sender_waiting_;
    lock.unlock();
    if (wake) ready_.notify_one();
    return true;
  }

  // Everything waiting, at least one event; false once closed and drained.
  bool Take(std::deque<grpc::ByteBuffer>& out) {
    std::unique_lock lock(mu_);
    taken_ = 0;
    sender_waiting_ = true;
    ready_.wait(lock, [&] { return !q_.empty() || closed_; });
    sender_waiting_ = false;
    if (q_.empty()) return false;
    out.swap(q_);
    taken_ = out.size();
    return true;
  }

  // One taken event is written.
  void Written() {
    std::unique_lock lock(mu_);
    --taken_;
    bool wake = room_waiters_ > 0 && q_.size() + taken_ <= cap_ / 2;
    lock.unlock();
    if (wake) room_.notify_all();
  }

  // No event is taken in from here on; what waits is still handed out.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable ready_;  // the sender waits for events
  std::condition_variable room_;   // emitters wait for room
  std::deque<grpc::ByteBuffer> q_;  // guarded by mu_
  size_t taken_ = 0;                // guarded by mu_: taken by the sender, not yet written
  bool closed_ = false;             // guarded by mu_
  bool sender_waiting_ = false;     // guarded by mu_
  size_t room_waiters_ = 0;         // guarded by mu_: emitters waiting for room
};

// One Stream call: its subscription table, outgoing queue and sender.
class Call {
 public:
  using RW = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

  Call(const Registry& reg, const std::function<int64_t()>& now, RW* rw)
      : reg_(reg), now_(now), rw_(rw), ctx_(base::WithCancel(base::Context::Background())) {}

  grpc::Status Run(grpc::ServerContext* sctx) {
    std::jthread sender([this] { send(); });
    grpc::Status recv_err(grpc::StatusCode::UNKNOWN, "EOF");  // the client half-closed
    grpc::ByteBuffer bb;
    while (rw_->Read(&bb)) {
      auto c = DecodeCommand(flatten(bb));
      if (!c) {
        recv_err = grpc::Status(grpc::StatusCode::INTERNAL, "grpc: failed to unmarshal the received message");
        break;
      }
      if (c->kind == Command::kSubscribe) {
        subscribe(*c);
      } else if (c->kind == Command::kUnsubscribe) {
        std::lock_guard lock(mu_);
        if (auto it = subs_.find(c->sub_id); it != subs_.end()) it->second.cancel();
      }
    }
    // A call that is gone takes its pending events with it.
    if (sctx->IsCancelled()) {
      recv_err = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      ctx_.second();
      out_.Close();
    }
    {
      std::lock_guard lock(mu_);
      for (auto& [_, s] : subs_) s.cancel();
    }
    tasks_.Join();  // each emits its end note first
    out_.Close();
    sender.join();
    ctx_.second();
    std::lock_guard lock(mu_);
    return send_failed_ ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "send: the call has ended") : recv_err;
  }

 private:
  struct Sub {
    base::CancelFunc cancel;
    uint64_t seq = 0;
  };

  void subscribe(const Command& c) {
    using telemetrypb::Level;
    if (c.sub_id.empty()) {
      emit("", c.source, "", 0, nullptr, telemetrypb::ERROR, "subscribe: empty sub_id");
      return;
    }
    auto a = reg_.Lookup(c.source);
    if (!a) {
      emit(c.sub_id, c.source, "", 0, nullptr, telemetrypb::ERROR, "unknown source: " + c.source);
      return;
    }
    base::Context sub_ctx;
    {
      std::unique_lock lock(mu_);
      const char* refused = nullptr;
      if (subs_.contains(c.sub_id)) {
        refused = "in use";
      } else if (subs_.size() >= kMaxSubscriptions) {
        refused = "too many";
      }
      if (refused) {
        lock.unlock();
        emit(c.sub_id, c.source, "", 0, nullptr, telemetrypb::ERROR,
             refused[0] == 'i' ? "sub_id already in use: " + c.sub_id : "subscribe: too many subscriptions");
        return;
      }
      auto [ctx, cancel] = base::WithCancel(ctx_.first);
      sub_ctx = ctx;
      subs_.emplace(c.sub_id, Sub{.cancel = cancel});
    }
    emit(c.sub_id, c.source, "", 0, nullptr, telemetrypb::INFO, "subscribed");
    bool started = tasks_.Spawn([this, a, sub_ctx, id = c.sub_id, source = c.source, params = c.params] {
      runSub(a, sub_ctx, id, source, params);
    });
    if (!started) {
      // Finished subscriptions not yet joined hold the group's slots.
      std::lock_guard lock(mu_);
      if (auto it = subs_.find(c.sub_id); it != subs_.end()) {
        it->second.cancel();
        subs_.erase(it);
      }
    }
  }

  void runSub(const std::shared_ptr<Adapter>& a, const base::Context& ctx, const std::string& id,
              const std::string& source, const Params& params) {
    RecordQueue recs(kRecordQueue);
    base::Status result;
    // The queue is closed once the adapter has returned, so what it sent
    // before is drained in order ahead of the end note.
    std::jthread adapter([&] {
      result = a->Stream(ctx, params, recs);
      recs.Close();
    });
    while (auto r = recs.Recv(base::Context::Background())) {
      emit(id, source, r->schema, r->ts_unix_nano, &r->data, telemetrypb::DATA, "", &recs);
    }
    adapter.join();
    if (result || ctx.Done()) {
      emit(id, source, "", 0, nullptr, telemetrypb::INFO, "source ended");
    } else {
      emit(id, source, "", 0, nullptr, telemetrypb::ERROR, "source ended: " + result.error().message());
    }
    std::lock_guard lock(mu_);
    subs_.erase(id);
  }

  void emit(const std::string& id, const std::string& source, const std::string& schema, int64_t ts,
            google::protobuf::Struct* data, telemetrypb::Level level, const std::string& note,
            RecordQueue* from = nullptr) {
    uint64_t seq = 0;
    {
      std::lock_guard lock(mu_);
      if (auto it = subs_.find(id); it != subs_.end()) {
        if (level == telemetrypb::DATA) ++it->second.seq;
        seq = it->second.seq;
      }
    }
    telemetrypb::Event ev;
    ev.set_sub_id(id);
    ev.set_source(source);
    ev.set_seq(seq);
    ev.set_ts_unix_nano(ts != 0 ? ts : now_());
    ev.set_schema(schema);
    ev.set_level(level);
    ev.set_note(ToValidUTF8(note));
    if (data) {
      if (auto st = CheckStruct(*data); !st) {
        ev.set_level(telemetrypb::WARN);
        ev.set_note("record data not representable: " + st.error().message());
      } else {
        ev.mutable_data()->Swap(data);
      }
    }
    // Serialized here, on the emitting task, so the one sender only writes.
    grpc::ByteBuffer bb;
    bool own;
    if (ctx_.first.Done()) return;
    if (!grpc::SerializationTraits<telemetrypb::Event>::Serialize(ev, &bb, &own).ok()) {
      fail();
      return;
    }
    (void)out_.Send(std::move(bb), from);
  }

  // Nothing more reaches this call: emitters stop waiting.
  void fail() {
    {
      std::lock_guard lock(mu_);
      send_failed_ = true;
    }
    ctx_.second();
    out_.Close();
  }

  void send() {
    // The response headers go first, on their own: a hinted write that
    // carried them would hold them, and so itself, until a later write, and
    // this thread, waiting on it, is the one that would make that write.
    rw_->SendInitialMetadata();
    std::deque<grpc::ByteBuffer> batch;
    while (out_.Take(batch)) {
      for (size_t i = 0; i < batch.size(); ++i) {
        // All but the last of a batch carry the buffer hint, so a batch
        // leaves in one flush rather than one per event: a hinted write
        // completes at once while little is buffered, and the last,
        // unhinted one flushes them all.
        grpc::WriteOptions opts;
        if (i + 1 < batch.size()) opts.set_buffer_hint();
        if (!rw_->Write(batch[i], opts)) {
          fail();
          return;
        }
        out_.Written();
      }
      batch.clear();
    }
  }

  const Registry& reg_;
  const std::function<int64_t()>& now_;
  RW* const rw_;
  std::pair<base::Context, base::CancelFunc> ctx_;
  Outbox out_{kEventQueue};
  std::mutex mu_;
  std::map<std::string, Sub, std::less<>> subs_;  // guarded by mu_, with every seq
  bool send_failed_ = false;                      // guarded by mu_
  // Subscription tasks; room for the finished ones not yet joined.
  base::TaskGroup tasks_{2 * kMaxSubscriptions};
};

}  // namespace

Server::Server(std::shared_ptr<const Registry> reg, std::function<int64_t()> now)
    : reg_(std::move(reg)), now_(now ? std::move(now) : systemNanos) {
  AddMethod(new grpc::internal::RpcServiceMethod(
      kStreamMethod, grpc::internal::RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<Server, grpc::ByteBuffer, grpc::ByteBuffer>(
          [](Server* s, grpc::ServerContext* ctx, grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* rw) {
            return s->Stream(ctx, rw);
          },
          this)));
}

grpc::Status Server::Stream(grpc::ServerContext* ctx,
                            grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* rw) {
  Call call(*reg_, now_, rw);
  return call.Run(ctx);
}

void GRPCServer::AddConnection(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl | O_NONBLOCK);  // gRPC never waits in a read
  grpc::AddInsecureChannelFromFd(srv_.get(), fd);
}

void GRPCServer::Stop() {
  std::call_once(stop_once_, [this] {
    if (srv_) srv_->Shutdown(std::chrono::system_clock::now());
  });
}

std::unique_ptr<GRPCServer> NewGRPCServer(std::shared_ptr<const Registry> reg, const std::vector<ServerOption>& opts) {
  auto svc = std::make_unique<Server>(std::move(reg));
  grpc::ServerBuilder b;
  for (const auto& o : opts) o(b);
  b.RegisterService(svc.get());
  auto srv = b.BuildAndStart();
  return std::make_unique<GRPCServer>(std::move(svc), std::move(srv));
}

std::vector<ServerOption> LinkLimits() {
  return {[](grpc::ServerBuilder& b) {
    grpc::ResourceQuota q;
    q.SetMaxThreads(kLinkThreads);
    b.SetResourceQuota(q);
    b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kCallsPerConnection);
  }};
}

// One served connection: the link's byte stream and this end of the socket
// pair whose other end gRPC reads.
struct LinkServer::Pump {
  std::shared_ptr<transport::mux::Stream> st;
  int fd = -1;
};

LinkServer::LinkServer(std::unique_ptr<GRPCServer> srv, Accept accept, base::Logger log)
    : srv_(std::move(srv)), accept_(std::move(accept)), log_(std::move(log)),
      ctx_(base::WithCancel(base::Context::Background())) {}

std::unique_ptr<LinkServer> LinkServer::Start(std::shared_ptr<const Registry> reg, Accept accept, base::Logger log) {
  std::unique_ptr<LinkServer> l(new LinkServer(NewGRPCServer(std::move(reg), LinkLimits()), std::move(accept),
                                               std::move(log)));
  l->loop_ = std::jthread([p = l.get()] { p->acceptLoop(); });
  return l;
}

LinkServer::~LinkServer() { Stop(); }

void LinkServer::acceptLoop() {
  for (;;) {
    auto s = accept_(ctx_.first);
    if (!s) return;
    auto p = std::make_shared<Pump>(Pump{.st = *s});
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      log_.Warn("telemetry stream refused", {{"err", std::string(std::strerror(errno))}});
      (void)p->st->Close();
      continue;
    }
    p->fd = sv[1];
    {
      std::lock_guard lock(mu_);
      pumps_.push_back(p);
    }
    if (!conns_.Spawn([this, p] { pump(p); })) {
      log_.Warn("telemetry streams of this link at their limit; stream closed", {{"limit", kLinkConnections}});
      {
        std::lock_guard lock(mu_);
        std::erase(pumps_, p);
      }
      ::close(sv[0]);
      ::close(sv[1]);
      (void)p->st->Close();
      continue;
    }
    srv_->AddConnection(sv[0]);
  }
}

void PumpStream(const std::shared_ptr<transport::mux::Stream>& st, int fd) {
  // The socket to the stream.
  std::jthread up([st, fd] {
    std::string buf(transport::mux::kStreamChunkBytes, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!st->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
    (void)st->Close();
    ::shutdown(fd, SHUT_RDWR);
  });
  // The stream to the socket; a half-close reaches the socket's reader as
  // the end of its input.
  std::string buf;
  bool eof = false;
  for (;;) {
    auto n = st->Read(buf, transport::mux::kStreamChunkBytes);
    if (!n) {
      eof = n.error().Is(transport::mux::kErrStreamEOF);
      break;
    }
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t w = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    if (off < buf.size()) break;
  }
  ::shutdown(fd, eof ? SHUT_WR : SHUT_RDWR);
}

void LinkServer::pump(std::shared_ptr<Pump> p) {
  PumpStream(p->st, p->fd);
  {
    std::lock_guard lock(mu_);
    std::erase(pumps_, p);
  }
  ::close(p->fd);
}

void LinkServer::Stop() {
  std::call_once(stop_once_, [this] {
    ctx_.second();
    if (loop_.joinable()) loop_.join();
    srv_->Stop();
    {
      std::lock_guard lock(mu_);
      for (auto& p : pumps_) {
        (void)p->st->Close();
        ::shutdown(p->fd, SHUT_RDWR);
      }
    }
    conns_.Join();
  });
}

}  // namespace quorvance::telemetry
