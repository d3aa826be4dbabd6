#include "enforcer/linux/enforcer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/fs.h"
#include "config/config.h"
#include "enforcer/linux/host_caps.h"
#include "enforcer/linux/records.h"
#include "enforcer/linux/siphash.h"
#include "enforcer/linux/targets.h"
#include "lsm.skel.h"
#include "posture/posture.h"
#include "proc/lineage.h"

namespace quorvance::enforcer::linux {
namespace {

// Reference vectors of SipHash-2-4: key 00..0f, message 00..len-1.
TEST(SipHash, ReferenceVectors) {
  struct Case {
    size_t len;
    uint64_t want;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL},
  };
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  for (const auto& c : cases) {
    std::string msg;
    for (size_t i = 0; i < c.len; i++) msg.push_back(static_cast<char>(i));
    EXPECT_EQ(SipHash24(k0, k1, msg), c.want) << "len " << c.len;
  }
}

TEST(Targets, HashForms) {
  const HashKey key{0x1111, 0x2222};
  auto path = [&](std::string_view s) { return SipHash24(key.k0, key.k1, s); };
  const std::string v4("\x00\x02\x0a\x00\x00\x05\x01\xbb", 8);
  // A ptrace approval names a living process: this one, and one reaped.
  const std::string self = std::to_string(getpid());
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  struct Case {
    EventKind kind;
    std::string target;
    uint64_t want;
    std::string err;  // substring of the error, empty when it must succeed
  };
  const Case cases[] = {
      {EventKind::kFileWrite, "/home/u/x", path("/home/u/x"), ""},
      {EventKind::kExec, "/usr/local/bin/tool", path("/usr/local/bin/tool"), ""},
      {EventKind::kNetConnect, "10.0.0.5:443", path(v4), ""},
      {EventKind::kNetConnect, "[::ffff:10.0.0.5]:443", path(v4), ""},
      {EventKind::kNetConnect, "[2001:db8::1]:80",
       path(std::string("\x00\x0a\x20\x01\x0d\xb8", 6) + std::string(11, '\0') + std::string("\x01\x00\x50", 3)),
       ""},
      {EventKind::kNetConnect, "example.com:443", 0,
       "\"example.com\" is not an IP address (resolve hostnames before pre-auth)"},
      {EventKind::kNetConnect, "10.0.0.5", 0, "split host:port from \"10.0.0.5\": "},
      {EventKind::kNetConnect, "10.0.0.5:70000", 0, "invalid port \"70000\""},
      {EventKind::kPtrace, "ptrace:pid=" + self, ProcessKey(getpid(), proc::processStartTime(getpid())), ""},
      {EventKind::kPtrace, "pid=" + self, ProcessKey(getpid(), proc::processStartTime(getpid())), ""},
      {EventKind::kPtrace, self, ProcessKey(getpid(), proc::processStartTime(getpid())), ""},
      {EventKind::kPtrace, "", 0, "ptrace target \"\" names no process id"},
      {EventKind::kPtrace, "anything", 0, "names no process id"},
      {EventKind::kPtrace, "pid=4194304", 0, "names no process id"},
      {EventKind::kPtrace, "pid=" + std::to_string(gone), 0,
       fmt::format("ptrace target pid {}: no such process", gone)},
      {EventKind::kSocketCreate, "", 0, ""},
      {EventKind::kFdPass, "x", 0, ""},
  };
  for (const auto& c : cases) {
    auto h = HashFor(key, c.kind, c.target);
    if (c.err.empty()) {
      ASSERT_TRUE(h) << c.target << ": " << h.error().message();
      EXPECT_EQ(*h, c.want) << c.target;
    } else {
      ASSERT_FALSE(h) << c.target;
      EXPECT_NE(h.error().message().find(c.err), std::string::npos) << h.error().message();
    }
  }
  // A file approval's key keeps its access: a read approval's key is never
  // a write's.
  EXPECT_EQ(PreauthKeyKind(EventKind::kFileOpen), 2u | 1u << 8);
  EXPECT_EQ(PreauthKeyKind(EventKind::kFileWrite), 2u | 2u << 8);
  EXPECT_EQ(PreauthKeyKind(EventKind::kFileDelete), 2u | 4u << 8);
  EXPECT_EQ(PreauthKeyKind(EventKind::kFileWrite, FileAccess::kCreate), 2u | 3u << 8);
  EXPECT_EQ(PreauthKeyKind(EventKind::kFileOpen, FileAccess::kAttr), 2u | 5u << 8);
  EXPECT_EQ(PreauthKeyKind(EventKind::kExec), 1u);
}

TEST(Targets, TrustForms) {
  const HashKey key{7, 9};
  struct Case {
    std::string target;
    std::string form;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.5:443", "socket", true},
      {"10.0.0.5:99999", "", false},
      {"example.com:443", "path", true},
      {"/usr/local/bin", "path", true},
      {"a:b:c", "path", true},
  };
  for (const auto& c : cases) {
    auto th = TrustHashFor(key, c.target);
    ASSERT_EQ(th.has_value(), c.ok) << c.target;
    if (!c.ok) {
      EXPECT_NE(th.error().message().find("invalid port"), std::string::npos);
      continue;
    }
    EXPECT_EQ(th->form, c.form) << c.target;
    if (c.form == "path") {
      EXPECT_EQ(th->hash, PathHash(key, c.target));
    }
  }
}

TEST(Targets, DecodeRecords) {
  struct Case {
    uint32_t kind;
    uint64_t hash;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {6, (15ULL << 32) + 1234, "", "signal:15:pid=1234"},
      {7, 4321, "", "ptrace:pid=4321"},
      {8, 17, "", "socket.create:AF_PACKET"},
      {8, 99, "", "socket.create:AF_99"},
      {8, (3ULL << 32) | 2, "", "socket.create:AF_INET:SOCK_RAW"},
      {8, (10ULL << 32) | 10, "", "socket.create:AF_INET6:SOCK_PACKET"},
      {9, 0, "[scm_recv]", "fd.pass:recv"},
      {9, 0, "[scm_send]", "fd.pass:send"},
      {9, 0, "[ns:non-init]", "fd.pass"},
      {10, 9, "", "bpf:cmd=9"},
      {2, 5, "/etc/hosts", ""},
      {12, 1ULL << 32, "/tmp/bm", "mount:/tmp/bm"},
      {12, 1ULL << 32, "", "mount"},
      {12, 5ULL << 32, "/var/lib/quorvance", "chroot:/var/lib/quorvance"},
      {12, (7ULL << 32) | 1, "/tmp/x.ko", "kernel.read:module:/tmp/x.ko"},
      {12, (7ULL << 32) | 2, "", "kernel.read:kexec-image"},
      {12, (8ULL << 32) | 1, "", "kernel.load:module"},
      {12, (9ULL << 32) | 22, "", "lockdown:reason=22"},
      {12, (10ULL << 32) | ((1 << 20) | 1), "/dev/mem", "memory:/dev/mem"},
      {12, (11ULL << 32) | ((7 << 20) | 3), "", "block.read:dev=7:3"},
      {12, (12ULL << 32) | 321, "", "inspect:pid=321"},
      {12, 13ULL << 32, "/admin-token", "foreign.mount:/admin-token"},
      {12, (14ULL << 32) | 0x5412, "/dev/pts/3", "terminal.input:TIOCSTI:/dev/pts/3"},
      {12, (14ULL << 32) | 0x541c, "", "terminal.input:TIOCLINUX"},
      {12, 15ULL << 32, "", "perf:cpu-wide"},
      {12, (15ULL << 32) | 77, "", "perf:pid=77"},
      {12, (16ULL << 32) | 501, "", "prlimit:pid=501"},
      {12, (17ULL << 32) | 501, "", "setpriority:pid=501"},
      {12, (18ULL << 32) | 501, "", "ioprio:pid=501"},
      {12, (19ULL << 32) | 501, "", "sched:pid=501"},
      {12, (20ULL << 32) | 501, "", "move_memory:pid=501"},
      {12, (21ULL << 32) | 25, "", "capability:CAP_SYS_TIME"},
      {12, (21ULL << 32) | 12, "", "capability:CAP_NET_ADMIN"},
      {12, (21ULL << 32) | (1 << 8) | 21, "", "capability:CAP_SYS_ADMIN:sethostname"},
      {12, (21ULL << 32) | (4 << 8) | 21, "", "capability:CAP_SYS_ADMIN:swapoff"},
      {12, (21ULL << 32) | (5 << 8) | 21, "", "capability:CAP_SYS_ADMIN:fanotify_init"},
      {12, (21ULL << 32) | (10 << 8) | 7, "", "capability:CAP_SETUID:keyctl"},
      {12, (21ULL << 32) | (99 << 8) | 21, "", "capability:CAP_SYS_ADMIN:call=99"},
      {12, (21ULL << 32) | 5, "", "capability:cap=5"},
      {12, (22ULL << 32) | 32769, "", "ipc:id=32769"},
      {12, (23ULL << 32) | 1, "", "share:file-owner"},
      {12, (23ULL << 32) | 2, "", "share:sysv-ipc"},
      {12, (23ULL << 32) | 3, "", "share:watch"},
      {12, (23ULL << 32) | 4, "", "share:events"},
      {12, (23ULL << 32) | 7, "", "share:pool=7"},
      {12, 99ULL << 32, "", "protect.99"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeAuditTarget(c.kind, c.hash, c.path), c.want);

  std::string v6(256, '\0');
  const unsigned char head[] = {0x00, 0x0a, 0x20, 0x01, 0x0d, 0xb8};
  std::copy(std::begin(head), std::end(head), v6.begin());
  v6[18] = 0x01;
  v6[19] = static_cast<char>(0xbb);
  EXPECT_EQ(DecodeSockTarget(v6), "[2001:db8::]:443");
  std::string mapped(256, '\0');
  mapped[1] = 10;
  mapped[12] = mapped[13] = static_cast<char>(0xff);
  mapped[14] = 10, mapped[17] = 5, mapped[18] = 0, mapped[19] = 80;
  EXPECT_EQ(DecodeSockTarget(mapped), "10.0.0.5:80");
  EXPECT_EQ(DecodeSockTarget(std::string("\x00\x02\x7f\x00\x00\x01\x15\x38", 8)), "127.0.0.1:5432");
  EXPECT_EQ(DecodeSockTarget("/run/x.sock"), "");
  EXPECT_EQ(DecodeSockTarget("[ns:non-init]"), "");
}

// A host that cannot load BPF LSM programs: New says why and leaves nothing
// behind (it fails before anything reaches the kernel). The kernel files are
// fixtures, so the outcome does not depend on how this machine is set up.
TEST(Enforcer, NewFailsCleanlyWithoutBpfLsm) {
  base::TempDir dir;
  const std::string no_bpf = dir.Join("lsm-no-bpf"), with_bpf = dir.Join("lsm-bpf"), btf = dir.Join("vmlinux");
  ASSERT_TRUE(base::WriteFileAtomic(no_bpf, "lockdown,capability,yama,apparmor\n"));
  ASSERT_TRUE(base::WriteFileAtomic(with_bpf, "lockdown,capability,bpf\n"));
  ASSERT_TRUE(base::WriteFileAtomic(btf, ""));
  struct Case {
    const char* name;
    Enforcer::HostFiles files;
    std::string reason;  // what the message names after "preflight failed: "
  } kCases[] = {
      {"no LSM list", {dir.Join("missing"), btf}, "BPF LSM — cannot read the active LSM list (" + dir.Join("missing")},
      {"bpf not listed", {no_bpf, btf},
       "BPF LSM — \"bpf\" is not in the active LSM list (lockdown,capability,yama,apparmor)"},
      {"no kernel BTF", {with_bpf, dir.Join("no-btf")}, "BTF — kernel BTF (" + dir.Join("no-btf") + ") is missing"},
  };
  for (const auto& c : kCases) {
    auto e = Enforcer::New(base::Logger(), c.files);
    ASSERT_FALSE(e.has_value()) << c.name;
    const std::string& msg = e.error().message();
    EXPECT_EQ(msg.rfind("preflight failed: " + c.reason, 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find("quorvance doctor"), std::string::npos) << c.name << ": " << msg;
  }
}

// The hooks compare the names they render with the host-state directory as
// a prefix: links resolved and a final "/", so that a sibling sharing the
// directory's name as its start is not beneath it.
TEST(Enforcer, StateDirPrefixIsTheRenderedDirectory) {
  base::TempDir dir;
  const std::string real = dir.Join("state");
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir.Join("link"));
  auto canon = std::filesystem::canonical(real).string();
  struct Case {
    std::string in;
    std::string want;  // empty when it must fail
    std::string err = {};
  } kCases[] = {
      {real, canon + "/"},
      {real + "/", canon + "/"},
      {dir.Join("link"), canon + "/"},
      {"/", "/"},
      {"state", "", "state directory \"state\" is not an absolute path"},
      {"", "", "is not an absolute path"},
      {dir.Join("missing"), "", "resolve " + dir.Join("missing")},
      {"/" + std::string(300, 'a'), "", "resolve /"},
  };
  for (const auto& c : kCases) {
    auto p = StateDirPrefix(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(p.has_value()) << c.in;
      EXPECT_NE(p.error().message().find(c.err), std::string::npos) << p.error().message();
    } else {
      ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().message();
      EXPECT_EQ(*p, c.want) << c.in;
    }
  }
  // A directory whose name the hooks could not render whole is refused.
  std::string deep = dir.path();
  while (deep.size() < 260) {
    deep += "/" + std::string(40, 'd');
    std::filesystem::create_directory(deep);
  }
  auto p = StateDirPrefix(deep);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message().find("is too long"), std::string::npos) << p.error().message();
}

// The object as built, opened without loading: the state directory's record
// is the size user space writes, and both forms of the attribute-change
// program sit on the same hook for the loader to choose from.
TEST(Enforcer, ObjectAgreesWithTheLoader) {
  lsm_bpf* o = lsm_bpf__open();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(bpf_map__value_size(o->maps.state_dir), sizeof(LsmStateDir));
  EXPECT_EQ(bpf_map__max_entries(o->maps.state_dir), 1u);
  // The pre-authorisations' book shares out the map's room as built.
  EXPECT_EQ(bpf_map__max_entries(o->maps.preauth_map), PreauthLimits{}.capacity);
  // The quarantine table holds what the configuration's limit lets in.
  EXPECT_EQ(bpf_map__max_entries(o->maps.quarantined_paths), config::kQuarantineTableNames);
  EXPECT_STREQ(bpf_program__section_name(o->progs.quorvance_inode_setattr), "lsm/inode_setattr");
  EXPECT_STREQ(bpf_program__section_name(o->progs.quorvance_inode_setattr_idmap), "lsm/inode_setattr");
  lsm_bpf__destroy(o);
}

// Tables that hold decisions never push an entry out to make room for a
// new one: a full table refuses the new entry (or its act) instead.
TEST(Enforcer, DecisionTablesNeverEvict) {
  lsm_bpf* o = lsm_bpf__open();
  ASSERT_NE(o, nullptr);
  const std::pair<const char*, bpf_map*> kTables[] = {
      {"verdict_by_ip", o->maps.verdict_by_ip},         {"sni_verdict", o->maps.sni_verdict},
      {"fown_aims", o->maps.fown_aims},                 {"ipc_tags", o->maps.ipc_tags},
      {"quarantined_paths", o->maps.quarantined_paths}, {"quarantined_bins", o->maps.quarantined_bins},
      {"trust_paths", o->maps.trust_paths},             {"preauth_map", o->maps.preauth_map},
  };
  for (const auto& [name, m] : kTables) {
    auto t = bpf_map__type(m);
    EXPECT_TRUE(t != BPF_MAP_TYPE_LRU_HASH && t != BPF_MAP_TYPE_LRU_PERCPU_HASH) << name;
  }
  lsm_bpf__destroy(o);
}

// The capabilities the kernel object refuses watched processes: the ones
// that change the whole host, by the numbers the kernel gives them, each
// with its reason; none an agent needs within its own tree.
TEST(HostCaps, TableNamesHostWideCapabilitiesOnly) {
  const std::map<std::string, int> kernel = {
      {"CAP_CHOWN", CAP_CHOWN},
      {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE},
      {"CAP_FOWNER", CAP_FOWNER},
      {"CAP_KILL", CAP_KILL},
      {"CAP_SETUID", CAP_SETUID},
      {"CAP_NET_BIND_SERVICE", CAP_NET_BIND_SERVICE},
      {"CAP_NET_ADMIN", CAP_NET_ADMIN},
      {"CAP_NET_RAW", CAP_NET_RAW},
      {"CAP_IPC_OWNER", CAP_IPC_OWNER},
      {"CAP_SYS_MODULE", CAP_SYS_MODULE},
      {"CAP_SYS_RAWIO", CAP_SYS_RAWIO},
      {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},
      {"CAP_SYS_PACCT", CAP_SYS_PACCT},
      {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},
      {"CAP_SYS_BOOT", CAP_SYS_BOOT},
      {"CAP_SYS_NICE", CAP_SYS_NICE},
      {"CAP_SYS_RESOURCE", CAP_SYS_RESOURCE},
      {"CAP_SYS_TIME", CAP_SYS_TIME},
      {"CAP_SYS_TTY_CONFIG", CAP_SYS_TTY_CONFIG},
      {"CAP_AUDIT_CONTROL", CAP_AUDIT_CONTROL},
      {"CAP_MAC_OVERRIDE", CAP_MAC_OVERRIDE},
      {"CAP_MAC_ADMIN", CAP_MAC_ADMIN},
      {"CAP_SYSLOG", CAP_SYSLOG},
      {"CAP_WAKE_ALARM", CAP_WAKE_ALARM},
      {"CAP_BLOCK_SUSPEND", CAP_BLOCK_SUSPEND},
      {"CAP_AUDIT_READ", CAP_AUDIT_READ},
  };
  std::map<std::string, int> table;
#define QV_ENTRY(n, name, why) \
  table[name] = (n);           \
  EXPECT_GT(std::string_view(why).size(), 10u) << name;
  QV_HOST_CAPS(QV_ENTRY)
#undef QV_ENTRY
  for (const auto& [name, n] : table) {
    ASSERT_TRUE(kernel.contains(name)) << name;
    EXPECT_EQ(n, kernel.at(name)) << name;
    EXPECT_EQ(CapabilityRefused(static_cast<uint32_t>(n)), name);
  }
  for (const char* must : {"CAP_SYS_BOOT", "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_NET_ADMIN", "CAP_IPC_OWNER",
                           "CAP_SYS_PACCT", "CAP_SYSLOG", "CAP_AUDIT_CONTROL", "CAP_MAC_ADMIN"}) {
    EXPECT_TRUE(table.contains(must)) << must;
  }
  // What a process needs towards its own tree and files stays.
  for (const char* kept : {"CAP_KILL", "CAP_SYS_PTRACE", "CAP_SYS_NICE", "CAP_SYS_RESOURCE", "CAP_SYS_ADMIN",
                           "CAP_DAC_OVERRIDE", "CAP_CHOWN", "CAP_FOWNER", "CAP_SETUID", "CAP_NET_BIND_SERVICE",
                           "CAP_NET_RAW"}) {
    EXPECT_FALSE(table.contains(kept)) << kept;
  }
  EXPECT_EQ(QV_CAP_SYS_ADMIN, CAP_SYS_ADMIN);
  EXPECT_EQ(QV_CAP_SETUID, CAP_SETUID);
  // The host-wide calls CAP_SYS_ADMIN is refused in, by their 64-bit numbers.
  std::map<std::string, long> calls;
#define QV_CALL(code, name, nr64, nr32) calls[name] = (nr64);
  QV_HOST_CALLS(QV_CALL)
#undef QV_CALL
  const std::map<std::string, long> want = {{"sethostname", SYS_sethostname},
                                            {"setdomainname", SYS_setdomainname},
                                            {"swapon", SYS_swapon},
                                            {"swapoff", SYS_swapoff},
                                            {"fanotify_init", SYS_fanotify_init},
                                            {"fanotify_mark", SYS_fanotify_mark},
                                            {"quotactl", SYS_quotactl},
                                            {"quotactl_fd", SYS_quotactl_fd},
                                            {"lookup_dcookie", SYS_lookup_dcookie},
                                            {"keyctl", SYS_keyctl}};
  EXPECT_EQ(calls, want);
}

TEST(Enforcer, MemlockLimitMattersBefore511Only) {
  struct Case {
    int major, minor;
    bool matters;
  } kCases[] = {{4, 19, true}, {5, 10, true}, {5, 11, false}, {5, 15, false}, {6, 1, false}, {0, 0, true}};
  for (const auto& c : kCases) EXPECT_EQ(MemlockLimitMatters(c.major, c.minor), c.matters) << c.major << "." << c.minor;
}

// Past the host checks, a locked-memory limit the process may not raise (as
// in this project's containers) stops the load only on kernels that count BPF
// memory against it; whatever else this host refuses comes later.
TEST(Enforcer, RefusedMemlockRaiseIsNoStopOnCgroupAccountingKernels) {
  auto kv = posture::readKernelVersion(posture::Host::Real());
  ASSERT_TRUE(kv.has_value());
  if (MemlockLimitMatters(kv->major, kv->minor)) GTEST_SKIP() << "kernel " << kv->release << " counts BPF memory";
  if (::geteuid() != 0) GTEST_SKIP() << "the host checks need root";
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("lsm"), "capability,bpf\n"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("vmlinux"), ""));
  rlimit low{8 << 20, 8 << 20};
  // A child lowers its hard limit so the raise is refused whatever this
  // process may do, and reports how the load ended.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    (void)setrlimit(RLIMIT_MEMLOCK, &low);
    auto e = Enforcer::New(base::Logger(), {dir.Join("lsm"), dir.Join("vmlinux")});
    std::string msg = e ? "loaded" : e.error().message();
    if (e) (void)(*e)->Close();
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  close(fds[1]);
  std::string msg;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(msg.find("rlimit memlock"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("preflight failed"), std::string::npos) << msg;
}

}  // namespace
}  // namespace quorvance::enforcer::linux
