/*
 * Carries byte streams over one link as JSON messages with base64 data, and paces each writer by
 * credit from the far reader. Dial or an incoming open enters a Stream in the hub's conns_;
 * HandleFrame then routes data, credit and closes to it by id, while Read, Write and Close send
 * their own frames through the hub. Read returns credit as it empties the buffer, and the far
 * Write waits while too much is in flight. A stream's lock may be taken under the hub's, so stream
 * methods release their own before calling the hub.
 */
#include "transport/mux/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "transport/mux/base64.h"

namespace quorvance::transport::mux {
namespace {

// The close reason this end sends when it drops a stream it cannot hold;
// an end that does not know it ignores the reason.
constexpr std::string_view kOverflowReason = "receive buffer full";

std::string openPayload(std::string_view id, std::string_view kind, size_t window) {
  base::JsonWriter w;
  w.BeginObject().Member("stream_id", id);
  if (!kind.empty()) w.Member("kind", kind);
  w.Member("window", static_cast<uint64_t>(window));
  w.EndObject();
  return w.Take();
}

// An empty stream.data returning credit (and, once, the sender's window).
std::string creditPayload(std::string_view id, uint64_t credit, int64_t window) {
  base::JsonWriter w;
  w.BeginObject().Member("stream_id", id).Member("credit", credit);
  if (window >= 0) w.Member("window", window);
  w.EndObject();
  return w.Take();
}

std::string dataPayload(std::string_view id, std::string_view chunk) {
  std::string out;
  // The fixed text and the quotes round the id take 26 bytes, within the 32. Base64 turns every
  // started group of 3 bytes into 4 characters: 100 bytes make 34 groups, so 136 characters.
  out.reserve(32 + id.size() + (chunk.size() + 2) / 3 * 4);
  out += R"({"stream_id":)";
  base::AppendJsonString(out, id);
  out += R"(,"data":")";
  AppendBase64(out, chunk);
  out += "\"}";
  return out;
}

std::string closePayload(std::string_view id, std::string_view reason) {
  base::JsonWriter w;
  w.BeginObject().Member("stream_id", id);
  if (!reason.empty()) w.Member("reason", reason);
  w.EndObject();
  return w.Take();
}

// A small reader of one flat JSON object whose members of interest are
// strings.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    ws();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool end() {
    ws();
    return i_ == s_.size();
  }
  // With view set, a string without escapes is left in place and *view
  // points at it; one with escapes is unescaped into *out, and *view at that.
  // A view is asked only for a member whose every character its caller
  // checks against a narrower alphabet (base64), so the control character
  // scan is left to that check.
  bool str(std::string* out, std::string_view* view = nullptr) {
    // A null out only checks and skips the string. A caller that sets view must set out too,
    // because a string with escapes is written there.
    if (!eat('"')) return false;
    size_t start = i_;
    // The common case, a long run without escapes (base64 data), at memchr
    // speed.
    if (const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_)) {
      size_t end = static_cast<const char*>(q) - s_.data();
      std::string_view run = s_.substr(i_, end - i_);
      // Without a backslash before it, the first quote is the closing one. With one, that quote
      // may itself be escaped, so the slower loop below starts over from the same position.
      if (!std::memchr(run.data(), '\\', run.size())) {
        if (view) {
          *view = run;
        } else {
          unsigned char low = 0xff;
          for (unsigned char c : run) low = std::min(low, c);
          if (low < 0x20) return false;
          if (out) out->assign(run);
        }
        i_ = end + 1;
        return true;
      }
    }
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
    if (out) out->assign(s_.substr(start, i_ - start));
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') {
        if (view) *view = *out;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': if (out) out->push_back(e); break;
        case 'b': if (out) out->push_back('\b'); break;
        case 'f': if (out) out->push_back('\f'); break;
        case 'n': if (out) out->push_back('\n'); break;
        case 'r': if (out) out->push_back('\r'); break;
        case 't': if (out) out->push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          if (out) utf8(cp, *out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // Skips one value of any kind (strings and containers are matched).
  bool skip() {
    ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return str(nullptr);
    if (c == '{' || c == '[') {
      // Counts open brackets in a loop instead of recursing, so nesting costs no stack; a 33rd
      // level is refused. Strings go through str, which keeps a bracket inside one from counting.
      int depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          if (!str(nullptr)) return false;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') {
          if (++depth > 32) return false;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ' ' && s_[i_] != '\n' && s_[i_] != '\t' &&
           s_[i_] != '\r') {
      ++i_;
    }
    return i_ > start;
  }
  // A non-negative integer of at most 15 digits.
  bool uint(int64_t* v) {
    ws();
    size_t start = i_;
    *v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - start < 15) *v = *v * 10 + (s_[i_++] - '0');
    // Fifteen digits cannot overflow int64_t, and a sixteenth fails the call instead of cutting
    // the number short. For 12.5 the call succeeds with 12, but decodeMessage then meets the dot
    // where it needs a comma or a brace and refuses the message.
    return i_ > start && (i_ == s_.size() || (s_[i_] < '0' || s_[i_] > '9'));
  }
  bool null() {
    ws();
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }

 private:
  bool hex4(uint32_t* v) {
    if (i_ + 4 > s_.size()) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      *v <<= 4;
      if (h >= '0' && h <= '9') *v |= h - '0';
      else if (h >= 'a' && h <= 'f') *v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') *v |= h - 'A' + 10;
      else return false;
    }
    return true;
  }
  static void utf8(uint32_t cp, std::string& out) { base::AppendUtf8(out, cp); }

  std::string_view s_;
  size_t i_ = 0;
};

