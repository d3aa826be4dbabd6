/*
 * Tells whether a machine can run the BPF LSM enforcer, and offers to repair what it can. Each
 * check takes a Host, reads files or calls its hooks, and returns a Result with a status, what was
 * seen, why it falls short and how to fix it. RunChecks walks one of two lists, for the daemon's
 * host or for a sandbox kernel, and Render prints what came back. InteractiveFix then goes through
 * the same results and runs the attached fixers the user agrees to. The kernel config checks share
 * one cached load per host root, so the config is not unpacked again for each option.
 */
#include "preflight/preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/syncfile.h"
#include "posture/posture.h"

namespace quorvance::preflight {
namespace {

// Paths are kept as the host names them, and Host places them under its root. Messages use these
// names even when the files are read from another tree.
constexpr std::string_view kLsmPath = "/sys/kernel/security/lsm";
constexpr std::string_view kBtfPath = "/sys/kernel/btf/vmlinux";
constexpr std::string_view kGrubDir = "/etc/default/grub.d";
// The update-grub scripts source the files of this directory in name order, so the 99 prefix makes
// this one come late and lets it extend what earlier files set.
constexpr std::string_view kGrubDropIn = "/etc/default/grub.d/99-bpf-lsm.cfg";
// Stands in when the host's own list cannot be read or is empty; lsmListWithBpf then adds bpf to
// it.
constexpr std::string_view kDefaultLsmList = "lockdown,capability,landlock,yama,apparmor";

// Repeats kDefaultLsmList with bpf added as plain text, so a change to that constant must be made
// here as well.
constexpr std::string_view kLsmPrintfHint =
    "printf 'GRUB_CMDLINE_LINUX_DEFAULT=\"${GRUB_CMDLINE_LINUX_DEFAULT} "
    "lsm=lockdown,capability,landlock,yama,apparmor,bpf\"\\n' | sudo tee /etc/default/grub.d/99-bpf-lsm.cfg "
    "&& sudo update-grub && sudo reboot";

constexpr std::string_view kNoKernelConfigHint =
    "expose kernel config via CONFIG_IKCONFIG_PROC=y (so /proc/config.gz appears), or copy "
    "/boot/config-$(uname -r) into the sandbox";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of whitespace and never yields an empty field: "nodev\tsecurityfs" gives two
// fields and "\text4" gives one, so callers can count from either end.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    // After trailing whitespace both indexes stand at the end of the text, and nothing is added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Leading "<digits>.<digits>" of a release, each converted to int.
enum class ParseOutcome { kOk, kNoMatch, kBadNumber };
// "6.8.0-45-generic" gives 6 and 8, and the rest is ignored. On kBadNumber for the minor part,
// major has already been written, so callers must look at the outcome before using either number.
ParseOutcome parseKernelMajorMinor(std::string_view rel, int* major, int* minor) {
  size_t i = 0;
  // Reads one number at i and leaves i just behind it, which is how the second call finds the
  // minor part.
  auto digits = [&](int* out) {
    size_t start = i;
    while (i < rel.size() && rel[i] >= '0' && rel[i] <= '9') ++i;
    if (i == start) return ParseOutcome::kNoMatch;
    long long v = 0;
    for (size_t k = start; k < i; ++k) {
      v = v * 10 + (rel[k] - '0');
      // Tested after each digit, so v stays far below the limit of long long however many digits
      // follow.
      if (v > INT32_MAX) return ParseOutcome::kBadNumber;
    }
    *out = static_cast<int>(v);
    return ParseOutcome::kOk;
  };
  // Syntax first, so "5x" is a non-match rather than a conversion failure.
  size_t j = 0;
  while (j < rel.size() && rel[j] >= '0' && rel[j] <= '9') ++j;
  // A release such as "6" ends here, as the dot and a minor digit are both required.
  if (j == 0 || j >= rel.size() || rel[j] != '.') return ParseOutcome::kNoMatch;
  if (j + 1 >= rel.size() || rel[j + 1] < '0' || rel[j + 1] > '9') return ParseOutcome::kNoMatch;
  if (auto o = digits(major); o != ParseOutcome::kOk) return o;
  ++i;  // the dot
  return digits(minor);
}

base::Result<std::string> gunzip(std::string_view in) {
  // Header problems and body problems read differently to the operator.
  if (in.empty()) return base::Fail("/proc/config.gz: EOF");
  // The fixed part of a gzip header is 10 bytes long, so anything shorter was cut off.
  if (in.size() < 10) return base::Fail("/proc/config.gz: unexpected EOF");
  // The two gzip magic bytes, then compression method 8, deflate.
  if (static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b || in[2] != 8)
    return base::Fail("/proc/config.gz: gzip: invalid header");
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Fail("/proc/config.gz: zlib init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each pass unpacks at most 64 KiB and appends it. Reading stops at the end of the first gzip
  // member, and bytes after it are ignored.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // Input used up with room left in the buffer means the stream stopped before its end marker.
    // If the buffer is full instead, more output may be waiting, so the loop goes round again.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      inflateEnd(&zs);
      return base::Fail("/proc/config.gz read: unexpected EOF");
    }
    if (rc != Z_OK) {
      // The message is copied before inflateEnd tears the stream down.
      std::string msg = zs.msg ? zs.msg : "corrupt input";
      inflateEnd(&zs);
      return base::Fail("/proc/config.gz read: " + msg);
    }
  }
  inflateEnd(&zs);
  return out;
}

// Tries /proc/config.gz first, as it describes the running kernel, and then the /boot file named
// after the release. The second part of the result is the source, which the checks quote in their
// details.
base::Result<KernelConfig> loadKernelConfigUncached(const Host& h) {
  std::string gz = h.Path("/proc/config.gz");
  int fd = ::open(gz.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // Once the file opens, its content decides: a damaged one is reported,
    // not silently replaced by /boot.
    auto raw = base::ReadAll(fd, "/proc/config.gz read");
    ::close(fd);
    if (!raw) return base::Fail(raw.error());
    auto text = gunzip(*raw);
    if (!text) return base::Fail(text.error());
    return KernelConfig{base::Split(*text, "\n"), "/proc/config.gz"};
  }
  // The hook may be unset. Without a release no /boot path can be formed, and the search ends in
  // the general failure below.
  if (h.uname_release) {
    if (auto rel = h.uname_release(); rel) {
      std::string path = "/boot/config-" + *rel;
      if (auto r = h.Read(path); r) return KernelConfig{base::Split(*r, "\n"), path};
    }
  }
  return base::Fail("kernel config not exposed (neither /proc/config.gz nor /boot/config-$(uname -r))");
}

// An unmet requirement fails the run, while an unmet optional one is merely a warning.
Result notMetResult(std::string name, bool required) {
  Result r;
  r.name = std::move(name);
  r.status = required ? SeverityFail : SeverityWarn;
  return r;
}

// Truncates and rewrites the file under its own name, so an error midway can leave it short. The
// mode applies when the file is created; an existing file keeps its own.
base::Status writeInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  // WriteAll returns an errno value, with 0 for success.
  if (int e = base::WriteAll(fd, data)) {
    ::close(fd);
    return base::ErrnoError("write " + path, e);
  }
  // Some filesystems report a delayed write error at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return base::ErrnoError("close " + path, errno);
  return {};
}

}  // namespace

