#pragma once
// User-space mirrors of the kernel object's records. Byte offsets are part of
// the format shared with bpf/lsm.bpf.c; the asserts pin them.

#include <cstddef>
#include <cstdint>

namespace quorvance::enforcer::linux {

// The kind of a record that reports a full watch map rather than a refusal.
inline constexpr uint32_t kKindWatchOverflow = 11;
// A watch map value the fork program wrote: the bit that counts it in its
// share (WATCH_COUNTED) above the root it inherited, and the bit user space
// adds to make the process a root of its own (WATCH_SELF) while the count
// stays where it was taken; a third bit says the count is its session's
// rather than its tree's (WATCH_SESSION). User space keeps the bits it does
// not own. The share per tree or session and the fork program's entries in
// all (WATCH_SHARE, WATCH_FORK_MAX); the maps' other entries are kept for
// the roots user space writes.
inline constexpr uint32_t kWatchCounted = 0x80000000u;
inline constexpr uint32_t kWatchSelf = 0x40000000u;
inline constexpr uint32_t kWatchSession = 0x20000000u;
inline constexpr uint32_t kWatchRootMask = 0x1fffffffu;
inline constexpr uint64_t kWatchShare = 2048;
inline constexpr uint64_t kWatchForkMax = 16384 - 1024;
// A record's kind carries, above this bit, its tree's slot of the event
// ring (the kernel object's KIND_SLOT_SHIFT); the kind proper lies below.
inline constexpr uint32_t kKindSlotShift = 16;
// Slots of the event ring: 0 for processes in no tree, then one per hash of
// a tree's root (the kernel object's RING_TREES + 1).
inline constexpr uint32_t kRingSlots = 4096 + 1;
// The path hash of the kind-12 record that reports a tree's events lost
// over its share of the ring ("share:events").
inline constexpr uint64_t kShareEventsHash = (23ULL << 32) | 4;
// The path hash of a connect event for a watched process's datagram to port
// 443 dropped on its way out (the kernel object's QUIC_DROPPED_HASH).
inline constexpr uint64_t kQuicDroppedHash = 0x5155494344524f50ULL;

// A run session's tag on its processes and its supervisor.
struct LsmSessionMark {
  uint32_t session;
  uint32_t supervisor;
};
static_assert(sizeof(LsmSessionMark) == 8);

// A file event's kind carries, above this bit, the access the act was
// (kAccess*), as does a file pre-authorisation's key kind (the kernel
// object's ACCESS_SHIFT and FILE_KIND).
inline constexpr uint32_t kAccessShift = 8;
inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessWrite = 2;
inline constexpr uint32_t kAccessCreate = 3;
inline constexpr uint32_t kAccessDelete = 4;
inline constexpr uint32_t kAccessAttr = 5;

struct LsmEvent {
  uint32_t pid;
  uint32_t kind;
  uint64_t path_hash;
  char comm[16];
  char path[256];
  // The acting process's key (start ticks above its pid); for an exec, the
  // program's file when it was refused (the kernel's device encoding).
  uint64_t proc;
  uint64_t ino;
  uint64_t ctime_ns;
  uint32_t dev;
  // The acting thread's event number (LsmThreadAct's seq); 0 for an event
  // of no act of its own.
  uint32_t act;
};
static_assert(sizeof(LsmEvent) == 320);
static_assert(offsetof(LsmEvent, path_hash) == 8 && offsetof(LsmEvent, comm) == 16 &&
              offsetof(LsmEvent, path) == 32 && offsetof(LsmEvent, proc) == 288 && offsetof(LsmEvent, dev) == 312);

// A thread's latest event, as the kernel notes it by thread id: the thread
// (its start ticks above its id), the event's number and whether the event
// was lost in the ring.
struct LsmThreadAct {
  uint64_t thread;
  uint32_t seq;
  uint32_t lost;
};
static_assert(sizeof(LsmThreadAct) == 16);

// One slot of the event ring, as the kernel counts it.
struct LsmRingTree {
  uint64_t produced;  // records reserved for the slot
  uint64_t dropped;   // events the slot lost
  uint32_t root;      // the root of the tree that lost one last
  uint32_t pad;
};
static_assert(sizeof(LsmRingTree) == 24 && offsetof(LsmRingTree, dropped) == 8 && offsetof(LsmRingTree, root) == 16);

// Ports in network order.
struct LsmDnsEvent {
  uint64_t cgroup_id;
  uint32_t saddr4;
  uint8_t saddr6[16];
  uint16_t family;
  uint16_t dns_len;
  uint8_t dns[512];
  uint16_t answer_port;
  uint16_t query_port;
  uint16_t query_len;
  uint8_t query[256];
  uint8_t to_watched;    // the query left, or the answer reached, a socket a watched process used
  uint8_t from_watched;  // the answer left such a socket
};
static_assert(sizeof(LsmDnsEvent) == 808);
static_assert(offsetof(LsmDnsEvent, saddr6) == 12 && offsetof(LsmDnsEvent, family) == 28 &&
              offsetof(LsmDnsEvent, dns) == 32 && offsetof(LsmDnsEvent, answer_port) == 544 &&
              offsetof(LsmDnsEvent, query_len) == 548 && offsetof(LsmDnsEvent, query) == 550 &&
              offsetof(LsmDnsEvent, to_watched) == 806);

// Indexes of the kernel's per-CPU counts of answers it did not pass on.
inline constexpr uint32_t kDnsDropUnmatched = 0;
inline constexpr uint32_t kDnsDropRingFull = 1;
inline constexpr uint32_t kDnsDropQueryRate = 2;

struct LsmPreauthKey {
  uint32_t pid;
  uint32_t kind;
  uint64_t target_hash;
};
static_assert(sizeof(LsmPreauthKey) == 16 && offsetof(LsmPreauthKey, target_hash) == 8);

// proc: the process an approval covers (its key); ino, ctime_ns and dev: the
// file an exec approval is bound to (ino 0: none).
struct LsmPreauth {
  uint64_t expires_ns;
  uint64_t proc;
  uint64_t ino;
  uint64_t ctime_ns;
  uint32_t dev;
  uint32_t pad;
};
static_assert(sizeof(LsmPreauth) == 40 && offsetof(LsmPreauth, dev) == 32);

struct LsmVerdictKey {
  uint8_t addr[16];
  uint32_t family;
};
static_assert(sizeof(LsmVerdictKey) == 20 && offsetof(LsmVerdictKey, family) == 16);

struct LsmVerdict {
  uint64_t expires_ns;
};
static_assert(sizeof(LsmVerdict) == 8);

struct LsmHashKeyValue {
  uint64_t k0;
  uint64_t k1;
};
static_assert(sizeof(LsmHashKeyValue) == 16);

// The host-state directory as the hooks render names, ending in "/".
struct LsmStateDir {
  uint32_t len;
  char path[256];
};
static_assert(sizeof(LsmStateDir) == 260 && offsetof(LsmStateDir, path) == 4);

}  // namespace quorvance::enforcer::linux
