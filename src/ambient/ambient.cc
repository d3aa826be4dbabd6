/*
 * Decides which running processes to put on the watch list and listens to the kernel for new ones.
 * Sweep walks the process directory and ExecFeeder::Run reads exec events from a netlink socket;
 * both end in AdoptPid, which checks the executable's path, then its digest, then the shell rules,
 * before it calls Watch. With a DigestCache, repeated execs of one binary cost a stat rather than
 * a full read. When the kernel reports dropped events, Run falls back on Sweep to find what it
 * missed.
 */
#include "ambient/ambient.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace quorvance::ambient {
namespace {

constexpr size_t kStatMax = 4096;
constexpr int kMaxAncestorSteps = 24;
constexpr size_t kRecvBuf = 8192;
constexpr uint32_t kProcEventExec = 2;  // PROC_EVENT_EXEC

std::string_view baseName(std::string_view p) {
  auto i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// The whole text must be a number: "42" passes, while "42x", "self" and "" fail. Sweep relies on
// this to tell pid directories from other entries.
bool parseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Reads at most max bytes of a small /proc file.
std::optional<std::string> readSmall(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  base::UniqueFd guard(fd);
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Reads in the machine's own byte order, as netlink headers use, and copies because the offset may
// be unaligned. The caller must have checked that off + 4 lies within b.
uint32_t rd32(std::string_view b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

}  // namespace

AgentSet NewAgentSet(const std::vector<std::string>& entries) {
  AgentSet s;
  for (const auto& raw : entries) {
    std::string_view e = base::TrimSpace(raw);
    if (e.empty()) continue;
    // The prefix is matched in lower case only, so "SHA256:abc" ends up as a path; "sha256: ABCDEF
    // " becomes the hash "abcdef".
    if (e.starts_with("sha256:")) {
      std::string h = base::ToLower(base::TrimSpace(e.substr(7)));
      if (!h.empty()) s.hashes_.insert(std::move(h));
      continue;
    }
    s.paths_.insert(std::string(e));
  }
  return s;
}

// The change time is in the key because the kernel updates it on writes and programs can't set it
// directly, as they can the modification time. A rewrite that keeps path, inode and size can thus
// still be told apart.
DigestCache::Key DigestCache::keyOf(const std::string& path, const struct stat& st) {
  return Key{path,
             static_cast<uint64_t>(st.st_dev),
             static_cast<uint64_t>(st.st_ino),
             static_cast<int64_t>(st.st_size),
             st.st_ctim.tv_sec,
             st.st_ctim.tv_nsec};
}

std::optional<std::string> DigestCache::Lookup(const std::string& path, const struct stat& st) const {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(keyOf(path, st)); it != entries_.end()) return it->second;
  return std::nullopt;
}

// Hashes from the descriptor's current offset, so the caller must pass one that has not been read
// from. The lock is released while reading: a slow file doesn't hold up other threads, at the
// price that two of them may hash the same new file at once.
base::Result<std::string> DigestCache::Digest(int fd, const std::string& path) {
  struct stat before{};
  if (::fstat(fd, &before) != 0) return base::ErrnoError("stat " + path, errno);
  if (!S_ISREG(before.st_mode)) return base::Fail("hash " + path + ": not a regular file");
  Key k = keyOf(path, before);
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(k); it != entries_.end()) return it->second;
  }
  crypto::Sha256Hasher h;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  std::string hex = base::HexEncode(h.Final());
  // A file that changed while it was read is not remembered: its digest
  // belongs to neither version.
  struct stat after{};
  if (::fstat(fd, &after) == 0 && after.st_size == before.st_size && after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
      after.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
    std::lock_guard lock(mu_);
    // Stale keys are not removed one by one; at 1024 entries the whole map is dropped and refills
    // as programs run.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[k] = hex;
  }
  return hex;
}

size_t DigestCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

base::Result<std::string> Sha256OfFile(const std::string& path, DigestCache* cache, const std::string& key_path) {
  // A known program is answered from its metadata: no open, no close.
  if (cache) {
    struct stat st{};
    // stat follows links, so for /proc/<pid>/exe this describes the running image, and the entry
    // stored under key_path can be found.
    if (::stat(path.c_str(), &st) == 0) {
      if (auto hit = cache->Lookup(key_path.empty() ? path : key_path, st)) return *hit;
    }
  }
  // Without O_NONBLOCK, opening a pipe would wait for a writer; Digest then turns away anything
  // that isn't a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  base::UniqueFd guard(fd);
  if (cache) return cache->Digest(fd, key_path.empty() ? path : key_path);
  DigestCache once;
  return once.Digest(fd, path);
}

