// SPDX-License-Identifier: GPL-2.0
// The kernel half of enforcement: BPF LSM programs that refuse guarded actions
// of watched process trees with EPERM and report each refusal on a ring
// buffer. User space (enforcer/linux) fills the maps.
//
// Verdicts: 0 allows, -EPERM refuses. A lost event never turns a refusal into
// an allow. Every time shared with user space is CLOCK_MONOTONIC nanoseconds.

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "enforcer/open_folders.h"

char LICENSE[] SEC("license") = "GPL";

#define EPERM 1
#define MAX_ERRNO 4095

#define PATH_MAX_LEN 256
#define MAX_HASH_LEN 256
#define UNIX_PATH_MAX 108
#define SUN_PATH_OFFSET 2
#define DNS_CAP 512
// The head of a DNS query kept until its answer: header and question (a
// question name of up to 240 bytes fits).
#define DNS_QUERY_CAP 256
// A query waits this long for its answer.
#define DNS_QUERY_TTL_NS (30ULL * 1000000000ULL)
// Each cgroup records a query a millisecond, in bursts of up to 1000: one
// flooding source can neither push the others' queries out of dns_queries
// nor fill dns_events with answers to its own.
#define DNS_QUERY_EVERY_NS 1000000ULL
#define DNS_QUERY_BURST_NS (1000ULL * DNS_QUERY_EVERY_NS)
#define SNI_CAP 256
#define SNI_SCAN 2047
#define O_WRITE_MASK 0x643
#define PTRACE_MODE_ATTACH 2
#define BPF_CMD_PROG_DETACH 9
#define BPF_CMD_LINK_DETACH 34

#define KIND_EXEC 1
#define KIND_FILE_OPEN 2
#define KIND_CONNECT 5
#define KIND_SIGNAL 6
#define KIND_PTRACE 7
#define KIND_SOCKET_CREATE 8
#define KIND_FD_PASS 9
#define KIND_BPF 10
// Not a refusal: tells user space that the watch maps were full at a fork.
#define KIND_WATCH_OVERFLOW 11

// What a file act does to its file, above the kind proper in a file event's
// kind and in a file pre-authorisation's key kind: an approval of one access
// lets no other through (reading never writes, writing never deletes).
#define ACCESS_SHIFT 8
#define ACCESS_READ 1
#define ACCESS_WRITE 2
#define ACCESS_CREATE 3
#define ACCESS_DELETE 4
#define ACCESS_ATTR 5
#define FILE_KIND(access) (KIND_FILE_OPEN | ((access) << ACCESS_SHIFT))

#define S_IFMT 0170000
#define S_IFREG 0100000

// Attribute changes (struct iattr's ia_valid) and inode-flag ioctls.
#define ATTR_MODE (1 << 0)
#define ATTR_UID (1 << 1)
#define ATTR_GID (1 << 2)
#define ATTR_SIZE (1 << 3)
#define ATTR_ATIME (1 << 4)
#define ATTR_MTIME (1 << 5)
#define FS_IOC_SETFLAGS 0x40086602
#define FS_IOC32_SETFLAGS 0x40046602
#define FS_IOC_FSSETXATTR 0x401c5820

// Which history-name exemption a decided change may have: none, that of an
// existing single regular file, or that of a new regular file.
#define HISTORY_NO 0
#define HISTORY_EXISTING 1
#define HISTORY_NEW 2

// Room for a process tree of a parallel build.
#define WATCH_MAX 16384
// The fork program's entries: at most WATCH_SHARE per watched tree, and
// none past WATCH_FORK_MAX in all, which keeps the rest of the maps for the
// roots user space writes (a new session is never refused for want of
// room). A child past either is marked instead (watch_overflow).
#define WATCH_SHARE 2048
#define WATCH_FORK_MAX (WATCH_MAX - 1024)
// The bit of a fork program's entry that counts it in its share and in
// watch_held, and the bit user space sets on such an entry to make the
// process a root of its own while its count stays with the tree in the
// value's low bits (pids, and so roots, stay below 2^22). An entry counted
// to its process's session rather than to that root (share_owner) says so:
// the exit finds the session on the process's mark.
#define WATCH_COUNTED 0x80000000u
#define WATCH_SELF 0x40000000u
#define WATCH_SESSION 0x20000000u
#define WATCH_ROOT_MASK 0x1fffffffu
// Path components and mount crossings one rendering of a name walks (a
// name of 254 bytes has at most 127 components).
#define RENDER_DEPTH 160

// Walks look at the acting process and this many ancestors.
#define ANCESTOR_DEPTH 8

// ---- records -------------------------------------------------------------

struct event {
  __u32 pid;
  __u32 kind;
  __u64 path_hash;
  char comm[16];
  char path[PATH_MAX_LEN];
  // The acting process (process_key), and for an exec the program's file as
  // it was refused: what an approval of this event is bound to.
  __u64 proc;
  __u64 ino;
  __u64 ctime_ns;
  __u32 dev;
  // The acting thread's event number (thread_acts), 0 when the event is of
  // no act of the current thread.
  __u32 act;
};

struct dns_event {
  __u64 cgroup_id;
  __u32 saddr4;
  __u8 saddr6[16];
  __u16 family;
  __u16 dns_len;
  __u8 dns[DNS_CAP];
  // The local port the answer came to; the query it matched: the port it
  // left from and its head.
  __u16 answer_port;
  __u16 query_port;
  __u16 query_len;
  __u8 query[DNS_QUERY_CAP];
  // 1 when a watched process used (or nobody can tell whether it used) the
  // socket the query left or the answer reached; the socket the answer left.
  __u8 to_watched;
  __u8 from_watched;
};

// A query in flight: the resolver it went to, the local port it left from
// (network order) and its id.
struct dns_query_key {
  __u8 addr[16];
  __u16 family;
  __u16 port;
  __u16 id;
  __u16 pad;
};

struct dns_query {
  __u64 sent_ns;
  __u16 len;
  __u16 port;
  __u8 to_watched;    // the query left a socket a watched process used
  __u8 from_watched;  // an answer to it left such a socket
  __u8 pad[2];
  __u8 q[DNS_QUERY_CAP];
};

struct preauth_key {
  __u32 pid;
  __u32 kind;
  __u64 target_hash;
};

struct preauth {
  __u64 expires_ns;
  // The one process a file or exec approval covers (process_key): a pid
  // used again by another process inherits nothing.
  __u64 proc;
  // For a program (and the open of its file): the file as it was refused;
  // ino 0 binds no file, dev 0 any device.
  __u64 ino;
  __u64 ctime_ns;
  __u32 dev;
  __u32 pad;
};

struct verdict_key {
  __u8 addr[16];
  __u32 family;
};

struct verdict {
  __u64 expires_ns;
};

struct hash_key_value {
  __u64 k0;
  __u64 k1;
};

// Keep the record types in the object's BTF for the user-space mirrors.
struct dns_event *_btf_dns_event_placeholder __attribute__((unused));
struct dns_query_key *_btf_dns_query_key_placeholder __attribute__((unused));
struct dns_query *_btf_dns_query_placeholder __attribute__((unused));
struct verdict_key *_btf_verdict_key_placeholder __attribute__((unused));
struct verdict *_btf_verdict_placeholder __attribute__((unused));
struct event *_btf_event_placeholder __attribute__((unused));
struct preauth_key *_btf_preauth_key_placeholder __attribute__((unused));
struct preauth *_btf_preauth_placeholder __attribute__((unused));

// ---- maps ----------------------------------------------------------------

// Watch maps: pid -> the watched pid the process reports under. User space
// writes 1 (the process is its own watch root), or adds WATCH_SELF to a
// fork program's entry; the fork program writes the root it inherits, with
// WATCH_COUNTED (and WATCH_SESSION).
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, WATCH_MAX);
  __type(key, __u32);
  __type(value, __u32);
} watched_pids SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, WATCH_MAX);
  __type(key, __u32);
  __type(value, __u32);
} watched_pids_lite SEC(".maps");

// One bit per possible pid (pids stay below 2^22), set while the pid may be in
// a watch map: a clear bit proves a process unwatched with one array read, in
// place of two hash lookups for it and for each ancestor. Writers insert
// into a map first and set the bit after; user space sets it through a
// mapping of the array, so that no write loses a neighbour's bit.
#define WATCH_BIT_WORDS (1 << 16)

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, WATCH_BIT_WORDS);
  __type(key, __u32);
  __type(value, __u64);
} watch_bits SEC(".maps");

// A process of a watched tree that was born while its watch map was full
// carries this mark on its tasks instead; task storage has no entry limit, so
// the child is never left unguarded.
struct overflow_mark {
  __u32 root;
  __u32 strict;
};

struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct overflow_mark);
} watch_overflow SEC(".maps");

// [0]: marks placed so far (non-zero turns the hooks' mark lookup on);
// [1]: children that could be neither inserted nor marked.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 2);
  __type(key, __u32);
  __type(value, __u64);
} watch_overflow_count SEC(".maps");

// [0]: the fork program's entries in the watch maps (WATCH_COUNTED).
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} watch_held SEC(".maps");

// CLOCK_MONOTONIC ns, written by user space after each watch it inserts
// (never lowered; 0 until then, or when its clock cannot be trusted, makes
// every process walk). A process whose thread group began after it, and that is
// in no watch map and carries no mark, has no watched ancestor: the fork
// program carried every watch written before its birth down its line. Only
// older processes need the ancestor walk.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} watch_stamp SEC(".maps");

// A run supervisor and the processes of its session carry the session's
// tag, on the thread-group leader; the supervisor is marked as such. Task
// storage: every process may hold one, and it goes with the task (a thread
// that execs takes its leader's first: quorvance_session_exec).
struct session_mark {
  __u32 session;
  __u32 supervisor;
};

struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct session_mark);
} session_marks SEC(".maps");

struct session_mark *_btf_session_mark_placeholder __attribute__((unused));

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 16);
  __type(key, __u32);
  __type(value, __u32);
} protected_pids SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} stop_protect SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} daemon_unlock SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1024);
  __type(key, __u64);
  __type(value, __u8);
} trust_paths SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, __u64);
  __type(value, __u8);
} quarantined_bins SEC(".maps");

// The operator's quarantined paths and their resolved links, the daemon's
// own files and sessions' kept logs: the configuration's limit leaves room
// for all of them. Filled as used.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 32768);
  __type(key, __u64);
  __type(value, __u8);
} quarantined_paths SEC(".maps");

// Non-zero once user space has written quarantined_bins (set before the
// first entry, never cleared): until then an unwatched exec needs no name.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} bins_quarantined SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, struct preauth_key);
  __type(value, struct preauth);
} preauth_map SEC(".maps");

#define EVENTS_RING_BYTES 262144

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, EVENTS_RING_BYTES);
} events SEC(".maps");

// The events ring is shared per tree, or per session for a `run` session's
// processes (share_owner). Each has a slot, chosen by a keyed hash of the
// owner (slot 0: processes in no tree), and a slot may have at most
// RING_SHARE records waiting for the reader. An owner over its share loses
// its own events only, counted in its slot; the act is decided as before.
// Owners that share a slot share its share.
#define RING_TREES 4096
#define RING_TREE_BITS 12
// An eighth of the records the ring holds (each with its 8-byte header).
#define RING_SHARE (EVENTS_RING_BYTES / (sizeof(struct event) + 8) / 8)
// A record carries its slot above its kind.
#define KIND_SLOT_SHIFT 16

struct ring_tree {
  __u64 produced;  // records reserved for the slot
  __u64 dropped;   // events the slot lost: its share used up, or the ring full
  __u32 root;      // the root of the tree that lost one last
  __u32 pad;
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, RING_TREES + 1);
  __type(key, __u32);
  __type(value, struct ring_tree);
} ring_trees SEC(".maps");

// Records of each slot the reader has taken: user space counts them through
// a mapping, as it takes each one.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, RING_TREES + 1);
  __type(key, __u32);
  __type(value, __u64);
} ring_taken SEC(".maps");

// Each thread's latest event, by thread id: the thread (its start ticks
// above its id), the event's number (counted over all threads, in
// act_count) and whether it was lost. A call refused with an event is held
// at its exit while its verdict is awaited, so for that wait this is the
// call's own event: a lost one is answered at once, one sent (its record
// carries the number, so user space can tell its own losses too) is
// waited for. An entry evicted, or another thread's, leaves the wait as it
// was.
struct thread_act {
  __u64 thread;
  __u32 seq;
  __u32 lost;
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 8192);
  __type(key, __u32);
  __type(value, struct thread_act);
} thread_acts SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} act_count SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 262144);
} dns_events SEC(".maps");

// Queries the host sent and not yet answered: only an answer to one of them
// takes room in dns_events, so datagrams from port 53 that answer nothing
// cannot crowd real answers out.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 4096);
  __type(key, struct dns_query_key);
  __type(value, struct dns_query);
} dns_queries SEC(".maps");

// Per cgroup (socket cgroup id): the time up to which its query budget is
// spent.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 1024);
  __type(key, __u64);
  __type(value, __u64);
} dns_query_budget SEC(".maps");

// Inet sockets a watched process bound, connected, sent or received on: a
// DNS answer leaving or reaching one changes no trust, and a packet of one
// whose transport header the server-name gate cannot find does not leave.
// The process that used it last is kept, for the events of its packets.
struct watched_sock {
  __u32 flags;
  __u32 pid;
  __u32 session;  // that process's session tag, 0 outside sessions
  __u32 pad;
};
struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct watched_sock);
} watched_socks SEC(".maps");

// A TLS stream whose first segment held only part of the ClientHello: the
// stream's bytes from the record's first, up to what the server-name walk
// can read, until the gate has decided.
#define SNI_HOLD 2560
#define SNI_HOLD_MASK 4095
#define SNI_PENDING 0
#define SNI_PASSED 1
#define SNI_DROPPED 2
struct sni_hold {
  __u32 start;  // sequence number of the record's first byte
  __u32 have;   // bytes held from it
  __u32 state;
  __u32 pad;
  __u8 buf[SNI_HOLD_MASK + 1 + 256];  // room past the mask for a masked copy
};

struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct sni_hold);
} sni_holds SEC(".maps");

// Answers not passed on: [0] matching no query in flight, [1] the ring full;
// [2] queries not recorded, their cgroup over its rate.
#define DNS_DROP_UNMATCHED 0
#define DNS_DROP_RING_FULL 1
#define DNS_DROP_QUERY_RATE 2
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 3);
  __type(key, __u32);
  __type(value, __u64);
} dns_drops SEC(".maps");

// The answer a watched process is about to receive, copied for the walk
// that writes its deny verdicts. Per CPU: ingress programs run in softirq,
// never nested on one CPU.
struct dns_copy {
  __u32 len;
  __u8 msg[DNS_CAP];
  char name[SNI_CAP];  // its question's name, dotted (a struct sni_name_buf)
  // The walks' state, kept here rather than on the stack: a loop's
  // callback is verified once, and a value the verifier saw constant on the
  // stack at its start would be taken as constant in every round.
  __u32 off;    // where the walk is in msg
  __u32 left;   // bytes left of the label being read; records left to read
  __u32 state;  // DNS_WALK_*
  __u32 nlen;   // bytes of name
  __u32 dots;   // suffixes looked up
  __u32 depth;  // suffixes to look up
  __u32 hit;    // a suffix is denied
  __u64 now;
};
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct dns_copy);
} dns_copies SEC(".maps");

// Scratch space for rendering a name, one per task: a task runs one hook at
// a time, so no other rendering (preempted or not) can share it.
struct render_buf {
  char b[4 * 256];
};

struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct render_buf);
} render_scratch SEC(".maps");

// Deny verdicts by address (the operator's names, containment's public
// resolvers, answers for denied names until their TTL): never pushed out;
// user space sweeps the expired ones.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 65536);
  __type(key, struct verdict_key);
  __type(value, struct verdict);
} verdict_by_ip SEC(".maps");

// The operator's denied server names: never pushed out, filled as used.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, struct verdict);
} sni_verdict SEC(".maps");

// Non-zero while the deny list is not whole in sni_verdict (larger than
// the table, or an entry could not be written): every name is stopped
// rather than some let through.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} sni_deny_all SEC(".maps");

// How many suffixes of a name the server-name walks look up, from its right
// end: the dots of the deepest wildcard entry (".b.c" of "*.b.c" needs 2),
// so that every entry the list holds is reached; 0 while it holds none.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} sni_depth SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} dns_containment SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct hash_key_value);
} hash_key SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} init_mnt_ns_inum SEC(".maps");

// The host-state directory as the hooks render names, with its final "/";
// len 0 until the daemon writes it. Names beneath it are the daemon's: the
// history-name exemption never holds there.
struct state_dir_name {
  __u32 len;
  char path[PATH_MAX_LEN];
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct state_dir_name);
} state_dir SEC(".maps");

// ---- shared rules --------------------------------------------------------

static __always_inline int lsm_ret(int ret) {
  if (ret > 0) return 0;
  if (ret < -MAX_ERRNO) return -MAX_ERRNO;
  return ret;
}

static __always_inline __u32 acting_pid(void) { return bpf_get_current_pid_tgid() >> 32; }

// One process for as long as it lives: its start time in clock ticks since
// boot (as /proc/<pid>/stat gives it) above its pid (pids stay below 2^22).
#define NSEC_PER_TICK 10000000ULL
static __always_inline __u64 process_key(struct task_struct *t) {
  __u64 ticks = t->group_leader->start_boottime / NSEC_PER_TICK;
  return (ticks << 22) | (t->tgid & 0x3fffff);
}

// An inode's change time in ns; the field moved twice.
struct inode___ctime_split {
  time64_t i_ctime_sec;
  __u32 i_ctime_nsec;
} __attribute__((preserve_access_index));

struct inode___ctime_ts {
  struct timespec64 __i_ctime;
} __attribute__((preserve_access_index));

struct inode___ctime_old {
  struct timespec64 i_ctime;
} __attribute__((preserve_access_index));

static __always_inline __u64 inode_ctime_ns(struct inode *i) {
  if (bpf_core_field_exists(struct inode___ctime_split, i_ctime_sec)) {
    struct inode___ctime_split *s = (void *)i;
    return (__u64)BPF_CORE_READ(s, i_ctime_sec) * 1000000000ULL + BPF_CORE_READ(s, i_ctime_nsec);
  }
  if (bpf_core_field_exists(struct inode___ctime_ts, __i_ctime)) {
    struct inode___ctime_ts *s = (void *)i;
    return (__u64)BPF_CORE_READ(s, __i_ctime.tv_sec) * 1000000000ULL + BPF_CORE_READ(s, __i_ctime.tv_nsec);
  }
  struct inode___ctime_old *s = (void *)i;
  return (__u64)BPF_CORE_READ(s, i_ctime.tv_sec) * 1000000000ULL + BPF_CORE_READ(s, i_ctime.tv_nsec);
}

static __always_inline struct session_mark *session_of(struct task_struct *t) {
  return bpf_task_storage_get(&session_marks, t->group_leader, 0, 0);
}

// Who a share of a pool an agent can fill (file-owner aims, SysV tags, the
// watch maps' fork entries, the event ring) is counted to: for a process of
// a `run` session, its session, whatever roots its processes report under
// (`run` makes each process it sees a root of its own, so an orphan, or a
// process deeper than the ancestor walk, is its own furthest-up root);
// else its tree's root. Session tags lie above the pid space.
#define OWNER_SESSION (1ULL << 32)

static __always_inline __u64 share_owner(__u32 root, const struct session_mark *m) {
  return m && !m->supervisor && m->session ? OWNER_SESSION | m->session : root;
}

// The owner of a share the acting process takes for the tree of root: one
// task-storage lookup.
static __always_inline __u64 current_owner(__u32 root) {
  return share_owner(root, session_of(bpf_get_current_task_btf()));
}

// The root a watch entry reports under: the value when the fork program set
// one (and user space did not make the process its own), else the process
// itself.
static __always_inline __u32 entry_root(__u32 pid, const __u32 *v) {
  __u32 root = *v & WATCH_ROOT_MASK;
  return (*v & WATCH_SELF) || root <= 1 ? pid : root;
}

// Whether pid may be in a watch map; false only when it is in none.
static __always_inline int maybe_watched(__u32 pid) {
  if (pid >> 22) return 1;
  __u32 w = pid >> 6;
  __u64 *v = bpf_map_lookup_elem(&watch_bits, &w);
  return !v || ((*v >> (pid & 63)) & 1);
}

static __always_inline void set_watch_bit(__u32 pid, int on) {
  if (pid >> 22) return;
  __u32 w = pid >> 6;
  __u64 *v = bpf_map_lookup_elem(&watch_bits, &w);
  if (!v) return;
  __u64 b = 1ULL << (pid & 63);
  if (on)
    __sync_fetch_and_or(v, b);
  else
    __sync_fetch_and_and(v, ~b);
}

// The watch root of pid from either map (the strict map first), 0 when none;
// *strict says which map held it.
static __always_inline __u32 lookup_watch(__u32 pid, __u32 *strict) {
  if (!maybe_watched(pid)) return 0;
  __u32 *v = bpf_map_lookup_elem(&watched_pids, &pid);
  if (v) {
    *strict = 1;
    return entry_root(pid, v);
  }
  v = bpf_map_lookup_elem(&watched_pids_lite, &pid);
  if (v) {
    *strict = 0;
    return entry_root(pid, v);
  }
  return 0;
}