// As DecodeStreamMessage; with data set, the data member is not copied out
// of the payload but viewed there (or in out.data when it had escapes), and
// the caller must decode it as base64, which refuses control characters.
bool decodeMessage(std::string_view payload, StreamMessage& out, std::string_view* data) {
  out = StreamMessage{};
  if (data) *data = {};
  Scanner sc(payload);
  if (!sc.eat('{')) return false;
  if (sc.eat('}')) return sc.end();
  std::string key;
  do {
    if (!sc.str(&key) || !sc.eat(':')) return false;
    // Members with other names are skipped, so the other end may add some. When a member comes
    // twice, the last one counts.
    int64_t* number = key == "window" ? &out.window : key == "credit" ? &out.credit : nullptr;
    std::string* field = key == "stream_id" ? &out.stream_id
                         : key == "kind"    ? &out.kind
                         : key == "data"    ? &out.data
                         : key == "reason"  ? &out.reason
                                            : nullptr;
    if (number) {
      if (!sc.uint(number)) return false;
    } else if (!field) {
      if (!sc.skip()) return false;
    } else if (sc.peek('"')) {
      if (!sc.str(field, data && field == &out.data ? data : nullptr)) return false;
    } else if (sc.null()) {
      field->clear();
      if (data && field == &out.data) *data = {};
    } else {
      return false;
    }
  } while (sc.eat(','));
  return sc.eat('}') && sc.end();
}

}  // namespace

bool DecodeStreamMessage(std::string_view payload, StreamMessage& out) { return decodeMessage(payload, out, nullptr); }

// ---- Stream ----

Stream::Stream(std::weak_ptr<StreamHub> hub, std::string id, std::string kind)
    : hub_(std::move(hub)), id_(std::move(id)), kind_(std::move(kind)) {}

size_t Stream::Buffered() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

