#pragma once
// The peer link's encrypted channel: a mutually authenticated IK handshake
// over any byte stream, then length-framed transport messages both ways.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "transport/noise/handshake.h"
#include "transport/noise/stream.h"

namespace quorvance::transport::noise {

// The largest plaintext one Send accepts; its ciphertext (plus tag) still
// fits the frame limit.
inline constexpr size_t kMaxPayloadBytes = 65000;
// The largest frame body on the wire.
inline constexpr size_t kMaxFrameBytes = 65535;
// Identical on every peer; a peer with any other prologue fails the handshake.
inline constexpr std::string_view kPrologue = "quorvance/v0.24/Noise_IK";
static_assert(kPrologue.size() == 24);

inline constexpr base::Sentinel kErrNotAllowed{"noise: handshake initiator's static key not in allowed peers"};
// The text of kErrNotAllowed when the responder admits no key at all: the
// connection was closed unread, so no key was refused.
inline constexpr std::string_view kNoKeyAdmitted = "noise: no initiator key is admitted; connection closed unread";
// The initiator's side of a refusal: the responder read message 1 and does
// not admit the initiator's static key (or took the message for a replay),
// and sent an empty frame in place of message 2. A message the responder
// cannot read (built for another responder key, or another prologue) gets
// no answer: the connection is closed. The frame is not authenticated
// (anything on the path can send it): the initiator treats it like a busy
// responder, a reason to try again soon, never as a verdict on its key.
inline constexpr base::Sentinel kErrRefused{"noise: the responder refuses this initiator's static key"};
inline constexpr base::Sentinel kErrReplayed{"noise: first handshake message seen before (a replay)"};
inline constexpr base::Sentinel kErrFrameTooLarge{"noise: received frame exceeds protocol limit"};
inline constexpr base::Sentinel kErrPayloadTooLarge{"noise: payload exceeds MaxPayloadBytes"};

// The static key pair of one daemon or operator console; a plain value.
struct Identity {
  std::string private_key;  // 32 bytes, X25519
  std::string public_key;   // 32 bytes, X25519
};

base::Result<Identity> GenerateIdentity();

// Absent: any initiator key is admitted. Present: only these 32-byte keys.
using AllowedKeys = std::optional<std::vector<std::string>>;

struct Accepted;
struct AcceptOptions;

// Reads whole frames from a raw connection through one buffer, so that
// frames queued together cost one system call between them and a frame is
// handed out where it was read, not copied.
class FrameReader {
 public:
  explicit FrameReader(RawConn* raw) : raw_(raw) {}
  // Read errors are returned unchanged; a length over the limit fails with
  // kErrFrameTooLarge. body is resized to the frame's length.
  base::Status ReadFrame(std::string& body);
  // The next frame's body, valid until the next call.
  base::Result<std::string_view> NextFrame();

 private:
  // Reads more after end_; EOF with nothing of a frame buffered stays EOF,
  // any other end of stream is unexpected.
  base::Status fill();
  RawConn* raw_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
};

class Conn {
 public:
  Conn(std::unique_ptr<RawConn> raw, FrameReader reader, CipherState out, CipherState in);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one message of at most kMaxPayloadBytes; write errors unchanged.
  base::Status Send(std::string_view message);
  // One message given in two pieces, sealed as their concatenation.
  struct Message {
    std::string_view head;
    std::string_view body;
  };
  // Several messages in one write, each sealed as Send seals it: the same
  // bytes on the wire as one Send each, with one system call for them all.
  base::Status SendBatch(std::span<const Message> messages);
  // The next message; read errors unchanged.
  base::Result<std::string> Recv();
  // Closes the raw connection once; every call returns the first result.
  base::Status Close();
  std::string RemoteAddr() const { return raw_->RemoteAddr(); }

 private:
  friend base::Result<Accepted> Accept(std::unique_ptr<RawConn>, const Identity&, const AllowedKeys&, AcceptOptions);
  std::unique_ptr<RawConn> raw_;

  std::mutex send_mu_;  // held for a whole Send: frames and nonces stay in order
  CipherState cs_out_;  // guarded by send_mu_
  std::string out_buf_;  // guarded by send_mu_

  std::mutex recv_mu_;  // held for a whole Recv
  CipherState cs_in_;    // guarded by recv_mu_
  FrameReader reader_;   // guarded by recv_mu_
  // The message read to confirm the initiator's key, handed out by the
  // first Recv; guarded by recv_mu_.
  std::optional<std::string> unread_;

  std::once_flag close_once_;
  base::Status close_result_;
};

struct Accepted {
  std::unique_ptr<Conn> conn;
  std::string remote_static;  // the initiator's 32-byte static key
  // With key confirmation: the initiator's first message, which the first
  // Recv of conn also returns.
  std::optional<std::string> first;
};

struct AcceptOptions {
  // Key confirmation: the handshake counts as done only once the
  // initiator's first transport message has decrypted. Message 1 of IK can
  // be replayed by anyone who recorded it; only the holder of the
  // initiator's keys can read message 2 and send that first message.
  bool confirm = false;
  // Asked once message 1 has been read and its key admitted, before
  // message 2 is written (on the handshake's thread), with the initiator's
  // static and ephemeral keys. An error refuses the handshake with it:
  // kErrReplayed is answered like a refused key, anything else (a busy
  // responder) by closing the connection unanswered.
  std::function<base::Status(std::string_view key, std::string_view ephemeral)> on_key;
};

// Initiator side. Takes ownership of raw: closes it on failure.
base::Result<std::unique_ptr<Conn>> Dial(std::unique_ptr<RawConn> raw, const Identity& local,
                                         std::string_view remote_static);
// Responder side. Takes ownership of raw: closes it on failure. A refused
// initiator is sent no second message, only the empty refusal frame (see
// kErrRefused); one whose first message does not decrypt is sent nothing;
// with an empty allowed list nothing is read or written (kNoKeyAdmitted).
base::Result<Accepted> Accept(std::unique_ptr<RawConn> raw, const Identity& local, const AllowedKeys& allowed,
                              AcceptOptions opts = {});

// Writes one frame (4-byte big-endian length, then body) in a single write.
base::Status WriteFrame(RawConn& raw, std::string_view body);

}  // namespace quorvance::transport::noise