// Compares whole entries after trimming each one: "capability, bpf\n" matches, a longer name that
// merely contains bpf does not.
bool hasBpfInLSMList(std::string_view list) {
  for (const auto& e : base::Split(base::TrimSpace(list), ","))
    if (base::TrimSpace(e) == "bpf") return true;
  return false;
}

std::string humanSize(long long bytes) {
  // The bound is one byte below 1 MiB, so 1048576 prints as "1.0 MiB". One byte less goes to the
  // last line and rounds to "1024.0 KiB".
  if (bytes > 1048575) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
}

Result checkKernelVersion(const Host& h) {
  Result r{.name = "kernel version"};
  // A Host without the hook is treated like a failed uname, so both end in the same failing
  // result.
  auto rel = h.uname_release ? h.uname_release() : base::Result<std::string>(base::Fail("uname unavailable"));
  if (!rel) {
    r.status = SeverityFail;
    r.reason = rel.error().message();
    return r;
  }
  int major = 0, minor = 0;
  // A release with an odd format proves nothing about the kernel, so it warns rather than fails. A
  // number too large for int takes the same path.
  if (parseKernelMajorMinor(*rel, &major, &minor) != ParseOutcome::kOk) {
    r.status = SeverityWarn;
    r.detail = *rel;
    r.reason = "could not parse";
    return r;
  }
  r.detail = fmt::format("{} (>= 5.7 required)", *rel);
  // The parts are compared as integers, so 5.10 passes and 5.6 fails, which a text comparison
  // would get wrong. The minor part matters for major version 5 alone.
  if (major < 5 || (major == 5 && minor < 7)) {
    r.status = SeverityFail;
    r.reason = "BPF LSM requires kernel >= 5.7";
    r.fix_hint = "upgrade your kernel (no auto-fix)";
  }
  return r;
}