// HandleFrame passes the hub's receive limit. A buffer filled exactly to it is kept; one byte more
// drops the stream. What was buffered before stays readable: Read hands it out first and reports
// the overflow after.
Stream::Delivery Stream::deliver(std::string data, size_t limit) {
  if (data.empty()) return Delivery::kKept;
  std::unique_lock lock(mu_);
  if (closed_ || read_closed_) return Delivery::kAfterClose;
  if (buffered_ + data.size() > limit) {
    // The reader is too far behind: this end drops the stream (and what
    // arrives for it later) instead of holding more.
    overflowed_ = true;
    read_closed_ = true;
    // HandleFrame sends the close with its reason, and this flag stops a later Close from sending
    // a second one.
    write_closed_ = true;
    read_cv_.notify_all();
    write_cv_.notify_all();
    return Delivery::kOverflow;
  }
  buffered_ += data.size();
  buf_.push_back(std::move(data));
  // Woken after the lock is released, so a waiting reader does not wake
  // only to wait for it again.
  lock.unlock();
  read_cv_.notify_all();
  return Delivery::kKept;
}

// An ordinary close ends only the other end's sending: buffered bytes can still be read and this
// end can go on writing. With reset, which stands for the overflow reason, writes fail as well,
// and waiting writers are woken to find out.
void Stream::peerClosed(bool reset) {
  std::lock_guard lock(mu_);
  read_closed_ = true;
  if (reset) reset_ = true;
  read_cv_.notify_all();
  write_cv_.notify_all();
}

// Returns true to the first caller alone, so that one sends the close. A later Close finds closed_
// set and sends nothing.
bool Stream::markClosed() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  read_cv_.notify_all();
  write_cv_.notify_all();
  return true;
}

// Returns as soon as bytes are there, joining waiting chunks up to max. The buffer is looked at
// before the closing flags, so bytes that came before the end are handed out before the end is
// reported.
base::Result<size_t> Stream::Read(std::string& out, size_t max) {
  out.clear();
  uint64_t credit = 0;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (buffered_ > 0 && max > 0) {
        if (buf_.size() == 1 && buf_front_ == 0 && buf_.front().size() <= max) {
          // The one chunk waiting is handed over whole rather than copied.
          out.swap(buf_.front());
          buf_.pop_front();
          buffered_ -= out.size();
        }
        while (!buf_.empty() && out.size() < max) {
          std::string& front = buf_.front();
          // buf_front_ is how much of the front chunk is gone. A 10 byte chunk read with max 4
          // gives 4, 4 and 2 bytes, with buf_front_ at 4, then 8, then back at 0 once the chunk is
          // popped.
          size_t take = std::min(max - out.size(), front.size() - buf_front_);
          out.append(front, buf_front_, take);
          buf_front_ += take;
          buffered_ -= take;
          if (buf_front_ == front.size()) {
            buf_.pop_front();
            buf_front_ = 0;
          }
        }
        if (grant_credit_ && !read_closed_ && !closed_) {
          unacked_ += out.size();
          // Credit is gathered to save frames. With a receive limit of 400, ack_every_ is 100: a
          // read of 60 sends nothing, and a second one returns 120 and starts again at 0.
          if (unacked_ >= ack_every_) credit = std::exchange(unacked_, 0);
        }
        break;
      }
      if (closed_) return base::Fail(kErrStreamClosed);
      if (overflowed_) return base::Fail(kErrStreamOverflow);
      if (read_closed_) return base::Fail(kErrStreamEOF);
      if (read_deadline_ != base::Clock::time_point{}) {
        if (base::Clock::now() >= read_deadline_) return base::Fail(kErrStreamTimeout);
        read_cv_.wait_until(lock, read_deadline_);
      } else {
        read_cv_.wait(lock);
      }
    }
  }
  if (credit > 0) {
    // The other end may send this much more. A failed push means the link
    // is going; the reader learns it from the stream's end.
    if (auto hub = hub_.lock()) (void)hub->send_(Op::kStreamData, creditPayload(id_, credit, -1));
  }
  return out.size();
}

