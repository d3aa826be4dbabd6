#pragma once
// The byte forms in which targets are hashed for the kernel maps, and the
// texts in which kernel records name their targets.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "enforcer/enforcer.h"

namespace quorvance::enforcer::linux {

struct HashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// The hash of a path (or any text) as the kernel hashes it: its bytes, no NUL.
uint64_t PathHash(const HashKey& key, std::string_view path);

// "host:port" with an IP literal host: family (2 bytes, big-endian), address
// (4 bytes for IPv4 and IPv4-mapped IPv6, else 16) and port (big-endian).
base::Result<std::string> SocketTargetBytes(std::string_view target);
base::Result<uint64_t> SocketTargetHash(const HashKey& key, std::string_view target);

// One process for as long as it lives, as the kernel object keys a ptrace
// approval: its start time (clock ticks since boot) above its pid.
uint64_t ProcessKey(uint32_t pid, uint64_t start_ticks);
// The key of the process a ptrace target names ("ptrace:pid=N", "pid=N" or
// "N"), read now: an error when it names no living process.
base::Result<uint64_t> PtraceTargetKey(std::string_view target);

// The hash a pre-authorisation of `kind` on `target` is keyed with.
base::Result<uint64_t> HashFor(const HashKey& key, EventKind kind, std::string_view target);

struct TrustHash {
  uint64_t hash = 0;
  std::string form;  // "socket" or "path"
};
base::Result<TrustHash> TrustHashFor(const HashKey& key, std::string_view target);

// Kernel file kinds are all checked as a file open, of one access (the
// kind's own when none is named, AccessOf) above kAccessShift.
uint32_t PreauthKeyKind(EventKind kind, FileAccess access = FileAccess::kNone);

// Text of a socket target buffer ("10.0.0.5:443", "[2001:db8::]:443"), or
// empty when the bytes are no such buffer.
std::string DecodeSockTarget(std::string_view bytes);
// Text of the kind-specific targets (signal, ptrace, socket.create, fd.pass,
// bpf, protect); empty for other kinds.
std::string DecodeAuditTarget(uint32_t kind, uint64_t hash, std::string_view path_text);
std::string SockFamilyName(uint32_t family);
// The capability a refusal of the capable hook names ("CAP_SYS_TIME",
// "CAP_SYS_ADMIN:sethostname") from its detail.
std::string CapabilityRefused(uint32_t detail);

// Go-style split of "host:port" ("[v6]:port" for IPv6).
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace quorvance::enforcer::linux
