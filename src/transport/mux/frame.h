#pragma once
// Mux frames: one per Noise message, naming their kind by a one-byte op and
// tying requests to replies by a stream id (0 marks a push).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transport/noise/noise.h"

namespace quorvance::transport::mux {

inline constexpr size_t kHeaderBytes = 9;
// Header plus the largest payload make the channel's largest message.
inline constexpr size_t kMaxPayloadBytes = noise::kMaxPayloadBytes - kHeaderBytes;  // 64991

inline constexpr base::Sentinel kErrPayloadTooLarge{"mux: frame payload exceeds MaxPayloadBytes"};
inline constexpr base::Sentinel kErrTruncated{"mux: frame truncated below header"};
inline constexpr base::Sentinel kErrLengthMismatch{"mux: declared payload_len doesn't match received bytes"};

enum class Op : uint8_t {
  kHealth = 0x01,
  // A new console's proof of the pairing token, its first request.
  kPairClaim = 0x02,
  kPromptPush = 0x10,
  kPromptResolve = 0x11,
  kHmacSecret = 0x20,
  kAdminGet = 0x30,
  kAdminMutate = 0x31,
  kOrgPush = 0x32,
  kOrgSlice = 0x33,
  kPasswayEnable = 0x34,
  kPasswayDisable = 0x35,
  kVaultProbe = 0x36,
  kVaultEnable = 0x37,
  kBrokerConfig = 0x38,
  kBrokerRelease = 0x39,
  kVaultRecover = 0x3a,
  kBrokerRecover = 0x3b,
  kOtelProbe = 0x3c,
  kOtelEnable = 0x3d,
  kOtelRecover = 0x3e,
  kBrokerReleaseAgent = 0x3f,
  kEventSubscribe = 0x40,
  kEventPush = 0x41,
  kDuzoPush = 0x42,
  kBrokerSealAgent = 0x43,
  kBrokerConfigAgentKeys = 0x44,
  kBrokerReleaseMemory = 0x45,
  kMemoryHostProbe = 0x46,
  kMemoryHostEnable = 0x47,
  kMemoryConfig = 0x48,
  kMemoryHostCred = 0x49,
  kMemoryHostTeardown = 0x4a,
  kMemoryEmbedConfig = 0x4b,
  kMemoryPoolExport = 0x4c,
  kPtyOpen = 0x50,
  kPtyData = 0x51,
  kPtyResize = 0x52,
  kPtyClose = 0x53,
  kPtyFilePush = 0x54,
  kPtyFileResult = 0x55,
  kRosterChanged = 0x56,
  kRosterPull = 0x57,
  kVaultTeardown = 0x58,
  kMachineInfo = 0x59,
  kDaemonUpdate = 0x5a,
  kStreamOpen = 0x60,
  kStreamData = 0x61,
  kStreamClose = 0x62,
  kDaemonRollback = 0x63,
  kArtifactPull = 0x64,
  kPeerFetch = 0x65,
  kSamlConfigPush = 0x66,
  kSamlGet = 0x67,
  kSamlPending = 0x68,
  kSamlResolve = 0x69,
};

// The printed name for logs; "op:0x%02x" for codes without one.
std::string String(Op op);

struct Frame {
  Op op{};
  uint32_t stream_id = 0;
  std::string payload;
};

// A decoded frame whose payload points into the decoded bytes.
struct FrameView {
  Op op{};
  uint32_t stream_id = 0;
  std::string_view payload;
};

// The wire bytes of one frame (9 + payload bytes).
base::Result<std::string> Marshal(Op op, uint32_t stream_id, std::string_view payload);
inline base::Result<std::string> Marshal(const Frame& f) { return Marshal(f.op, f.stream_id, f.payload); }
// Accepts any payload length that matches the header; does not enforce the
// send limit.
base::Result<FrameView> UnmarshalFrame(std::string_view data);

// Whole frames over one Noise channel, which it owns. Sends may come from any
// task (the channel serialises them); Recv from one task only.
class FramedConn {
 public:
  explicit FramedConn(std::unique_ptr<noise::Conn> conn) : conn_(std::move(conn)) {}
  base::Status Send(Op op, uint32_t stream_id, std::string_view payload);
  base::Status Send(const Frame& f) { return Send(f.op, f.stream_id, f.payload); }
  // Frames in one write, each its own message as Send would send it.
  base::Status SendBatch(std::span<const Frame> frames);
  base::Result<Frame> Recv();
  base::Status Close() { return conn_->Close(); }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

 private:
  std::unique_ptr<noise::Conn> conn_;
};

inline std::unique_ptr<FramedConn> New(std::unique_ptr<noise::Conn> conn) {
  return std::make_unique<FramedConn>(std::move(conn));
}

}  // namespace quorvance::transport::mux