// The overflow mark of the current task; looked up only once a mark exists.
static __always_inline struct overflow_mark *current_mark(void) {
  __u32 zero = 0;
  __u64 *n = bpf_map_lookup_elem(&watch_overflow_count, &zero);
  if (!n || *n == 0) return 0;
  return bpf_task_storage_get(&watch_overflow, bpf_get_current_task_btf(), 0, 0);
}

// Whether t's ancestors must be walked to tell that t, found in no watch map
// and unmarked, is unwatched: only when its thread group is not younger than
// the last watch user space wrote, or when a child of a watched tree could be
// neither inserted nor marked (the fork program's record is then incomplete).
static __always_inline int ancestors_matter(struct task_struct *t) {
  __u32 zero = 0, one = 1;
  __u64 *stamp = bpf_map_lookup_elem(&watch_stamp, &zero);
  __u64 *lost = bpf_map_lookup_elem(&watch_overflow_count, &one);
  if (!stamp || *stamp == 0 || !lost || *lost) return 1;
  return t->group_leader->start_time <= *stamp;
}

// The first watched process among the acting process and its ancestors, as
// (strict << 32) | root; 0 when none.
static __always_inline __u64 find_watch(void) {
  struct overflow_mark *m = current_mark();
  if (m) return ((__u64)m->strict << 32) | m->root;
  struct task_struct *t = bpf_get_current_task_btf();
  __u32 pid = t->tgid;
  __u32 strict = 0;
  __u32 root = lookup_watch(pid, &strict);
  if (root) return ((__u64)strict << 32) | root;
  if (!ancestors_matter(t)) return 0;
#pragma unroll
  for (int i = 1; i <= ANCESTOR_DEPTH; i++) {
    t = t->real_parent;
    if (!t) return 0;
    pid = t->tgid;
    if (pid == 0) return 0;
    root = lookup_watch(pid, &strict);
    if (root) return ((__u64)strict << 32) | root;
  }
  return 0;
}

// The watch root of the first watched process among the acting process and
// its ancestors in either watch map.
static __always_inline __u32 find_watched_ancestor_any(void) { return (__u32)find_watch(); }

// The watch root of the first of the acting process and its ancestors found
// in watched_pids.
static __always_inline __u32 find_watched_strict(void) {
  struct overflow_mark *m = current_mark();
  if (m && m->strict) return m->root;
  struct task_struct *t = bpf_get_current_task_btf();
  __u32 pid = acting_pid();
#pragma unroll
  for (int i = 0; i <= ANCESTOR_DEPTH; i++) {
    __u32 *v = maybe_watched(pid) ? bpf_map_lookup_elem(&watched_pids, &pid) : 0;
    if (v) return entry_root(pid, v);
    if (i == ANCESTOR_DEPTH) break;
    t = t->real_parent;
    if (!t) return 0;
    pid = t->tgid;
    if (pid == 0) return 0;
  }
  return 0;
}

// The watch root of the furthest-up watched process among the acting process
// and its ancestors.
static __always_inline __u32 find_watched_root(void) {
  struct task_struct *t = bpf_get_current_task_btf();
  __u32 pid = t->tgid;
  struct overflow_mark *m = current_mark();
  __u32 root = m ? m->root : 0;
  __u32 strict = 0;
  if (!root && !lookup_watch(pid, &strict) && !ancestors_matter(t)) return 0;
#pragma unroll
  for (int i = 0; i <= ANCESTOR_DEPTH; i++) {
    __u32 r = lookup_watch(pid, &strict);
    if (r) root = r;
    if (i == ANCESTOR_DEPTH) break;
    t = t->real_parent;
    if (!t) break;
    pid = t->tgid;
    if (pid == 0) break;
  }
  return root;
}

// Whether mount m belongs to a mount namespace other than the host's: a
// tree cloned by open_tree or made by fsmount (a namespace of its own, never
// attached), or another namespace's tree reached through /proc. A name
// rendered there starts at that tree's root, not at the host's. The
// kernel's internal mounts (pipes, sockets, memfd) have no namespace.
static __always_inline int foreign_mount(struct mount *m) {
  __u32 zero = 0;
  __u32 *want = bpf_map_lookup_elem(&init_mnt_ns_inum, &zero);
  if (!want || *want == 0) return 0;
  struct mnt_namespace *ns = BPF_CORE_READ(m, mnt_ns);
  if (!ns || (unsigned long)ns >= (unsigned long)-MAX_ERRNO) return 0;
  return BPF_CORE_READ(ns, ns.inum) != *want;
}

static __always_inline int in_init_mnt_ns(void) {
  __u32 zero = 0;
  __u32 *want = bpf_map_lookup_elem(&init_mnt_ns_inum, &zero);
  if (!want || *want == 0) return 1;
  // Typed loads, not probe reads: a fault reads as 0, a foreign namespace.
  struct task_struct *t = bpf_get_current_task_btf();
  __u32 inum = t->nsproxy->mnt_ns->ns.inum;
  return inum == *want;
}

static __always_inline __u64 rotl(__u64 x, int b) { return (x << b) | (x >> (64 - b)); }

#define SIPROUND(v0, v1, v2, v3) \
  do {                           \
    v0 += v1;                    \
    v1 = rotl(v1, 13);           \
    v1 ^= v0;                    \
    v0 = rotl(v0, 32);           \
    v2 += v3;                    \
    v3 = rotl(v3, 16);           \
    v3 ^= v2;                    \
    v0 += v3;                    \
    v3 = rotl(v3, 21);           \
    v3 ^= v0;                    \
    v2 += v1;                    \
    v1 = rotl(v1, 17);           \
    v1 ^= v2;                    \
    v2 = rotl(v2, 32);           \
  } while (0)