// Returns with the lock held, though the waits let go of it in between. The caller must add n to
// in_flight_ before unlocking, or a second writer could claim the same room.
base::Status Stream::waitForRoom(std::unique_lock<std::mutex>& lock, size_t n) {
  for (;;) {
    if (reset_ || overflowed_) return base::Fail(overflowed_ ? kErrStreamOverflow : kErrStreamReset);
    if (closed_ || write_closed_) return base::Fail(kErrStreamClosed);
    auto now = base::Clock::now();
    // An opener that hears no credit within the grace takes the other end for one that grants none
    // and stops pacing; otherwise it would stall once the window was full.
    if (credit_ == Credit::kUnknown && now >= credit_grace_) credit_ = Credit::kNone;
    // With nothing in flight one chunk goes whatever the window. Otherwise the sum decides: with
    // 190000 bytes in flight and a window of 200000, a chunk of 10000 fits and one of 10001 waits.
    if (credit_ == Credit::kNone || in_flight_ == 0 || in_flight_ + n <= send_window_) return base::Ok();
    if (write_deadline_ != base::Clock::time_point{} && now >= write_deadline_) return base::Fail(kErrStreamTimeout);
    auto until = base::Clock::time_point::max();
    if (credit_ == Credit::kUnknown) until = credit_grace_;
    if (write_deadline_ != base::Clock::time_point{}) until = std::min(until, write_deadline_);
    if (until == base::Clock::time_point::max()) {
      write_cv_.wait(lock);
    } else {
      write_cv_.wait_until(lock, until);
    }
  }
}

void Stream::credited(uint64_t n, int64_t window) {
  std::lock_guard lock(mu_);
  // Credit beyond what is in flight stops at zero: 80 returned against 50 leaves 0, where a plain
  // subtraction could wrap round.
  in_flight_ -= std::min<uint64_t>(n, in_flight_);
  if (window >= 0) send_window_ = std::max<size_t>(static_cast<size_t>(window), kStreamChunkBytes);
  // Only the undecided state moves. Once the grace has turned it to kNone, late credit does not
  // bring the pacing back.
  if (credit_ == Credit::kUnknown) credit_ = Credit::kGranted;
  write_cv_.notify_all();
}

void Stream::setCredit(Credit c, size_t window) {
  std::lock_guard lock(mu_);
  credit_ = c;
  send_window_ = std::max(window, kStreamChunkBytes);
  // The undecided state grants credit too, since the opener has named its window and the other end
  // may already be counting on it.
  grant_credit_ = c != Credit::kNone;
  credit_grace_ = base::Clock::now() + kStreamCreditGrace;
}

base::Result<size_t> Stream::Write(std::string_view data) {
  auto hub = hub_.lock();
  if (!hub) return base::Fail(kErrHubClosed);
  size_t sent = 0;
  // Runs once even for empty data, so a Write of nothing still reports a closed stream. It then
  // sends no frame, as an empty stream.data is how credit travels.
  do {
    size_t n = std::min(kStreamChunkBytes, data.size() - sent);
    {
      std::unique_lock lock(mu_);
      if (auto st = waitForRoom(lock, n); !st) return std::unexpected(st.error());
      if (n == 0) return size_t{0};
      // Counted before the send, because credit for this chunk may come back before send_ returns.
      in_flight_ += n;
    }
    if (auto st = hub->send_(Op::kStreamData, dataPayload(id_, data.substr(sent, n))); !st) {
      return std::unexpected(st.error());
    }
    sent += n;
  } while (sent < data.size());
  return sent;
}

base::Status Stream::CloseWrite() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || write_closed_) return base::Ok();
    write_closed_ = true;
  }
  auto hub = hub_.lock();
  if (!hub) return base::Fail(kErrHubClosed);
  return hub->pushClose(id_, "");
}

