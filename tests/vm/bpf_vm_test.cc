// Operators' observe-class programs in a kernel that takes kprobes and BTF
// tracing: a kprobe, a return probe that sees the return value, a raw
// tracepoint and an fentry program attach, report through their ring
// buffer, and detach. One object, one compile: guest time is precious. A
// mutator hidden in a sub-program is held, not loaded; an object that would
// take another component's pinned map is refused.

#include <bpf/bpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

#include "base/context.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/testing.h"
#include "bpfbuild/bpfbuild.h"
#include "bpflines/bpflines.h"
#include "bpfload/bpfload.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;

const char* kProbes = R"(#include <linux/bpf.h>
#include <linux/types.h>
#include <asm/ptrace.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
char LICENSE[] SEC("license") = "GPL";
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 16);
} seen SEC(".maps");
struct rec { __u32 tag; __u32 pid; __s64 val; };
static __always_inline int ours(void) {
  char c[16] = {};
  bpf_get_current_comm(c, sizeof c);
  return c[0] == 'q' && c[1] == 'v' && c[2] == 'b' && c[3] == 'p' && c[4] == 'f' && c[5] == 'v' && c[6] == 'm' && c[7] == 0;
}
static __always_inline void report(__u32 tag, __s64 val) {
  struct rec *r = bpf_ringbuf_reserve(&seen, sizeof *r, 0);
  if (!r) return;
  r->tag = tag;
  r->pid = bpf_get_current_pid_tgid() >> 32;
  r->val = val;
  bpf_ringbuf_submit(r, 0);
}
SEC("kprobe/do_sys_openat2") int on_open(struct pt_regs *ctx) { if (ours()) report(1, 0); return 0; }
SEC("kretprobe/do_sys_openat2") int on_open_ret(struct pt_regs *ctx) { if (ours()) report(2, PT_REGS_RC(ctx)); return 0; }
SEC("raw_tp/sys_enter") int on_sys_enter(void *ctx) { if (ours()) report(3, 0); return 0; }
SEC("fentry/do_unlinkat") int on_unlink(unsigned long long *ctx) { if (ours()) report(4, 0); return 0; }
)";

const std::set<std::string> kNames = {"on_open", "on_open_ret", "on_sys_enter", "on_unlink"};

// IDs of the loaded programs with our names.
std::set<uint32_t> ourPrograms() {
  std::set<uint32_t> ids;
  for (uint32_t id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && kNames.contains(info.name)) ids.insert(id);
    close(fd);
  }
  return ids;
}

size_t linksTo(const std::set<uint32_t>& progs) {
  size_t n = 0;
  for (uint32_t id = 0; bpf_link_get_next_id(id, &id) == 0;) {
    int fd = bpf_link_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_link_info info{};
    uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && progs.contains(info.prog_id)) ++n;
    close(fd);
  }
  return n;
}

// The record's fields from its rendered line: "%3dB  <hex>  |...|".
struct Rec {
  uint32_t tag = 0, pid = 0;
  int64_t val = 0;
};
std::optional<Rec> parse(const std::string& line) {
  auto b = line.find("B  ");
  if (b == std::string::npos) return std::nullopt;
  std::string hex;
  for (size_t i = b + 3; i < line.size() && line[i] != '|'; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(line[i]))) hex += line[i];
  }
  auto bytes = base::HexDecode(hex);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  Rec r;
  std::memcpy(&r.tag, bytes->data(), 4);
  std::memcpy(&r.pid, bytes->data() + 4, 4);
  std::memcpy(&r.val, bytes->data() + 8, 8);
  return r;
}

TEST(BpfGuest, ProbesAttachReportAndDetach) {
  // Kprobes through tracefs where the kernel wants it.
  (void)mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr);
  base::TempDir dir;
  std::string log;
  auto built = bpfbuild::Build(base::Context::Background(), {{"probes.c", kProbes}}, "", dir.Join("p.o"), "", &log);
  ASSERT_TRUE(built) << built.error().message() << log;
  auto prep = bpfload::Prepare(dir.Join("p.o"), bpfload::CapabilityPolicy());
  ASSERT_TRUE(prep.status) << prep.status.error().message();
  ASSERT_EQ(prep.result->decision, "allow");
  auto& held = *prep.result->held;
  auto att = held.Attach();
  ASSERT_TRUE(att) << att.error().message();
  auto progs = ourPrograms();
  EXPECT_EQ(progs.size(), 4u);
  EXPECT_GE(linksTo(progs), 1u);

  auto opened = bpflines::OpenBpfTrace(held);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->source, "ringbuf");
  // A stuck read ends with the stream at the deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300s);
  auto reg = ctx.OnDone([s = opened->stream.get()] { (void)s->Close(); });

  std::string victim = dir.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(victim, "x"));
  prctl(PR_SET_NAME, "qvbpfvm");
  int missing = open("/nonexistent-qv-bpf", O_RDONLY);
  int present = open(victim.c_str(), O_RDONLY);
  int unlinked = unlink(victim.c_str());
  prctl(PR_SET_NAME, "bpfvm-reader");
  ASSERT_EQ(missing, -1);
  ASSERT_GE(present, 0);
  ASSERT_EQ(unlinked, 0);
  close(present);

  std::map<uint32_t, std::vector<int64_t>> seen;
  std::string buf;
  char chunk[4096];
  auto complete = [&] {
    return seen.count(1) && seen[2].size() >= 2 && seen.count(3) && seen.count(4);
  };
  while (!complete()) {
    auto n = opened->stream->Read(chunk, sizeof chunk);
    ASSERT_TRUE(n && *n > 0) << (n ? "end of stream" : n.error().message());
    buf.append(chunk, *n);
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      if (auto r = parse(buf.substr(0, nl)); r && r->pid == static_cast<uint32_t>(getpid())) {
        seen[r->tag].push_back(r->val);
      }
    }
  }
  // The return probe sees what the function returned: no such file, then a
  // descriptor.
  EXPECT_EQ(seen[2][0], -ENOENT);
  EXPECT_EQ(seen[2][1], present);

  (void)opened->stream->Close();
  ASSERT_TRUE((*att)->Detach());
  EXPECT_TRUE(base::testing::Eventually([&] { return linksTo(progs) == 0; }, 120s));
  ASSERT_TRUE(held.Close());
  EXPECT_TRUE(base::testing::Eventually([&] { return ourPrograms().empty(); }, 120s));
}