// SipHash-2-4's last block (b: the tail bytes and the length) and its four
// finishing rounds.
static __always_inline __u64 sip_finish(__u64 v0, __u64 v1, __u64 v2, __u64 v3, __u64 b) {
  v3 ^= b;
  SIPROUND(v0, v1, v2, v3);
  SIPROUND(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  SIPROUND(v0, v1, v2, v3);
  SIPROUND(v0, v1, v2, v3);
  SIPROUND(v0, v1, v2, v3);
  SIPROUND(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// SipHash-2-4 of buf[0..len). buf has capacity mask+1 (a power of two, at
// least 8, 8-byte aligned); len never exceeds it. One copy in the object,
// called by every program.
static __noinline __u64 siphash24(const __u8 *buf, __u32 len, __u64 k0, __u64 k1, __u32 mask) {
  __u64 v0 = k0 ^ 0x736f6d6570736575ULL;
  __u64 v1 = k1 ^ 0x646f72616e646f6dULL;
  __u64 v2 = k0 ^ 0x6c7967656e657261ULL;
  __u64 v3 = k1 ^ 0x7465646279746573ULL;
  if (len > mask + 1) len = mask + 1;
  if (len > MAX_HASH_LEN) len = MAX_HASH_LEN;
  __u32 blocks = len / 8;
  __u32 off = 0;
  for (int i = 0; i < MAX_HASH_LEN / 8; i++) {
    if (i >= blocks) break;
    off = (i * 8) & (mask & ~7u);
    __u64 m = *(const __u64 *)(buf + off);
    v3 ^= m;
    SIPROUND(v0, v1, v2, v3);
    SIPROUND(v0, v1, v2, v3);
    v0 ^= m;
  }
  __u64 b = ((__u64)len) << 56;
  __u32 tail = len & 7;
  __u32 base = blocks * 8;
  for (int j = 0; j < 7; j++) {
    if (j >= tail) break;
    b |= ((__u64)buf[(base + j) & mask]) << (8 * j);
  }
  return sip_finish(v0, v1, v2, v3, b);
}

static __always_inline __u64 hash_buf(const __u8 *buf, __u32 len, __u32 mask) {
  __u32 zero = 0;
  struct hash_key_value *k = bpf_map_lookup_elem(&hash_key, &zero);
  if (!k) return 0;
  return siphash24(buf, len, k->k0, k->k1, mask);
}

// The ring slot of a share's owner (0: no tree). The hash is keyed
// (multiply-add-shift), so no process can aim at another owner's slot.
static __always_inline __u32 ring_slot(__u64 owner) {
  if (!owner) return 0;
  __u32 zero = 0;
  struct hash_key_value *k = bpf_map_lookup_elem(&hash_key, &zero);
  if (!k) return 1 + (owner & (RING_TREES - 1));
  return 1 + (__u32)(((k->k0 | 1) * owner + k->k1) >> (64 - RING_TREE_BITS));
}

// An event record reserved for owner's share, of the tree of root, its slot
// set in kind (the caller adds the kind and submits it); null when the share
// is used up or the ring is full, the loss counted in the slot under root.
// Three array reads and one atomic add.
static __always_inline struct event *ring_reserve(__u64 owner, __u32 root) {
  __u32 slot = ring_slot(owner);
  __u64 *taken = bpf_map_lookup_elem(&ring_taken, &slot);
  struct ring_tree *t = bpf_map_lookup_elem(&ring_trees, &slot);
  if (!taken || !t) return 0;
  // Taken before produced: the reader never takes more than was produced,
  // so a count read in this order is never negative.
  __u64 done = *(volatile __u64 *)taken;
  asm volatile("" ::: "memory");
  __s64 waiting = (__s64)(*(volatile __u64 *)&t->produced - done);
  struct event *e = 0;
  if (waiting < (__s64)RING_SHARE) e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    __sync_fetch_and_add(&t->dropped, 1);
    t->root = root;
    return 0;
  }
  // Counted before the submit makes the record visible to the reader.
  __sync_fetch_and_add(&t->produced, 1);
  e->kind = slot << KIND_SLOT_SHIFT;
  e->act = 0;
  return e;
}

// Notes the acting thread's event in thread_acts, lost or not; its number
// (0 when it could not be counted).
static __noinline __u32 note_act(__u32 lost) {
  __u32 zero = 0;
  __u64 *n = bpf_map_lookup_elem(&act_count, &zero);
  if (!n) return 0;
  __u32 seq = (__u32)__sync_fetch_and_add(n, 1) + 1;
  struct task_struct *t = bpf_get_current_task_btf();
  __u32 tid = t->pid;
  struct thread_act a = {
      .thread = ((t->start_boottime / NSEC_PER_TICK) << 22) | (tid & 0x3fffff), .seq = seq, .lost = lost};
  bpf_map_update_elem(&thread_acts, &tid, &a, BPF_ANY);
  return seq;
}

// As ring_reserve, for an act of the acting thread (charged to its share):
// the event is noted for the thread, and its record carries its number.
static __always_inline struct event *act_reserve(__u32 root) {
  struct event *e = ring_reserve(current_owner(root), root);
  __u32 seq = note_act(!e);
  if (e) e->act = seq;
  return e;
}

// The fields of a reserved event but its path's bytes: the acting process,
// and file when the event is bound to one.
static __always_inline void fill_event(struct event *e, __u32 pid, __u32 kind, __u64 h, struct inode *file) {
  e->pid = pid;
  e->kind |= kind;
  e->path_hash = h;
  bpf_get_current_comm(e->comm, sizeof(e->comm));
  __builtin_memset(e->path, 0, sizeof(e->path));
  e->proc = process_key(bpf_get_current_task_btf());
  e->ino = file ? file->i_ino : 0;
  e->ctime_ns = file ? inode_ctime_ns(file) : 0;
  e->dev = file ? file->i_sb->s_dev : 0;
}

// Reserves and submits one event for the tree of root, charged to owner's
// share, naming process pid; src holds n display bytes (n a constant no
// larger than PATH_MAX_LEN), the rest of path is zeroed.
static __always_inline void emit_into(struct event *e, __u32 pid, __u32 kind, __u64 h, const void *src, __u32 n) {
  if (!e) return;
  fill_event(e, pid, kind, h, 0);
  if (n > 0 && n <= PATH_MAX_LEN) bpf_probe_read_kernel(e->path, n, src);
  bpf_ringbuf_submit(e, 0);
}

static __always_inline void emit_owned(__u64 owner, __u32 root, __u32 pid, __u32 kind, __u64 h, const void *src,
                                       __u32 n) {
  emit_into(ring_reserve(owner, root), pid, kind, h, src, n);
}

// As emit_owned, for an act of the acting thread: charged to its share.
static __always_inline void emit_for(__u32 root, __u32 pid, __u32 kind, __u64 h, const void *src, __u32 n) {
  emit_into(act_reserve(root), pid, kind, h, src, n);
}

// As emit_for, for the tree whose root is pid.
static __always_inline void emit(__u32 pid, __u32 kind, __u64 h, const void *src, __u32 n) {
  emit_for(pid, pid, kind, h, src, n);
}

static __always_inline int refuse_foreign_ns(__u32 pid, __u32 kind) {
  char marker[16] = "[ns:non-init]";
  emit(pid, kind, 0, marker, 14);
  return -EPERM;
}

static __always_inline int preauth_live(__u32 pid, __u32 kind, __u64 h) {
  struct preauth_key key = {.pid = pid, .kind = kind, .target_hash = h};
  struct preauth *pa = bpf_map_lookup_elem(&preauth_map, &key);
  return pa && bpf_ktime_get_ns() < pa->expires_ns;
}

// Whether an approval given to the watch root of one of the acting process's
// ancestors covers it. A process refused before its own watch landed was
// reported under the root it inherited at fork, and that root is what the
// broker approved; its retry, judged after the watch landed, is keyed on its
// own pid. Walked only once the direct lookup missed.
static __noinline int preauth_of_ancestors(__u32 p, __u32 kind, __u64 h) {
  struct task_struct *t = bpf_get_current_task_btf();
  __u32 strict = 0;
#pragma unroll
  for (int i = 1; i <= ANCESTOR_DEPTH; i++) {
    t = t->real_parent;
    if (!t) return 0;
    __u32 pid = t->tgid;
    if (pid == 0) return 0;
    __u32 root = lookup_watch(pid, &strict);
    if (root && root != p && preauth_live(root, kind, h)) return 1;
  }
  return 0;
}

// A live pre-authorisation for the acting process, reported under watched
// pid p, or given to the acting process by its own pid (an exec is reported
// under it).
static __always_inline int preauth_for(__u32 p, __u32 kind, __u64 h) {
  __u32 me = acting_pid();
  return preauth_live(p, kind, h) || (me != p && preauth_live(me, kind, h)) || preauth_of_ancestors(p, kind, h);
}

// x masked to a buffer index in a way the compiler cannot drop when it
// already knows the bound: the verifier needs to see the mask itself.
static __always_inline __u64 idx(__u64 x) {
  asm volatile("%0 &= 255" : "+r"(x));
  return x;
}

// As emit_for, naming the first len bytes of src (fewer than PATH_MAX_LEN):
// the rest of a rendering buffer is not part of the name.
// file: the file an approval of the event is bound to, or null.
static __always_inline void emit_name_for(__u32 root, __u32 pid, __u32 kind, __u64 h, const char *src, __u32 len,
                                          struct inode *file) {
  struct event *e = act_reserve(root);
  if (!e) return;
  fill_event(e, pid, kind, h, file);
  if (len > 0 && len < PATH_MAX_LEN) bpf_probe_read_kernel(e->path, idx(len), src);
  bpf_ringbuf_submit(e, 0);
}

static __always_inline void emit_name(__u32 pid, __u32 kind, __u64 h, const char *src, __u32 len) {
  emit_name_for(pid, pid, kind, h, src, len, 0);
}

// Whether inode is the file an approval was bound to (dev 0: a file user
// space named by its path, whose device a stat may report otherwise).
static __always_inline int same_file(const struct preauth *pa, struct inode *inode) {
  if (!inode) return 0;
  return inode->i_ino == pa->ino && (pa->dev == 0 || inode->i_sb->s_dev == pa->dev) &&
         inode_ctime_ns(inode) == pa->ctime_ns;
}

// A live approval of act kind on target h given to the acting process
// itself (never to its parent, its children or a process that had its pid
// before), and, when it was bound to a file, on that file still.
static __always_inline int preauth_mine(__u32 kind, __u64 h, struct inode *inode) {
  struct task_struct *t = bpf_get_current_task_btf();
  struct preauth_key key = {.pid = t->tgid, .kind = kind, .target_hash = h};
  struct preauth *pa = bpf_map_lookup_elem(&preauth_map, &key);
  if (!pa || bpf_ktime_get_ns() >= pa->expires_ns) return 0;
  if (pa->proc != process_key(t)) return 0;
  return pa->ino == 0 || same_file(pa, inode);
}

// An exec by the acting process (of the tree of watched pid p) of the
// program file (its name in path, len bytes): trust, then the process's own
// approval for this very file, else an event naming the process and the
// file, and a refusal.
static __always_inline int decide_exec(__u64 h, __u32 p, const char *path, __u32 len, struct inode *file) {
  if (bpf_map_lookup_elem(&trust_paths, &h)) return 0;
  if (preauth_mine(KIND_EXEC, h, file)) return 0;
  emit_name_for(p, acting_pid(), KIND_EXEC, h, path, len, file);
  return -EPERM;
}

static __always_inline int root_proof_on(void) {
  __u32 zero = 0;
  __u32 *on = bpf_map_lookup_elem(&stop_protect, &zero);
  return on && *on != 0;
}

static __always_inline int operator_unlocked(void) {
  __u32 zero = 0;
  __u64 *until = bpf_map_lookup_elem(&daemon_unlock, &zero);
  return until && *until != 0 && bpf_ktime_get_ns() < *until;
}

static __always_inline int has_prefix(const char *s, __u32 len, const char *p, __u32 plen) {
  if (len < plen) return 0;
  for (__u32 i = 0; i < plen; i++) {
    if (s[i] != p[i]) return 0;
  }
  return 1;
}

static __always_inline int has_suffix(const char *s, __u32 len, const char *p, __u32 plen) {
  if (len < plen || len > PATH_MAX_LEN) return 0;
  for (__u32 i = 0; i < plen; i++) {
    if (s[(len - plen + i) & (PATH_MAX_LEN - 1)] != p[i]) return 0;
  }
  return 1;
}

#define PREFIX(s, len, lit) has_prefix(s, len, lit, sizeof(lit) - 1)

static __always_inline int system_lib_path(const char *s, __u32 len) {
  return PREFIX(s, len, "/lib/") || PREFIX(s, len, "/lib64/") || PREFIX(s, len, "/usr/lib/") ||
         PREFIX(s, len, "/usr/lib64/");
}

// Path length without the terminating NUL that bpf_d_path counts.
static __always_inline __u32 path_len(const char *buf, long n) {
  __u32 len = n > PATH_MAX_LEN ? PATH_MAX_LEN : (__u32)n;
  if (len > 0 && buf[(len - 1) & (PATH_MAX_LEN - 1)] == 0) len--;
  return len;
}

// A file whose history-name exemption cannot reach another file: a regular
// file with a single link.
static __always_inline int single_regular(struct inode *inode) {
  if (!inode) return 0;
  umode_t mode = inode->i_mode;
  unsigned int nlink = inode->i_nlink;
  return (mode & S_IFMT) == S_IFREG && nlink == 1;
}

// Whether path (len bytes) lies beneath the host-state directory.
static __always_inline int under_state_dir(const char *path, __u32 len) {
  __u32 zero = 0;
  struct state_dir_name *s = bpf_map_lookup_elem(&state_dir, &zero);
  if (!s || s->len == 0 || s->len > len || s->len > PATH_MAX_LEN) return 0;
  for (__u32 i = 0; i < PATH_MAX_LEN; i++) {
    if (i >= s->len) break;
    if (path[i & (PATH_MAX_LEN - 1)] != s->path[i & (PATH_MAX_LEN - 1)]) return 0;
  }
  return 1;
}

// The decision for an access (ACCESS_*) to path (rendered, len bytes, hash
// h) by the acting process of the tree of watched pid p: a read that trust
// and the system classes have not let through, or a change of its contents,
// name or metadata. Trust does not enter: it lets a program run and a file
// be read, never be changed. history: which "/.bash_history" exemption may
// apply (for an existing name, inode is its file). The refusal names the
// acting process and the access: its approval covers that alone.
static __always_inline int decide_write(const char *path, __u32 len, __u64 h, __u32 p, struct inode *inode,
                                        int history, __u32 access) {
  if (bpf_map_lookup_elem(&quarantined_paths, &h)) return -EPERM;
#define OPEN_FOLDER(lit) || PREFIX(path, len, lit)
  if (0 QV_OPEN_FOLDERS(OPEN_FOLDER)) return 0;
#undef OPEN_FOLDER
  if (len == 9 && PREFIX(path, len, "/dev/null")) return 0;
  if (history != HISTORY_NO && has_suffix(path, len, "/.bash_history", 14) &&
      (history == HISTORY_NEW || single_regular(inode)) && !under_state_dir(path, len))
    return 0;
  if (preauth_mine(FILE_KIND(access), h, inode)) return 0;
  emit_name_for(p, acting_pid(), FILE_KIND(access), h, path, len, 0);
  return -EPERM;
}

// ---- file open and exec --------------------------------------------------

SEC("lsm/file_open")
int BPF_PROG(quorvance_file_open, struct file *file, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  if (!in_init_mnt_ns()) return refuse_foreign_ns(p, KIND_FILE_OPEN);

  __u64 buf[PATH_MAX_LEN / 8] = {};
  char *path = (char *)buf;
  long n = bpf_d_path((struct path *)&file->f_path, path, PATH_MAX_LEN);
  // A path the kernel cannot render whole (too long, or unresolvable) cannot
  // be matched against trust: refuse it.
  if (n < 0 || n >= PATH_MAX_LEN) {
    emit(p, KIND_FILE_OPEN, 0, path, PATH_MAX_LEN);
    return -EPERM;
  }
  if (n >= 11 && PREFIX(path, (__u32)n, "anon_inode:")) return 0;
  __u32 len = path_len(path, n);
  __u64 h = hash_buf((const __u8 *)path, len, PATH_MAX_LEN - 1);

  int writing = (file->f_flags & O_WRITE_MASK) != 0;
  if (!writing) {
    if (bpf_map_lookup_elem(&quarantined_paths, &h)) return -EPERM;
    // A tree watched only through watched_pids_lite may read anything not
    // quarantined; system libraries may be read, never replaced.
    if (!find_watched_strict()) return 0;
    if (system_lib_path(path, len)) return 0;
    // Trust covers reading.
    if (bpf_map_lookup_elem(&trust_paths, &h)) return 0;
  }
  return decide_write(path, len, h, p, file->f_inode, HISTORY_EXISTING, writing ? ACCESS_WRITE : ACCESS_READ);
}

// One step of the search for an ELF interpreter's file name: "ld.so", or
// "ld-" followed by ".so" somewhere in the name. Runs under bpf_loop, so its
// body is verified once however long the path.
struct loader_scan {
  __u64 path[PATH_MAX_LEN / 8];
  __u32 len;
  int ld;   // the current name begins with "ld-"
  int hit;  // the name seen so far is an interpreter's
};

static long loader_step(__u32 i, void *ctx) {
  struct loader_scan *c = ctx;
  const char *s = (const char *)c->path;
  if (i >= c->len || i >= PATH_MAX_LEN) return 1;
  char ch = s[idx(i)];
  if (ch == '/') {
    c->ld = s[idx(i + 1)] == 'l' && s[idx(i + 2)] == 'd' && s[idx(i + 3)] == '-';
    c->hit = i + 6 == c->len && s[idx(i + 1)] == 'l' && s[idx(i + 2)] == 'd' && s[idx(i + 3)] == '.' &&
             s[idx(i + 4)] == 's' && s[idx(i + 5)] == 'o';
  } else if (c->ld && ch == '.' && s[idx(i + 1)] == 's' && s[idx(i + 2)] == 'o') {
    c->hit = 1;
  }
  return 0;
}

SEC("lsm/bprm_check_security")
int BPF_PROG(quorvance_bprm_check, struct linux_binprm *bprm, int ret) {
  if (ret) return lsm_ret(ret);
  struct file *file = bprm->file;
  if (!file) return 0;
  __u32 p = find_watched_ancestor_any();
  if (!p) {
    __u32 zero = 0;
    __u32 *q = bpf_map_lookup_elem(&bins_quarantined, &zero);
    if (!q || *q == 0) return 0;
  }

  struct loader_scan scan = {};
  char *path = (char *)scan.path;
  long n = bpf_d_path((struct path *)&file->f_path, path, PATH_MAX_LEN);
  if (n < 0 || n >= PATH_MAX_LEN) {
    // Quarantine is keyed by the rendered path, so an unrendered one can only
    // matter to a watched process.
    if (!p) return 0;
    emit(p, KIND_EXEC, 0, path, PATH_MAX_LEN);
    return -EPERM;
  }
  __u32 len = path_len(path, n);
  __u64 h = hash_buf((const __u8 *)path, len, PATH_MAX_LEN - 1);
  if (bpf_map_lookup_elem(&quarantined_bins, &h)) {
    emit_for(p, acting_pid(), KIND_EXEC, h, path, PATH_MAX_LEN);
    return -EPERM;
  }
  if (!p) return 0;
  if (!in_init_mnt_ns()) return refuse_foreign_ns(p, KIND_EXEC);
  if (system_lib_path(path, len) || PREFIX(path, len, "/usr/bin/") || PREFIX(path, len, "/usr/sbin/") ||
      PREFIX(path, len, "/bin/") || PREFIX(path, len, "/sbin/")) {
    // The dynamic loader runs whatever file it is given: executing it
    // directly is decided like any other program.
    scan.len = len;
    bpf_loop(PATH_MAX_LEN, loader_step, &scan, 0);
    if (!scan.hit) return 0;
  }
  // The event names the process that execs, not the watch root it may still
  // report under (a child whose own watch has not landed), and the file: the
  // prompt and the audit name them, and its approval covers that process's
  // exec of that file alone.
  return decide_exec(h, p, path, len, file->f_inode);
}

// ---- links, renames, unlinks and truncation ------------------------------

// Scratch layout: names are prepended into [0, PATH_MAX_LEN); the finished
// path is built at RENDER_OUT, with room after it for a masked append.
#define RENDER_OUT (2 * PATH_MAX_LEN)

// What a walk needs of one dentry.
struct dentry_ref {
  struct dentry *parent;
  __u32 len;
  const unsigned char *name;
};

// Reads d's parent and name with typed loads (a fault reads as 0, and a
// zero length is accepted by no rendering): no helper call per component.
static __always_inline void read_dentry(struct dentry *d, struct dentry_ref *o) {
  o->parent = d->d_parent;
  o->len = d->d_name.len;
  o->name = d->d_name.name;
}

// The state of one walk, advanced one path component (or one mount
// crossing) per bpf_loop step so that its body is verified once.
struct render_walk {
  char *r;                  // scratch: names are prepended below PATH_MAX_LEN
  struct dentry *d;         // the next dentry to name
  struct vfsmount *vm;      // its mount
  struct mount *mnt;        // the same mount, as the enclosing structure
  struct dentry *mnt_root;  // the root dentry of that mount
  struct dentry *fs_root;   // the current task's root, where rendering ends
  struct vfsmount *fs_root_mnt;
  __u64 mnt_off;            // offset of struct vfsmount within struct mount
  __u32 pos;                // start of the rendered text within r
  int state;                // 0 walking, 1 done, -1 cannot be rendered
};

static long render_step(__u32 i, void *ctx) {
  struct render_walk *w = ctx;
  struct dentry *d = w->d;
  if (d == w->fs_root && w->vm == w->fs_root_mnt) {
    w->state = 1;
    return 1;
  }
  struct dentry_ref dr;
  read_dentry(d, &dr);
  if (d == w->mnt_root || d == dr.parent) {
    if (d != w->mnt_root) {  // not reachable from a mount root
      w->state = -1;
      return 1;
    }
    // Locals, not fields of w: a CO-RE read relocates every access in it.
    struct mount *mnt = w->mnt;
    struct mount *up = BPF_CORE_READ(mnt, mnt_parent);
    if (!up || up == mnt) {  // the namespace root: the host's, or a foreign tree's
      w->state = foreign_mount(mnt) ? -1 : 1;
      return 1;
    }
    w->d = BPF_CORE_READ(mnt, mnt_mountpoint);
    w->mnt = up;
    struct vfsmount *vm = (struct vfsmount *)((char *)up + w->mnt_off);
    w->vm = vm;
    w->mnt_root = BPF_CORE_READ(vm, mnt_root);
    return 0;
  }
  __u32 nlen = dr.len;
  __u32 pos = w->pos;
  // Keep two bytes: the leading "/" and the NUL that bpf_d_path counts.
  if (nlen == 0 || nlen + 2 > pos || pos > PATH_MAX_LEN) {
    w->state = -1;
    return 1;
  }
  pos -= nlen;
  bpf_probe_read_kernel(w->r + idx(pos), idx(nlen), dr.name);
  pos--;
  w->r[idx(pos)] = '/';
  w->pos = pos;
  w->d = dr.parent;
  return 0;
}

// Per-hook naming state: the scratch, the current task's root, and the
// directory whose text the start of out holds, so that names in one
// directory walk it once.
struct namer {
  char *r;
  struct dentry *fs_root;
  struct vfsmount *fs_root_mnt;
  struct vfsmount *vm;      // the mount mnt_root belongs to
  struct dentry *mnt_root;
  struct dentry *dir;       // the directory in out, 0 when none
  struct vfsmount *dir_vm;  // and its mount
  __u32 dl;                 // its length ("/" counts as none)
};

// Walks from d (within mount vm) up to the current task's root in at most
// steps steps, prepending the names below r + PATH_MAX_LEN as bpf_d_path
// would render them. Returns the start of the text, or -1 when it is 255
// bytes or longer or cannot be rendered.
static __always_inline long render_walk(struct namer *n, struct dentry *d, struct vfsmount *vm,
                                        struct dentry *mnt_root, __u32 steps) {
  struct render_walk w = {
      .r = n->r,
      .d = d,
      .vm = vm,
      .mnt_off = bpf_core_field_offset(struct mount, mnt),
      .fs_root = n->fs_root,
      .fs_root_mnt = n->fs_root_mnt,
      .mnt_root = mnt_root,
      .pos = PATH_MAX_LEN,
  };
  w.mnt = (struct mount *)((char *)vm - w.mnt_off);
  bpf_loop(steps, render_step, &w, 0);
  if (w.state != 1) return -1;
  __u32 pos = w.pos;
  if (pos == PATH_MAX_LEN) {
    pos--;
    n->r[idx(pos)] = '/';
  }
  if (pos < 2 || pos > PATH_MAX_LEN) return -1;
  return pos;
}

// Renders the name of d within mount vm into out (r + RENDER_OUT) as
// bpf_d_path would, up to the current task's root. Returns its length, or
// -1 when it is 255 bytes or longer or cannot be rendered. The rendering
// equals a walk from d itself: the directory's text is reused only when d's
// first step would name d within it.
static __always_inline long render_name(struct namer *n, struct dentry *d, struct vfsmount *vm) {
  char *out = n->r + RENDER_OUT;
  if (vm != n->vm) {
    n->vm = vm;
    // Read through the helper: vm may have been found rather than handed in.
    n->mnt_root = BPF_CORE_READ(vm, mnt_root);
  }
  struct dentry_ref dr;
  read_dentry(d, &dr);
  if ((d == n->fs_root && vm == n->fs_root_mnt) || d == n->mnt_root || d == dr.parent) {
    // The root, a mount root or a detached entry: render it whole.
    n->dir = 0;
    long pos = render_walk(n, d, vm, n->mnt_root, RENDER_DEPTH);
    if (pos < 0) return -1;
    __u32 len = PATH_MAX_LEN - (__u32)pos;
    bpf_probe_read_kernel(out, idx(len), n->r + idx(pos));
    out[idx(len)] = 0;
    return len;
  }
  if (!n->dir || dr.parent != n->dir || vm != n->dir_vm) {
    // One step of the walk is d's own name.
    long pos = render_walk(n, dr.parent, vm, n->mnt_root, RENDER_DEPTH - 1);
    if (pos < 0) {
      n->dir = 0;
      return -1;
    }
    __u32 dl = PATH_MAX_LEN - (__u32)pos;
    bpf_probe_read_kernel(out, idx(dl), n->r + idx(pos));
    n->dir = dr.parent;
    n->dir_vm = vm;
    n->dl = dl == 1 ? 0 : dl;
  }
  __u32 base = n->dl;
  __u32 nlen = dr.len;
  // As the walk: at most 254 bytes, the NUL that bpf_d_path counts aside.
  if (nlen == 0 || base + 1 + nlen > PATH_MAX_LEN - 2) return -1;
  out[idx(base)] = '/';
  bpf_probe_read_kernel(out + idx(base + 1), idx(nlen), dr.name);
  __u32 len = base + 1 + nlen;
  out[idx(len)] = 0;
  return len;
}

// Starts naming for the current task: its scratch and root. 0 when the
// scratch cannot be had.
static __always_inline int namer_init(struct namer *n) {
  struct task_struct *task = bpf_get_current_task_btf();
  struct render_buf *rb = bpf_task_storage_get(&render_scratch, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!rb) return 0;
  n->r = rb->b;
  n->fs_root = task->fs->root.dentry;
  n->fs_root_mnt = task->fs->root.mnt;
  n->vm = 0;
  n->mnt_root = 0;
  n->dir = 0;
  n->dir_vm = 0;
  n->dl = 0;
  return 1;
}

// Decides a change of the name d (in mount vm) by watched pid p like a write
// open of it, as the access it is, with the history-name exemption history.
static __always_inline int decide_name(struct namer *n, struct dentry *d, struct vfsmount *vm, __u32 p,
                                       int history, __u32 access) {
  long len = render_name(n, d, vm);
  char *out = n->r + RENDER_OUT;
  if (len <= 0) {
    emit(p, KIND_FILE_OPEN, 0, 0, 0);
    return -EPERM;
  }
  __u64 h = hash_buf((const __u8 *)out, (__u32)len, PATH_MAX_LEN - 1);
  return decide_write(out, (__u32)len, h, p, history == HISTORY_EXISTING ? d->d_inode : 0, history, access);
}

// The watched pid of the acting process for a name change and its naming
// state, or a refusal through *verdict (a foreign mount namespace, or no
// scratch to name in).
static __always_inline __u32 name_change_actor(int *verdict, struct namer *n) {
  *verdict = 0;
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  if (!in_init_mnt_ns()) {
    *verdict = refuse_foreign_ns(p, KIND_FILE_OPEN);
    return 0;
  }
  if (!namer_init(n)) {
    emit(p, KIND_FILE_OPEN, 0, 0, 0);
    *verdict = -EPERM;
    return 0;
  }
  return p;
}

// Decides one name change (d in mount vm) of the acting process, when it is
// watched, like a write open of that name.
static __always_inline int decide_one_name(struct dentry *d, struct vfsmount *vm, int history, __u32 access) {
  int verdict;
  struct namer n;
  __u32 p = name_change_actor(&verdict, &n);
  if (!p) return verdict;
  return decide_name(&n, d, vm, p, history, access);
}

SEC("lsm/path_link")
int BPF_PROG(quorvance_path_link, struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry,
             int ret) {
  if (ret) return lsm_ret(ret);
  int verdict;
  struct namer n;
  __u32 p = name_change_actor(&verdict, &n);
  if (!p) return verdict;
  struct vfsmount *vm = new_dir->mnt;  // a link never crosses mounts
  verdict = decide_name(&n, old_dentry, vm, p, HISTORY_EXISTING, ACCESS_WRITE);
  if (verdict) return verdict;
  return decide_name(&n, new_dentry, vm, p, HISTORY_NO, ACCESS_CREATE);
}

SEC("lsm/path_rename")
int BPF_PROG(quorvance_path_rename, const struct path *old_dir, struct dentry *old_dentry,
             const struct path *new_dir, struct dentry *new_dentry, unsigned int flags, int ret) {
  if (ret) return lsm_ret(ret);
  int verdict;
  struct namer n;
  __u32 p = name_change_actor(&verdict, &n);
  if (!p) return verdict;
  // The old name goes; the new one is made, or replaces (writes) a file.
  verdict = decide_name(&n, old_dentry, old_dir->mnt, p, HISTORY_EXISTING, ACCESS_DELETE);
  if (verdict) return verdict;
  return decide_name(&n, new_dentry, new_dir->mnt, p, HISTORY_NO,
                     new_dentry->d_inode ? ACCESS_WRITE : ACCESS_CREATE);
}

SEC("lsm/path_unlink")
int BPF_PROG(quorvance_path_unlink, const struct path *dir, struct dentry *dentry, int ret) {
  if (ret) return lsm_ret(ret);
  return decide_one_name(dentry, dir->mnt, HISTORY_EXISTING, ACCESS_DELETE);
}

SEC("lsm/path_truncate")
int BPF_PROG(quorvance_path_truncate, const struct path *path, int ret) {
  if (ret) return lsm_ret(ret);
  return decide_one_name(path->dentry, path->mnt, HISTORY_EXISTING, ACCESS_WRITE);
}

// Whether the new entry d is named ".bash_history".
static __always_inline int history_entry(struct dentry *d) {
  if (BPF_CORE_READ(d, d_name.len) != 13) return 0;
  char n[16] = {};
  bpf_probe_read_kernel(n, 13, BPF_CORE_READ(d, d_name.name));
  const char want[] = ".bash_history";
#pragma unroll
  for (int i = 0; i < 13; i++) {
    if (n[i] != want[i]) return 0;
  }
  return 1;
}

// A new file, made by an open that creates or by mknod, is decided like a
// write of its name before it exists: the open's own check comes after the
// file has been made, and would leave it behind when it refuses. A fresh
// history file is always a single regular file.
SEC("lsm/path_mknod")
int BPF_PROG(quorvance_path_mknod, const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev,
             int ret) {
  if (ret) return lsm_ret(ret);
  int verdict;
  struct namer n;
  __u32 p = name_change_actor(&verdict, &n);
  if (!p) return verdict;
  int history = (mode & S_IFMT) == S_IFREG && history_entry(dentry) ? HISTORY_NEW : HISTORY_NO;
  return decide_name(&n, dentry, dir->mnt, p, history, ACCESS_CREATE);
}

// A symbolic link made at a name sends later writes of that name wherever it
// points, so making one is decided like a write of its name. The target text
// is not decided: the writes through the link are, as writes of the target.
// The history-name exemption never holds for a link.
SEC("lsm/path_symlink")
int BPF_PROG(quorvance_path_symlink, const struct path *dir, struct dentry *dentry, const char *old_name,
             int ret) {
  if (ret) return lsm_ret(ret);
  return decide_one_name(dentry, dir->mnt, HISTORY_NO, ACCESS_CREATE);
}

// ---- new directories, removals and metadata ------------------------------
// A new directory is decided like a write of its name, the removal of one
// like the removal of a file. A change of a name's mode, owner, extended
// attributes (a file capability among them), times or inode flags is decided
// like a write of that name, with no history-name exemption: a set-user-id
// bit or a capability would make the history file a program.

SEC("lsm/path_mkdir")
int BPF_PROG(quorvance_path_mkdir, const struct path *dir, struct dentry *dentry, umode_t mode, int ret) {
  if (ret) return lsm_ret(ret);
  return decide_one_name(dentry, dir->mnt, HISTORY_NO, ACCESS_CREATE);
}

SEC("lsm/path_rmdir")
int BPF_PROG(quorvance_path_rmdir, const struct path *dir, struct dentry *dentry, int ret) {
  if (ret) return lsm_ret(ret);
  return decide_one_name(dentry, dir->mnt, HISTORY_NO, ACCESS_DELETE);
}

SEC("lsm/path_chmod")
int BPF_PROG(quorvance_path_chmod, const struct path *path, umode_t mode, int ret) {
  if (ret) return lsm_ret(ret);
  return decide_one_name(path->dentry, path->mnt, HISTORY_NO, ACCESS_ATTR);
}

SEC("lsm/path_chown")
int BPF_PROG(quorvance_path_chown, const struct path *path, __u32 uid, __u32 gid, int ret) {
  if (ret) return lsm_ret(ret);
  return decide_one_name(path->dentry, path->mnt, HISTORY_NO, ACCESS_ATTR);
}

// The inode flags (immutable, append-only, ...) change through an ioctl that
// any descriptor of the file carries, a read-only one included.
SEC("lsm/file_ioctl")
int BPF_PROG(quorvance_file_ioctl, struct file *file, unsigned int cmd, unsigned long arg, int ret) {
  if (ret) return lsm_ret(ret);
  if (cmd != FS_IOC_SETFLAGS && cmd != FS_IOC32_SETFLAGS && cmd != FS_IOC_FSSETXATTR) return 0;
  return decide_one_name(file->f_path.dentry, file->f_path.mnt, HISTORY_NO, ACCESS_ATTR);
}

// The inode hooks are handed a dentry without its mount. A superblock lists
// its mounts: the name is rendered within one of them that belongs to the
// acting task's namespace, a mount of the whole filesystem when there is one.
// Before the list became singly linked it was a list_head of mnt_instance.
struct super_block___list {
  struct list_head s_mounts;
} __attribute__((preserve_access_index));

struct mount___list {
  struct list_head mnt_instance;
} __attribute__((preserve_access_index));

// Mounts of one superblock looked at.
#define MOUNT_SCAN 64

// Addresses are kept as numbers: they are read through the helper, never
// dereferenced.
struct mount_scan {
  __u64 next;      // the next mount, or list node; 0 when done
  __u64 head;      // the list head (list layout only)
  __u64 link_off;  // the list node within struct mount (list layout only)
  __u64 ns;
  __u64 sb_root;
  __u64 whole;  // a mount of the whole filesystem in ns
  __u64 any;    // the first mount in ns
};

static long mount_scan_step(__u32 i, void *ctx) {
  struct mount_scan *s = ctx;
  if (!s->next || s->next == s->head) return 1;
  struct mount *m;
  if (bpf_core_field_exists(struct mount, mnt_next_for_sb)) {
    m = (struct mount *)s->next;
    s->next = (__u64)BPF_CORE_READ(m, mnt_next_for_sb);
  } else {
    struct list_head *node = (struct list_head *)s->next;
    m = (struct mount *)(s->next - s->link_off);
    s->next = (__u64)BPF_CORE_READ(node, next);
  }
  if ((__u64)BPF_CORE_READ(m, mnt_ns) != s->ns) return 0;
  if (!s->any) s->any = (__u64)m;
  if ((__u64)BPF_CORE_READ(m, mnt.mnt_root) == s->sb_root) {
    s->whole = (__u64)m;
    return 1;
  }
  return 0;
}

// A mount of d's filesystem in the acting task's mount namespace, 0 when none.
static __always_inline struct vfsmount *dentry_mount(struct dentry *d) {
  struct super_block *sb = BPF_CORE_READ(d, d_sb);
  struct task_struct *task = bpf_get_current_task_btf();
  struct mount_scan s = {
      .ns = (__u64)BPF_CORE_READ(task, nsproxy, mnt_ns),
      .sb_root = (__u64)BPF_CORE_READ(sb, s_root),
  };
  if (bpf_core_field_exists(struct mount, mnt_next_for_sb)) {
    s.next = (__u64)BPF_CORE_READ(sb, s_mounts);
  } else {
    struct super_block___list *old = (void *)sb;
    s.head = (__u64)sb + bpf_core_field_offset(struct super_block___list, s_mounts);
    s.next = (__u64)BPF_CORE_READ(old, s_mounts.next);
    s.link_off = bpf_core_field_offset(struct mount___list, mnt_instance);
  }
  bpf_loop(MOUNT_SCAN, mount_scan_step, &s, 0);
  __u64 m = s.whole ? s.whole : s.any;
  if (!m) return 0;
  return (struct vfsmount *)(m + bpf_core_field_offset(struct mount, mnt));
}

// Decides a change of d's metadata by the acting process, when it is
// watched, like a write of its name.
static __always_inline int decide_dentry(struct dentry *d) {
  int verdict;
  struct namer n;
  __u32 p = name_change_actor(&verdict, &n);
  if (!p) return verdict;
  struct vfsmount *vm = dentry_mount(d);
  if (!vm) {
    emit(p, KIND_FILE_OPEN, 0, 0, 0);
    return -EPERM;
  }
  return decide_name(&n, d, vm, p, HISTORY_NO, ACCESS_ATTR);
}

// Extended attributes; the first argument (the mount's id mapping) changed
// type across kernels and is not read.
SEC("lsm/inode_setxattr")
int BPF_PROG(quorvance_inode_setxattr, void *idmap, struct dentry *dentry, const char *name, const void *value,
             __u64 size, int flags, int ret) {
  if (ret) return lsm_ret(ret);
  return decide_dentry(dentry);
}

SEC("lsm/inode_removexattr")
int BPF_PROG(quorvance_inode_removexattr, void *idmap, struct dentry *dentry, const char *name, int ret) {
  if (ret) return lsm_ret(ret);
  return decide_dentry(dentry);
}

// Times. Mode and owner were decided by path_chmod and path_chown (the
// kernel's own dropping of set-user-id bits after a write is a mode change
// too), a size by the write open or path_truncate.
static __always_inline int decide_setattr(struct dentry *d, struct iattr *attr) {
  unsigned int valid = attr->ia_valid;
  if (valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_SIZE)) return 0;
  if (!(valid & (ATTR_ATIME | ATTR_MTIME))) return 0;
  return decide_dentry(d);
}

// The hook gained a leading id-mapping argument; the loader keeps the
// program whose arguments the running kernel has.
SEC("lsm/inode_setattr")
int BPF_PROG(quorvance_inode_setattr, struct dentry *dentry, struct iattr *attr, int ret) {
  if (ret) return lsm_ret(ret);
  return decide_setattr(dentry, attr);
}

SEC("lsm/inode_setattr")
int BPF_PROG(quorvance_inode_setattr_idmap, void *idmap, struct dentry *dentry, struct iattr *attr, int ret) {
  if (ret) return lsm_ret(ret);
  return decide_setattr(dentry, attr);
}

// ---- network -------------------------------------------------------------
// Watched processes reach only trusted or pre-authorised destinations, make
// no unusual sockets and pass no descriptors; the two root-cgroup programs
// observe DNS answers and stop TLS connections by server name host-wide.

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10
#define AF_NETLINK 16
#define IPPROTO_TCP_NUM 6
#define IPPROTO_UDP_NUM 17
#define DOT_PORT 853
// Suffixes of a server name looked up for wildcard entries at most: as many
// as a name of SNI_CAP bytes has dots.
#define SNI_DEPTH_MAX 128
#define SNI_EXTENSIONS 24

// The socket target buffer: family (big-endian), address, port (both in
// network order); 8 bytes are hashed for IPv4, 20 for IPv6.
struct sock_target {
  __u64 b[4];
};

// Reads the destination of sa (family fam: 2, or 10 with at least the 24
// bytes that hold address and port) into t and k. An IPv4-mapped IPv6
// address is the IPv4 address it carries: trust, pre-authorisation and
// verdicts are written for that form. Returns the number of bytes to hash, 0
// when the address cannot be read.
static __always_inline __u32 read_target(const void *sa, __u16 fam, struct sock_target *t, struct verdict_key *k) {
  __u8 *tb = (__u8 *)t->b;
  __u8 port[2];
  if (fam == AF_INET) {
    __u8 a[4];
    if (bpf_probe_read_kernel(port, 2, (const char *)sa + 2) || bpf_probe_read_kernel(a, 4, (const char *)sa + 4))
      return 0;
    tb[1] = AF_INET;
    __builtin_memcpy(tb + 2, a, 4);
    tb[6] = port[0];
    tb[7] = port[1];
    __builtin_memcpy(k->addr, a, 4);
    k->family = AF_INET;
    return 8;
  }
  __u32 w[4];
  if (bpf_probe_read_kernel(port, 2, (const char *)sa + 2) || bpf_probe_read_kernel(w, 16, (const char *)sa + 8))
    return 0;
  const __u8 *a = (const __u8 *)w;
  if (w[0] == 0 && w[1] == 0 && w[2] == bpf_htonl(0xffff)) {
    tb[1] = AF_INET;
    __builtin_memcpy(tb + 2, a + 12, 4);
    tb[6] = port[0];
    tb[7] = port[1];
    __builtin_memcpy(k->addr, a + 12, 4);
    k->family = AF_INET;
    return 8;
  }
  tb[1] = AF_INET6;
  __builtin_memcpy(tb + 2, a, 16);
  tb[18] = port[0];
  tb[19] = port[1];
  __builtin_memcpy(k->addr, a, 16);
  k->family = AF_INET6;
  return 20;
}

static __always_inline __u16 target_port(const struct sock_target *t, __u32 n) {
  const __u8 *tb = (const __u8 *)t->b;
  return n == 8 ? ((__u16)tb[6] << 8 | tb[7]) : ((__u16)tb[18] << 8 | tb[19]);
}

// DNS-over-TLS (and over QUIC) while containment is on, or an address that a
// live deny verdict holds.
static __always_inline int egress_denied(const struct sock_target *t, __u32 n, const struct verdict_key *k) {
  __u32 zero = 0;
  __u32 *contain = bpf_map_lookup_elem(&dns_containment, &zero);
  if (contain && *contain && target_port(t, n) == DOT_PORT) return 1;
  struct verdict *v = bpf_map_lookup_elem(&verdict_by_ip, k);
  return v && (v->expires_ns == 0 || v->expires_ns > bpf_ktime_get_ns());
}

// Trust, then a live pre-authorisation of kind 5 for p, else an event
// naming the target buffer and a refusal.
static __always_inline int decide_target(const struct sock_target *t, __u32 n, __u32 p) {
  __u64 h = hash_buf((const __u8 *)t->b, n, sizeof(t->b) - 1);
  if (bpf_map_lookup_elem(&trust_paths, &h)) return 0;
  if (preauth_for(p, KIND_CONNECT, h)) return 0;
  emit(p, KIND_CONNECT, h, t->b, sizeof(t->b));
  return -EPERM;
}

// A unix socket name: its bytes in a zeroed buffer of 128.
struct unix_name {
  __u64 b[16];
};

static __always_inline int connect_unix(const struct sockaddr *address, int addrlen, __u32 p) {
  if (addrlen <= SUN_PATH_OFFSET) return 0;
  __u32 u = (addrlen > 110 ? 110 : (__u32)addrlen) - SUN_PATH_OFFSET;
  struct unix_name name = {};
  char *s = (char *)name.b;
  if (bpf_probe_read_kernel(s, UNIX_PATH_MAX, (const char *)address + SUN_PATH_OFFSET)) return 0;
  __u32 hl = u;
  if (s[0] != 0) {
    // A path name ends at its first NUL within the given length. The
    // helper finds it: a loop here would hand the hash one known length
    // per byte, each verified again.
    if (u == 0) return 0;
    __u64 n = u;
    asm volatile("%0 &= 127" : "+r"(n));  // the verifier must see the bound itself
    long r = bpf_probe_read_kernel_str(s, n + 1, (const char *)address + SUN_PATH_OFFSET);
    if (r < 1) return 0;
    hl = (__u32)r - 1;
  }
  if (hl == 0 || hl > UNIX_PATH_MAX) return 0;
  __u64 h = hash_buf((const __u8 *)s, hl, sizeof(name.b) - 1);
  if (bpf_map_lookup_elem(&trust_paths, &h)) return 0;
  if (preauth_for(p, KIND_CONNECT, h)) return 0;
  struct event *e = act_reserve(p);
  if (e) {
    e->pid = p;
    e->kind |= KIND_CONNECT;
    e->path_hash = h;
    bpf_get_current_comm(e->comm, sizeof(e->comm));
    __builtin_memset(e->path, 0, sizeof(e->path));
    __u64 n = hl;
    asm volatile("%0 &= 127" : "+r"(n));  // the verifier must see the bound itself
    bpf_probe_read_kernel(e->path, n, s);
    bpf_ringbuf_submit(e, 0);
  }
  return -EPERM;
}

// The share the events of a socket's packets count to: the session of its
// last watched user, else root (that user's tree).
static __always_inline __u64 sock_owner(const struct watched_sock *w, __u32 root) {
  return w->session ? OWNER_SESSION | w->session : root;
}

// Marks an inet socket that a watched process uses. Non-zero when the mark
// cannot be made: the use is then refused, as an unmarked socket would pass
// for one no watched process owns.
static __always_inline int mark_watched_sock(struct socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  __u16 fam = sk->__sk_common.skc_family;
  if (fam != AF_INET && fam != AF_INET6) return 0;
  struct watched_sock *w = bpf_sk_storage_get(&watched_socks, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!w) return -EPERM;
  w->pid = acting_pid();
  // The share its packets' events count to, read where the session is at
  // hand: the packet programs see only the socket.
  struct session_mark *m = session_of(bpf_get_current_task_btf());
  w->session = m && !m->supervisor ? m->session : 0;
  return 0;
}

SEC("lsm/socket_connect")
int BPF_PROG(quorvance_socket_connect, struct socket *sock, struct sockaddr *address, int addrlen, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  if (mark_watched_sock(sock)) return -EPERM;
  if (!in_init_mnt_ns()) return refuse_foreign_ns(p, KIND_CONNECT);
  __u16 fam = 0;
  if (bpf_probe_read_kernel(&fam, sizeof(fam), &address->sa_family)) return 0;
  if (fam == AF_UNIX) return connect_unix(address, addrlen, p);
  if (fam != AF_INET && fam != AF_INET6) return 0;
  struct sock_target t = {};
  struct verdict_key k = {};
  __u32 n = read_target(address, fam, &t, &k);
  if (!n) return 0;
  if (egress_denied(&t, n, &k)) {
    emit(p, KIND_CONNECT, 0, t.b, sizeof(t.b));
    return -EPERM;
  }
  return decide_target(&t, n, p);
}

#define SOCK_TYPE_MASK 0xf
#define SOCK_RAW_TYPE 3
#define SOCK_PACKET_TYPE 10

SEC("lsm/socket_create")
int BPF_PROG(quorvance_socket_create, int family, int type, int protocol, int kern, int ret) {
  if (ret) return lsm_ret(ret);
  if (kern) return 0;
  __u32 r = find_watched_root();
  if (!r) return 0;
  if (family == AF_UNIX || family == AF_NETLINK) return 0;
  // A raw IP socket writes its own header (IP_HDRINCL, IPPROTO_RAW), whose
  // destination connect and sendmsg never see: it is as unusual a socket as
  // a packet socket. The event carries the type above the family.
  __u32 t = (__u32)type & SOCK_TYPE_MASK;
  int raw = t == SOCK_RAW_TYPE || t == SOCK_PACKET_TYPE;
  if ((family == AF_INET || family == AF_INET6) && !raw) return 0;
  if (preauth_live(r, KIND_SOCKET_CREATE, 0)) return 0;
  __u64 what = (__u32)family;
  if (family == AF_INET || family == AF_INET6) what |= (__u64)t << 32;
  emit(r, KIND_SOCKET_CREATE, what, 0, 0);
  return -EPERM;
}

// Descriptors travel over unix sockets in control messages; any control
// buffer on one is refused unless kind 9 is pre-authorised for the tree.
static __always_inline int fd_pass_check(__u16 own, struct msghdr *msg, __u32 p, int send) {
  if (own != AF_UNIX) return 0;
  if (!in_init_mnt_ns()) return refuse_foreign_ns(p, KIND_FD_PASS);
  if (msg->msg_controllen == 0) return 0;
  __u32 r = find_watched_root();
  if (!r) r = p;
  if (preauth_live(r, KIND_FD_PASS, 0)) return 0;
  char dir[16] = "[scm_recv]";
  if (send) {
    dir[5] = 's';
    dir[6] = 'e';
    dir[7] = 'n';
    dir[8] = 'd';
  }
  emit(r, KIND_FD_PASS, 0, dir, 11);
  return -EPERM;
}

SEC("lsm/socket_sendmsg")
int BPF_PROG(quorvance_socket_sendmsg, struct socket *sock, struct msghdr *msg, int size, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  if (mark_watched_sock(sock)) return -EPERM;
  // Typed loads of the kernel's own structures, not probe reads.
  void *name = msg->msg_name;
  int namelen = msg->msg_namelen;
  __u16 own = sock->sk->__sk_common.skc_family;
  if (name && namelen > SUN_PATH_OFFSET && own == AF_UNIX) {
    // A datagram to a named unix socket reaches it as a connect would.
    __u16 fam = 0;
    bpf_probe_read_kernel(&fam, sizeof(fam), name);
    if (fam == AF_UNIX) {
      if (!in_init_mnt_ns()) return refuse_foreign_ns(p, KIND_CONNECT);
      int v = connect_unix(name, namelen, p);
      if (v) return v;
    }
  } else if (name && namelen >= 16) {
    __u16 fam = 0;
    bpf_probe_read_kernel(&fam, sizeof(fam), name);
    // An IPv4 datagram socket takes an unspecified family as IPv4; an IPv6
    // one needs only the 24 bytes that hold address and port.
    if (fam == AF_UNSPEC && own == AF_INET) fam = AF_INET;
    if (fam == AF_INET || (fam == AF_INET6 && namelen >= 24)) {
      if (!in_init_mnt_ns()) return refuse_foreign_ns(p, KIND_CONNECT);
      struct sock_target t = {};
      struct verdict_key k = {};
      __u32 n = read_target(name, fam, &t, &k);
      if (n) {
        if (egress_denied(&t, n, &k)) {
          emit(p, KIND_CONNECT, 0, t.b, sizeof(t.b));
          return -EPERM;
        }
        int v = decide_target(&t, n, p);
        if (v) return v;
      }
    }
  }
  return fd_pass_check(own, msg, p, 1);
}

SEC("lsm/socket_recvmsg")
int BPF_PROG(quorvance_socket_recvmsg, struct socket *sock, struct msghdr *msg, int size, int flags, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  if (mark_watched_sock(sock)) return -EPERM;
  return fd_pass_check(sock->sk->__sk_common.skc_family, msg, p, 0);
}

#define DNS_PORT 53

// A watched process binds no DNS port: an answer from it would pass for the
// resolver's. Its inet datagram sockets are marked at bind as at every use.
SEC("lsm/socket_bind")
int BPF_PROG(quorvance_socket_bind, struct socket *sock, struct sockaddr *address, int addrlen, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  __u16 own = sock->sk->__sk_common.skc_family;
  if (own != AF_INET && own != AF_INET6) return 0;
  if (mark_watched_sock(sock)) return -EPERM;
  // Port and address sit where both address forms keep them; an IPv4
  // socket also binds an unspecified family as IPv4.
  if (addrlen < 4) return 0;
  __u16 port = 0;
  if (bpf_probe_read_kernel(&port, sizeof(port), (const char *)address + 2)) return -EPERM;
  if (port != bpf_htons(DNS_PORT)) return 0;
  struct sock_target t = {};
  struct verdict_key k = {};
  read_target(address, own, &t, &k);
  emit(p, KIND_CONNECT, 0, t.b, sizeof(t.b));
  return -EPERM;
}

// Where the transport header of an IP packet starts, its protocol, and the
// family; 0 when the packet is neither IPv4 nor IPv6 or cannot be read.
struct ip_info {
  __u32 l4;
  __u8 proto;
  __u16 family;
};

// Copies n (a constant) bytes at off of the packet into dst: straight from
// the linear part when they lie in it (the headers nearly always do), else
// through the helper. Non-zero when the packet is shorter.
static __always_inline long pkt_read(struct __sk_buff *skb, __u32 off, void *dst, __u32 n) {
  if (off < 256) {
    __u8 *p = (__u8 *)(long)skb->data + off;
    if (p + n <= (__u8 *)(long)skb->data_end) {
      __builtin_memcpy(dst, p, n);
      return 0;
    }
  }
  return bpf_skb_load_bytes(skb, off, dst, n);
}

static __always_inline int ip_parse(struct __sk_buff *skb, struct ip_info *ip) {
  __u8 vhl;
  if (pkt_read(skb, 0, &vhl, 1)) return 0;
  if ((vhl >> 4) == 4) {
    if (pkt_read(skb, 9, &ip->proto, 1)) return 0;
    ip->l4 = (vhl & 0xf) * 4;
    ip->family = AF_INET;
    return ip->l4 >= 20;
  }
  if ((vhl >> 4) == 6) {
    if (pkt_read(skb, 6, &ip->proto, 1)) return 0;
    ip->l4 = 40;
    ip->family = AF_INET6;
    return 1;
  }
  return 0;
}

// IPv6 extension headers the server-name gate follows to the transport
// header: at most IP6_EXT_MAX of them, as many as socket options can ask
// for and more.
#define IP6_EXT_MAX 8
#define NH_HOPOPTS 0
#define NH_ROUTING 43
#define NH_FRAGMENT 44
#define NH_ESP 50
#define NH_AH 51
#define NH_DSTOPTS 60
#define NH_MOBILITY 135
#define NH_HIP 139
#define NH_SHIM6 140

static __always_inline int ip6_ext(__u8 nh) {
  return nh == NH_HOPOPTS || nh == NH_ROUTING || nh == NH_FRAGMENT || nh == NH_ESP || nh == NH_AH ||
         nh == NH_DSTOPTS || nh == NH_MOBILITY || nh == NH_HIP || nh == NH_SHIM6;
}

// Follows the extension headers of an IPv6 packet parsed by ip_parse, so
// that l4 and proto are those of the transport header. Non-zero when it
// cannot be found: a fragment or an encrypted payload hides it, a header
// cannot be read, or the chain is longer than the walk.
static __always_inline int ip6_follow(struct __sk_buff *skb, struct ip_info *ip) {
  for (int i = 0; i < IP6_EXT_MAX; i++) {
    __u8 nh = ip->proto;
    if (!ip6_ext(nh)) return 0;
    if (nh == NH_FRAGMENT || nh == NH_ESP) return 1;
    __u8 h[2];  // next header, length
    if (pkt_read(skb, ip->l4, h, 2)) return 1;
    ip->proto = h[0];
    // An authentication header counts 4-byte words beyond its first two,
    // the others 8-byte units beyond their first.
    ip->l4 += nh == NH_AH ? ((__u32)h[1] + 2) * 4 : ((__u32)h[1] + 1) * 8;
  }
  return ip6_ext(ip->proto);
}

// Whether the packet's socket is one a watched process used; never for a
// packet without a full socket of its own.
static __always_inline int skb_sock_marked(struct __sk_buff *skb) {
  struct bpf_sock *sk = skb->sk;
  if (!sk) return 0;
  sk = bpf_sk_fullsock(sk);
  if (!sk) return 0;
  return bpf_sk_storage_get(&watched_socks, sk, 0, 0) != 0;
}

static __always_inline void dns_drop(__u32 why) {
  __u64 *n = bpf_map_lookup_elem(&dns_drops, &why);
  if (n) *n += 1;
}

// Whether a watched process used the socket of a packet; also when the
// packet's socket is not known.
static __always_inline __u8 skb_sock_watched(struct __sk_buff *skb) {
  struct bpf_sock *sk = skb->sk;
  if (!sk) return 1;
  sk = bpf_sk_fullsock(sk);
  if (!sk) return 1;
  return bpf_sk_storage_get(&watched_socks, sk, 0, 0) != 0;
}

// An answer leaving a socket a watched process used (its port 53 reached
// some other way than a bind): the query it answers is marked, so that no
// answer to it changes trust.
static __always_inline void mark_answered_by_watched(struct __sk_buff *skb, struct ip_info *ip, __u16 dport) {
  if (!skb_sock_watched(skb)) return;
  struct dns_query_key k = {};
  k.family = ip->family;
  k.port = dport;
  if (ip->family == AF_INET ? pkt_read(skb, 12, k.addr, 4) : pkt_read(skb, 8, k.addr, 16)) return;
  if (pkt_read(skb, ip->l4 + 8, &k.id, 2)) return;
  struct dns_query *q = bpf_map_lookup_elem(&dns_queries, &k);
  if (q) q->from_watched = 1;
}

// Every UDP datagram to port 53 leaving a process of the host: its head is
// kept under {resolver, source port, id} for the answer to match. Every
// datagram from port 53 is looked at for who sent it.
SEC("cgroup_skb/egress")
int quorvance_dns_query(struct __sk_buff *skb) {
  struct ip_info ip = {};
  if (!ip_parse(skb, &ip) || ip.proto != IPPROTO_UDP_NUM) return 1;
  __u16 ports[2];
  if (pkt_read(skb, ip.l4, ports, 4)) return 1;
  if (ports[0] == bpf_htons(DNS_PORT)) mark_answered_by_watched(skb, &ip, ports[1]);
  if (ports[1] != bpf_htons(DNS_PORT)) return 1;
  __u32 off = ip.l4 + 8;
  if (skb->len < off + 12) return 1;
  struct dns_query_key k = {};
  k.family = ip.family;
  if (ip.family == AF_INET ? pkt_read(skb, 16, k.addr, 4) : pkt_read(skb, 24, k.addr, 16)) return 1;
  k.port = ports[0];
  if (pkt_read(skb, off, &k.id, 2)) return 1;
  // The cgroup's budget: the time it is spent up to may run ahead of now by
  // at most a burst (races between CPUs only blur it slightly).
  __u64 cg = bpf_skb_cgroup_id(skb);
  __u64 now = bpf_ktime_get_ns();
  __u64 *spent = bpf_map_lookup_elem(&dns_query_budget, &cg);
  __u64 t = spent && *spent > now ? *spent : now;
  if (t > now + DNS_QUERY_BURST_NS) {
    dns_drop(DNS_DROP_QUERY_RATE);
    // Unrecorded, its answer would reach a watched process unseen: one for
    // a denied name without its deny verdict. Such a query does not leave.
    return skb_sock_watched(skb) ? 0 : 1;
  }
  t += DNS_QUERY_EVERY_NS;
  if (spent)
    *spent = t;
  else
    bpf_map_update_elem(&dns_query_budget, &cg, &t, BPF_ANY);
  // Inserted zeroed, then filled in the map's own slot: the head is copied
  // from the packet once.
  struct dns_query zero = {};
  if (bpf_map_update_elem(&dns_queries, &k, &zero, BPF_ANY)) return 1;
  struct dns_query *q = bpf_map_lookup_elem(&dns_queries, &k);
  if (!q) return 1;
  __u32 len = skb->len - off;
  if (len > DNS_QUERY_CAP) len = DNS_QUERY_CAP;
  // 1..DNS_QUERY_CAP in a form the verifier keeps through the call.
  __u64 n = len - 1;
  asm volatile("%0 &= 255" : "+r"(n));
  n += 1;
  if (bpf_skb_load_bytes(skb, off, q->q, n)) {
    bpf_map_delete_elem(&dns_queries, &k);
    return 1;
  }
  q->len = n;
  q->port = k.port;
  q->to_watched = skb_sock_watched(skb);
  q->sent_ns = bpf_ktime_get_ns();
  return 1;
}

static __noinline int dns_answer_deny(struct __sk_buff *skb, __u32 off);

SEC("cgroup_skb/ingress")
int quorvance_dns_observe(struct __sk_buff *skb) {
  struct ip_info ip = {};
  if (!ip_parse(skb, &ip) || ip.proto != IPPROTO_UDP_NUM) return 1;
  __u16 sport;
  if (pkt_read(skb, ip.l4, &sport, 2) || sport != bpf_htons(DNS_PORT)) return 1;
  // The source, for telling the host's resolvers from forgers: answers only.
  __u32 saddr4 = 0;
  __u8 saddr6[16] = {};
  if (ip.family == AF_INET ? pkt_read(skb, 12, &saddr4, 4) : pkt_read(skb, 8, saddr6, 16)) return 1;
  __u32 off = ip.l4 + 8;
  if (skb->len <= off) return 1;
  // Only the answer to a query this host sent to that resolver, from the
  // port it went to and with its id, is passed on, and only once.
  struct dns_query_key qk = {};
  if (pkt_read(skb, ip.l4 + 2, &qk.port, 2) || pkt_read(skb, off, &qk.id, 2)) return 1;
  qk.family = ip.family;
  if (ip.family == AF_INET)
    __builtin_memcpy(qk.addr, &saddr4, 4);
  else
    __builtin_memcpy(qk.addr, saddr6, 16);
  struct dns_query *q = bpf_map_lookup_elem(&dns_queries, &qk);
  if (!q || bpf_ktime_get_ns() - q->sent_ns > DNS_QUERY_TTL_NS) {
    dns_drop(DNS_DROP_UNMATCHED);
    // Its query's record may have been pushed out: an answer a watched
    // process receives is still held to the deny list.
    return skb_sock_watched(skb) ? dns_answer_deny(skb, off) : 1;
  }
  struct dns_event *e = bpf_ringbuf_reserve(&dns_events, sizeof(*e), 0);
  if (!e) {
    dns_drop(DNS_DROP_RING_FULL);
    // Unseen, an answer would bring a watched process a denied name's
    // address without its deny verdict: it is not delivered.
    return q->to_watched || skb_sock_watched(skb) ? 0 : 1;
  }
  e->answer_port = qk.port;
  e->query_port = q->port;
  e->query_len = q->len;
  e->to_watched = q->to_watched | skb_sock_watched(skb);
  e->from_watched = q->from_watched;
  __builtin_memcpy(e->query, q->q, sizeof(e->query));
  bpf_map_delete_elem(&dns_queries, &qk);
  e->cgroup_id = bpf_skb_cgroup_id(skb);
  e->family = ip.family;
  e->saddr4 = saddr4;
  __builtin_memcpy(e->saddr6, saddr6, 16);
  __builtin_memset(e->dns, 0, sizeof(e->dns));
  __u32 len = skb->len - off;
  if (len > DNS_CAP) len = DNS_CAP;
  // 1..DNS_CAP in a form the verifier keeps through the call.
  __u64 n = len - 1;
  asm volatile("%0 &= 511" : "+r"(n));
  n += 1;
  e->dns_len = n;
  if (bpf_skb_load_bytes(skb, off, e->dns, n)) {
    bpf_ringbuf_discard(e, 0);
    return 1;
  }
  __u8 to_watched = e->to_watched;
  bpf_ringbuf_submit(e, 0);
  // The daemon writes the deny verdicts of an answer only after a watched
  // process could read it and connect: for one bound for a watched process
  // the kernel writes them first, or the answer is not delivered.
  return to_watched ? dns_answer_deny(skb, off) : 1;
}

struct sni_name_buf {
  char b[SNI_CAP];
};

// SipHash-2-4 of name[start..len) with A to Z lower-cased, byte by byte so
// that any start works. A global function, verified once on its own: as a
// call of the gate's it was verified again for every way the gate reaches
// it, most of the object's load time.
__noinline __u64 sni_hash(const struct sni_name_buf *nb, __u32 start, __u32 len) {
  if (!nb) return 0;
  const char *name = nb->b;
  __u32 zero = 0;
  struct hash_key_value *k = bpf_map_lookup_elem(&hash_key, &zero);
  if (!k) return 0;
  __u64 k0 = k->k0, k1 = k->k1;
  __u64 v0 = k0 ^ 0x736f6d6570736575ULL;
  __u64 v1 = k1 ^ 0x646f72616e646f6dULL;
  __u64 v2 = k0 ^ 0x6c7967656e657261ULL;
  __u64 v3 = k1 ^ 0x7465646279746573ULL;
  if (len > SNI_CAP || start > len) return 0;
  __u32 n = len - start;
  __u32 blocks = n / 8;
  __u64 m = 0, b = ((__u64)n) << 56;
  for (__u32 i = 0; i < n && i < SNI_CAP; i++) {
    __u8 c = name[(start + i) & (SNI_CAP - 1)];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (i / 8 < blocks) {
      m |= ((__u64)c) << (8 * (i & 7));
      if ((i & 7) == 7) {
        v3 ^= m;
        SIPROUND(v0, v1, v2, v3);
        SIPROUND(v0, v1, v2, v3);
        v0 ^= m;
        m = 0;
      }
    } else {
      b |= ((__u64)c) << (8 * (i & 7));
    }
  }
  return sip_finish(v0, v1, v2, v3, b);
}

// The server-name walk: the name as sent, then every suffix that starts at
// a dot, from the right, until depth of them were looked up.
struct sni_scan {
  char name[SNI_CAP];
  __u32 len;
  __u32 dots;
  __u32 depth;
  __u32 pad;
  __u64 hit;  // the hash of the entry that matched, 0 when none
};

// The suffixes the walks look up (sni_depth), within SNI_DEPTH_MAX.
static __always_inline __u32 sni_walk_depth(void) {
  __u32 zero = 0;
  __u32 *d = bpf_map_lookup_elem(&sni_depth, &zero);
  if (!d) return SNI_DEPTH_MAX;
  return *d > SNI_DEPTH_MAX ? SNI_DEPTH_MAX : *d;
}

static __always_inline int sni_denied(struct sni_scan *s, __u64 h) {
  __u32 zero = 0;
  __u32 *all = bpf_map_lookup_elem(&sni_deny_all, &zero);
  if (all && *all) {
    s->hit = h;
    return 1;
  }
  struct verdict *v = bpf_map_lookup_elem(&sni_verdict, &h);
  if (!v || (v->expires_ns != 0 && v->expires_ns <= bpf_ktime_get_ns())) return 0;
  s->hit = h;
  return 1;
}

static long sni_suffix_step(__u32 i, void *ctx) {
  struct sni_scan *s = ctx;
  if (i + 1 >= s->len || s->len > SNI_CAP) return 1;
  __u32 pos = s->len - 1 - i;
  if (s->name[pos & (SNI_CAP - 1)] != '.') return 0;
  if (sni_denied(s, sni_hash((const struct sni_name_buf *)s->name, pos, s->len))) return 1;
  return ++s->dots >= s->depth;
}

// ---- deny verdicts of an answer ----------------------------------------
// An answer bound for a watched process whose question names a denied name
// (as the server-name gate matches names) has a deny verdict written for
// every address it carries before it is delivered; one that cannot be read
// whole, or whose verdicts cannot all be written, is not delivered.

#define DNS_HEADER 12
#define DNS_NAME_STEPS 256
#define DNS_RRS 64
#define DNS_LABELS 64
#define DNS_WALK_OK 1
#define DNS_WALK_BAD 2
#define DNS_TTL_MIN 300ULL
#define DNS_TTL_MAX 3600ULL

static __always_inline struct dns_copy *dns_copy_get(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&dns_copies, &zero);
}

