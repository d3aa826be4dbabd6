/*
 * Turns files of the machine into capability bits, the bits into a level with a reason, and the
 * result into JSON or a terminal block. Detect drives the main path: linuxProbe collects the bits,
 * the passkey bit is added, and LevelFromCaps judges the sum. ApplyRunningEnforcer may then lower
 * the level to what the daemon really enforces, so it has to come after Detect and before
 * printing. SleepableLSMReady is a separate question with its own version check and does not
 * affect the level.
 */
#include "posture/posture.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace quorvance::posture {
namespace {

// Splits on runs of ASCII whitespace and never yields an empty field: " a  b\n" gives "a" and "b",
// and a blank text gives an empty list.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    // With trailing blanks the scan reaches the end with j equal to i, and nothing may be added
    // then.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Decimal conversion with the error wording operators see from the other
// tools of this system: `strconv.Atoi: parsing "x": invalid syntax`.
base::Result<int> atoi(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return base::Fail(fmt::format("strconv.Atoi: parsing {}: {}", base::Quote(s), why));
  };
  size_t i = 0;
  bool neg = false;
  // At most one sign is taken; a lone "-" or an empty text leaves no digits and fails on the next
  // line.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return bad("invalid syntax");
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return bad("invalid syntax");
    v = v * 10 + (s[i] - '0');
    // Checking after each digit keeps v far from overflowing, however long the input. The limit is
    // one above INT_MAX because the sign is applied later: 2147483648 must survive the loop to
    // become INT_MIN, and without a minus the check below rejects it.
    if (v > static_cast<long long>(INT_MAX) + 1) return bad("value out of range");
  }
  if (neg) v = -v;
  if (v > INT_MAX || v < INT_MIN) return bad("value out of range");
  return static_cast<int>(v);
}

// Needs at least one of the three extra bits, or the text would end in a dangling " + ";
// LevelFromCaps calls it only in that case. TPM with Secure Boot gives "LSM-BPF + passkey + TPM
// 2.0 + Secure Boot".
std::string summarizeFull(Capability c) {
  std::string base = fmt::format("LSM-BPF + passkey + {}",
                                 (c & CapSecureEnclave) ? "Apple Secure Enclave" : "TPM 2.0");
  std::vector<std::string> extras;
  if (c & CapConfidentialVM) extras.emplace_back("confidential VM");
  if (c & CapIMA) extras.emplace_back("IMA appraisal");
  if (c & CapSecureBoot) extras.emplace_back("Secure Boot");
  return base + " + " + base::Join(extras, ", ");
}

// A reason the daemon recorded, on one line of a terminal: control bytes
// (a verifier log's line feeds, escapes) become blanks.
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Where char is signed, the bytes of UTF-8 text are negative and would count as below 0x20;
    // the cast keeps them intact.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Changes ASCII letters only and does not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

}  // namespace

// Keeps the first three words, so "Linux version 6.12.0 (builder)" becomes "Linux version 6.12.0".
// A shorter line is returned whole, and an unreadable file still gives a usable label.
std::string readKernelInfo(const Host& h) {
  auto r = h.Read("/proc/version");
  if (!r) return "Linux";
  auto f = fields(*r);
  if (f.size() < 3) return std::string(base::TrimSpace(*r));
  return f[0] + " " + f[1] + " " + f[2];
}

// Takes both an active bpf entry, as in "capability,bpf", and the kernel's BTF file; either one
// alone is not enough.
bool probeLSMBPF(const Host& h) {
  auto r = h.Read("/sys/kernel/security/lsm");
  if (!r) return false;
  // Entries are compared untrimmed: " bpf" is not the bpf LSM.
  for (const auto& e : base::Split(base::TrimSpace(*r), ","))
    if (e == "bpf") return h.Exists("/sys/kernel/btf/vmlinux");
  return false;
}

// Prefers the resource manager device over the raw one. The character device test keeps a regular
// file or directory at that path from passing as a TPM.
std::string probeTPM(const Host& h) {
  for (std::string_view p : {"/dev/tpmrm0", "/dev/tpm0"}) {
    auto st = h.Stat(p);
    if (st && S_ISCHR(st->st_mode)) return std::string(p);
  }
  return "";
}

bool probeConfidentialVM(const Host& h) {
  for (std::string_view p : {"/sys/devices/system/cpu/sev/enabled", "/sys/devices/system/cpu/sev/active"}) {
    auto r = h.Read(p);
    if (r && (r->find('1') != std::string::npos || r->find('Y') != std::string::npos)) return true;
  }
  return h.Exists("/sys/firmware/tdx/tdx_guest") || h.Exists("/dev/nsm");
}