std::vector<std::string> StatFieldsAfterComm(std::string_view stat) {
  // The command name sits in parentheses and may itself hold spaces and ")", so only the last one
  // marks its end. "42 (a) b) (c) S 7" gives "S" and "7".
  auto i = stat.rfind(')');
  if (i == std::string_view::npos) return {};
  std::vector<std::string> out;
  std::string_view rest = stat.substr(i + 1);
  size_t p = 0;
  while (p < rest.size()) {
    while (p < rest.size() && std::isspace(static_cast<unsigned char>(rest[p]))) p++;
    size_t q = p;
    while (q < rest.size() && !std::isspace(static_cast<unsigned char>(rest[q]))) q++;
    if (q > p) out.emplace_back(rest.substr(p, q - p));
    p = q;
  }
  return out;
}

std::string Sweeper::procDir(int64_t pid) const {
  return (ProcRoot.empty() ? std::string("/proc") : ProcRoot) + "/" + std::to_string(pid);
}

std::string Sweeper::readExe(int64_t pid) const {
  char buf[4096];
  ssize_t n = ::readlink((procDir(pid) + "/exe").c_str(), buf, sizeof buf);
  // A target that fills the buffer may be cut: treat it as unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool Sweeper::isShell(std::string_view exe) const {
  const auto& shells = Shells ? *Shells : DefaultShells();
  auto b = baseName(exe);
  return std::find(shells.begin(), shells.end(), b) != shells.end();
}

bool Sweeper::hasControllingTTY(int64_t pid) const {
  auto s = readSmall(procDir(pid) + "/stat", kStatMax);
  if (!s) return false;
  auto f = StatFieldsAfterComm(*s);
  int64_t tty = 0;
  // Counted from the state, the fields are state, parent, group, session, terminal, so index 4 is
  // the terminal; 0 there means none.
  if (f.size() < 5 || !parseInt(f[4], &tty)) return false;
  return tty != 0;
}

int64_t Sweeper::procParent(int64_t pid) const {
  auto s = readSmall(procDir(pid) + "/stat", kStatMax);
  if (!s) return 0;
  auto f = StatFieldsAfterComm(*s);
  int64_t ppid = 0;
  if (f.size() < 2 || !parseInt(f[1], &ppid)) return 0;
  return ppid;
}

// Starts at pid itself and climbs by parent, stopping before pid 1. An unreadable exe is passed
// over rather than ending the climb, since an ancestor further up may still match. The step cap
// ends a climb whose parents form a loop.
bool Sweeper::hasSSHChannelAncestor(int64_t pid) const {
  const auto& names = SSHChannelNames();
  int64_t cur = pid;
  for (int step = 0; step < kMaxAncestorSteps && cur > 1; step++) {
    std::string exe = readExe(cur);
    if (!exe.empty() && std::find(names.begin(), names.end(), baseName(exe)) != names.end()) return true;
    int64_t parent = procParent(cur);
    if (parent <= 0 || parent == cur) break;
    cur = parent;
  }
  return false;
}

// The path test comes first because it is a set lookup, while the digest may need the entire
// binary read. A listed agent wins over the shell rules, so a shell that is itself listed is
// adopted as "agent" with or without a terminal. An empty result means leave the process alone.
std::string Sweeper::adoptReason(int64_t pid, const std::string& exe, bool tty, bool machine) const {
  if (Set && !Set->Empty()) {
    if (Set->MatchesPath(exe)) return "agent";
    if (Set->HasHashes()) {
      std::string image = procDir(pid) + "/exe";
      // The hash is taken through the exe link but cached under the program's own path, so a
      // second process of the same binary, with a different pid in its link, hits the same entry.
      auto d = HashFile ? HashFile(image) : Sha256OfFile(image, Cache.get(), exe);
      if (d && Set->MatchesHash(base::ToLower(*d))) return "agent";
    }
  }
  if (machine && isShell(exe)) {
    if (tty) return "shell";
    if (AdoptTTYless) return "workload";
  }
  return {};
}

