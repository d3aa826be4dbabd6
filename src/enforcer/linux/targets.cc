/*
 * Turns the text of a target into the 64-bit key an approval is filed under, and turns raw record
 * fields back into text. HashFor picks the form by event kind: a socket target is split, parsed
 * and packed into bytes before hashing, a ptrace target becomes a key of pid and start time, and
 * other kinds hash the text as it stands or use zero. DecodeSockTarget reads the layout that
 * socketBytes writes, so the two must change together. The functions keep no state between calls,
 * and the parsing ones report bad input as an error value.
 */
#include "enforcer/linux/targets.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "enforcer/linux/host_caps.h"
#include "enforcer/linux/records.h"
#include "enforcer/linux/siphash.h"
#include "proc/lineage.h"

namespace quorvance::enforcer::linux {
namespace {

struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // v4: first 4 bytes
};

std::optional<IP> parseIP(const std::string& s) {
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (s.find('%') != std::string::npos) return std::nullopt;
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    // Clears what the mapped form left behind, so the twelve unused bytes are zero as in a plain
    // IPv4 result.
    std::memset(ip.b.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

// The whole string must be a number: empty text, trailing characters or a value beyond int64 give
// nullopt. The sign is taken off by hand because from_chars does not accept a plus.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

std::string socketBytes(const IP& ip, uint16_t port) {
  std::string out;
  if (ip.v4) {
    out = {'\x00', '\x02'};
    out.append(reinterpret_cast<const char*>(ip.b.data()), 4);
  } else {
    out = {'\x00', '\x0a'};
    out.append(reinterpret_cast<const char*>(ip.b.data()), 16);
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

// RFC 5952 text, as Go prints addresses (no "::a.b.c.d" forms).
std::string formatIPv6(const uint8_t* b) {
  uint16_t w[8];
  for (int i = 0; i < 8; i++) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // Starting at length 1 means a lone zero group is printed as 0 and only a run of two or more is
  // shortened. The strict comparison below keeps the first of two equally long runs.
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is due: 2001:db8:0:0:0:0:0:1 comes out as 2001:db8::1.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

}  // namespace

// The text is hashed as given, so two spellings of one path have different hashes.
uint64_t PathHash(const HashKey& key, std::string_view path) { return SipHash24(key.k0, key.k1, path); }

// Splits at the last colon without checking that the host is an address or the port a number;
// callers do that. "[::1]:443" gives "::1" and "443", while an unbracketed "::1:443" is refused
// because its host part still holds colons. An empty host or port passes here.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("address {}: {}", hp, why));
  };
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The bracket must be followed directly by the last colon: "[::1]:8:80" has too many colons,
    // "[::1]x:80" is missing its port.
    if (end + 1 != colon) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  std::string_view rest = hp.substr(colon + 1);
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  if (rest.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(rest)};
}

base::Result<std::string> SocketTargetBytes(std::string_view target) {
  auto hp = SplitHostPort(target);
  if (!hp) return base::Wrap(hp.error(), fmt::format("split host:port from {}", base::Quote(target)));
  auto ip = parseIP(hp->first);
  if (!ip) {
    return base::Fail(fmt::format("{} is not an IP address (resolve hostnames before pre-auth)",
                                  base::Quote(hp->first)));
  }
  auto port = parseInt(hp->second);
  // The range check has to come before the cast to uint16_t, which would turn 65979 into 443.
  if (!port || *port < 0 || *port > 65535) return base::Fail(fmt::format("invalid port {}", base::Quote(hp->second)));
  return socketBytes(*ip, static_cast<uint16_t>(*port));
}

base::Result<uint64_t> SocketTargetHash(const HashKey& key, std::string_view target) {
  auto b = SocketTargetBytes(target);
  if (!b) return std::unexpected(b.error());
  return SipHash24(key.k0, key.k1, *b);
}

// The pid takes the low 22 bits and the start time the rest, so a reused pid with another start
// time gets another key. Pid 5 started at tick 100 gives 100 * 4194304 + 5 = 419430405.
uint64_t ProcessKey(uint32_t pid, uint64_t start_ticks) { return start_ticks << 22 | (pid & 0x3fffff); }

// The two prefixes are stripped independently, so "ptrace:7" is accepted as well. The pid must lie
// between 1 and 4194303, because ProcessKey would cut off higher bits and name a different
// process.
base::Result<uint64_t> PtraceTargetKey(std::string_view target) {
  std::string_view t = target;
  if (t.starts_with("ptrace:")) t.remove_prefix(7);
  if (t.starts_with("pid=")) t.remove_prefix(4);
  auto pid = parseInt(t);
  if (!pid || *pid <= 0 || *pid >= (int64_t{1} << 22)) {
    return base::Fail(fmt::format("ptrace target {} names no process id", base::Quote(target)));
  }
  // The kernel counts start times in ticks of a hundredth of a second.
  if (long hz = sysconf(_SC_CLK_TCK); hz != 100) {
    return base::Fail(fmt::format("clock ticks of {} a second, not 100", hz));
  }
  // A start time of 0 stands for a process that could not be found, so it must not be made into a
  // key.
  uint64_t start = proc::processStartTime(*pid);
  if (start == 0) return base::Fail(fmt::format("ptrace target pid {}: no such process", *pid));
  return ProcessKey(static_cast<uint32_t>(*pid), start);
}

// Socket creation and descriptor passing use the constant 0, so the target text plays no part in
// their key. The ptrace key is built from numbers and does not use the hash key.
base::Result<uint64_t> HashFor(const HashKey& key, EventKind kind, std::string_view target) {
  switch (kind) {
    case EventKind::kNetConnect: return SocketTargetHash(key, target);
    case EventKind::kPtrace: return PtraceTargetKey(target);
    case EventKind::kSocketCreate:
    case EventKind::kFdPass: return uint64_t{0};
    default: return PathHash(key, target);
  }
}

base::Result<TrustHash> TrustHashFor(const HashKey& key, std::string_view target) {
  if (auto hp = SplitHostPort(target); hp && parseIP(hp->first) && parseInt(hp->second)) {
    auto h = SocketTargetHash(key, target);
    if (!h) return std::unexpected(h.error());
    return TrustHash{*h, "socket"};
  }
  return TrustHash{PathHash(key, target), "path"};
}

// The three file kinds share the base value 2 and differ by the access placed above it; the shift
// binds tighter than the bitwise or. Other kinds keep their own number.
uint32_t PreauthKeyKind(EventKind kind, FileAccess access) {
  switch (kind) {
    case EventKind::kFileOpen:
    case EventKind::kFileWrite:
    case EventKind::kFileDelete:
      return 2 | static_cast<uint32_t>(AccessOf(kind, access)) << kAccessShift;
    default: return static_cast<uint32_t>(kind);
  }
}

// The size tests are lower bounds, so a longer buffer with unused bytes at its end still decodes.
// Mapped IPv6 addresses print as IPv4, matching how parseIP folds them.
std::string DecodeSockTarget(std::string_view b) {
  auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() >= 8 && u(0) == 0 && u(1) == 2) {
    return fmt::format("{}.{}.{}.{}:{}", u(2), u(3), u(4), u(5), u(6) << 8 | u(7));
  }
  if (b.size() >= 20 && u(0) == 0 && u(1) == 10) {
    uint8_t a[16];
    std::memcpy(a, b.data() + 2, 16);
    int port = u(18) << 8 | u(19);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMapped, 12) == 0) return fmt::format("{}.{}.{}.{}:{}", a[12], a[13], a[14], a[15], port);
    return fmt::format("[{}]:{}", formatIPv6(a), port);
  }
  return "";
}