bool probeIMAEnabled(const Host& h) {
  auto st = h.Stat("/sys/kernel/security/ima/policy");
  return st && st->st_size > 0;
}

bool probeSecureBoot(const Host& h) {
  // opendir needs the prefixed path, whereas Read below adds the root itself and must be given the
  // unprefixed one.
  const std::string dir = h.Path("/sys/firmware/efi/efivars");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with("SecureBoot-")) names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes the answer repeatable when several names share the
  // prefix; the first one with a value decides.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto r = h.Read("/sys/firmware/efi/efivars/" + n);
    // efivars files carry 4 attribute bytes before the variable's value.
    if (r && r->size() > 4) return static_cast<unsigned char>(r->back()) == 1;
  }
  return false;
}

// Looks for a marker file first, then for runtime names anywhere in the cgroup text of process 1.
// An unreadable cgroup file counts as no container.
bool inContainer(const Host& h) {
  if (h.Exists("/.dockerenv")) return true;
  auto r = h.Read("/proc/1/cgroup");
  if (!r) return false;
  for (std::string_view w : {"docker", "containerd", "kubepods", "podman"})
    if (r->find(w) != std::string::npos) return true;
  return false;
}

base::Result<uint64_t> readCapEff(const Host& h) {
  auto r = h.Read("/proc/self/status");
  if (!r) return base::Fail(r.error());
  for (const auto& line : base::Split(*r, "\n")) {
    if (!line.starts_with("CapEff:")) continue;
    // The label is itself the first field, so the mask is the second one.
    auto f = fields(line);
    if (f.size() < 2) return base::Fail("CapEff malformed");
    uint64_t v = 0;
    for (char c : f[1]) {
      uint64_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint64_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint64_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint64_t>(c - 'A' + 10);
      else return base::Fail("CapEff non-hex byte");
      // Each hex digit moves the earlier ones up four bits: "1f" gives 1, then 16 + 15 = 31.
      v = (v << 4) | d;
    }
    return v;
  }
  return base::Fail("file does not exist");
}

// Inside a container, a capability mask that can't be read is treated as unprivileged, so the
// stronger claim is made only when the BPF bit was seen. At most one of the two container bits is
// returned.
Capability detectContainer(const Host& h) {
  if (!inContainer(h)) return 0;
  constexpr uint64_t kCapBPF = uint64_t{1} << 39;
  auto caps = readCapEff(h);
  if (caps && (*caps & kCapBPF)) return CapContainerPrivileged;
  return CapContainerUnprivileged;
}