// The signal that killed getppid's caller, sent from a sub-program: the
// capability rule holds the object for a tap, naming the helper, and nothing
// of it reaches the kernel.
const char* kSubSignal = R"(#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
char LICENSE[] SEC("license") = "GPL";
static __noinline int qv_kill(int sig) { return bpf_send_signal(sig); }
SEC("kprobe/__x64_sys_getppid") int qvsubkill(void *ctx) { return qv_kill(9); }
)";

TEST(BpfGuest, SignalFromASubProgramIsHeld) {
  base::TempDir dir;
  std::string log;
  auto built =
      bpfbuild::Build(base::Context::Background(), {{"subkill.c", kSubSignal}}, "", dir.Join("k.o"), "", &log);
  ASSERT_TRUE(built) << built.error().message() << log;
  auto prep = bpfload::Prepare(dir.Join("k.o"), bpfload::CapabilityPolicy());
  ASSERT_TRUE(prep.status) << prep.status.error().message();
  EXPECT_EQ(prep.result->decision, "hold-for-tap");
  EXPECT_EQ(prep.result->held, nullptr);
  ASSERT_EQ(prep.result->report.programs.size(), 1u);
  EXPECT_EQ(prep.result->report.programs[0].reasons,
            std::vector<std::string>{"calls FnSendSignal (sends a signal to a process)"});
  for (uint32_t id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) {
      EXPECT_STRNE(info.name, "qvsubkill");
    }
    close(fd);
  }
}

// Another component's map pinned in the eBPF file system, and an
// operator's observe-class program that declares a map of the same name
// pinned by name: loaded, libbpf would take the pinned map for the
// program's own, and each getppid would overwrite the other's value. The
// object is refused before it loads, under any policy, and the other map
// keeps its value.
const char* kPinned = R"(#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
char LICENSE[] SEC("license") = "GPL";
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} qv_vm_shared SEC(".maps");
SEC("tp/syscalls/sys_enter_getppid") int qvpinpoke(void *ctx) {
  __u32 key = 0;
  __u64 value = 0x4141414141414141ULL;
  bpf_map_update_elem(&qv_vm_shared, &key, &value, BPF_ANY);
  return 0;
}
)";

TEST(BpfGuest, AnotherComponentsPinnedMapIsNotTaken) {
  (void)mount("bpf", "/sys/fs/bpf", "bpf", 0, nullptr);
  (void)mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr);
  const std::string pin = "/sys/fs/bpf/qv_vm_shared";
  (void)unlink(pin.c_str());
  base::UniqueFd theirs(bpf_map_create(BPF_MAP_TYPE_ARRAY, "qv_vm_shared", 4, 8, 1, nullptr));
  ASSERT_GE(theirs.get(), 0) << std::strerror(errno);
  const uint32_t key = 0;
  const uint64_t want = 0x8877665544332211ULL;
  ASSERT_EQ(bpf_map_update_elem(theirs.get(), &key, &want, BPF_ANY), 0);
  ASSERT_EQ(bpf_obj_pin(theirs.get(), pin.c_str()), 0) << std::strerror(errno);

  base::TempDir dir;
  std::string log;
  auto built = bpfbuild::Build(base::Context::Background(), {{"pinned.c", kPinned}}, "", dir.Join("p.o"), "", &log);
  ASSERT_TRUE(built) << built.error().message() << log;
  for (const auto& policy : {bpfload::CapabilityPolicy(), bpfload::AllowAll()}) {
    auto prep = bpfload::Prepare(dir.Join("p.o"), policy);
    if (prep.result && prep.result->held) {
      // What the program would do once attached, to show what it reached.
      auto att = prep.result->held->Attach();
      ASSERT_TRUE(att) << att.error().message();
      (void)getppid();
      ASSERT_TRUE((*att)->Detach());
      ADD_FAILURE() << "loaded: " << prep.result->note;
    }
    EXPECT_FALSE(prep.status);
    if (!prep.status) {
      EXPECT_NE(prep.status.error().message().find("map \"qv_vm_shared\" asks to be pinned by name"),
                std::string::npos)
          << prep.status.error().message();
    }
  }
  uint64_t got = 0;
  ASSERT_EQ(bpf_map_lookup_elem(theirs.get(), &key, &got), 0);
  EXPECT_EQ(got, want) << std::hex << got;
  // The pin is still the other component's map.
  base::UniqueFd again(bpf_obj_get(pin.c_str()));
  ASSERT_GE(again.get(), 0);
  bpf_map_info a{}, b{};
  uint32_t la = sizeof a, lb = sizeof b;
  ASSERT_EQ(bpf_obj_get_info_by_fd(theirs.get(), &a, &la), 0);
  ASSERT_EQ(bpf_obj_get_info_by_fd(again.get(), &b, &lb), 0);
  EXPECT_EQ(a.id, b.id);
  (void)unlink(pin.c_str());
}

}  // namespace
}  // namespace quorvance