// Why the LSM list cannot be read: a kernel that has securityfs only needs
// it mounted; a rebuild is named only for a kernel without it.
std::string securityFsHint(const Host& h) {
  constexpr std::string_view kRebuild = "ensure your kernel was built with CONFIG_SECURITY=y";
  constexpr std::string_view kMount = "sudo mount -t securityfs securityfs /sys/kernel/security";
  auto filesystems = h.Read("/proc/filesystems");
  // Without the list of filesystems the two causes cannot be told apart, so both remedies are
  // named.
  if (!filesystems) return fmt::format("{}; if the kernel has no securityfs, {}", kMount, kRebuild);
  bool known = false;
  for (const auto& line : base::Split(*filesystems, "\n")) {
    auto f = fields(line);
    // The name is the last field, whether or not the line begins with "nodev".
    if (!f.empty() && f.back() == "securityfs") known = true;
  }
  if (!known) return std::string(kRebuild);
  if (auto mounts = h.Read("/proc/mounts")) {
    for (const auto& line : base::Split(*mounts, "\n")) {
      auto f = fields(line);
      // The fields are device, mount point and type. If securityfs is already mounted and the list
      // still could not be read, mounting again would not help.
      if (f.size() >= 3 && f[1] == "/sys/kernel/security" && f[2] == "securityfs") return std::string(kRebuild);
    }
  }
  // Also reached when /proc/mounts cannot be read, since the kernel is known to have securityfs by
  // then.
  return std::string(kMount);
}

Result checkBpfInLsm(const Host& h) {
  Result r{.name = "bpf in active LSM list"};
  auto data = h.Read(kLsmPath);
  if (!data) {
    r.status = SeverityFail;
    r.detail = std::string(kLsmPath);
    r.reason = fmt::format("read {}: {}", kLsmPath, data.error().message());
    // No fixer is attached here: the drop-in would not make the list readable.
    r.fix_hint = securityFsHint(h);
    return r;
  }
  std::string list(base::TrimSpace(*data));
  r.detail = "got: " + list;
  if (hasBpfInLSMList(list)) return r;
  r.status = SeverityFail;
  r.reason = "bpf is not in the active LSM list";
  r.fix_hint = std::string(kLsmPrintfHint);
  // The fixer may run after this call has returned, so it holds its own copy of the host rather
  // than a reference to the caller's.
  Host host = h;
  r.fixer = std::make_shared<Fixer>(Fixer{
      .description =
          "Write /etc/default/grub.d/99-bpf-lsm.cfg appending 'bpf' to lsm= and run update-grub.",
      .run = [host] { return fixAddBpfToLsm(host); },
      .requires_root = true,
      .reboot_after = true,
  });
  return r;
}