std::string SockFamilyName(uint32_t family) {
  switch (family) {
    case 1: return "AF_UNIX";
    case 2: return "AF_INET";
    case 10: return "AF_INET6";
    case 16: return "AF_NETLINK";
    case 17: return "AF_PACKET";
    case 38: return "AF_ALG";
    default: return fmt::format("AF_{}", family);
  }
}

// The low byte of the detail is the capability and the bits above it the call: 0x315 is capability
// 21 in call 3. A number without a name stays visible as cap=N or call=N, and call 0 adds no
// suffix.
std::string CapabilityRefused(uint32_t detail) {
  uint32_t cap = detail & 0xff, call = detail >> 8;
  std::string name = fmt::format("cap={}", cap);
// The list macro expands this into one test per entry, so a new entry in the list is picked up
// here without further change.
#define QV_CAP_NAME(n, text, why) \
  if (cap == (n)) name = text;
  QV_HOST_CAPS(QV_CAP_NAME)
#undef QV_CAP_NAME
  if (cap == QV_CAP_SYS_ADMIN) name = "CAP_SYS_ADMIN";
  if (cap == QV_CAP_SETUID) name = "CAP_SETUID";
  if (call == 0) return name;
  std::string in = fmt::format("call={}", call);
#define QV_CALL_NAME(code, text, nr64, nr32) \
  if (call == (code)) in = text;
  QV_HOST_CALLS(QV_CALL_NAME)
#undef QV_CALL_NAME
  return name + ":" + in;
}