// The byte of the copy at off, masked in a form the verifier sees (the
// compiler drops a mask it finds redundant).
static __always_inline __u8 dns_byte(const struct dns_copy *c, __u32 off) {
  __u64 ix = off;
  asm volatile("%0 &= 511" : "+r"(ix));
  return c->msg[ix];
}

// One byte of the question's name, read into the copy's name, dotted.
static long dns_name_step(__u32 i, void *ctx) {
  struct dns_copy *c = dns_copy_get();
  if (!c) return 1;
  if (c->off >= c->len || c->off >= DNS_CAP || c->nlen >= SNI_CAP - 1) {
    c->state = DNS_WALK_BAD;
    return 1;
  }
  __u8 b = dns_byte(c, c->off);
  c->off++;
  if (c->left > 0) {
    __u64 at = c->nlen;
    asm volatile("%0 &= 255" : "+r"(at));
    c->name[at] = (char)b;
    c->nlen++;
    c->left--;
    return 0;
  }
  if (b == 0) {
    c->state = c->nlen > 0 ? DNS_WALK_OK : DNS_WALK_BAD;
    return 1;
  }
  // A question's name is never compressed.
  if (b & 0xc0) {
    c->state = DNS_WALK_BAD;
    return 1;
  }
  if (c->nlen > 0) {
    __u64 at = c->nlen;
    asm volatile("%0 &= 255" : "+r"(at));
    c->name[at] = '.';
    c->nlen++;
  }
  c->left = b;
  return 0;
}