std::string lsmListWithBpf(const Host& h) {
  std::string list;
  if (auto data = h.Read(kLsmPath); data) list = std::string(base::TrimSpace(*data));
  // Dropping an active LSM (SELinux, Smack, ...) at the next boot would be
  // worse than the missing bpf entry, so the host's own list is kept.
  if (list.empty()) list = std::string(kDefaultLsmList);
  // Commas at both ends let one search find bpf in first, middle or last place: "lockdown,yama"
  // becomes "lockdown,yama,bpf", and a list that has bpf stays as it is.
  if (("," + list + ",").find(",bpf,") == std::string::npos) list += ",bpf";
  return list;
}

// The order matters: the directory must exist before the file, and update-grub has to run last
// because it builds the boot configuration from what it finds. The first failing step ends the
// fix, and earlier steps are not undone.
base::Status fixAddBpfToLsm(const Host& h) {
  if (auto st = base::MakeDirs(h.Path(kGrubDir), 0755); !st) return base::Wrap(st.error(), "mkdir grub.d");
  // Doubled braces come out as single ones, so the file holds a shell reference that adds lsm= to
  // the existing value instead of replacing it.
  std::string content =
      fmt::format("GRUB_CMDLINE_LINUX_DEFAULT=\"${{GRUB_CMDLINE_LINUX_DEFAULT}} lsm={}\"\n", lsmListWithBpf(h));
  // The same file is overwritten each time, so repeating the fix does not pile up entries.
  if (auto st = writeInPlace(h.Path(kGrubDropIn), content, 0644); !st)
    return base::Wrap(st.error(), fmt::format("write {}", kGrubDropIn));
  if (auto st = h.run({"update-grub"}); !st) return base::Wrap(st.error(), "update-grub");
  return {};
}

Result checkBtfAvailable(const Host& h) {
  Result r{.name = "kernel BTF info"};
  // Presence is what counts. The size is shown to the reader, and the content is not examined.
  auto st = h.Stat(kBtfPath);
  if (!st) {
    r.status = SeverityFail;
    r.detail = std::string(kBtfPath);
    r.reason = st.error().message();
    r.fix_hint =
        "switch to a distro kernel built with CONFIG_DEBUG_INFO_BTF=y (Ubuntu/Debian/Fedora 6.x all qualify)";
    return r;
  }
  r.detail = fmt::format("{} ({})", kBtfPath, humanSize(static_cast<long long>(st->st_size)));
  return r;
}

Result checkBpfFsMounted(const Host& h) {
  Result r{.name = "/sys/fs/bpf mounted"};
  auto data = h.Read("/proc/mounts");
  if (!data) {
    // An unreadable mount table leaves the question open, so this is a warning with neither hint
    // nor fixer.
    r.status = SeverityWarn;
    r.reason = data.error().message();
    return r;
  }
  for (const auto& line : base::Split(*data, "\n")) {
    auto f = fields(line);
    // Both mount point and type must match; another filesystem mounted there does not count.
    if (f.size() >= 3 && f[1] == "/sys/fs/bpf" && f[2] == "bpf") {
      r.detail = "ok";
      return r;
    }
  }
  r.status = SeverityFail;
  r.detail = "not mounted";
  r.reason = "/sys/fs/bpf is not a bpf filesystem mount";
  r.fix_hint = "sudo mount -t bpf bpffs /sys/fs/bpf";
  Host host = h;
  // The mount target goes through the copied host's Path, so the fix acts on the same tree that
  // was checked, while the hint above shows the plain path.
  r.fixer = std::make_shared<Fixer>(Fixer{
      .description = "Mount bpffs at /sys/fs/bpf",
      .run = [host] { return host.run({"mount", "-t", "bpf", "bpffs", host.Path("/sys/fs/bpf")}); },
      .requires_root = true,
      .reboot_after = false,
  });
  return r;
}

