/*
 * Turns an op, a stream id and a payload into one frame and back, and carries frames over a noise
 * connection. The header is the op byte, then the stream id and the payload length as big-endian
 * 32-bit numbers at offsets 1 and 5. Marshal writes header and payload into one string, while
 * FramedConn hands them to the connection as separate pieces. UnmarshalFrame reads that one
 * layout, so both writers have to change together with it.
 */
#include "transport/mux/frame.h"
#include "base/encoding.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <vector>

namespace quorvance::transport::mux {
namespace {

// Indexed by the op byte. Slots not set here stay null, which String takes as having no name.
constexpr std::array<const char*, 256> makeNames() {
  std::array<const char*, 256> n{};
  n[0x01] = "health";
  n[0x02] = "pair.claim";
  n[0x10] = "prompt.push";
  n[0x11] = "prompt.resolve";
  n[0x20] = "hmac.secret";
  n[0x30] = "admin.get";
  n[0x31] = "admin.mutate";
  n[0x32] = "org.push";
  n[0x33] = "org.slice";
  n[0x34] = "passway.enable";
  n[0x35] = "passway.disable";
  n[0x36] = "vault.probe";
  n[0x37] = "vault.enable";
  n[0x38] = "broker.config";
  n[0x39] = "broker.release";
  n[0x3a] = "vault.recover";
  n[0x3b] = "broker.recover";
  n[0x3c] = "otel.probe";
  n[0x3d] = "otel.enable";
  n[0x3e] = "otel.recover";
  n[0x3f] = "broker.release-agent";
  n[0x40] = "event.subscribe";
  n[0x41] = "event.push";
  n[0x42] = "duzo.push";
  n[0x43] = "broker.seal-agent";
  n[0x44] = "broker.config-agent-keys";
  n[0x45] = "broker.release-memory";
  n[0x46] = "memory.host-probe";
  n[0x47] = "memory.host-enable";
  n[0x48] = "memory.config";
  n[0x49] = "memory.host-cred";
  n[0x4a] = "memory.host-teardown";
  n[0x4b] = "memory.embed-config";
  n[0x4c] = "memory.pool-export";
  n[0x50] = "pty.open";
  n[0x51] = "pty.data";
  n[0x52] = "pty.resize";
  n[0x53] = "pty.close";
  n[0x54] = "pty.filepush";
  n[0x55] = "pty.fileresult";
  // 0x56 to 0x5a, 0x63 to 0x65 have no printed name.
  n[0x60] = "stream.open";
  n[0x61] = "stream.data";
  n[0x62] = "stream.close";
  n[0x66] = "saml.config.push";
  n[0x67] = "saml.get";
  n[0x68] = "saml.pending";
  n[0x69] = "saml.resolve";
  return n;
}
constexpr auto kNames = makeNames();

}  // namespace

// The op is narrowed to a byte, so the index stays inside the 256 slots; an unnamed code prints as
// hex, 0x56 as "op:0x56".
std::string String(Op op) {
  auto code = static_cast<uint8_t>(op);
  if (const char* name = kNames[code]) return name;
  return fmt::format("op:0x{:02x}", code);
}

base::Result<std::string> Marshal(Op op, uint32_t stream_id, std::string_view payload) {
  if (payload.size() > kMaxPayloadBytes) return base::Fail(kErrPayloadTooLarge);
  // Every byte is written here, so the buffer is not zeroed first; the size
  // is returned as computed (libstdc++ 12 passes a string that has to grow
  // its new capacity, not the size asked for).
  std::string out;
  size_t size = kHeaderBytes + payload.size();
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    p[0] = static_cast<char>(op);
    base::PutBE32(p + 1, stream_id);
    base::PutBE32(p + 5, static_cast<uint32_t>(payload.size()));
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(p + kHeaderBytes, payload.data(), payload.size());
    return size;
  });
  return out;
}

base::Result<FrameView> UnmarshalFrame(std::string_view data) {
  if (data.size() < kHeaderBytes) {
    return base::Fail(base::Error(fmt::format("{}: got {} bytes, need {}", kErrTruncated.text, data.size(), kHeaderBytes),
                                  kErrTruncated));
  }
  FrameView f;
  // Going through uint8_t keeps a byte of 0x80 or more from turning negative where char is signed.
  // The code is not checked against the known ops, so an unknown one passes.
  f.op = static_cast<Op>(static_cast<uint8_t>(data[0]));
  f.stream_id = base::GetBE32(data.data() + 1);
  uint32_t declared = base::GetBE32(data.data() + 5);
  size_t body = data.size() - kHeaderBytes;
  // The lengths must match exactly: a header that says 3 is refused with a body of 2 and with one
  // of 4, so trailing bytes are not ignored.
  if (declared != body) {
    return base::Fail(base::Error(
        fmt::format("{}: header says {}, body has {}", kErrLengthMismatch.text, declared, body), kErrLengthMismatch));
  }
  f.payload = data.substr(kHeaderBytes);
  return f;
}

namespace {
using FrameHead = std::array<char, kHeaderBytes>;
// Narrows the length to 32 bits without a check of its own; both callers compare it with
// kMaxPayloadBytes first.
FrameHead frameHead(Op op, uint32_t stream_id, size_t payload) {
  FrameHead h;
  h[0] = static_cast<char>(op);
  base::PutBE32(h.data() + 1, stream_id);
  base::PutBE32(h.data() + 5, static_cast<uint32_t>(payload));
  return h;
}
}  // namespace

base::Status FramedConn::Send(Op op, uint32_t stream_id, std::string_view payload) {
  if (payload.size() > kMaxPayloadBytes) return base::Fail(kErrPayloadTooLarge);
  // Header and payload are sealed where the channel copies them, without a
  // marshalled copy of the frame first.
  FrameHead h = frameHead(op, stream_id, payload.size());
  const noise::Conn::Message m{.head = std::string_view(h.data(), h.size()), .body = payload};
  return conn_->SendBatch(std::span(&m, 1));
}

base::Status FramedConn::SendBatch(std::span<const Frame> frames) {
  std::vector<FrameHead> heads;
  std::vector<noise::Conn::Message> msgs;
  // Needed for more than speed: msgs points into the elements of heads, and a reallocation while
  // the loop appends would leave those views dangling.
  heads.reserve(frames.size());
  msgs.reserve(frames.size());
  for (const auto& f : frames) {
    // Nothing is sent until the loop ends, so one oversized payload fails the whole batch with no
    // frame gone out.
    if (f.payload.size() > kMaxPayloadBytes) return base::Fail(kErrPayloadTooLarge);
    heads.push_back(frameHead(f.op, f.stream_id, f.payload.size()));
    msgs.push_back({.head = std::string_view(heads.back().data(), kHeaderBytes), .body = f.payload});
  }
  return conn_->SendBatch(msgs);
}

base::Result<Frame> FramedConn::Recv() {
  auto msg = conn_->Recv();
  if (!msg) return base::Fail(msg.error());
  auto view = UnmarshalFrame(*msg);
  if (!view) return base::Fail(view.error());
  // Only op and stream id are taken from the view. Its payload must not be used past this point,
  // since the erase below shifts the bytes of the message it was parsed from.
  Frame f{view->op, view->stream_id, {}};
  // Reuse the message buffer for the payload: shift out the header in place
  // rather than allocating a second buffer.
  msg->erase(0, kHeaderBytes);
  f.payload = std::move(*msg);
  return f;
}

}  // namespace quorvance::transport::mux