// For "6.12.0-rc1.x" the parts are "6", "12" and "0-rc1.x", giving 6 and 12; release keeps the
// whole trimmed text for messages. A text without a dot, such as "6", is malformed.
base::Result<KernelVersion> readKernelVersion(const Host& h) {
  auto r = h.Read("/proc/sys/kernel/osrelease");
  if (!r) return base::Fail(r.error());
  std::string rel(base::TrimSpace(*r));
  // At most three parts: the third keeps any further dots.
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 2) {
    size_t dot = rel.find('.', start);
    if (dot == std::string::npos) break;
    parts.push_back(rel.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(rel.substr(start));
  if (parts.size() < 2) return base::Fail(fmt::format("malformed osrelease: {}", base::Quote(rel)));
  auto major = atoi(parts[0]);
  if (!major) return base::Fail(fmt::format("malformed major in {}: {}", base::Quote(rel), major.error().message()));
  // Only the leading digits of the minor part count, so "6.12-rc1" still gives 12. If there are
  // none, atoi gets an empty text and the call fails.
  size_t n = 0;
  while (n < parts[1].size() && parts[1][n] >= '0' && parts[1][n] <= '9') ++n;
  auto minor = atoi(std::string_view(parts[1]).substr(0, n));
  if (!minor) return base::Fail(fmt::format("malformed minor in {}: {}", base::Quote(rel), minor.error().message()));
  return KernelVersion{*major, *minor, rel};
}

// The device node may be missing while the driver is present, hence the second look. It is a
// substring search, so "fuseblk" satisfies it too.
bool fuseAvailable(const Host& h) {
  if (h.Exists("/dev/fuse")) return true;
  auto r = h.Read("/proc/filesystems");
  return r && r->find("fuse") != std::string::npos;
}

// Leaves the passkey bit, the time and the level unset; Detect fills those in.
Probe linuxProbe(const Host& h) {
  Probe p;
  p.kernel_info = readKernelInfo(h);
  if (probeLSMBPF(h)) p.capabilities |= CapLSMBPF;
  // The bit and the path are set together, since FormatStatus prints tpm_path whenever the bit is
  // on.
  if (auto tpm = probeTPM(h); !tpm.empty()) {
    p.capabilities |= CapTPM;
    p.tpm_path = tpm;
  }
  if (probeConfidentialVM(h)) p.capabilities |= CapConfidentialVM;
  if (probeIMAEnabled(h)) p.capabilities |= CapIMA;
  if (probeSecureBoot(h)) p.capabilities |= CapSecureBoot;
  p.capabilities |= detectContainer(h);
  return p;
}

// Replaces the level and its reason but leaves the capability bits, which still describe the
// machine. Any kind other than "noop" changes nothing. The degraded case is tested first because
// it words its message differently even when a reason is recorded.
void Probe::ApplyRunningEnforcer(const RunningEnforcer& running) {
  if (running.kind != "noop") return;
  level = "limited";
  if (running.degraded) {
    level_reason = "daemon running DEGRADED on the noop enforcer: " + printable(running.reason);
  } else if (!running.reason.empty()) {
    level_reason = "daemon runs the noop enforcer (linux enforcer unavailable: " + printable(running.reason) + ")";
  } else {
    level_reason = "daemon runs the noop enforcer; no kernel enforcement";
  }
}

// The order of the tests is the ranking: each return relies on the earlier ones having passed.
// LSM-BPF, passkey and TPM make 0x43 and give "strong"; adding Secure Boot makes 0x63 and "full".
// Secure Boot without a TPM or Secure Enclave, 0x61, stops at "standard".
std::pair<Level, std::string> LevelFromCaps(Capability c) {
  if (!(c & CapLSMBPF)) return {"limited", "LSM-BPF kernel enforcer not available; falling back to noop"};
  if (!(c & CapPasskey)) return {"limited", "no passkey registered; run `quorvance register`"};
  if (!(c & (CapTPM | CapSecureEnclave)))
    return {"standard", "LSM-BPF + passkey (no TPM/Secure Enclave for binary integrity)"};
  if (c & (CapConfidentialVM | CapIMA | CapSecureBoot)) return {"full", summarizeFull(c)};
  if (c & CapTPM) return {"strong", "LSM-BPF + passkey + TPM 2.0"};
  return {"strong", "LSM-BPF + passkey + Apple Secure Enclave"};
}

Probe Detect(const Host& h, bool passkey_registered, base::Time now) {
  Probe p = linuxProbe(h);
  // Has to be set before LevelFromCaps runs, or a registered passkey would still yield "limited".
  if (passkey_registered) p.capabilities |= CapPasskey;
  p.detected_at = now;
  std::tie(p.level, p.level_reason) = LevelFromCaps(p.capabilities);
  return p;
}

Probe Detect(bool passkey_registered, base::Time now) {
  return Detect(Host::Real(), passkey_registered, now);
}

// The first failing condition supplies the reason, so later ones go unreported until it is met. On
// version alone, 6.11 fails while 6.12 and 7.0 pass.
std::pair<bool, std::string> SleepableLSMReady(const Host& h) {
  auto v = readKernelVersion(h);
  if (!v) return {false, fmt::format("kernel version probe failed: {}", v.error().message())};
  if (v->major < 6 || (v->major == 6 && v->minor < 12))
    return {false, fmt::format("kernel {}.{} ({}) is below the 6.12 floor for sleepable BPF-LSM helpers "
                               "(bpf_get_file_xattr round-trip)",
                               v->major, v->minor, v->release)};
  if (!h.Exists("/sys/kernel/btf/vmlinux"))
    return {false, "kernel BTF not exposed at /sys/kernel/btf/vmlinux; sleepable verifier needs it"};
  if (!fuseAvailable(h))
    return {false, "FUSE driver not available; the wait-file mount needs fuse.ko or built-in fuse support"};
  return {true, fmt::format("kernel {}.{} ({}) supports sleepable LSM + FUSE", v->major, v->minor, v->release)};
}

std::pair<bool, std::string> SleepableLSMReady() { return SleepableLSMReady(Host::Real()); }

// The capabilities go out as the raw bit mask, for example 67 for 0x43, so renumbering the
// constants changes what readers of the JSON see. An empty kernel_info or tpm_path is left out,
// not written as "".
std::string Probe::ToJSON() const {
  base::JsonWriter w;
  w.BeginObject().Member("capabilities", static_cast<uint32_t>(capabilities));
  if (!kernel_info.empty()) w.Member("kernel_info", kernel_info);
  if (!tpm_path.empty()) w.Member("tpm_path", tpm_path);
  w.Member("detected_at", base::FormatRFC3339Nano(detected_at))
      .Member("level", level)
      .Member("level_reason", level_reason)
      .EndObject();
  return w.Take();
}

void Probe::FormatStatus(std::ostream& w, std::string_view version, int hooks, bool colour, bool daemon_running,
                         const RunningEnforcer* running, std::string_view daemon_state,
                         std::string_view passkey_row) const {
  // Without colour every code is an empty string, so the same format calls produce plain text.
  const std::string reset = colour ? "\033[0m" : "";
  const std::string red = colour ? "\033[31m" : "";
  const std::string blue = colour ? "\033[34m" : "";
  const std::string yellow = colour ? "\033[33m" : "";
  const std::string dim = colour ? "\033[2m" : "";
  const std::string bold = colour ? "\033[1m" : "";
  auto dimmed = [&](std::string_view v) { return dim + std::string(v) + reset; };
  // The label is padded to 16 columns with the colour codes outside the padded field; they take up
  // no screen width and would otherwise spoil the alignment. A label longer than 16 would push its
  // value to the right.
  auto row = [&](std::string_view label, std::string_view value) {
    w << fmt::format("  {}{:<16}{} {}\n", bold, label, reset, value);
  };

  w << fmt::format("{}quorvance {}{}\n", bold, version, reset);
  const std::string daemon = !daemon_state.empty() ? std::string(daemon_state)
                             : daemon_running      ? "daemon running"
                                                   : "daemon not running";
  // What the daemon reports about itself comes before what the probes found, so the capability bit
  // and the hook count matter only when running is null. Degraded is tested ahead of the plain
  // reason, because a degraded daemon with a reason would fit both branches.
  if (running && running->kind == "linux")
    row("enforcer:", "linux LSM-BPF (in use, " + daemon + ")");
  else if (running && running->degraded)
    row("enforcer:", "noop " + red + "(DEGRADED: " + printable(running->reason) + ", " + daemon + ")" + reset);
  else if (running && !running->reason.empty())
    row("enforcer:", "noop (linux enforcer unavailable: " + printable(running->reason) + ", " + daemon + ")");
  else if (running)
    row("enforcer:", "noop (no kernel enforcement, " + daemon + ")");
  else if (Has(CapLSMBPF))
    row("enforcer:", hooks > 0 ? fmt::format("linux LSM-BPF (attached: {} hooks)", hooks)
                               : "linux LSM-BPF (available, " + daemon + ")");
  else
    row("enforcer:", "noop (no LSM-BPF available, " + daemon + ")");
  if (!passkey_row.empty())
    row("passkey:", passkey_row);
  else
    row("passkey:", Has(CapPasskey) ? "registered" : dimmed("not registered (run `quorvance register`)"));
  row("TPM 2.0:", Has(CapTPM) ? "detected at " + tpm_path : dimmed("not present"));
  if (Has(CapSecureEnclave)) row("Secure Enclave:", "available");
  row("Secure Boot:", Has(CapSecureBoot) ? "enabled (UEFI)" : dimmed("not detected"));
  row("IMA:", Has(CapIMA) ? "policy active" : dimmed("policy not configured"));
  row("Confidential:", Has(CapConfidentialVM) ? "running in attested VM" : dimmed("not running in attested VM"));
  if (Has(CapContainerPrivileged))
    row("Container:", "privileged — hooks attach to host kernel");
  else if (Has(CapContainerUnprivileged))
    row("Container:", red + "unprivileged — enforcer in noop mode" + reset);
  if (!kernel_info.empty()) row("Kernel:", dimmed(kernel_info));

  // Any level text other than the three named here, "limited" included, takes yellow.
  std::string l = level == "full" ? bold : level == "strong" ? red : level == "standard" ? blue : yellow;
  std::string badge = "(" + l + "●" + reset + ") ";
  // level_reason is printed as stored; ApplyRunningEnforcer has already blanked control bytes in
  // the daemon's part of it.
  w << fmt::format("  → {}posture:{} {}{} {}{} — {}\n", bold, reset, badge, l, upper(level), reset, level_reason);
}

}  // namespace quorvance::posture