Result checkPrivileges(const Host& h) {
  Result r{.name = "privileges"};
  // The hook lets a caller set the user id; without it the process's own effective id decides.
  uid_t euid = h.euid ? h.euid() : ::geteuid();
  if (euid == 0) {
    r.detail = "running as root";
    return r;
  }
  r.status = SeverityFail;
  r.detail = fmt::format("euid={}", euid);
  r.reason = "quorvance serve --enforcer linux needs root to load BPF programs";
  r.fix_hint = "re-run with sudo";
  return r;
}

// The sleepable path is reported, never judged: no verdict goes through it
// in this build (every refusal is a synchronous EPERM that the agent
// retries once approved), so a host without it lacks nothing it uses. Its
// programs are BPF LSM programs: without the BPF LSM there is no path.
Result checkSleepableLSM(const Host& h) {
  Result r{.name = "sleepable LSM wait path", .status = SeverityInfo};
  auto [kernel_ready, why] = posture::SleepableLSMReady(h);
  bool bpf_lsm = false;
  // If the list cannot be read, bpf counts as absent, and the path is reported as not available.
  if (auto list = h.Read(kLsmPath)) bpf_lsm = hasBpfInLSMList(*list);
  // Replaces the reason just when the kernel itself is ready. Otherwise the kernel's own shortfall
  // stays in the text.
  if (kernel_ready && !bpf_lsm) why = "bpf is not in the active LSM list, so no BPF LSM program runs";
  r.detail = fmt::format("{}: {}; not used: verdicts stay synchronous (EPERM) in this build",
                         kernel_ready && bpf_lsm ? "available" : "not available", why);
  return r;
}

// The mutex guards the map and is released before any loading, so a slow load for one root does
// not hold up another. Callers for the same root wait on the entry's once_flag and then get copies
// of one result.
base::Result<KernelConfig> loadKernelConfig(const Host& h) {
  struct Entry {
    std::once_flag once;
    base::Result<KernelConfig> result{base::Fail("not loaded")};
  };
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Entry>> cache;  // by host root; guarded by mu
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu);
    // The root is the whole key, so two hosts with the same root share a result even if their
    // hooks differ.
    auto& slot = cache[h.root];
    if (!slot) slot = std::make_shared<Entry>();
    e = slot;
  }
  // A failure is kept like a success, so a config that appears later is not noticed by this
  // process. If the load throws, the flag stays unset and the next caller tries again.
  std::call_once(e->once, [&] { e->result = loadKernelConfigUncached(h); });
  return e->result;
}

Result checkKernelConfigYes(const Host& h, std::string_view option, bool required, std::string_view hint) {
  Result r{.name = std::string(option)};
  auto cfg = loadKernelConfig(h);
  if (!cfg) {
    // Without a config nothing is known about the option, so even a required one just warns.
    r.status = SeverityWarn;
    r.reason = cfg.error().message();
    r.fix_hint = std::string(kNoKernelConfigHint);
    return r;
  }
  // The equals sign ends the name, so CONFIG_BPF does not match "CONFIG_BPF_SYSCALL=y". A line
  // such as "# CONFIG_BPF_LSM is not set" does not match either and leaves value empty.
  std::string prefix = std::string(option) + "=";
  std::string value;
  for (const auto& line : cfg->lines) {
    if (line.starts_with(prefix)) {
      value = line.substr(prefix.size());
      break;
    }
  }
  if (value == "y") {
    r.detail = fmt::format("{}: {}=y", cfg->source, option);
    return r;
  }
  // Starts the result afresh with the status that fits required; the cases below add detail and
  // reason.
  r = notMetResult(std::string(option), required);
  r.fix_hint = std::string(hint);
  // A module may exist and still not be loaded, so "m" gets its own reason and is not taken as
  // enabled.
  if (value == "m") {
    r.detail = fmt::format("{}: {}=m (module)", cfg->source, option);
    r.reason = "quorvance needs the option built into the kernel, not as a module";
    return r;
  }
  r.detail = value.empty() ? fmt::format("{}: {} not set", cfg->source, option)
                           : fmt::format("{}: {}={}", cfg->source, option, value);
  r.reason = std::string(option) + " not enabled in kernel build";
  return r;
}