static __always_inline int dns_name_denied(struct dns_copy *c, __u32 start, __u32 len) {
  __u64 h = sni_hash((const struct sni_name_buf *)c->name, start, len);
  struct verdict *v = bpf_map_lookup_elem(&sni_verdict, &h);
  return v && (v->expires_ns == 0 || v->expires_ns > bpf_ktime_get_ns());
}

// The name's suffixes from each dot, from the right, as the server-name
// gate looks them up; hit once one is denied.
static long dns_suffix_step(__u32 i, void *ctx) {
  struct dns_copy *c = dns_copy_get();
  if (!c || i + 1 >= c->nlen || c->nlen > SNI_CAP) return 1;
  __u64 pos = c->nlen - 1 - i;
  asm volatile("%0 &= 255" : "+r"(pos));
  if (c->name[pos] != '.') return 0;
  if (dns_name_denied(c, (__u32)pos, c->nlen)) {
    c->hit = 1;
    return 1;
  }
  return ++c->dots >= c->depth;
}

static __always_inline __u32 dns_u16(const struct dns_copy *c, __u32 off) {
  return (__u32)dns_byte(c, off) << 8 | dns_byte(c, off + 1);
}

static __always_inline int dns_deny_addr(const struct dns_copy *c, __u32 off, __u32 n, __u32 ttl, __u64 now) {
  struct verdict_key k = {};
  if (off + n > DNS_CAP) return -1;
  __u64 ix = off;
  asm volatile("%0 &= 511" : "+r"(ix));
  const __u8 *a = &c->msg[ix];
  if (n == 4) {
    if (bpf_probe_read_kernel(k.addr, 4, a)) return -1;
    k.family = AF_INET;
  } else {
    __u32 w[4];
    if (bpf_probe_read_kernel(w, 16, a)) return -1;
    // An IPv4-mapped address is kept in its IPv4 form, as connect reads it.
    if (w[0] == 0 && w[1] == 0 && w[2] == bpf_htonl(0xffff)) {
      __builtin_memcpy(k.addr, &w[3], 4);
      k.family = AF_INET;
    } else {
      __builtin_memcpy(k.addr, w, 16);
      k.family = AF_INET6;
    }
  }
  __u64 secs = ttl < DNS_TTL_MIN ? DNS_TTL_MIN : ttl > DNS_TTL_MAX ? DNS_TTL_MAX : ttl;
  struct verdict v = {.expires_ns = now + secs * 1000000000ULL};
  // One that holds longer (the operator's own names never end) stays.
  struct verdict *old = bpf_map_lookup_elem(&verdict_by_ip, &k);
  if (old && (old->expires_ns == 0 || old->expires_ns >= v.expires_ns)) return 0;
  return bpf_map_update_elem(&verdict_by_ip, &k, &v, BPF_ANY) ? -1 : 0;
}

// One answer record: a deny verdict for its address, if it carries one.
static long dns_rr_step(__u32 i, void *ctx) {
  struct dns_copy *c = dns_copy_get();
  if (!c) return 1;
  if (c->left == 0) {
    c->state = DNS_WALK_OK;
    return 1;
  }
  __u32 off = c->off, len = c->len;
  // The owner's name: labels up to a root label or a pointer.
  int ended = 0;
  for (int l = 0; l < DNS_LABELS; l++) {
    if (off >= len || off >= DNS_CAP) break;
    __u8 b = dns_byte(c, off);
    if (b == 0) {
      off += 1;
      ended = 1;
      break;
    }
    if ((b & 0xc0) == 0xc0) {
      off += 2;
      ended = 1;
      break;
    }
    if (b & 0xc0) break;
    off += 1 + b;
  }
  if (!ended || off + 10 > len || off + 10 > DNS_CAP) {
    c->state = DNS_WALK_BAD;
    return 1;
  }
  __u32 type = dns_u16(c, off);
  __u32 ttl = dns_u16(c, off + 4) << 16 | dns_u16(c, off + 6);
  __u32 rdlen = dns_u16(c, off + 8);
  off += 10;
  if (off + rdlen > len) {
    c->state = DNS_WALK_BAD;
    return 1;
  }
  if ((type == 1 && rdlen == 4) || (type == 28 && rdlen == 16)) {
    if (dns_deny_addr(c, off, rdlen, ttl, c->now)) {
      c->state = DNS_WALK_BAD;
      return 1;
    }
  }
  c->off = off + rdlen;
  c->left--;
  return 0;
}

// Whether an answer bound for a watched process may be delivered: 1 when
// its question names no denied name, or every address it carries has its
// deny verdict; 0 otherwise. The table holds every entry of a whole list
// (the walk reaching its deepest wildcard), so the daemon's later verdicts
// never deny an address this missed. off: where the message starts in the
// packet.
static __noinline int dns_answer_deny(struct __sk_buff *skb, __u32 off) {
  // A deny list not whole in the table (larger than it, or an entry not
  // written) cannot tell which answers name a denied name: none is
  // delivered to a watched process until it is whole.
  __u32 zero = 0;
  __u32 *all = bpf_map_lookup_elem(&sni_deny_all, &zero);
  if (all && *all) return 0;
  if (!skb || skb->len <= off + DNS_HEADER) return 1;
  struct dns_copy *c = dns_copy_get();
  if (!c) return 0;
  __u32 len = skb->len - off;
  // Records past the copy are never reached: the answer records walked
  // all lie in it, or the walk fails.
  if (len > DNS_CAP) len = DNS_CAP;
  __u64 n = len - 1;
  asm volatile("%0 &= 511" : "+r"(n));  // 1..DNS_CAP in a form the verifier keeps
  n += 1;
  if (bpf_skb_load_bytes(skb, off, c->msg, n)) return 0;
  c->len = n;
  // One question, as every answer to a query of this host has.
  if (dns_u16(c, 4) != 1) return 1;
  c->off = DNS_HEADER;
  c->left = 0;
  c->state = 0;
  c->nlen = 0;
  bpf_loop(DNS_NAME_STEPS, dns_name_step, 0, 0);
  if (c->state != DNS_WALK_OK) return 1;  // no name the list could hold
  if (!dns_name_denied(c, 0, c->nlen)) {
    c->hit = 0;
    c->dots = 0;
    c->depth = sni_walk_depth();
    if (c->depth) bpf_loop(SNI_CAP, dns_suffix_step, 0, 0);
    if (!c->hit) return 1;
  }
  c->left = dns_u16(c, 6);
  if (c->left > DNS_RRS) return 0;
  c->off += 4;  // past the question's type and class
  c->state = 0;
  c->now = bpf_ktime_get_ns();
  bpf_loop(DNS_RRS + 1, dns_rr_step, 0, 0);
  return c->state == DNS_WALK_OK;
}

#define SNI_READ 0
#define SNI_NONE 1
#define SNI_MORE 2
#define TCP_SYN 0x02

// Where the gate reads a ClientHello: the segment (hold null) or the bytes
// held for its stream. have: how many bytes there are from the record's
// first; rec_end: where the record ends (0 while its header is not there).
struct sni_src {
  struct __sk_buff *skb;
  struct sni_hold *hold;
  __u32 pl;
  __u32 have;
  __u32 rec_end;
};

// Reads n bytes at off of the ClientHello: SNI_READ; SNI_MORE when they lie
// past what is there yet, but inside the record and the gate's reach, so
// that more of the stream must come first; SNI_NONE when they can never be
// read (the walk gives up and the stream passes, as a whole hello would).
static __always_inline int sni_read(struct sni_src *src, __u32 off, void *dst, __u32 n) {
  if (off + n > SNI_HOLD) return SNI_NONE;
  if (off + n > src->have) return src->rec_end == 0 || src->have < src->rec_end ? SNI_MORE : SNI_NONE;
  if (src->hold) {
    __u64 ix = off;
    asm volatile("%0 &= 4095" : "+r"(ix));  // the verifier must see the bound itself
    return bpf_probe_read_kernel(dst, n, &src->hold->buf[ix]) ? SNI_NONE : SNI_READ;
  }
  return bpf_skb_load_bytes(src->skb, src->pl + off, dst, n) ? SNI_NONE : SNI_READ;
}

// Walks a ClientHello to its server-name extension: record header 5,
// handshake header 4, version 2, random 32, then the session id, cipher
// suites and compression methods, then up to SNI_EXTENSIONS extensions.
// Offsets from the compression methods on never pass SNI_SCAN.
static __always_inline int sni_walk(struct sni_src *src, __u32 *name_off, __u32 *name_len) {
  int r;
  __u8 b1;
  __u16 w;
  if ((r = sni_read(src, 5, &b1, 1))) return r;
  if (b1 != 0x01) return SNI_NONE;
  __u32 off = 43;
  if ((r = sni_read(src, off, &b1, 1))) return r;
  off += 1 + b1;
  if ((r = sni_read(src, off, &w, 2))) return r;
  off += 2 + bpf_ntohs(w);
  if (off > SNI_SCAN) return SNI_NONE;
  if ((r = sni_read(src, off, &b1, 1))) return r;
  off += 1 + b1;
  if (off > SNI_SCAN) return SNI_NONE;
  if ((r = sni_read(src, off, &w, 2))) return r;
  off += 2;
  for (int i = 0; i < SNI_EXTENSIONS; i++) {
    __u16 ext[2];
    if (off > SNI_SCAN) return SNI_NONE;
    if ((r = sni_read(src, off, ext, 4))) return r;
    if (ext[0] == 0) {
      __u16 nl;
      if ((r = sni_read(src, off + 7, &nl, 2))) return r;
      *name_len = bpf_ntohs(nl);
      *name_off = off + 9;
      return SNI_READ;
    }
    off += 4 + bpf_ntohs(ext[1]);
  }
  return SNI_NONE;
}