// Tests run from cheap to costly: the pid and settings first, then Exempt, then reads of /proc. A
// process that has already exited shows an empty exe and is skipped without an error.
bool Sweeper::AdoptPid(int64_t pid) const {
  if (pid <= 0 || pid == Self || !Watch) return false;
  if (pid > UINT32_MAX) return false;
  bool machine = MachineWide && MachineWide();
  // Nothing could qualify: no agents listed and not the machine-wide level.
  if (!machine && (!Set || Set->Empty())) return false;
  if (Exempt && Exempt(pid)) return false;
  std::string exe = readExe(pid);
  if (exe.empty()) return false;
  bool tty = machine && isShell(exe) && hasControllingTTY(pid);
  std::string kind = adoptReason(pid, exe, tty, machine);
  if (kind.empty()) return false;
  // Shells and workloads below a login service are left out; a listed agent is adopted even there.
  if (kind != "agent" && hasSSHChannelAncestor(pid)) return false;
  if (auto st = Watch(static_cast<uint32_t>(pid)); !st) {
    if (Log) Log->Warn("ambient adopt: watch failed", {{"pid", pid}, {"exe", exe}, base::ErrAttr(st.error())});
    return false;
  }
  if (Log) Log->Info("ambient adopt: watched", {{"pid", pid}, {"exe", exe}, {"kind", kind}});
  return true;
}

base::Result<int> Sweeper::Sweep() const {
  bool machine = MachineWide && MachineWide();
  bool agents = Set && !Set->Empty();
  if (!Watch || (!agents && !machine)) return 0;
  std::string root = ProcRoot.empty() ? std::string("/proc") : ProcRoot;
  DIR* d = ::opendir(root.c_str());
  if (!d) return base::ErrnoError("open " + root, errno);
  // Pids are collected first, so the directory isn't held open while AdoptPid hashes. Some may
  // have exited by their turn, which AdoptPid answers with false.
  std::vector<int64_t> pids;
  while (dirent* e = ::readdir(d)) {
    int64_t pid = 0;
    if (parseInt(e->d_name, &pid)) pids.push_back(pid);
  }
  ::closedir(d);
  int n = 0;
  for (int64_t pid : pids) {
    if (AdoptPid(pid)) n++;
  }
  return n;
}

namespace {

// A connector control message to the process connector carrying the given
// 32-bit words as its payload.
std::string procControl(std::initializer_list<uint32_t> words) {
  // The payload follows a 16-byte netlink header and a 20-byte connector header, hence 36: one
  // word makes 40 bytes, two make 44. Fields not set below stay zero.
  size_t payload = 4 * words.size();
  std::string m(36 + payload, '\0');
  auto put32 = [&](size_t off, uint32_t v) { std::memcpy(m.data() + off, &v, 4); };
  auto put16 = [&](size_t off, uint16_t v) { std::memcpy(m.data() + off, &v, 2); };
  put32(0, static_cast<uint32_t>(m.size()));
  put16(4, NLMSG_DONE);
  put32(16, CN_IDX_PROC);
  put32(20, CN_VAL_PROC);
  put16(32, static_cast<uint16_t>(payload));
  size_t off = 36;
  for (uint32_t w : words) {
    put32(off, w);
    off += 4;
  }
  return m;
}

}  // namespace

std::string SubscribeMessage() { return procControl({PROC_CN_MCAST_LISTEN}); }

std::string ExecOnlyMessage() { return procControl({PROC_CN_MCAST_LISTEN, kProcEventExec}); }

std::optional<int64_t> ExecFeeder::handleProcEvent(std::string_view msg) {
  // cn_msg is 20 bytes; proc_event starts with `what` at offset 20 and its
  // exec record carries the tgid at offset 40.
  if (msg.size() < 36 || rd32(msg, 20) != kProcEventExec || msg.size() < 44) return std::nullopt;
  // Read as signed, so a value with the top bit set turns negative and is dropped below.
  int32_t tgid = static_cast<int32_t>(rd32(msg, 40));
  if (tgid <= 0) return std::nullopt;
  return tgid;
}

std::vector<int64_t> ExecFeeder::handle(std::string_view b, uint32_t sender_port) const {
  std::vector<int64_t> seen;
  // Only the kernel speaks on the process connector; anything a local
  // process managed to send is dropped.
  if (sender_port != 0) return seen;
  size_t off = 0;
  while (b.size() - off >= 16) {
    uint32_t len = rd32(b, off);
    // A length below the 16-byte header can't lead to the next message (0 would loop for good),
    // and one past the end would read outside the datagram, so either ends the walk; pids already
    // seen are still returned.
    if (len < 16 || len > b.size() - off) break;
    if (auto pid = handleProcEvent(b.substr(off + 16, len - 16))) {
      seen.push_back(*pid);
      if (sweeper) sweeper->AdoptPid(*pid);
    }
    // Netlink pads messages to 4 bytes: a length of 69 puts the next one 72 further on. The last
    // may lack its padding, so a step reaching the end stops before off can pass the size and wrap
    // the subtraction.
    size_t step = (static_cast<size_t>(len) + 3) & ~size_t{3};
    if (step >= b.size() - off) break;
    off += step;
  }
  return seen;
}