Result checkConfigBPF(const Host& h) {
  return checkKernelConfigYes(h, "CONFIG_BPF", true,
                              "rebuild kernel with CONFIG_BPF=y (basic BPF subsystem; required by everything else)");
}
Result checkConfigBPFSyscall(const Host& h) {
  return checkKernelConfigYes(
      h, "CONFIG_BPF_SYSCALL", true,
      "rebuild kernel with CONFIG_BPF_SYSCALL=y (enables the bpf() syscall used to load programs)");
}
Result checkConfigBPFJIT(const Host& h) {
  return checkKernelConfigYes(
      h, "CONFIG_BPF_JIT", true,
      "rebuild kernel with CONFIG_BPF_JIT=y (JIT compiles BPF programs to native; quorvance targets need it)");
}
Result checkConfigBPFLSM(const Host& h) {
  return checkKernelConfigYes(h, "CONFIG_BPF_LSM", true,
                              "rebuild kernel with CONFIG_BPF_LSM=y (the whole enforcer rests on it; then add bpf to the "
                              "kernel's lsm= boot list)");
}
Result checkConfigDebugInfoBTF(const Host& h) {
  return checkKernelConfigYes(
      h, "CONFIG_DEBUG_INFO_BTF", true,
      "rebuild kernel with CONFIG_DEBUG_INFO_BTF=y (CO-RE BPF programs need /sys/kernel/btf/vmlinux populated)");
}
Result checkConfigDebugInfoBTFModules(const Host& h) {
  // Passing false for required turns a missing option into a warning instead of a failure.
  return checkKernelConfigYes(
      h, "CONFIG_DEBUG_INFO_BTF_MODULES", false,
      "informational only — quorvance doesn't currently hook functions inside loadable modules");
}

const std::vector<Check>& HostDaemonChecks() {
  // The order here is the order of the printed report. The list is built once, on first use.
  static const std::vector<Check> list = {checkKernelVersion, checkBpfInLsm,   checkBtfAvailable,
                                          checkBpfFsMounted,  checkPrivileges, checkSleepableLSM};
  return list;
}

const std::vector<Check>& SandboxChecks() {
  // Adds the build options to the host checks but leaves out privileges and the sleepable path.
  // The first config check loads the config, and the others find it in the cache.
  static const std::vector<Check> list = {
      checkKernelVersion,      checkConfigBPF,     checkConfigBPFSyscall,
      checkConfigBPFJIT,       checkConfigBPFLSM,  checkConfigDebugInfoBTF,
      checkConfigDebugInfoBTFModules, checkBtfAvailable, checkBpfInLsm,
      checkBpfFsMounted};
  return list;
}

std::vector<Result> RunChecks(const std::vector<Check>& checks, const Host& h) {
  std::vector<Result> out;
  out.reserve(checks.size());
  // A failed check does not stop the later ones, so the results line up one to one with the list.
  for (Check c : checks) out.push_back(c(h));
  return out;
}