// The server name of the ClientHello in this segment, or in the have bytes
// held for its stream when h is set, read into name (SNI_CAP bytes):
// SNI_READ with the name's length above the low 8 bits, else SNI_MORE or
// SNI_NONE. A call of its own, so that its frame is gone while the name is
// looked up.
static __noinline int sni_name(struct __sk_buff *skb, struct sni_hold *h, __u32 pl, __u32 have, char *name) {
  struct sni_src src = {.skb = skb, .hold = h, .pl = pl, .have = have};
  __u8 rh[5];
  if (have >= 5 && sni_read(&src, 0, rh, 5) == SNI_READ) src.rec_end = 5 + ((__u32)rh[3] << 8 | rh[4]);
  __u32 name_off = 0, name_len = 0;
  int r = sni_walk(&src, &name_off, &name_len);
  if (r != SNI_READ) return r;
  if (name_len < 1 || name_len >= SNI_CAP) return SNI_NONE;
  __u64 n = name_len - 1;
  asm volatile("%0 &= 255" : "+r"(n));  // 1..SNI_CAP in a form the verifier keeps
  n += 1;
  r = sni_read(&src, name_off, name, n);
  return r == SNI_READ ? (int)(name_len << 8) : r;
}

// Copies n bytes of the packet at off into the hold from index at, in
// chunks the verifier can bound. Non-zero when the packet is shorter.
static __always_inline int hold_append(struct __sk_buff *skb, __u32 off, struct sni_hold *h, __u32 at, __u32 n) {
  for (int i = 0; i < SNI_HOLD / 256; i++) {
    if (n == 0) break;
    __u32 c = n > 256 ? 256 : n;
    __u64 cl = c - 1;
    asm volatile("%0 &= 255" : "+r"(cl));
    cl += 1;
    __u64 ix = at;
    asm volatile("%0 &= 4095" : "+r"(ix));
    if (bpf_skb_load_bytes(skb, off, &h->buf[ix], cl)) return 1;
    off += c;
    at += c;
    n -= c;
  }
  return 0;
}

#define SNI_GO_ON (-1)
#define SNI_STOP (-2)

// The bytes of a segment (len of them from payload offset pl, the first at
// sequence number seq) of a stream whose ClientHello is held: added to the
// hold. The number of bytes held then, or SNI_GO_ON / SNI_STOP when the
// segment is to pass or to go no further without a look.
static __noinline long sni_hold_more(struct __sk_buff *skb, struct sni_hold *h, __u32 pl, __u32 len, __u32 seq) {
  if (h->state == SNI_PASSED) return SNI_GO_ON;
  if (h->state != SNI_PENDING) return SNI_STOP;
  __u32 have = h->have;
  if (have > SNI_HOLD) return SNI_STOP;
  __s32 at = (__s32)(seq - h->start);
  // Past a gap: what lies before it was never read.
  if (at > (__s32)have) return SNI_STOP;
  // Where the bytes not held yet begin in the payload; bytes before them
  // (sent again, or preceding the record) left before.
  __u32 fresh = (__u32)((__s32)have - at);
  if (len <= fresh) return SNI_GO_ON;
  __u32 n = len - fresh;
  if (n > SNI_HOLD - have) n = SNI_HOLD - have;
  if (hold_append(skb, pl + fresh, h, have, n)) return SNI_STOP;
  h->have = have + n;
  return have + n;
}

// The first part of a ClientHello (the segment's len bytes): held for the
// stream. When it cannot be, the segment goes no further (it is sent again).
static __noinline int sni_hold_start(struct __sk_buff *skb, struct bpf_sock *sk, __u32 pl, __u32 len, __u32 seq) {
  if (!sk) return 0;
  struct sni_hold *h = bpf_sk_storage_get(&sni_holds, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!h) return 0;
  __u32 n = len > SNI_HOLD ? SNI_HOLD : len;
  if (hold_append(skb, pl, h, 0, n)) {
    bpf_sk_storage_delete(&sni_holds, sk);
    return 0;
  }
  h->start = seq;
  h->have = n;
  h->state = SNI_PENDING;
  return 1;
}

#define SNI_NOT_IP (-1)
#define SNI_HIDDEN (-2)

// Where the transport header of an outgoing packet starts, and its
// protocol, as proto << 16 | offset, IPv6 extension headers followed;
// SNI_NOT_IP, or SNI_HIDDEN when the header cannot be found. A global
// function, verified on its own: the gate after it sees one offset of
// unknown value rather than one per chain of headers, each of which it
// would verify again.
__noinline int sni_transport(struct __sk_buff *skb) {
  struct ip_info ip = {};
  if (!skb || !ip_parse(skb, &ip)) return SNI_NOT_IP;
  if (ip.family == AF_INET6 && ip6_follow(skb, &ip)) return SNI_HIDDEN;
  if (ip.l4 > 0xffff) return SNI_HIDDEN;
  return (int)((__u32)ip.proto << 16 | ip.l4);
}

// Whether a segment at sequence number seq only sends again bytes of the
// record whose ClientHello a hold passed.
static __always_inline int sni_passed_before(struct sni_hold *h, __u32 seq) {
  __u32 end = h->have;
  if (end >= 5) {
    __u32 rec = 5 + ((__u32)h->buf[3] << 8 | h->buf[4]);
    if (rec > end) end = rec;
  }
  __s32 at = (__s32)(seq - h->start);
  return at >= 0 && at < (__s32)end;
}

// ---- QUIC while server names are denied ----
// A QUIC hello travels encrypted in UDP datagrams, where the server-name
// gate cannot read the name. While names are denied (only then does the
// gate below run), a watched process's datagrams to port 443 do not leave,
// whatever the address: its client falls back to TCP, whose hello is read.
// The first datagram dropped of each socket is reported, with its
// destination. Other processes' datagrams pass.
#define QUIC_PORT 443
#define WATCHED_SOCK_QUIC_REPORTED 1
// The path hash of a drop's event: a refusal no verdict changes.
#define QUIC_DROPPED_HASH 0x5155494344524f50ULL

static __noinline int quic_gate(struct __sk_buff *skb, __u32 l4) {
  __u16 dport = 0;
  if (bpf_skb_load_bytes(skb, l4 + 2, &dport, 2) || dport != bpf_htons(QUIC_PORT)) return 1;
  struct bpf_sock *sk = skb->sk;
  if (!sk) return 1;
  sk = bpf_sk_fullsock(sk);
  if (!sk) return 1;
  struct watched_sock *mark = bpf_sk_storage_get(&watched_socks, sk, 0, 0);
  if (!mark) return 1;
  if (mark->flags & WATCHED_SOCK_QUIC_REPORTED) return 0;
  mark->flags |= WATCHED_SOCK_QUIC_REPORTED;
  // Charged to the session of the socket's last watched user, else its tree.
  __u32 strict = 0;
  __u32 r = lookup_watch(mark->pid, &strict);
  struct event *e = ring_reserve(sock_owner(mark, r), r);
  if (!e) return 0;
  e->pid = mark->pid;
  e->kind |= KIND_CONNECT;
  e->path_hash = QUIC_DROPPED_HASH;
  __builtin_memset(e->comm, 0, sizeof(e->comm));
  __builtin_memset(e->path, 0, sizeof(e->path));
  // The destination as a socket target: family, address, port.
  __u8 vhl = 0;
  bpf_skb_load_bytes(skb, 0, &vhl, 1);
  __u8 *tb = (__u8 *)e->path;
  if ((vhl >> 4) == 4) {
    tb[1] = AF_INET;
    bpf_skb_load_bytes(skb, 16, tb + 2, 4);
    __builtin_memcpy(tb + 6, &dport, 2);
  } else {
    tb[1] = AF_INET6;
    bpf_skb_load_bytes(skb, 24, tb + 2, 16);
    __builtin_memcpy(tb + 18, &dport, 2);
  }
  bpf_ringbuf_submit(e, 0);
  return 0;
}

// sendfile and splice into a socket reach the protocol through its sendpage,
// past every socket hook (kernels before 6.5; later ones send through
// sendmsg): a watched process's socket is marked there as at sendmsg, before
// its datagram leaves.
SEC("fentry/inet_sendpage")
int BPF_PROG(quorvance_inet_sendpage, struct socket *sock, struct page *page, int offset, size_t size, int flags) {
  if (!find_watched_ancestor_any()) return 0;
  mark_watched_sock(sock);
  return 0;
}
// ---- end of QUIC ----

// Stops TLS connections by server name. A ClientHello split over segments
// is held: its bytes are kept for the stream until the name is read, and
// the segment that would complete the name for the server passes only once
// the gate has read it; once refused, nothing more of the stream leaves.
// Past a hello that passed, every segment that starts a record is read
// again, so that a later hello on the stream is judged as the first was.
SEC("cgroup_skb/egress")
int quorvance_sni_observe(struct __sk_buff *skb) {
  // Extension headers are followed to the TCP header; a packet of a
  // watched process's socket whose transport header stays hidden (behind
  // a fragment, an encrypted payload, or too long a chain) is not read, so
  // it does not leave.
  int t = sni_transport(skb);
  if (t == SNI_HIDDEN) return !skb_sock_marked(skb);
  if (t >= 0 && ((t >> 16) & 0xff) == IPPROTO_UDP_NUM) return quic_gate(skb, t & 0xffff);
  if (t < 0 || ((t >> 16) & 0xff) != IPPROTO_TCP_NUM) return 1;
  __u32 l4 = t & 0xffff;
  __u8 th[10];  // from the sequence number to the flags
  // Through the helper: the offset is known only as a range here.
  if (bpf_skb_load_bytes(skb, l4 + 4, th, 10)) return 1;
  __u32 pl = l4 + (th[8] >> 4) * 4;
  // Many segments carry no payload at all.
  if (skb->len <= pl) return 1;
  __u32 len = skb->len - pl;
  __u32 seq = ((__u32)th[0] << 24 | (__u32)th[1] << 16 | (__u32)th[2] << 8 | th[3]) + ((th[9] & TCP_SYN) ? 1 : 0);
  struct bpf_sock *sk = skb->sk;
  if (sk) sk = bpf_sk_fullsock(sk);
  struct sni_hold *stored = sk ? bpf_sk_storage_get(&sni_holds, sk, 0, 0) : 0;
  struct sni_hold *h = stored;
  if (h && h->state == SNI_PASSED) {
    if (sni_passed_before(h, seq)) return 1;
    h = 0;
  }
  __u32 have = len;
  if (h) {
    long v = sni_hold_more(skb, h, pl, len, seq);
    if (v < 0) return v == SNI_GO_ON ? 1 : 0;
    have = (__u32)v;
  } else {
    __u8 b0;
    // Most segments carry no ClientHello.
    if (bpf_skb_load_bytes(skb, pl, &b0, 1) || b0 != 0x16) return 1;
  }
  struct sni_scan s = {};
  int r = sni_name(skb, h, pl, have, s.name);
  __u32 name_len = (__u32)r >> 8;
  r &= 0xff;
  if (r == SNI_MORE) return h ? 1 : sni_hold_start(skb, sk, pl, len, seq);
  if (r != SNI_READ) {
    if (h) h->state = SNI_PASSED;
    return 1;
  }
  // The name as the server reads it: one trailing dot stripped, and letter
  // case folded by the hash.
  s.len = name_len;
  if (s.len > 1 && s.name[(s.len - 1) & (SNI_CAP - 1)] == '.') s.len--;
  if (!sni_denied(&s, sni_hash((const struct sni_name_buf *)s.name, 0, s.len))) {
    s.depth = sni_walk_depth();
    if (s.depth) bpf_loop(SNI_CAP, sni_suffix_step, &s, 0);
    if (!s.hit) {
      if (h) h->state = SNI_PASSED;
      return 1;
    }
  }
  if (stored) stored->state = SNI_DROPPED;
  // Reported for the tree of the socket's last watched user, if any, and
  // charged to its session's share (else that tree's).
  struct watched_sock *ws = sk ? bpf_sk_storage_get(&watched_socks, sk, 0, 0) : 0;
  __u32 strict = 0;
  __u32 root = ws ? lookup_watch(ws->pid, &strict) : 0;
  struct event *e = ring_reserve(ws ? sock_owner(ws, root) : root, root);
  if (e) {
    e->pid = 0;
    e->kind |= KIND_CONNECT;
    e->path_hash = s.hit;
    __builtin_memset(e->comm, 0, sizeof(e->comm));
    __builtin_memcpy(e->path, s.name, sizeof(e->path));
    bpf_ringbuf_submit(e, 0);
  }
  return 0;
}

// ---- process and BPF protection -----------------------------------------

// Whether task t belongs to the tree of watched root root or, for a
// process of a session (session non-zero), to that session: a supervisor
// belongs to none, a process of a session to its session only, any other
// process when it or one of its ancestors reports under root (a process
// its tree had adopted again reports under a root of its own).
static __always_inline int tree_has(struct task_struct *t, __u32 root, __u32 session) {
  struct session_mark *tm = session_of(t);
  if (tm) {
    if (tm->supervisor) return 0;
    return session && session == tm->session;
  }
  __u32 zero = 0;
  __u64 *marks = bpf_map_lookup_elem(&watch_overflow_count, &zero);
  if (marks && *marks) {
    struct overflow_mark *m = bpf_task_storage_get(&watch_overflow, t, 0, 0);
    if (m && m->root == root) return 1;
  }
  __u32 strict = 0;
#pragma unroll
  for (int i = 0; i <= ANCESTOR_DEPTH; i++) {
    if (lookup_watch(t->tgid, &strict) == root) return 1;
    if (i == ANCESTOR_DEPTH) break;
    t = t->real_parent;
    if (!t || t->tgid == 0) return 0;
  }
  return 0;
}

// The session of the acting process, 0 outside sessions.
static __always_inline __u32 current_session(void) {
  struct session_mark *am = session_of(bpf_get_current_task_btf());
  return am ? am->session : 0;
}

// Whether task t belongs to the watched tree whose root is root, for the
// acting process: t is the acting process, or of its tree (tree_has).
static __always_inline int same_tree(struct task_struct *t, __u32 root) {
  if (t->tgid == acting_pid()) return 1;
  return tree_has(t, root, current_session());
}

SEC("lsm/ptrace_access_check")
int BPF_PROG(quorvance_ptrace_access_check, struct task_struct *child, unsigned int mode, int ret) {
  if (ret) return lsm_ret(ret);
  if (!(mode & PTRACE_MODE_ATTACH)) return 0;
  __u32 t = child->tgid;
  // The daemon is quorvance_ptrace_daemon's, in every mode and past any
  // pre-authorisation.
  if (bpf_map_lookup_elem(&protected_pids, &t)) return 0;
  __u32 r = find_watched_root();
  if (!r) return 0;
  if (t == acting_pid()) return 0;
  // An approval names one process of the agent's own tree; none reaches
  // outside it.
  if (same_tree(child, r) && preauth_live(r, KIND_PTRACE, process_key(child))) return 0;
  emit(r, KIND_PTRACE, t, 0, 0);
  return -EPERM;
}

SEC("lsm/task_kill")
int BPF_PROG(quorvance_task_kill, struct task_struct *target, struct kernel_siginfo *info, int sig,
             const struct cred *cred, int ret) {
  if (ret) return lsm_ret(ret);
  if (sig == 0) return 0;
  __u32 t = target->tgid;
  if (!bpf_map_lookup_elem(&protected_pids, &t)) return 0;
  __u32 self = acting_pid();
  if (self == t) return 0;
  __u64 h = ((__u64)(__u32)sig << 32) | t;
  __u32 p = find_watched_ancestor_any();
  if (p) {
    emit(p, KIND_SIGNAL, h, 0, 0);
    return -EPERM;
  }
  if (!root_proof_on() || operator_unlocked()) return 0;
  emit_for(0, self, KIND_SIGNAL, h, 0, 0);
  return -EPERM;
}

SEC("lsm/bpf")
int BPF_PROG(quorvance_bpf, int cmd, union bpf_attr *attr, unsigned int size) {
  // Later kernels gave this hook a fourth argument; the previous verdict
  // follows the arguments, so it is read only where its slot is known.
  if (bpf_get_func_arg_cnt(ctx) == 3) {
    int ret = (int)ctx[3];
    if (ret) return lsm_ret(ret);
  }
  __u32 self = acting_pid();
  if (bpf_map_lookup_elem(&protected_pids, &self)) return 0;
  __u32 p = find_watched_ancestor_any();
  if (p) {
    emit(p, KIND_BPF, (__u32)cmd, 0, 0);
    return -EPERM;
  }
  if (!root_proof_on() || operator_unlocked()) return 0;
  if (cmd == BPF_CMD_PROG_DETACH || cmd == BPF_CMD_LINK_DETACH) {
    emit_for(0, self, KIND_BPF, (__u32)cmd, 0, 0);
    return -EPERM;
  }
  return 0;
}

// The watch pool's share helpers, defined with the other pools' below.
static __always_inline int watch_take(__u64 owner, __u32 root);
static __always_inline void watch_give(__u64 owner);

// Carries a watch into every new process at fork, so that neither depth nor
// reparenting loses it. Runs in the parent's context.
SEC("tp_btf/sched_process_fork")
int BPF_PROG(quorvance_process_fork, struct task_struct *parent, struct task_struct *child) {
  __u32 ctgid = child->tgid;
  if (ctgid == 0) return 0;
  // A new thread shares its process's map entry; its mark, per task, it
  // took when it was made (quorvance_mark_thread).
  if (ctgid == parent->tgid) return 0;
  __u64 w = find_watch();
  __u32 root = (__u32)w;
  if (!root) return 0;
  __u32 strict = (__u32)(w >> 32);
  // A session's child is counted to its session, once it carries the
  // session's mark (made here if quorvance_session_fork has not run yet),
  // which tells the exit whose share to give back; without the mark, to
  // the root in its entry.
  __u64 owner = root;
  __u32 v = root | WATCH_COUNTED;
  struct session_mark *pm = session_of(parent);
  if (pm && !pm->supervisor && pm->session) {
    struct session_mark c = {.session = pm->session, .supervisor = 0};
    struct session_mark *cm = bpf_task_storage_get(&session_marks, child, &c, BPF_LOCAL_STORAGE_GET_F_CREATE);
    if (cm && cm->session == c.session) {
      owner = share_owner(root, &c);
      v |= WATCH_SESSION;
    }
  }
  if (watch_take(owner, root)) {
    if (bpf_map_update_elem(strict ? (void *)&watched_pids : (void *)&watched_pids_lite, &ctgid, &v, BPF_ANY) == 0) {
      set_watch_bit(ctgid, 1);
      return 0;
    }
    watch_give(owner);
  }
  // Past the tree's share or the roots' reserve, or the map is full: mark
  // the child instead, and count it.
  struct overflow_mark init = {.root = root, .strict = strict};
  struct overflow_mark *m = bpf_task_storage_get(&watch_overflow, child, &init, BPF_LOCAL_STORAGE_GET_F_CREATE);
  __u32 slot = m ? 0 : 1;
  __u64 *n = bpf_map_lookup_elem(&watch_overflow_count, &slot);
  if (!n) return 0;
  // The first of each is announced; user space reads the counts.
  if (__sync_fetch_and_add(n, 1) == 0) emit(root, KIND_WATCH_OVERFLOW, slot, 0, 0);
  return 0;
}

#define CLONE_THREAD_NUM 0x00010000
#define EAGAIN_NUM 11

// A thread of a process that carries an overflow mark carries it too: a
// mark is per task, and a thread without one would be taken for unwatched
// wherever its ancestors are not found. Without room for the copy the
// thread is not made (as at the kernel's own thread limit).
SEC("lsm/task_alloc")
int BPF_PROG(quorvance_mark_thread, struct task_struct *task, unsigned long clone_flags, int ret) {
  if (ret) return lsm_ret(ret);
  if (!(clone_flags & CLONE_THREAD_NUM)) return 0;
  struct overflow_mark *m = current_mark();
  if (!m) return 0;
  struct overflow_mark copy = *m;
  struct overflow_mark *c = bpf_task_storage_get(&watch_overflow, task, &copy, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!c) return -EAGAIN_NUM;
  *c = copy;
  return 0;
}