base::Result<int> OpenExecFeed() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return base::Wrap(base::ErrnoError("socket", errno).error(), "netlink socket");
  base::UniqueFd guard(fd);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // nl_groups is a bit mask; CN_IDX_PROC is 1, which selects the first group, the process
  // connector's.
  sa.nl_groups = CN_IDX_PROC;
  sa.nl_pid = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Wrap(base::ErrnoError("bind", errno).error(), "bind proc connector");
  }
  // Every kernel takes the plain subscription, which sends fork, exit, id
  // and comm events too: three or more wake-ups and socket buffers per
  // fork+exec where one is needed. Kernels that filter by event type
  // (since 6.6) then narrow it to execs; older ones ignore the second
  // message and keep the plain one, whose other events handle skips.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (const std::string& m : {SubscribeMessage(), ExecOnlyMessage()}) {
    if (::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return base::Wrap(base::ErrnoError("send", errno).error(), "subscribe");
    }
  }
  return guard.release();
}

base::Status ExecFeeder::Run(const base::Context& ctx) const {
  if (!sweeper) return base::Fail("exec feeder: no sweeper wired");
  auto opened = OpenExecFeed();
  if (!opened) return base::Wrap(opened.error(), "exec feeder");
  base::UniqueFd sock(*opened);
  int fd = sock.get();
  // The context's end wakes the wait through an eventfd (a netlink socket
  // cannot be shut down).
  int wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) return base::Wrap(base::ErrnoError("eventfd", errno).error(), "exec feeder");
  base::UniqueFd wake(wakefd);
  // The registration must end before the eventfd closes, or a late cancel could write to a
  // descriptor number since reused; hence the Reset ahead of the return.
  auto reg = ctx.OnDone([wakefd] {
    uint64_t one = 1;
    (void)!::write(wakefd, &one, sizeof one);
  });
  if (Log) Log->Info("ambient exec feeder: subscribed to the process connector");
  std::string buf(kRecvBuf, '\0');
  base::Status result = base::Ok();
  // Events the kernel dropped while this reader fell behind are caught up
  // by a sweep of every process, at most once a second: a sweep interval
  // may be hours, and an agent missed at its exec would run unwatched.
  bool missed = false;
  auto last_catch_up = std::chrono::steady_clock::time_point{};
  constexpr auto kCatchUpEvery = std::chrono::seconds(1);
  for (bool live = true; live;) {
    int wait_ms = -1;
    if (missed) {
      auto due = last_catch_up + kCatchUpEvery - std::chrono::steady_clock::now();
      if (due <= std::chrono::steady_clock::duration::zero()) {
        // Cleared before the sweep, so an overrun found after it asks for another.
        missed = false;
        last_catch_up = std::chrono::steady_clock::now();
        auto n = sweeper->Sweep();
        if (Log) {
          Log->Info("ambient exec feeder fell behind the kernel; swept every process",
                    {{"adopted", static_cast<int64_t>(n ? *n : 0)}});
        }
        continue;
      }
      // Rounded up: 0.4 ms left waits 1 ms, whereas rounding down to 0 would spin until due.
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due).count());
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wakefd, POLLIN, 0}};
    if (::poll(p, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      result = base::Wrap(base::ErrnoError("poll", errno).error(), "exec feeder");
      break;
    }
    if (ctx.Done() || (p[1].revents & POLLIN)) break;
    // Everything queued is read before the next wait: a burst of execs
    // costs one wake-up.
    for (;;) {
      sockaddr_nl from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // The kernel drops events when this reader falls behind; a sweep
        // catches what was missed.
        if (errno == ENOBUFS) missed = true;
        if (errno == EINTR || errno == ENOBUFS) continue;
        result = base::Wrap(base::ErrnoError("recv", errno).error(), "exec feeder");
        live = false;
        break;
      }
      if (n > 0) {
        // A sender address that came back short is passed as UINT32_MAX, which handle drops as it
        // isn't port 0.
        handle(std::string_view(buf.data(), static_cast<size_t>(n)),
               flen >= sizeof from ? from.nl_pid : UINT32_MAX);
      }
      // Asked after each datagram too, so a steady stream of events can't put off the end.
      if (ctx.Done()) {
        live = false;
        break;
      }
    }
  }
  reg.Reset();
  return result;
}

}  // namespace quorvance::ambient