base::Status Stream::Close() {
  bool send_close = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    send_close = !write_closed_;
    write_closed_ = true;
    read_cv_.notify_all();
    write_cv_.notify_all();
  }
  // mu_ is free by now. HandleFrame takes the hub's lock and then, in setCredit, the stream's, so
  // calling forget with mu_ held could deadlock.
  auto hub = hub_.lock();
  if (!hub) return base::Ok();
  hub->forget(id_);
  return send_close ? hub->pushClose(id_, "") : base::Ok();
}

void Stream::SetWriteDeadline(base::Clock::time_point t) {
  std::lock_guard lock(mu_);
  write_deadline_ = t;
  // Wakes a blocked writer so that it waits by the new deadline.
  write_cv_.notify_all();
}

void Stream::SetDeadline(base::Clock::time_point t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
  write_deadline_ = t;
  read_cv_.notify_all();
  write_cv_.notify_all();
}

void Stream::SetReadDeadline(base::Clock::time_point t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
  read_cv_.notify_all();
}

// ---- StreamHub ----

std::shared_ptr<StreamHub> StreamHub::New(StreamSender send, std::string prefix, Options o) {
  // weak_from_this needs the hub to be owned by a shared_ptr. Streams get only a weak pointer
  // because conns_ owns them, and a strong one back would keep both alive.
  return std::shared_ptr<StreamHub>(new StreamHub(std::move(send), std::move(prefix), std::move(o)));
}

StreamHub::StreamHub(StreamSender send, std::string prefix, Options o)
    : send_(std::move(send)), prefix_(std::move(prefix)), o_(std::move(o)) {}

size_t StreamHub::Open() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void StreamHub::warn(std::string_view msg, const std::string& id) const {
  if (o_.log) o_.log->Warn(msg, {{"stream_id", id}});
}

base::Status StreamHub::pushClose(const std::string& id, std::string_view reason) {
  return send_(Op::kStreamClose, closePayload(id, reason));
}

void StreamHub::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
}

std::shared_ptr<Stream> StreamHub::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<Stream>> StreamHub::Dial(std::string_view kind) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(kErrHubClosed);
    // Dialled and incoming streams share conns_, so the two ends need different prefixes. With
    // prefix "a" the first id is "a-1", and an incoming open under that same id would be ignored.
    s = std::make_shared<Stream>(weak_from_this(), prefix_ + "-" + std::to_string(++next_id_), std::string(kind));
    s->ack_every_ = std::max<size_t>(o_.receive_limit / 4, 1);
    // Paced by the default window until the other end says what it grants.
    s->setCredit(Stream::Credit::kUnknown, kStreamReceiveLimit);
    // Entered before the open is sent, so an answer that arrives at once finds the stream.
    conns_.emplace(s->ID(), s);
  }
  if (auto st = send_(Op::kStreamOpen, openPayload(s->ID(), kind, o_.receive_limit)); !st) {
    forget(s->ID());
    return std::unexpected(st.error());
  }
  return s;
}