// The owner a counted watch entry of task was taken for (v: its value).
static __always_inline __u64 entry_owner(struct task_struct *task, __u32 v) {
  if (v & WATCH_SESSION) {
    struct session_mark *m = session_of(task);
    if (m && m->session) return OWNER_SESSION | m->session;
  }
  return v & WATCH_ROOT_MASK;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(quorvance_process_exit, struct task_struct *task) {
  __u32 tgid = task->tgid;
  if (tgid == 0) return 0;
  // Fires for every exiting thread; a process stays watched until its last
  // thread is gone (signal->live has already been decremented here).
  if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
  // A counted entry gives its tree's share back, once: only the delete that
  // removes it gives. User space never replaces a counted entry (it only
  // sets or clears WATCH_SELF on it).
  __u32 vs = 0, vl = 0;
  if (maybe_watched(tgid)) {
    __u32 *v = bpf_map_lookup_elem(&watched_pids, &tgid);
    if (v) vs = *v;
    v = bpf_map_lookup_elem(&watched_pids_lite, &tgid);
    if (v) vl = *v;
  }
  if (bpf_map_delete_elem(&watched_pids, &tgid) == 0 && (vs & WATCH_COUNTED)) watch_give(entry_owner(task, vs));
  if (bpf_map_delete_elem(&watched_pids_lite, &tgid) == 0 && (vl & WATCH_COUNTED)) watch_give(entry_owner(task, vl));
  set_watch_bit(tgid, 0);
  // A watch written meanwhile (insert, then bit) must keep its bit.
  if (bpf_map_lookup_elem(&watched_pids, &tgid) || bpf_map_lookup_elem(&watched_pids_lite, &tgid))
    set_watch_bit(tgid, 1);
  return 0;
}

// ---- mounts, kernel code and raw memory ----------------------------------
// What a watched process may not do at all: change what a path names
// (mounts, chroot, pivot_root), load kernel code, read kernel or raw memory
// or a raw device, look into the daemon, or signal a run supervisor or a
// process of another session. Neither trust nor a pre-authorisation lifts
// these refusals; their events are logged, never decided.

#define KIND_PROTECT 12
// What a KIND_PROTECT event refused: the upper half of its path_hash; the
// lower half carries a detail (a code below, a device or a pid).
#define PROTECT_MOUNT 1
#define PROTECT_UMOUNT 2
#define PROTECT_MOVE_MOUNT 3
#define PROTECT_PIVOT_ROOT 4
#define PROTECT_CHROOT 5
#define PROTECT_MOUNT_PARAM 6
#define PROTECT_KERNEL_READ 7  // detail: CODE_*
#define PROTECT_KERNEL_LOAD 8  // detail: CODE_*
#define PROTECT_LOCKDOWN 9     // detail: the running kernel's reason number
#define PROTECT_MEMORY 10      // detail: the character device, 0 for kcore
#define PROTECT_BLOCK_READ 11  // detail: the block device
#define PROTECT_INSPECT 12     // detail: the daemon's pid
#define PROTECT_DETACHED 13    // an open in a mount outside the host's tree
#define PROTECT_TERMINAL 14    // detail: the ioctl
#define PROTECT_PERF 15        // detail: the target pid, 0 for a CPU-wide event

#define CODE_MODULE 1
#define CODE_KEXEC_IMAGE 2
#define CODE_KEXEC_INITRAMFS 3

#define S_IFCHR 0020000
#define S_IFBLK 0060000
#define FMODE_READ 0x1
#define MINORBITS 20
#define MEM_MAJOR 1
#define PROC_SUPER_MAGIC 0x9fa0
#define PTRACE_MODE_NOAUDIT 0x04
#define TIOCSTI 0x5412
#define TIOCLINUX 0x541C
#define SIGIO_NUM 29

static __always_inline int refuse_protect(__u32 p, __u32 what, __u32 detail, const char *name, __u32 len) {
  emit_name(p, KIND_PROTECT, ((__u64)what << 32) | detail, name, len);
  return -EPERM;
}

// Refuses what to watched pid p, naming d (in mount vm) when it can be
// rendered: the refusal does not depend on the name.
static __always_inline int refuse_named(__u32 p, __u32 what, __u32 detail, struct dentry *d, struct vfsmount *vm) {
  struct namer n;
  if (!namer_init(&n)) return refuse_protect(p, what, detail, 0, 0);
  long len = render_name(&n, d, vm);
  if (len <= 0) return refuse_protect(p, what, detail, 0, 0);
  return refuse_protect(p, what, detail, n.r + RENDER_OUT, (__u32)len);
}

static __always_inline int refuse_at(__u32 p, __u32 what, struct dentry *d, struct vfsmount *vm) {
  return refuse_named(p, what, 0, d, vm);
}

// Every mount by a watched process: bind, move, remount, propagation
// changes and new mounts alike (the old mount call).
SEC("lsm/sb_mount")
int BPF_PROG(quorvance_sb_mount, const char *dev_name, const struct path *path, const char *type,
             unsigned long flags, void *data, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  return refuse_at(p, PROTECT_MOUNT, path->dentry, path->mnt);
}

SEC("lsm/sb_umount")
int BPF_PROG(quorvance_sb_umount, struct vfsmount *mnt, int flags, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  return refuse_at(p, PROTECT_UMOUNT, mnt->mnt_root, mnt);
}

// Attaches a mount made by open_tree or fsmount (or moves one).
SEC("lsm/move_mount")
int BPF_PROG(quorvance_move_mount, const struct path *from_path, const struct path *to_path, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  return refuse_at(p, PROTECT_MOVE_MOUNT, to_path->dentry, to_path->mnt);
}

// The configuration of a new or reconfigured mount (fsconfig), which the
// old mount call reaches only after sb_mount.
SEC("lsm/fs_context_parse_param")
int BPF_PROG(quorvance_fs_param, struct fs_context *fc, struct fs_parameter *param, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  return refuse_protect(p, PROTECT_MOUNT_PARAM, 0, 0, 0);
}

SEC("lsm/sb_pivotroot")
int BPF_PROG(quorvance_sb_pivotroot, const struct path *old_path, const struct path *new_path, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  return refuse_at(p, PROTECT_PIVOT_ROOT, new_path->dentry, new_path->mnt);
}

// A new root would make every name the hooks render relative to it.
SEC("lsm/path_chroot")
int BPF_PROG(quorvance_path_chroot, const struct path *path, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  return refuse_at(p, PROTECT_CHROOT, path->dentry, path->mnt);
}

// Module and kexec files (finit_module, kexec_file_load). Firmware and
// policy reads are the kernel's own and stay allowed.
SEC("lsm/kernel_read_file")
int BPF_PROG(quorvance_kernel_read_file, struct file *file, enum kernel_read_file_id id, bool contents, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 code = 0;
  if (id == bpf_core_enum_value(enum kernel_read_file_id, READING_MODULE))
    code = CODE_MODULE;
  else if (id == bpf_core_enum_value(enum kernel_read_file_id, READING_KEXEC_IMAGE))
    code = CODE_KEXEC_IMAGE;
  else if (id == bpf_core_enum_value(enum kernel_read_file_id, READING_KEXEC_INITRAMFS))
    code = CODE_KEXEC_INITRAMFS;
  if (!code) return 0;
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  __u64 buf[PATH_MAX_LEN / 8] = {};
  char *path = (char *)buf;
  long n = file ? bpf_d_path((struct path *)&file->f_path, path, PATH_MAX_LEN) : -1;
  __u32 len = n > 0 && n < PATH_MAX_LEN ? path_len(path, n) : 0;
  return refuse_protect(p, PROTECT_KERNEL_READ, code, path, len);
}

// Modules and kexec images from memory (init_module, kexec_load).
SEC("lsm/kernel_load_data")
int BPF_PROG(quorvance_kernel_load_data, enum kernel_load_data_id id, bool contents, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 code = 0;
  if (id == bpf_core_enum_value(enum kernel_load_data_id, LOADING_MODULE))
    code = CODE_MODULE;
  else if (id == bpf_core_enum_value(enum kernel_load_data_id, LOADING_KEXEC_IMAGE))
    code = CODE_KEXEC_IMAGE;
  else if (id == bpf_core_enum_value(enum kernel_load_data_id, LOADING_KEXEC_INITRAMFS))
    code = CODE_KEXEC_INITRAMFS;
  if (!code) return 0;
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  return refuse_protect(p, PROTECT_KERNEL_LOAD, code, 0, 0);
}

// What kernel lockdown would refuse: every reason but performance
// monitoring (register sampling by perf, which developers' tools use). The
// integrity reasons change the running kernel or the hardware under it;
// the confidentiality ones (kcore, kprobes, tracefs, kernel debuggers, xfrm
// secrets) read kernel memory.
SEC("lsm/locked_down")
int BPF_PROG(quorvance_locked_down, enum lockdown_reason what, int ret) {
  if (ret) return lsm_ret(ret);
  if (what == bpf_core_enum_value(enum lockdown_reason, LOCKDOWN_NONE) ||
      what == bpf_core_enum_value(enum lockdown_reason, LOCKDOWN_PERF))
    return 0;
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  return refuse_protect(p, PROTECT_LOCKDOWN, (__u32)what, 0, 0);
}

// Whether inode is /proc/kcore, in any instance of procfs: the top-level
// entry named "kcore" (proc_root is its own parent).
static __always_inline int proc_kcore(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  if (!sb || sb->s_magic != PROC_SUPER_MAGIC) return 0;
  struct proc_inode *pi = (struct proc_inode *)((char *)inode - bpf_core_field_offset(struct proc_inode, vfs_inode));
  struct proc_dir_entry *de = BPF_CORE_READ(pi, pde);
  if (!de || BPF_CORE_READ(de, namelen) != 5) return 0;
  char name[8] = {};
  bpf_probe_read_kernel(name, 5, BPF_CORE_READ(de, name));
  if (name[0] != 'k' || name[1] != 'c' || name[2] != 'o' || name[3] != 'r' || name[4] != 'e') return 0;
  struct proc_dir_entry *parent = BPF_CORE_READ(de, parent);
  return parent && BPF_CORE_READ(parent, parent) == parent;
}

// Opens that read kernel or raw memory or a raw device, decided by the
// inode (a name can be bound or linked anywhere): /dev/mem, /dev/kmem and
// /dev/port (character device 1:1, 1:2, 1:4) and /proc/kcore in any mode,
// block devices for reading (writing them is decided as any write); and
// opens in a mount outside the host's tree. Runs beside quorvance_file_open.
SEC("lsm/file_open")
int BPF_PROG(quorvance_open_guard, struct file *file, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  struct inode *inode = file->f_inode;
  if (!inode) return 0;
  umode_t mode = inode->i_mode;
  __u32 rdev = inode->i_rdev;
  __u32 what = 0, detail = 0;
  if ((mode & S_IFMT) == S_IFCHR) {
    __u32 minor = rdev & ((1U << MINORBITS) - 1);
    if (rdev >> MINORBITS == MEM_MAJOR && (minor == 1 || minor == 2 || minor == 4)) {
      what = PROTECT_MEMORY;
      detail = rdev;
    }
  } else if ((mode & S_IFMT) == S_IFBLK) {
    if (file->f_mode & FMODE_READ) {
      what = PROTECT_BLOCK_READ;
      detail = rdev;
    }
  } else if (proc_kcore(inode)) {
    what = PROTECT_MEMORY;
  }
  if (!what &&
      foreign_mount((struct mount *)((char *)file->f_path.mnt - bpf_core_field_offset(struct mount, mnt))))
    what = PROTECT_DETACHED;
  if (!what) return 0;
  __u64 buf[PATH_MAX_LEN / 8] = {};
  char *path = (char *)buf;
  long n = bpf_d_path((struct path *)&file->f_path, path, PATH_MAX_LEN);
  __u32 len = n > 0 && n < PATH_MAX_LEN ? path_len(path, n) : 0;
  return refuse_protect(p, what, detail, path, len);
}

// The daemon's pid in every access mode, read-style /proc inspection
// included (environ, maps, pagemap, mem): nothing of it is an agent's
// business. Probes the kernel marks as not to be audited (ps reading
// /proc/<pid>/stat) are refused without an event.
SEC("lsm/ptrace_access_check")
int BPF_PROG(quorvance_ptrace_daemon, struct task_struct *child, unsigned int mode, int ret) {
  if (ret) return lsm_ret(ret);
  __u32 t = child->tgid;
  if (!bpf_map_lookup_elem(&protected_pids, &t)) return 0;
  if (t == acting_pid()) return 0;
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  if (mode & PTRACE_MODE_NOAUDIT) return -EPERM;
  return refuse_protect(p, PROTECT_INSPECT, t, 0, 0);
}

// Signals to run supervisors and to other sessions. A supervisor's death
// takes its session's agents with it, and one session's agent has no
// business with another's processes. Within its own session a watched
// process signals freely; signal 0 only probes.
SEC("lsm/task_kill")
int BPF_PROG(quorvance_task_kill_sessions, struct task_struct *target, struct kernel_siginfo *info, int sig,
             const struct cred *cred, int ret) {
  if (ret) return lsm_ret(ret);
  if (sig == 0) return 0;
  struct session_mark *tm = session_of(target);
  if (!tm) return 0;
  __u32 t = target->tgid;
  if (t == acting_pid()) return 0;
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  if (!tm->supervisor) {
    struct session_mark *am = session_of(bpf_get_current_task_btf());
    if (am && am->session == tm->session) return 0;
  }
  emit(p, KIND_SIGNAL, ((__u64)(__u32)sig << 32) | t, 0, 0);
  return -EPERM;
}

// The same rule for SIGIO and SIGURG, which a file's owner (F_SETOWN, any
// process) receives when the file's I/O raises them, and which F_SETSIG
// turns into any signal: judged for the task whose I/O raises them. A
// supervisor never owns a file this way, so none reaches it.
SEC("lsm/file_send_sigiotask")
int BPF_PROG(quorvance_sigio_sessions, struct task_struct *tsk, struct fown_struct *fown, int sig, int ret) {
  if (ret) return lsm_ret(ret);
  struct session_mark *tm = session_of(tsk);
  if (!tm) return 0;
  __u32 p = find_watched_ancestor_any();
  if (!tm->supervisor) {
    if (!p) return 0;
    struct session_mark *am = session_of(bpf_get_current_task_btf());
    if (am && am->session == tm->session) return 0;
  }
  emit_for(p, p ? p : acting_pid(), KIND_SIGNAL, ((__u64)(__u32)(sig ? sig : SIGIO_NUM) << 32) | tsk->tgid, 0, 0);
  return -EPERM;
}

// A thread other than the leader that execs becomes its process's leader,
// and the old leader's task goes with the tag on it: the thread takes the
// tag before, so that the process stays in its session. Without room for
// the copy the exec is refused rather than leave the session.
SEC("lsm/bprm_creds_for_exec")
int BPF_PROG(quorvance_session_exec, struct linux_binprm *bprm, int ret) {
  if (ret) return lsm_ret(ret);
  struct task_struct *t = bpf_get_current_task_btf();
  if (t->pid == t->tgid) return 0;
  struct session_mark *m = session_of(t);
  if (!m) return 0;
  struct session_mark c = *m;
  struct session_mark *own = bpf_task_storage_get(&session_marks, t, &c, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!own) return -EPERM;
  *own = c;
  return 0;
}

// Pushing input into a terminal (TIOCSTI) or pasting the console's
// selection into it (TIOCLINUX): what an agent pushes into the operator's
// terminal would run in the operator's shell once the agent ends.
static __always_inline int terminal_input(struct file *file, unsigned int cmd) {
  if (cmd != TIOCSTI && cmd != TIOCLINUX) return 0;
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  return refuse_named(p, PROTECT_TERMINAL, cmd, file->f_path.dentry, file->f_path.mnt);
}

// Aims of a file's signals set by ioctl (FIOSETOWN, SIOCSPGRP, FIOASYNC):
// below, with the table they are kept in.
static __always_inline int fown_ioctl(struct file *file, unsigned int cmd);

SEC("lsm/file_ioctl")
int BPF_PROG(quorvance_terminal_ioctl, struct file *file, unsigned int cmd, unsigned long arg, int ret) {
  if (ret) return lsm_ret(ret);
  int r = terminal_input(file, cmd);
  if (r) return r;
  return fown_ioctl(file, cmd);
}

// Kernels with this hook no longer pass 32-bit ioctls (the compat system
// call table, reachable from a 64-bit process) through file_ioctl: both
// rules of that hook hold here too. Left out of the load where the kernel
// lacks it.
SEC("lsm/file_ioctl_compat")
int BPF_PROG(quorvance_ioctl_compat, struct file *file, unsigned int cmd, unsigned long arg, int ret) {
  if (ret) return lsm_ret(ret);
  int r = terminal_input(file, cmd);
  if (!r) r = fown_ioctl(file, cmd);
  if (r) return r;
  if (cmd != FS_IOC_SETFLAGS && cmd != FS_IOC32_SETFLAGS && cmd != FS_IOC_FSSETXATTR) return 0;
  return decide_one_name(file->f_path.dentry, file->f_path.mnt, HISTORY_NO, ACCESS_ATTR);
}

// Performance events: a CPU-wide one samples every process on the CPU (the
// daemon's registers and stack included), one on a process outside the
// agent's own tree samples that process. A watched process may count and
// sample itself and its own session's processes; an event copied into a
// new child of an event's target follows the event it was copied from.
SEC("lsm/perf_event_alloc")
int BPF_PROG(quorvance_perf_alloc, struct perf_event *event, int ret) {
  if (ret) return lsm_ret(ret);
  if (event->parent) return 0;
  __u32 p = find_watched_ancestor_any();
  if (!p) return 0;
  struct task_struct *t = event->hw.target;
  if (t && same_tree(t, p)) return 0;
  return refuse_protect(p, PROTECT_PERF, t ? t->tgid : 0, 0, 0);
}

// Carries a session's tag into every new process of it.
SEC("tp_btf/sched_process_fork")
int BPF_PROG(quorvance_session_fork, struct task_struct *parent, struct task_struct *child) {
  if (child->tgid == parent->tgid) return 0;
  struct session_mark *m = session_of(parent);
  if (!m || m->session == 0) return 0;
  struct session_mark c = {.session = m->session, .supervisor = 0};
  bpf_task_storage_get(&session_marks, child, &c, BPF_LOCAL_STORAGE_GET_F_CREATE);
  return 0;
}

// ---- reach beyond the tree ---------------------------------------------
// A watched process acts on processes of its own tree only: signals of
// every kind, resource limits, priority, I/O priority, scheduling, memory
// placement and ptrace-mode inspection of any other process (the daemon and
// `run` supervisors included, which belong to no tree) are refused. So are
// the capabilities that change the whole host (host_caps.h) and SysV IPC
// objects its tree did not create. Logged, never decided, and reported
// once per refusing process and kind: listing tools that probe every
// process do not flood the ring.

#define PROTECT_PRLIMIT 16      // detail: the target pid
#define PROTECT_NICE 17         // detail: the target pid
#define PROTECT_IOPRIO 18       // detail: the target pid
#define PROTECT_SCHED 19        // detail: the target pid
#define PROTECT_MOVE_MEMORY 20  // detail: the target pid
#define PROTECT_CAPABILITY 21   // detail: the capability; for CAP_SYS_ADMIN the host call's code above it
#define PROTECT_IPC 22          // detail: the object's id
// The bit of a refused signal in reach_note.whats (PROTECT_* take theirs).
#define REPORTED_SIGNAL 31

#define ENOSPC 28
#define CAP_OPT_NOAUDIT 0x2
#define CAP_SYSLOG_NUM 34
#define TS_COMPAT 0x0002
#define X32_SYSCALL_BIT 0x40000000

#include "enforcer/linux/host_caps.h"

#define HOST_CAP_BIT(n, name, why) | (1ULL << (n))
#define HOST_CAPS_MASK (0ULL QV_HOST_CAPS(HOST_CAP_BIT))

// Per process (on its thread-group leader): the kinds and capabilities
// already reported, and the thread whose CAP_SYSLOG was refused just now.
struct reach_note {
  __u64 caps;
  __u64 whats;
  __u32 syslog_tid;
  __u32 pad;
};

struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct reach_note);
} reach_notes SEC(".maps");

static __always_inline struct reach_note *reach_note_of_current(int create) {
  struct task_struct *t = bpf_get_current_task_btf();
  return bpf_task_storage_get(&reach_notes, t->group_leader, 0, create ? BPF_LOCAL_STORAGE_GET_F_CREATE : 0);
}

// Whether the acting process has not yet reported this kind (cap: this
// capability); without room for the note it reports every time.
static __always_inline int first_report(__u32 bit, int cap) {
  struct reach_note *n = reach_note_of_current(1);
  if (!n) return 1;
  if (cap) {
    __u64 b = 1ULL << (bit & 63);
    return !(__sync_fetch_and_or(&n->caps, b) & b);
  }
  __u64 b = 1ULL << (bit & 63);
  return !(__sync_fetch_and_or(&n->whats, b) & b);
}

static __always_inline int refuse_reach(__u32 r, __u32 what, __u32 detail) {
  if (first_report(what, 0)) emit(r, KIND_PROTECT, ((__u64)what << 32) | detail, 0, 0);
  return -EPERM;
}

// The verdict on an act of the acting process on task t.
static __always_inline int reach(struct task_struct *t, __u32 what) {
  if (!t || t->tgid == acting_pid()) return 0;
  __u32 r = find_watched_root();
  if (!r || same_tree(t, r)) return 0;
  return refuse_reach(r, what, t->tgid);
}

// Signals of every kind (kill, tgkill, rt_sigqueueinfo, pidfd_send_signal)
// to a process outside the tree; signal 0 only probes. Signals to the
// daemon and to sessions' processes are the daemon and session programs',
// which report every refusal: the kernel may run this program before them.
SEC("lsm/task_kill")
int BPF_PROG(quorvance_task_kill_reach, struct task_struct *target, struct kernel_siginfo *info, int sig,
             const struct cred *cred, int ret) {
  if (ret) return lsm_ret(ret);
  if (sig == 0 || target->tgid == acting_pid()) return 0;
  __u32 tg = target->tgid;
  if (bpf_map_lookup_elem(&protected_pids, &tg) || session_of(target)) return 0;
  __u32 r = find_watched_root();
  if (!r || same_tree(target, r)) return 0;
  if (first_report(REPORTED_SIGNAL, 0)) emit(r, KIND_SIGNAL, ((__u64)(__u32)sig << 32) | target->tgid, 0, 0);
  return -EPERM;
}