void Render(std::ostream& w, const std::vector<Result>& results, bool colour) {
  auto paint = [&](std::string_view code, std::string_view text) {
    return colour ? fmt::format("\033[{}m{}\033[0m", code, text) : std::string(text);
  };
  // Informational results are counted so that they can be taken out of the total in the summary.
  int failed = 0, warned = 0, noted = 0;
  for (const auto& r : results) {
    std::string mark;
    switch (r.status) {
      case SeverityOK: mark = paint("32", "✓"); break;
      case SeverityWarn: mark = paint("33", "⚠"); ++warned; break;
      case SeverityFail: mark = paint("31", "✗"); ++failed; break;
      case SeverityInfo: mark = paint("2", "·"); ++noted; break;
      default: mark = "?"; break;
    }
    w << mark << ' ' << r.name << '\n';
    if (!r.detail.empty()) w << "    " << r.detail << '\n';
    // A passing or purely informational result shows its detail at most; reason and fix are for
    // results that need action.
    if (r.status != SeverityOK && r.status != SeverityInfo) {
      if (!r.reason.empty()) w << "    reason: " << r.reason << '\n';
      if (!r.fix_hint.empty()) w << "    fix:    " << r.fix_hint << '\n';
    }
    w << '\n';
  }
  // The summary agrees with doctor's exit status: a warning is no pass, and
  // what is only reported is no check.
  const size_t checks = results.size() - static_cast<size_t>(noted);
  std::string warnings = warned == 1 ? "1 warning" : fmt::format("{} warnings", warned);
  // With six results, one of them informational and one a warning, the total is 5 and the line
  // reads "4 of 5 checks passed, 1 warning." Once something has failed, the failed count is given
  // instead.
  if (failed > 0 && warned > 0)
    w << paint("31", fmt::format("{} of {} checks failed, {}.", failed, checks, warnings)) << '\n';
  else if (failed > 0)
    w << paint("31", fmt::format("{} of {} checks failed.", failed, checks)) << '\n';
  else if (warned > 0)
    w << paint("33", fmt::format("{} of {} checks passed, {}.", checks - warned, checks, warnings)) << '\n';
  else
    w << paint("32", fmt::format("All {} checks passed.", checks)) << '\n';
  w.flush();
}

FixOutcome InteractiveFix(std::istream& r, std::ostream& w, const std::vector<Result>& results, const Host& h) {
  FixOutcome out;
  const uid_t euid = h.euid ? h.euid() : ::geteuid();
  for (const auto& res : results) {
    // The presence of a fixer decides, so a warning that carried one would be offered too.
    if (res.status == SeverityOK || !res.fixer) continue;
    const Fixer& f = *res.fixer;
    w << "\nFailed: " << res.name << '\n';
    if (!res.detail.empty()) w << "  detail:       " << res.detail << '\n';
    w << "  proposed fix: " << f.description << '\n';
    // Skips before asking, so no answer is read from the input for a fix that could not be
    // applied.
    if (f.requires_root && euid != 0) {
      w << "  (skipped — needs root; re-run with sudo)\n";
      continue;
    }
    w << "  Apply? [y/N]: " << std::flush;
    std::string answer;
    // End of input counts as an empty answer, which declines this fix and each later one.
    if (!std::getline(r, answer)) answer.clear();
    // Case and surrounding blanks are ignored, but "yes" is not accepted and counts as a refusal.
    if (base::ToLower(base::TrimSpace(answer)) != "y") {
      w << "  skipped\n";
      continue;
    }
    // A fixer without a run function counts as applied. A failed fix is reported, and the loop
    // moves on to the next result.
    if (auto st = f.run ? f.run() : base::Status{}; !st) {
      w << "  fix FAILED: " << st.error().message() << '\n';
      continue;
    }
    w << "  applied\n";
    ++out.applied;
    // Once set, the flag stays set, so one applied fix that needs a reboot is enough.
    if (f.reboot_after) out.reboot = true;
  }
  w.flush();
  return out;
}

bool DetectColor() {
  // The variable's presence is what matters, so an empty NO_COLOR turns colour off as well.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  // A terminal is a character device, whereas a pipe or a regular file is not, so redirected
  // output stays plain.
  return S_ISCHR(st.st_mode);
}

}  // namespace quorvance::preflight
