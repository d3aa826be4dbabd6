/*
 * Carries byte streams over relay mailboxes, with one mailbox per listener, derived from its
 * public key, and a fresh random one per connection. The dialing end opens both, announces the
 * random name in the listen mailbox and wraps the other as a stream; the listener's loop checks
 * each announcement and starts a thread that opens the named mailbox and queues the stream for
 * Accept. Stream data travels as numbered hex chunks, which Read puts back in order. Cancelling
 * the listener's context is what stops its threads, so it comes before joining them.
 */
#include "transport/relaytransit/transit.h"

#include <array>
#include <charconv>
#include <optional>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "transport/dial/dial.h"
#include "transport/relaytransit/hex.h"
#include "transport/relaytransit/mailbox.h"

namespace quorvance::transport::relaytransit {
namespace {

constexpr std::string_view kListenPrefix = "quorvance-mx-";
constexpr std::string_view kConnPrefix = "quorvance-cx-";
constexpr size_t kConnRandomBytes = 12;
constexpr size_t kListenCapBytes = 16;

// Lets a deadline be kept as one atomic integer, in which 0 stands for no deadline.
int64_t steadyNs(Conn::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The name arrives in an announcement and is about to be opened, so only the exact form Dial makes
// passes: a 13-character prefix plus 24 lowercase hex digits, 37 characters in all.
bool isConnMailbox(std::string_view name) {
  if (!name.starts_with(kConnPrefix) || name.size() != kConnPrefix.size() + 2 * kConnRandomBytes) return false;
  for (char c : name.substr(kConnPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// No JSON escaping is needed because only decimal and hex digits go between the quotes. With seq 7
// and the one byte "A" the text is {"type":"add","phase":"7","body":"41"} and a newline: 23 + 1 +
// 10 + 2 + 3 = 39 characters. The size passed below must match what is copied exactly.
std::string chunkMessage(uint64_t seq, std::string_view chunk) {
  constexpr std::string_view kHead = R"({"type":"add","phase":")", kMid = R"(","body":")", kTail = "\"}\n";
  // The largest uint64_t has 20 digits, so to_chars can't run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
  std::string_view seq_text(digits, end - digits);
  std::string out;
  // Written once, in place: the hex body is most of the message.
  out.resize_and_overwrite(kHead.size() + seq_text.size() + kMid.size() + 2 * chunk.size() + kTail.size(),
                           [&](char* p, size_t n) {
                             char* q = p;
                             for (std::string_view part : {kHead, seq_text, kMid}) {
                               std::memcpy(q, part.data(), part.size());
                               q += part.size();
                             }
                             hex::EncodeInto(chunk, q);
                             q += 2 * chunk.size();
                             std::memcpy(q, kTail.data(), kTail.size());
                             return n;
                           });
  return out;
}

}  // namespace

// Dial and Listen must derive the same name from the same key, so a change to the label or the
// length kept stops them from meeting. The first 16 digest bytes give 32 hex digits.
std::string MailboxFor(std::string_view public_key) {
  std::string label = "quorvance-relay-mailbox";
  // Appended by hand, as building the string from a literal drops its terminator; it separates the
  // label from the key in the hash input.
  label.push_back('\0');
  std::string digest = crypto::Sha256(label + std::string(public_key));
  return std::string(kListenPrefix) + base::HexEncode(std::string_view(digest).substr(0, 16));
}

Conn::Conn(std::shared_ptr<Mailbox> mb) : mb_(std::move(mb)) {}

Conn::~Conn() { (void)Close(); }

std::string Conn::LocalAddr() const { return "relay:" + mb_->Side(); }

// Read loads the deadline anew before each wait, so a change doesn't alter a wait already under
// way.
void Conn::SetReadDeadline(std::optional<Clock::time_point> t) { deadline_ns_.store(t ? steadyNs(*t) : 0); }

// Looks in turn at the rest of a partly read chunk, at chunks that came early, and at the mailbox.
// Bytes already held are returned even when the deadline has passed.
base::Result<size_t> Conn::Read(char* buf, size_t n) {
  std::lock_guard lock(read_mu_);
  auto take = [&](std::string bytes) -> size_t {
    size_t k = std::min(n, bytes.size());
    std::memcpy(buf, bytes.data(), k);
    if (k < bytes.size()) {
      // Reached only when read_buf_ is used up, so no unread bytes are overwritten.
      read_buf_ = std::move(bytes);
      read_off_ = k;
    }
    return k;
  };
  if (read_off_ < read_buf_.size()) {
    size_t k = std::min(n, read_buf_.size() - read_off_);
    std::memcpy(buf, read_buf_.data() + read_off_, k);
    read_off_ += k;
    if (read_off_ == read_buf_.size()) {
      read_buf_.clear();
      read_off_ = 0;
    }
    return k;
  }
  if (n == 0) return size_t{0};
  for (;;) {
    if (auto it = pending_.find(read_seq_); it != pending_.end()) {
      std::string bytes = std::move(it->second);
      pending_.erase(it);
      ++read_seq_;
      return take(std::move(bytes));
    }
    // Once set, the error is returned by every later Read, since pending_ was emptied along with
    // it.
    if (read_err_) return base::Fail(*read_err_);
    std::optional<Clock::time_point> deadline;
    if (int64_t d = deadline_ns_.load(); d != 0) {
      deadline = Clock::time_point(std::chrono::nanoseconds(d));
      if (Clock::now() >= *deadline) return base::Fail(kErrTimeout);
    }
    MailboxEvent ev;
    switch (mb_->Next(ev, deadline)) {
      case Mailbox::Wait::kTimeout:
        return base::Fail(kErrTimeout);
      case Mailbox::Wait::kEnd:
        return base::Fail(noise::kErrEOF);
      case Mailbox::Wait::kEvent:
        break;
    }
    uint64_t seq = 0;
    auto [ptr, ec] = std::from_chars(ev.phase.data(), ev.phase.data() + ev.phase.size(), seq);
    // The whole phase must be a decimal number that fits 64 bits; other messages are skipped
    // without ending the stream.
    if (ec != std::errc() || ptr != ev.phase.data() + ev.phase.size() || ev.phase.empty()) continue;
    std::string_view hex = ev.body;
    if (hex.empty() || hex.size() % 2 != 0) continue;
    // The first side to send a well-formed chunk is the far end; a chunk
    // of any other side is never acted on, so a third party on a relay
    // that lets it in can neither feed nor end the stream.
    if (peer_side_ && ev.side != *peer_side_) continue;
    size_t len = hex.size() / 2;
    if (seq == read_seq_ && len <= n && len <= kChunkBytes) {
      // The chunk due next, and it fits: straight into the caller's buffer.
      if (!hex::DecodeInto(hex, buf)) continue;
      // Set only after the body has decoded, so a malformed message can't claim the stream for its
      // side.
      if (!peer_side_) peer_side_ = ev.side;
      ++read_seq_;
      return len;
    }
    // Taken by a chunk that is early, repeated or larger than the caller's buffer.
    std::string bytes;
    bool ok = true;
    bytes.resize_and_overwrite(len, [&](char* p, size_t k) {
      ok = hex::DecodeInto(hex, p);
      return k;
    });
    if (!ok) continue;
    if (!peer_side_) peer_side_ = ev.side;
    // A repeat of a chunk already delivered carries nothing new.
    if (seq < read_seq_) continue;
    // seq is at least read_seq_ here, so the unsigned subtraction can't wrap. With read_seq_ at
    // 10, chunk 10 + kReadWindow is still kept and the one after it ends the stream, which bounds
    // the number of chunks in pending_.
    if (seq - read_seq_ > kReadWindow || bytes.size() > kChunkBytes) {
      read_err_ = base::Error(kErrOutOfWindow);
      pending_.clear();
      mb_->Close();
      return base::Fail(*read_err_);
    }
    // If this is the chunk due next, the top of the loop finds it at once and take splits it.
    pending_[seq] = std::move(bytes);
  }
}

// The lock keeps numbering and queueing in step between concurrent writers. With write_seq_ at 7,
// data of two and a half chunks goes out as 7, 8 and 9 and leaves write_seq_ at 10; if Send fails,
// it stays at 7.
base::Status Conn::Write(std::string_view data) {
  std::lock_guard lock(write_mu_);
  if (data.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(data.size() / kChunkBytes + 1);
  for (size_t off = 0; off < data.size(); off += kChunkBytes) {
    texts.push_back(chunkMessage(write_seq_ + texts.size(), data.substr(off, kChunkBytes)));
  }
  size_t n = texts.size();
  if (auto s = mb_->Send(std::move(texts)); !s) return s;
  write_seq_ += n;
  return {};
}

// Takes neither read_mu_ nor write_mu_, so it can end a Read that is waiting in Next. The
// destructor may repeat it, as Mailbox::Close is idempotent.
base::Status Conn::Close() {
  mb_->Close();
  return {};
}

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view relay_url,
                                         std::string_view target_key, std::string_view pin_pem) {
  auto listen = Mailbox::Open(ctx, relay_url, MailboxFor(target_key), pin_pem);
  if (!listen) return base::Fail(listen.error());
  std::string name = std::string(kConnPrefix) + RandomHex(kConnRandomBytes);
  // Opened before the announcement, so this end is already present when the listener learns the
  // name.
  auto conn_mb = Mailbox::Open(ctx, relay_url, name, pin_pem);
  if (!conn_mb) {
    (*listen)->Close();
    return base::Fail(conn_mb.error());
  }
  std::string announce = R"({"type":"add","phase":"connect","body":)";
  base::AppendJsonString(announce, name);
  announce += "}\n";
  // Write rather than Send: it returns once the text is written, and the mailbox is closed right
  // after.
  if (auto s = (*listen)->Write({std::move(announce)}); !s) {
    (*listen)->Close();
    (*conn_mb)->Close();
    return base::Fail(s.error());
  }
  (*listen)->Close();
  return std::make_unique<Conn>(std::move(*conn_mb));
}

base::Result<std::unique_ptr<noise::Conn>> DialNoise(const base::Context& ctx, std::string_view relay_url,
                                                     std::string_view target_key, std::string_view pin_pem,
                                                     const noise::Identity& local) {
  auto raw = Dial(ctx, relay_url, target_key, pin_pem);
  if (!raw) return base::Fail(raw.error());
  // Ownership moves into noise::Dial below; this pointer is kept to lift the deadline and is used
  // only if the handshake succeeds.
  Conn* c = raw->get();
  c->SetReadDeadline(Conn::Clock::now() + dial::kDefaultHandshakeTimeout);
  auto conn = noise::Dial(std::move(*raw), local, target_key);
  if (!conn) return base::Wrap(conn.error(), "relay noise handshake");
  c->SetReadDeadline(std::nullopt);
  return conn;
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(const base::Context& ctx, std::string_view relay_url,
                                                         std::string_view own_key, std::string_view pin_pem,
                                                         ListenLimits limits) {
  auto [lctx, cancel] = base::WithCancel(ctx);
  // Held by this listener alone: whoever else knows the key may leave
  // announcements in the listen mailbox but never read them.
  auto mb = Mailbox::Open(lctx, relay_url, MailboxFor(own_key), pin_pem, RandomHex(kListenCapBytes));
  if (!mb) {
    cancel();
    return base::Fail(mb.error());
  }
  std::unique_ptr<Listener> l(
      new Listener(lctx, cancel, std::string(relay_url), std::string(pin_pem), limits, std::move(*mb)));
  Listener* self = l.get();
  // Started after construction is complete. The pointer stays valid when the unique_ptr is moved,
  // and Close joins the thread before the object goes away.
  l->loop_ = std::jthread([self] { self->loop(); });
  return l;
}

Listener::Listener(base::Context ctx, base::CancelFunc cancel, std::string url, std::string pin, ListenLimits limits,
                   std::shared_ptr<Mailbox> listen)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      url_(std::move(url)),
      pin_(std::move(pin)),
      limits_(limits),
      listen_(std::move(listen)),
      accepted_ch_(limits.accept_queue) {}

Listener::~Listener() { (void)Close(); }

bool Listener::Alive() const { return alive_.load(); }

void Listener::loop() {
  // Next below waits without a deadline, so closing the mailbox is what wakes it when the context
  // ends.
  auto reg = ctx_.OnDone([mb = listen_] { mb->Close(); });
  for (;;) {
    MailboxEvent ev;
    if (listen_->Next(ev, std::nullopt) != Mailbox::Wait::kEvent) {
      alive_ = false;
      return;
    }
    // Runs before mu_ is taken, as it locks mu_ itself, and frees the slots of finished joins
    // before the limit is checked.
    reapFinished();
    if (ev.phase != "connect" || !isConnMailbox(ev.body)) continue;
    std::lock_guard lock(mu_);
    if (ctx_.Done()) return;
    if (seen_.contains(ev.body)) continue;
    if (joins_.size() >= limits_.max_joins) {
      // A flood of announcements must not become a flood of connections;
      // the caller's open times out and it may dial again.
      ++ignored_;
      continue;
    }
    // Recorded only past the limit check, so an announcement turned away there can be accepted if
    // it is repeated.
    seen_.insert(ev.body);
    seen_order_.push_back(ev.body);
    // Forgets the oldest name first. With max_remembered at 2, names a, b, c leave b and c, and a
    // repeat of a would be opened again.
    if (seen_order_.size() > limits_.max_remembered) {
      seen_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
    uint64_t task = ++next_join_;
    // mu_ is held until the entry is in joins_, and join needs it to report its id, so an id in
    // finished_ can't precede its thread's entry.
    joins_.emplace(task, std::jthread([this, task, name = ev.body] { join(task, name); }));
  }
}

void Listener::join(uint64_t task, std::string name) {
  auto mb = Mailbox::Open(ctx_, url_, name, pin_);
  if (mb) {
    auto conn = std::make_unique<Conn>(std::move(*mb));
    // A stream the channel refuses (closed, or the context ended) is
    // closed with its owner here.
    (void)accepted_ch_.Send(ctx_, std::move(conn));
  }
  // Reached on failure too, otherwise the slot would stay taken. Nothing after this touches the
  // listener, which lets reapFinished join the thread without a long wait.
  std::lock_guard lock(mu_);
  finished_.push_back(task);
}

void Listener::reapFinished() {
  // Declared before the lock and so destroyed after it: the threads are joined once mu_ has been
  // released.
  std::vector<std::jthread> done;
  std::lock_guard lock(mu_);
  for (uint64_t id : finished_) {
    if (auto it = joins_.find(id); it != joins_.end()) {
      done.push_back(std::move(it->second));
      joins_.erase(it);
    }
  }
  finished_.clear();
  // done's destructors join tasks that have returned; mu_ is still held,
  // which is fine: a finished task no longer takes it.
}

base::Result<std::unique_ptr<Conn>> Listener::Accept() {
  auto c = accepted_ch_.Recv(ctx_);
  if (!c) return base::Fail(kErrListenerClosed);
  return std::move(*c);
}

// The order matters: cancelling stops pending opens and sends, joining the loop ensures no new
// join starts, and only then are the join threads collected.
base::Status Listener::Close() {
  std::call_once(close_once_, [this] {
    cancel_();
    listen_->Close();
    if (loop_.joinable()) loop_.join();
    // Swapped out so that the threads are joined without mu_, which each still needs to report its
    // id; joining under the lock would deadlock.
    std::map<uint64_t, std::jthread> joins;
    {
      std::lock_guard lock(mu_);
      joins.swap(joins_);
      finished_.clear();
    }
    joins.clear();
    // With all senders gone, the streams nobody accepted can be drained and closed.
    accepted_ch_.Close();
    while (auto c = accepted_ch_.TryRecv()) (*c)->Close();
  });
  return {};
}

}  // namespace quorvance::transport::relaytransit