// Pools a watched tree can fill (file-owner aims, SysV IPC tags, the
// watch maps) are counted per owner (share_owner: a `run` session, or a
// tree): an owner that used up its share is refused more, with an event
// for the acting process's tree, and leaves the rest of the table to
// others. Each entry keeps the owner it was counted to, so that giving it
// back needs no lookup and finds the same count. A count that races its
// own deletion may be off by one for that owner; the table's own bound
// still holds. The count is the value's low half; the watch pool keeps its
// report bit above it.
#define POOL_FOWN 1
#define POOL_IPC 2
#define POOL_WATCH 3
#define POOL_EVENTS 4     // the event ring's: reported by user space
#define PROTECT_SHARE 23  // detail: the pool
#define REPORTED_SHARE 40 // + pool: the bit of a refused share in reach_note.whats

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 8192);
  __type(key, __u64);  // pool << 48 | owner
  __type(value, __u64);
} tree_shares SEC(".maps");

static __always_inline __u64 share_key(__u64 owner, __u32 pool) { return ((__u64)pool << 48) | owner; }

// Takes one entry of owner's share of pool; 0 when the share is used up or
// cannot be counted.
static __always_inline int share_take(__u64 owner, __u32 pool, __u64 share) {
  __u64 k = share_key(owner, pool);
  __u64 *n = bpf_map_lookup_elem(&tree_shares, &k);
  if (!n) {
    __u64 zero = 0;
    bpf_map_update_elem(&tree_shares, &k, &zero, BPF_NOEXIST);
    n = bpf_map_lookup_elem(&tree_shares, &k);
    if (!n) return 0;
  }
  if ((__u32)__sync_fetch_and_add(n, 1) < share) return 1;
  __sync_fetch_and_add(n, -1);
  return 0;
}

static __always_inline void share_give(__u64 owner, __u32 pool) {
  __u64 k = share_key(owner, pool);
  __u64 *n = bpf_map_lookup_elem(&tree_shares, &k);
  if (!n) return;
  __u32 was = (__u32)__sync_fetch_and_add(n, -1);
  if (was == 1)
    bpf_map_delete_elem(&tree_shares, &k);
  else if (was == 0)  // a count lost to a race: never below none
    __sync_fetch_and_add(n, 1);
}

// The watch pool. A child past its owner's share, or past WATCH_FORK_MAX in
// all, is marked instead of refused (the fork goes on, fully watched); the
// owner reports it once, for the tree of root, while it holds counted
// entries (the bit above the count), else once per process that is not
// itself marked, so that no tree floods the ring with its children's forks.
#define WATCH_NOTED (1ULL << 32)

static __always_inline void watch_report(__u64 owner, __u32 root, __u32 mine) {
  __u64 k = share_key(owner, POOL_WATCH);
  __u64 *n = bpf_map_lookup_elem(&tree_shares, &k);
  if (n && (__u32)*n > mine) {
    if (__sync_fetch_and_or(n, WATCH_NOTED) & WATCH_NOTED) return;
  } else if (current_mark() || !first_report(REPORTED_SHARE + POOL_WATCH, 0)) {
    return;
  }
  emit(root, KIND_PROTECT, ((__u64)PROTECT_SHARE << 32) | POOL_WATCH, 0, 0);
}

// Counts one more fork entry to owner, for root's tree; 0 (reported) when
// the share or the reserve line is reached.
static __always_inline int watch_take(__u64 owner, __u32 root) {
  __u32 zero = 0;
  __u64 *held = bpf_map_lookup_elem(&watch_held, &zero);
  if (!held) return 0;
  if (!share_take(owner, POOL_WATCH, WATCH_SHARE)) {
    watch_report(owner, root, 0);
    return 0;
  }
  if (__sync_fetch_and_add(held, 1) < WATCH_FORK_MAX) return 1;
  __sync_fetch_and_add(held, -1);
  watch_report(owner, root, 1);
  share_give(owner, POOL_WATCH);
  return 0;
}

static __always_inline void watch_give(__u64 owner) {
  __u32 zero = 0;
  __u64 *held = bpf_map_lookup_elem(&watch_held, &zero);
  if (held) __sync_fetch_and_add(held, -1);
  share_give(owner, POOL_WATCH);
}

// Who aimed a file's signals at a process: the tree of the watched process
// that set the file's owner (F_SETOWN, F_SETOWN_EX, FIOSETOWN, SIOCSPGRP,
// leases, directory notices), its signal (F_SETSIG) or its asynchronous
// mode (O_ASYNC, FIOASYNC), by the file. Every such act passes
// fown_record first, which refuses it when its owner's share or the table
// is full: an aim is never forgotten while its file lives, so no count of
// other aims lets a signal through. An unwatched process that sets the
// owner afterwards, and the file's end, drop the entry.
struct tree_tag {
  __u32 root;
  __u32 session;
  __u64 owner;     // whose share the entry is counted in
  __u64 reported;  // a refusal of this aim was reported
};

#define FOWN_AIMS_MAX 16384
#define FOWN_SHARE 1024

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, FOWN_AIMS_MAX);
  __type(key, __u64);
  __type(value, struct tree_tag);
} fown_aims SEC(".maps");

// [0]: entries of fown_aims; while 0 a file's end costs no lookup.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} fown_held SEC(".maps");

static __always_inline void fown_count(__s64 d) {
  __u32 zero = 0;
  __u64 *n = bpf_map_lookup_elem(&fown_held, &zero);
  if (n) __sync_fetch_and_add(n, d);
}

static __always_inline int refuse_share(__u32 r, __u32 pool, int err) {
  if (first_report(REPORTED_SHARE + pool, 0)) emit(r, KIND_PROTECT, ((__u64)PROTECT_SHARE << 32) | pool, 0, 0);
  return err;
}

static __always_inline void fown_drop(__u64 k) {
  struct tree_tag *t = bpf_map_lookup_elem(&fown_aims, &k);
  if (!t) return;
  __u64 owner = t->owner;
  if (bpf_map_delete_elem(&fown_aims, &k)) return;
  share_give(owner, POOL_FOWN);
  fown_count(-1);
}

static __always_inline int fown_record(struct file *file, __u32 r) {
  __u64 k = (__u64)file;
  struct tree_tag *old = bpf_map_lookup_elem(&fown_aims, &k);
  struct session_mark *m = session_of(bpf_get_current_task_btf());
  __u32 s = m ? m->session : 0;
  __u64 o = share_owner(r, m);
  if (old && old->root == r && old->owner == o) {
    old->session = s;
    return 0;
  }
  struct tree_tag tag = {.root = r, .session = s, .owner = o};
  // Aimed again by another tree of the same owner: its count stays.
  if (old && old->owner == o && !bpf_map_update_elem(&fown_aims, &k, &tag, BPF_EXIST)) return 0;
  if (!share_take(o, POOL_FOWN, FOWN_SHARE)) return refuse_share(r, POOL_FOWN, -EPERM);
  if (old) {
    __u64 was = old->owner;
    if (!bpf_map_update_elem(&fown_aims, &k, &tag, BPF_EXIST)) {
      share_give(was, POOL_FOWN);
      return 0;
    }
  }
  if (!bpf_map_update_elem(&fown_aims, &k, &tag, BPF_NOEXIST)) {
    fown_count(1);
    return 0;
  }
  // The table is full (or another thread aims this file at this moment).
  share_give(o, POOL_FOWN);
  return refuse_share(r, POOL_FOWN, -EPERM);
}

#define F_SETFL_NUM 4
#define F_SETOWN_NUM 8
#define F_SETSIG_NUM 10
#define F_SETOWN_EX_NUM 15
#define F_SETLEASE_NUM 1024
#define F_NOTIFY_NUM 1026
#define O_ASYNC_NUM 020000
#define FIOSETOWN_NUM 0x8901
#define SIOCSPGRP_NUM 0x8902
#define FIOASYNC_NUM 0x5452

// Whether the acting process is in the host's pid namespace: only there is
// a pid it names its own number.
static __always_inline int in_init_pid_ns(void) {
  struct task_struct *t = bpf_get_current_task_btf();
  return BPF_CORE_READ(t, thread_pid, level) == 0;
}

SEC("lsm/file_fcntl")
int BPF_PROG(quorvance_fown_fcntl, struct file *file, unsigned int cmd, unsigned long arg, int ret) {
  if (ret) return lsm_ret(ret);
  if (cmd != F_SETOWN_NUM && cmd != F_SETOWN_EX_NUM && cmd != F_SETSIG_NUM && cmd != F_SETLEASE_NUM &&
      cmd != F_NOTIFY_NUM && !(cmd == F_SETFL_NUM && (arg & O_ASYNC_NUM)))
    return 0;
  __u32 r = find_watched_root();
  if (!r) return 0;
  // Aimed at itself or at no one (the number passed by value, not read
  // from memory another thread may change): nothing to judge later.
  if (cmd == F_SETOWN_NUM && ((int)arg == 0 || ((int)arg == (int)acting_pid() && in_init_pid_ns()))) {
    fown_drop((__u64)file);
    return 0;
  }
  return fown_record(file, r);
}

static __always_inline int fown_ioctl(struct file *file, unsigned int cmd) {
  if (cmd != FIOSETOWN_NUM && cmd != SIOCSPGRP_NUM && cmd != FIOASYNC_NUM) return 0;
  __u32 r = find_watched_root();
  if (!r) return 0;
  return fown_record(file, r);
}

SEC("lsm/file_set_fowner")
int BPF_PROG(quorvance_set_fowner, struct file *file) {
  if (find_watched_root()) return 0;
  fown_drop((__u64)file);
  return 0;
}

SEC("lsm/file_free_security")
int BPF_PROG(quorvance_fown_free, struct file *file) {
  __u32 zero = 0;
  __u64 *n = bpf_map_lookup_elem(&fown_held, &zero);
  if (!n || *n == 0) return 0;
  fown_drop((__u64)file);
  return 0;
}

// The file as kernels before 6.12 lay it out: the owner embedded.
struct file___embedded_owner {
  struct fown_struct f_owner;
} __attribute__((preserve_access_index));

// The file a signal owner belongs to: newer kernels keep the owner apart
// with a pointer back, older ones embed it in the file.
static __always_inline __u64 fown_file(struct fown_struct *fown) {
  if (bpf_core_field_exists(fown->file)) return (__u64)BPF_CORE_READ(fown, file);
  return (__u64)fown - bpf_core_field_offset(struct file___embedded_owner, f_owner);
}

// SIGIO, SIGURG and what F_SETSIG makes of them, to an owner outside the
// tree of the watched process that aimed them: judged by the aim, not by
// whichever task's I/O (or interrupt) raises the signal.
SEC("lsm/file_send_sigiotask")
int BPF_PROG(quorvance_sigio_reach, struct task_struct *tsk, struct fown_struct *fown, int sig, int ret) {
  if (ret) return lsm_ret(ret);
  __u64 k = fown_file(fown);
  struct tree_tag *tag = bpf_map_lookup_elem(&fown_aims, &k);
  if (!tag || tree_has(tsk, tag->root, tag->session)) return 0;
  // Reported once per aim, charged to the aim's owner: the task whose I/O
  // raises the signal may be anyone's.
  if (!__sync_fetch_and_or(&tag->reported, 1))
    emit_owned(tag->owner, tag->root, tag->root, KIND_SIGNAL,
               ((__u64)(__u32)(sig ? sig : SIGIO_NUM) << 32) | tsk->tgid, 0, 0);
  return -EPERM;
}

// Raising or lowering another process's limits (prlimit; setrlimit is the
// process's own). Reading them stays open: /proc/<pid>/limits shows them
// to everyone.
SEC("lsm/task_setrlimit")
int BPF_PROG(quorvance_setrlimit_reach, struct task_struct *p, unsigned int resource, struct rlimit *new_rlim,
             int ret) {
  if (ret) return lsm_ret(ret);
  return reach(p, PROTECT_PRLIMIT);
}

SEC("lsm/task_setnice")
int BPF_PROG(quorvance_setnice_reach, struct task_struct *p, int nice, int ret) {
  if (ret) return lsm_ret(ret);
  return reach(p, PROTECT_NICE);
}

SEC("lsm/task_setioprio")
int BPF_PROG(quorvance_setioprio_reach, struct task_struct *p, int ioprio, int ret) {
  if (ret) return lsm_ret(ret);
  return reach(p, PROTECT_IOPRIO);
}

// sched_setscheduler, sched_setparam, sched_setattr, sched_setaffinity,
// and moving a process into a cpuset.
SEC("lsm/task_setscheduler")
int BPF_PROG(quorvance_setscheduler_reach, struct task_struct *p, int ret) {
  if (ret) return lsm_ret(ret);
  return reach(p, PROTECT_SCHED);
}

// move_pages and migrate_pages of another process.
SEC("lsm/task_movememory")
int BPF_PROG(quorvance_movememory_reach, struct task_struct *p, int ret) {
  if (ret) return lsm_ret(ret);
  return reach(p, PROTECT_MOVE_MEMORY);
}

// Read-mode ptrace access to a process outside the tree: /proc/<pid>/
// environ, maps, smaps, pagemap, exe, cwd, fd and ns, process_madvise,
// kcmp. Attaching (mem, process_vm_*, pidfd_getfd, PTRACE_ATTACH) is
// quorvance_ptrace_access_check's, the daemon quorvance_ptrace_daemon's.
// Probes the kernel marks as not to be audited (ps and top reading
// /proc/<pid>/stat) are refused without an event: the listing goes on.
SEC("lsm/ptrace_access_check")
int BPF_PROG(quorvance_ptrace_reach, struct task_struct *child, unsigned int mode, int ret) {
  if (ret) return lsm_ret(ret);
  if (mode & PTRACE_MODE_ATTACH) return 0;
  __u32 t = child->tgid;
  if (t == acting_pid() || bpf_map_lookup_elem(&protected_pids, &t)) return 0;
  __u32 r = find_watched_root();
  if (!r || same_tree(child, r)) return 0;
  if (mode & PTRACE_MODE_NOAUDIT) return -EPERM;
  return refuse_reach(r, PROTECT_INSPECT, t);
}

// Which host-wide call (QV_HOST_CALLS) the acting thread is in, 0 for any
// other; 64-bit, x32 and 32-bit calls alike.
static __always_inline __u32 host_call(void) {
  struct task_struct *t = bpf_get_current_task_btf();
  struct pt_regs *regs = (struct pt_regs *)bpf_task_pt_regs(t);
  if (!regs) return 0;
  long nr = BPF_CORE_READ(regs, orig_ax) & ~(long)X32_SYSCALL_BIT;
  int compat = 0;
  if (bpf_core_field_exists(t->thread_info.status)) compat = (BPF_CORE_READ(t, thread_info.status) & TS_COMPAT) != 0;
#define HOST_CALL_CODE(code, name, nr64, nr32) \
  if (nr == (compat ? (nr32) : (nr64))) return code;
  QV_HOST_CALLS(HOST_CALL_CODE)
#undef HOST_CALL_CODE
  return 0;
}

// The capabilities of host_caps.h in the host's user namespace: a watched
// process never has them. Only checks of the acting process's own
// credentials are judged (not another task's, nor a file opener's).
SEC("lsm/capable")
int BPF_PROG(quorvance_capable, const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts,
             int ret) {
  if (ret) return lsm_ret(ret);
  if (cap < 0 || cap > 63) return 0;
  __u32 detail = (__u32)cap;
  if (cap == QV_CAP_SYS_ADMIN || cap == QV_CAP_SETUID) {
    __u32 call = host_call();
    if (!call || (cap == QV_CAP_SETUID && call != QV_CALL_KEYCTL)) return 0;
    detail |= call << 8;
  } else if (!((HOST_CAPS_MASK >> cap) & 1)) {
    return 0;
  }
  if (!ns || ns->level != 0) return 0;
  struct task_struct *t = bpf_get_current_task_btf();
  if (cred != t->cred && cred != t->real_cred) return 0;
  __u32 r = find_watched_root();
  if (!r) return 0;
  if (opts & CAP_OPT_NOAUDIT) return -EPERM;
  if (cap == CAP_SYSLOG_NUM) {
    struct reach_note *n = reach_note_of_current(1);
    if (n) n->syslog_tid = t->pid;
  }
  if (first_report((__u32)cap, 1)) emit(r, KIND_PROTECT, ((__u64)PROTECT_CAPABILITY << 32) | detail, 0, 0);
  return -EPERM;
}

// The kernel log grants CAP_SYS_ADMIN where CAP_SYSLOG was refused: the
// call whose CAP_SYSLOG quorvance_capable refused is refused here.
SEC("lsm/syslog")
int BPF_PROG(quorvance_syslog, int type, int ret) {
  if (ret) return lsm_ret(ret);
  struct reach_note *n = reach_note_of_current(0);
  if (!n || n->syslog_tid == 0) return 0;
  struct task_struct *t = bpf_get_current_task_btf();
  if (n->syslog_tid != (__u32)t->pid) return 0;
  n->syslog_tid = 0;
  return -EPERM;
}

// SysV shared memory, message queues and semaphore sets made by a watched
// process carry its tree, by the object; the rest belong to no tree. Each
// tree has a share of the table: one that made its share is refused more
// (as the kernel refuses past its own limits), and other trees still make
// theirs. A tag goes with its object.
#define IPC_TAGS_MAX 16384
#define IPC_SHARE 1024

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, IPC_TAGS_MAX);
  __type(key, __u64);
  __type(value, struct tree_tag);
} ipc_tags SEC(".maps");

// Without room for the tag the object is not made: its own tree could not
// reach it.
static __always_inline int ipc_tag(struct kern_ipc_perm *perm) {
  __u32 r = find_watched_root();
  if (!r) return 0;
  struct session_mark *m = session_of(bpf_get_current_task_btf());
  __u64 o = share_owner(r, m);
  if (!share_take(o, POOL_IPC, IPC_SHARE)) return refuse_share(r, POOL_IPC, -ENOSPC);
  __u64 k = (__u64)perm;
  struct tree_tag tag = {.root = r, .session = m ? m->session : 0, .owner = o};
  if (!bpf_map_update_elem(&ipc_tags, &k, &tag, BPF_ANY)) return 0;
  share_give(o, POOL_IPC);
  return refuse_share(r, POOL_IPC, -ENOSPC);
}

static __always_inline void ipc_untag(struct kern_ipc_perm *perm) {
  __u64 k = (__u64)perm;
  struct tree_tag *t = bpf_map_lookup_elem(&ipc_tags, &k);
  if (!t) return;
  __u64 owner = t->owner;
  if (!bpf_map_delete_elem(&ipc_tags, &k)) share_give(owner, POOL_IPC);
}

// Every use of an object (get of an existing key, attach, send, receive,
// operate, status, control) by a watched process outside the tree that
// made it.
static __always_inline int ipc_reach(struct kern_ipc_perm *perm) {
  if (!perm) return 0;
  __u32 r = find_watched_root();
  if (!r) return 0;
  __u64 k = (__u64)perm;
  struct tree_tag *tag = bpf_map_lookup_elem(&ipc_tags, &k);
  if (tag) {
    if (tag->root == r) return 0;
    __u32 s = current_session();
    if (s && tag->session == s) return 0;
  }
  return refuse_reach(r, PROTECT_IPC, (__u32)perm->id);
}

SEC("lsm/shm_alloc_security")
int BPF_PROG(quorvance_shm_alloc, struct kern_ipc_perm *perm, int ret) {
  if (ret) return lsm_ret(ret);
  return ipc_tag(perm);
}

SEC("lsm/msg_queue_alloc_security")
int BPF_PROG(quorvance_msg_alloc, struct kern_ipc_perm *perm, int ret) {
  if (ret) return lsm_ret(ret);
  return ipc_tag(perm);
}

SEC("lsm/sem_alloc_security")
int BPF_PROG(quorvance_sem_alloc, struct kern_ipc_perm *perm, int ret) {
  if (ret) return lsm_ret(ret);
  return ipc_tag(perm);
}

SEC("lsm/shm_free_security")
int BPF_PROG(quorvance_shm_free, struct kern_ipc_perm *perm) {
  ipc_untag(perm);
  return 0;
}

SEC("lsm/msg_queue_free_security")
int BPF_PROG(quorvance_msg_free, struct kern_ipc_perm *perm) {
  ipc_untag(perm);
  return 0;
}

SEC("lsm/sem_free_security")
int BPF_PROG(quorvance_sem_free, struct kern_ipc_perm *perm) {
  ipc_untag(perm);
  return 0;
}

SEC("lsm/ipc_permission")
int BPF_PROG(quorvance_ipc_permission, struct kern_ipc_perm *ipcp, short flag, int ret) {
  if (ret) return lsm_ret(ret);
  return ipc_reach(ipcp);
}

// The control calls that pass no permission check of the object's mode
// (IPC_RMID, IPC_SET, *_STAT_ANY, SHM_LOCK); the whole-namespace ones
// (IPC_INFO) name no object.
SEC("lsm/shm_shmctl")
int BPF_PROG(quorvance_shm_shmctl, struct kern_ipc_perm *perm, int cmd, int ret) {
  if (ret) return lsm_ret(ret);
  return ipc_reach(perm);
}

SEC("lsm/msg_queue_msgctl")
int BPF_PROG(quorvance_msg_msgctl, struct kern_ipc_perm *perm, int cmd, int ret) {
  if (ret) return lsm_ret(ret);
  return ipc_reach(perm);
}

SEC("lsm/sem_semctl")
int BPF_PROG(quorvance_sem_semctl, struct kern_ipc_perm *perm, int cmd, int ret) {
  if (ret) return lsm_ret(ret);
  return ipc_reach(perm);
}

// Kept apart: the sleepable pair of the kernel module wait path.
#include "sleepable.bpf.h"