namespace {

// What a refusal of kind 12 names: the refused act and its object. The
// numbers are the kernel object's PROTECT_* and CODE_* values.
std::string protectTarget(uint32_t what, uint32_t detail, std::string_view path) {
  // Indexed by the refusal's number, so the order is fixed and must agree with the case labels
  // below. Zero or a number past the end becomes "protect.N".
  static constexpr std::string_view kWords[] = {"",        "mount",       "umount",      "move_mount", "pivot_root",
                                                "chroot",  "mount.param", "kernel.read", "kernel.load", "lockdown",
                                                "memory",  "block.read",  "inspect",     "foreign.mount",
                                                "terminal.input", "perf", "prlimit", "setpriority", "ioprio",
                                                "sched", "move_memory", "capability", "ipc", "share"};
  static constexpr std::string_view kCode[] = {"", "module", "kexec-image", "kexec-initramfs"};
  std::string word = what < std::size(kWords) && what > 0 ? std::string(kWords[what]) : fmt::format("protect.{}", what);
  auto with = [&](std::string_view object) { return object.empty() ? word : word + ":" + std::string(object); };
  switch (what) {
    case 7:
    case 8: {
      std::string code = detail < std::size(kCode) && detail > 0 ? std::string(kCode[detail]) : std::to_string(detail);
      return path.empty() ? word + ":" + code : word + ":" + code + ":" + std::string(path);
    }
    case 9: return fmt::format("{}:reason={}", word, detail);
    case 12: return fmt::format("{}:pid={}", word, detail);
    case 14: {
      std::string cmd = detail == 0x5412 ? "TIOCSTI" : detail == 0x541c ? "TIOCLINUX" : fmt::format("{:#x}", detail);
      return path.empty() ? word + ":" + cmd : word + ":" + cmd + ":" + std::string(path);
    }
    // Detail 0 names no process here, so it is shown as cpu-wide and not as pid 0.
    case 15: return detail == 0 ? word + ":cpu-wide" : fmt::format("{}:pid={}", word, detail);
    case 16:
    case 17:
    case 18:
    case 19:
    case 20: return fmt::format("{}:pid={}", word, detail);
    case 21: return word + ":" + CapabilityRefused(detail);
    case 22: return fmt::format("{}:id={}", word, detail);
    case 23:
      return word + ":" +
             (detail == 1   ? "file-owner"
              : detail == 2 ? "sysv-ipc"
              : detail == 3 ? "watch"
              : detail == 4 ? "events"
                            : fmt::format("pool={}", detail));
    case 10:
    case 11:
      // Without a path the device number is shown, major above the low 20 bits: 0x800001 reads as
      // dev=8:1.
      if (path.empty() && detail != 0) return fmt::format("{}:dev={}:{}", word, detail >> 20, detail & 0xfffff);
      return with(path);
    default: return with(path);
  }
}

}  // namespace

// Several kinds pack two 32-bit values into the hash field: for a signal, 9 in the high half and
// 1234 in the low half read "signal:9:pid=1234". Kind 9 is told apart by a marker in the path text
// instead.
std::string DecodeAuditTarget(uint32_t kind, uint64_t hash, std::string_view path_text) {
  uint32_t lo = static_cast<uint32_t>(hash);
  switch (kind) {
    case 6: return fmt::format("signal:{}:pid={}", static_cast<uint32_t>(hash >> 32), lo);
    case 7: return fmt::format("ptrace:pid={}", lo);
    case 8: {
      // A raw IP socket carries its type above the family.
      uint32_t type = static_cast<uint32_t>(hash >> 32);
      std::string t = type == 3 ? ":SOCK_RAW" : type == 10 ? ":SOCK_PACKET" : type ? fmt::format(":type={}", type) : "";
      return "socket.create:" + SockFamilyName(lo) + t;
    }
    case 9:
      if (path_text == "[scm_recv]") return "fd.pass:recv";
      if (path_text == "[scm_send]") return "fd.pass:send";
      return "fd.pass";
    case 10: return fmt::format("bpf:cmd={}", lo);
    case 12: return protectTarget(static_cast<uint32_t>(hash >> 32), lo, path_text);
    default: return "";
  }
}

}  // namespace quorvance::enforcer::linux