void StreamHub::HandleFrame(const Frame& f) {
  if (f.op != Op::kStreamOpen && f.op != Op::kStreamData && f.op != Op::kStreamClose) return;
  StreamMessage m;
  std::string_view data;  // base64, left in the payload
  if (!decodeMessage(f.payload, m, f.op == Op::kStreamData ? &data : nullptr) || m.stream_id.empty()) {
    if (o_.log) o_.log->Warn("stream frame does not decode; dropped", {{"op", String(f.op)}});
    return;
  }
  switch (f.op) {
    case Op::kStreamOpen: {
      std::shared_ptr<Stream> s;
      bool refuse = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
        if (conns_.contains(m.stream_id)) {
          s = nullptr;
        } else {
          s = std::make_shared<Stream>(weak_from_this(), m.stream_id, m.kind);
          s->ack_every_ = std::max<size_t>(o_.receive_limit / 4, 1);
          // An opener that names its window reads credit; one that does
          // not is written to unpaced and sent no credit.
          if (m.window >= 0) {
            s->setCredit(Stream::Credit::kGranted, static_cast<size_t>(m.window));
          } else {
            s->setCredit(Stream::Credit::kNone, kStreamReceiveLimit);
          }
          conns_.emplace(m.stream_id, s);
          if (!o_.on_open) {
            if (backlog_.size() >= o_.accept_backlog) {
              refuse = true;
            } else {
              backlog_.push_back(s);
              accept_cv_.notify_one();
            }
          }
        }
      }
      if (!s) {
        warn("stream open with an id in use; ignored", m.stream_id);
        return;
      }
      // Refused only after mu_ is released, because Close calls forget, which takes it.
      if (refuse) {
        warn("stream accept backlog full; open refused", m.stream_id);
        (void)s->Close();
        return;
      }
      // Only an opener that named a window is answered, and before on_open runs, so the window
      // goes out ahead of any data the callback writes.
      if (m.window >= 0) {
        (void)send_(Op::kStreamData, creditPayload(m.stream_id, 0, static_cast<int64_t>(o_.receive_limit)));
      }
      if (o_.on_open) o_.on_open(s);
      return;
    }
    case Op::kStreamData: {
      auto s = find(m.stream_id);
      if (data.empty()) {
        // Credit back from the other end's reader (none for a stream that
        // has gone: it may cross the close).
        if (s && (m.credit >= 0 || m.window >= 0)) s->credited(static_cast<uint64_t>(std::max<int64_t>(m.credit, 0)), m.window);
        return;
      }
      if (!s) {
        warn("stream data for an unknown stream; dropped", m.stream_id);
        return;
      }
      auto bytes = DecodeBase64(data);
      if (!bytes) {
        warn("stream data is not base64; dropped", m.stream_id);
        return;
      }
      if (bytes->size() > kStreamChunkBytes) {
        warn("stream chunk over the limit; stream reset", m.stream_id);
        if (s->markClosed()) {
          forget(m.stream_id);
          (void)pushClose(m.stream_id, kOverflowReason);
        }
        return;
      }
      switch (s->deliver(std::move(*bytes), o_.receive_limit)) {
        case Stream::Delivery::kKept:
          break;
        case Stream::Delivery::kAfterClose:
          warn("stream data after close; dropped", m.stream_id);
          break;
        case Stream::Delivery::kOverflow:
          warn("stream receive buffer full; stream reset", m.stream_id);
          // With the stream out of the table, chunks still on their way are dropped as unknown.
          // The reason in the close makes the other end treat it as a reset.
          forget(m.stream_id);
          (void)pushClose(m.stream_id, kOverflowReason);
          break;
      }
      return;
    }
    case Op::kStreamClose: {
      auto s = find(m.stream_id);
      // The stream stays in conns_, as this end may still write; its own Close takes it out.
      if (s) s->peerClosed(m.reason == kOverflowReason);
      return;
    }
    default:
      return;
  }
}

base::Result<std::shared_ptr<Stream>> StreamHub::Accept(const base::Context& ctx) {
  // Registered before the lock is taken: a context already done runs the
  // callback at once, and the registration's end may wait for it.
  auto reg = ctx.OnDone([this] {
    // Taking the lock keeps the notify from falling between Accept's look at ctx and its wait.
    std::lock_guard l(mu_);
    accept_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (!backlog_.empty()) {
      auto s = std::move(backlog_.front());
      backlog_.pop_front();
      return s;
    }
    if (closed_) return base::Fail(kErrStreamEOF);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    accept_cv_.wait(lock);
  }
}

void StreamHub::Close() {
  // The streams are closed after the lock is released, since each Close calls forget, which takes
  // it. Streams waiting in the backlog were entered in conns_ as well, so they are closed from
  // there.
  std::map<std::string, std::shared_ptr<Stream>, std::less<>> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    taken.swap(conns_);
    backlog_.clear();
    accept_cv_.notify_all();
  }
  for (auto& [id, s] : taken) (void)s->Close();
}

}  // namespace quorvance::transport::mux
