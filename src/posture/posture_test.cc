/*
 * Pins down the posture report from raw host facts to printed text. Most tests build a small fake
 * root with FixtureRoot, hand its Host to a probe function and compare the outcome with a table
 * row; the level and layout tests start from capability masks instead. Detect joins the two
 * halves, since it probes a host, adds the passkey flag and derives level and reason. Expected
 * strings are compared byte for byte in most places, so a change of wording in the report has to
 * be made here too.
 */
#include "posture/posture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

#include "posture/testing.h"

namespace quorvance::posture {
namespace {

using testing::FixtureRoot;

TEST(LevelFromCaps, TableOfLevels) {
  struct Case {
    // Read as bits, the rows build on one another: 0x1 is the LSM, 0x40 the passkey, 0x2 the TPM
    // and 0x4 the Secure Enclave. So 0x43 is LSM, passkey and TPM, which gives "strong", and
    // adding 0x20 for Secure Boot makes 0x63, which gives "full".
    Capability caps;
    // With both hardware roots set, as in 0x7f, the reason names the Secure Enclave and leaves the
    // TPM out. IMA without a hardware root does not lift a host above "standard".
    std::string level, reason;
  } cases[] = {
      {0x0, "limited", "LSM-BPF kernel enforcer not available; falling back to noop"},
      {0x40, "limited", "LSM-BPF kernel enforcer not available; falling back to noop"},
      {0x1, "limited", "no passkey registered; run `quorvance register`"},
      {0x41, "standard", "LSM-BPF + passkey (no TPM/Secure Enclave for binary integrity)"},
      {0x41 | CapContainerPrivileged | CapIMA, "standard",
       "LSM-BPF + passkey (no TPM/Secure Enclave for binary integrity)"},
      {0x43, "strong", "LSM-BPF + passkey + TPM 2.0"},
      {0x45, "strong", "LSM-BPF + passkey + Apple Secure Enclave"},
      {0x63, "full", "LSM-BPF + passkey + TPM 2.0 + Secure Boot"},
      {0x73, "full", "LSM-BPF + passkey + TPM 2.0 + IMA appraisal, Secure Boot"},
      {0x7f, "full", "LSM-BPF + passkey + Apple Secure Enclave + confidential VM, IMA appraisal, Secure Boot"},
      {0x4d, "full", "LSM-BPF + passkey + Apple Secure Enclave + confidential VM"},
  };
  for (const auto& c : cases) {
    // The level and its reason come back together, so a row fails if the level is right but was
    // reached for another reason.
    auto [level, reason] = LevelFromCaps(c.caps);
    EXPECT_EQ(level, c.level) << std::hex << c.caps;
    EXPECT_EQ(reason, c.reason) << std::hex << c.caps;
  }
}

// Each probe against a fixture that has, or lacks, exactly its feature.
TEST(LinuxProbe, CapabilityProbes) {
  struct Case {
    std::string name;
    // Receives the row's own empty root and adds just the files the case is about.
    std::function<void(FixtureRoot&)> setup;
    Capability want;
    // The path as the host would name it, without the fixture's temporary prefix. When both nodes
    // exist, tpmrm0 is expected to win over tpm0.
    std::string tpm_path;
  } cases[] = {
      {"empty host", [](FixtureRoot&) {}, 0, ""},
      {"bpf LSM with BTF",
       [](FixtureRoot& f) {
         // The trailing newline matters: bpf is the last entry, so it is recognised only if the
         // line end is stripped first.
         f.File("/sys/kernel/security/lsm", "lockdown,capability,bpf\n").File("/sys/kernel/btf/vmlinux", "x");
       },
       CapLSMBPF, ""},
      {"bpf LSM without BTF", [](FixtureRoot& f) { f.File("/sys/kernel/security/lsm", "capability,bpf"); }, 0, ""},
      {"bpf entry with a blank in front",
       [](FixtureRoot& f) {
         // BTF is present here, so the blank alone decides the result. This probe compares entries
         // exactly, while hasBpfInLSMList in preflight trims each entry and would accept the same
         // text.
         f.File("/sys/kernel/security/lsm", "capability, bpf").File("/sys/kernel/btf/vmlinux", "x");
       },
       0, ""},
      {"tpmrm0 char device", [](FixtureRoot& f) { f.CharDevice("/dev/tpmrm0").CharDevice("/dev/tpm0"); }, CapTPM,
       "/dev/tpmrm0"},
      {"tpm0 char device", [](FixtureRoot& f) { f.CharDevice("/dev/tpm0"); }, CapTPM, "/dev/tpm0"},
      {"tpm path that is a regular file", [](FixtureRoot& f) { f.File("/dev/tpm0", ""); }, 0, ""},
      {"SEV enabled", [](FixtureRoot& f) { f.File("/sys/devices/system/cpu/sev/enabled", "1\n"); },
       CapConfidentialVM, ""},
      {"SEV active Y", [](FixtureRoot& f) { f.File("/sys/devices/system/cpu/sev/active", "Y"); }, CapConfidentialVM,
       ""},
      {"SEV off", [](FixtureRoot& f) { f.File("/sys/devices/system/cpu/sev/enabled", "0\n"); }, 0, ""},
      {"TDX guest", [](FixtureRoot& f) { f.File("/sys/firmware/tdx/tdx_guest", ""); }, CapConfidentialVM, ""},
      {"Nitro nsm", [](FixtureRoot& f) { f.CharDevice("/dev/nsm"); }, CapConfidentialVM, ""},
      {"IMA policy loaded", [](FixtureRoot& f) { f.File("/sys/kernel/security/ima/policy", "measure\n"); }, CapIMA,
       ""},
      {"IMA policy empty", [](FixtureRoot& f) { f.File("/sys/kernel/security/ima/policy", ""); }, 0, ""},
      {"Secure Boot on",
       [](FixtureRoot& f) {
         // An efivarfs file starts with four attribute bytes, and the variable's value follows,
         // here 1. The explicit length 5 is needed because the literal contains NUL bytes, at
         // which a plain C string would end.
         f.File("/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                std::string("\x06\x00\x00\x00\x01", 5));
       },
       CapSecureBoot, ""},
      {"Secure Boot off",
       [](FixtureRoot& f) {
         // Differs from the row above in the fifth byte alone. The next row drops that byte and
         // ends in 1, so a probe that took the last byte as the value would wrongly report Secure
         // Boot there.
         f.File("/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                std::string("\x06\x00\x00\x00\x00", 5));
       },
       0, ""},
      {"Secure Boot variable too short",
       [](FixtureRoot& f) { f.File("/sys/firmware/efi/efivars/SecureBoot-x", std::string("\x06\x00\x00\x01", 4)); },
       0, ""},
      {"docker with CAP_BPF",
       [](FixtureRoot& f) {
         // CAP_BPF is bit 39. The mask 0x1ffffffffff sets bits 0 to 40, so it is included and the
         // container counts as privileged.
         f.File("/.dockerenv", "").File("/proc/self/status", "Name:\tx\nCapEff:\t000001ffffffffff\n");
       },
       CapContainerPrivileged, ""},
      {"kubepods without CAP_BPF",
       [](FixtureRoot& f) {
         // This mask fits in 32 bits, so bit 39 is clear. The container is recognised by its
         // cgroup path here, with no /.dockerenv.
         f.File("/proc/1/cgroup", "0::/kubepods/burstable/pod1\n")
             .File("/proc/self/status", "CapEff:\t00000000a80425fb\n");
       },
       CapContainerUnprivileged, ""},
      {"container whose CapEff cannot be read", [](FixtureRoot& f) { f.File("/proc/1/cgroup", "0::/docker/abc\n"); },
       CapContainerUnprivileged, ""},
      {"not a container despite CAP_BPF",
       [](FixtureRoot& f) {
         // A full capability mask says nothing about being in a container, so neither container
         // bit may appear without a container marker.
         f.File("/proc/1/cgroup", "0::/init.scope\n").File("/proc/self/status", "CapEff:\t000001ffffffffff\n");
       },
       0, ""},
  };
  for (const auto& c : cases) {
    // A new root for each row keeps files of one case from leaking into the next.
    FixtureRoot f;
    c.setup(f);
    Probe p = linuxProbe(f.host());
    // The whole mask is compared, so a probe that sets an extra bit fails as surely as one that
    // misses its own.
    EXPECT_EQ(p.capabilities, c.want) << c.name;
    EXPECT_EQ(p.tpm_path, c.tpm_path) << c.name;
  }
}

TEST(LinuxProbe, ReadCapEffAndKernelInfo) {
  struct CapCase {
    std::string status;
    // Selects which of the next two fields is checked: value on success, err on failure.
    bool ok;
    uint64_t value;
    // A status file without a CapEff line yields the same message as a missing file, although the
    // file is there.
    std::string err;
  } caps[] = {
      {"Name:\tx\nCapEff:\t000001FFffffffff\n", true, 0x1ffffffffffULL, ""},
      {"CapEff:\n", false, 0, "CapEff malformed"},
      {"CapEff:\t00g0\n", false, 0, "CapEff non-hex byte"},
      {"Name:\tx\n", false, 0, "file does not exist"},
  };
  for (const auto& c : caps) {
    FixtureRoot f;
    f.File("/proc/self/status", c.status);
    auto r = readCapEff(f.host());
    // ASSERT rather than EXPECT, because the next lines read the value or the error, and that is
    // valid only when the outcome has the expected kind. A failure ends the whole test, including
    // the kernel info rows below.
    ASSERT_EQ(r.has_value(), c.ok) << c.status;
    if (c.ok) EXPECT_EQ(*r, c.value);
    else EXPECT_EQ(r.error().message(), c.err);
  }

  struct InfoCase {
    // nullopt leaves /proc/version out of the fixture, which must give the bare fallback "Linux".
    std::optional<std::string> version;
    // The text is cut before the first parenthesis and trimmed, so the build host and compiler do
    // not reach the report.
    std::string want;
  } infos[] = {
      {std::nullopt, "Linux"},
      {"Linux version 6.8.0-45-generic (buildd@lcy02) (gcc 13) #45 SMP\n", "Linux version 6.8.0-45-generic"},
      {"  Linux 6.1 \n", "Linux 6.1"},
  };
  for (const auto& c : infos) {
    FixtureRoot f;
    if (c.version) f.File("/proc/version", *c.version);
    EXPECT_EQ(readKernelInfo(f.host()), c.want);
  }
}

TEST(SleepableLSMReady, Table) {
  struct Case {
    // nullopt means no osrelease file. The expected error still names the /proc path without the
    // fixture prefix.
    std::optional<std::string> osrelease;
    // Rows that fail on the version have BTF and FUSE in place, and the FUSE failure has a good
    // version and BTF, so each row isolates one requirement.
    bool btf, fuse_dev;
    // An empty string writes no file. Either the device node or a fuse entry in this list is
    // enough: the 6.12.0-rc1 row has just the node, the 7.0 row just the entry.
    std::string filesystems;
    bool ready;
    // The patch level and suffix do not count: 6.11.9 is below the 6.12 floor, while 6.12-rc3
    // meets it.
    std::string reason;
  } cases[] = {
      {"6.12.0-rc1\n", true, true, "", true, "kernel 6.12 (6.12.0-rc1) supports sleepable LSM + FUSE"},
      {"7.0", true, false, "nodev\tfuse\n", true, "kernel 7.0 (7.0) supports sleepable LSM + FUSE"},
      {"6.11.9", true, true, "", false,
       "kernel 6.11 (6.11.9) is below the 6.12 floor for sleepable BPF-LSM helpers (bpf_get_file_xattr round-trip)"},
      {"6.12-rc3", true, true, "", true, "kernel 6.12 (6.12-rc3) supports sleepable LSM + FUSE"},
      {"6", true, true, "", false, "kernel version probe failed: malformed osrelease: \"6\""},
      {"x.12.0", true, true, "", false,
       "kernel version probe failed: malformed major in \"x.12.0\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"6.rc1", true, true, "", false,
       "kernel version probe failed: malformed minor in \"6.rc1\": strconv.Atoi: parsing \"\": invalid syntax"},
      {std::nullopt, true, true, "", false,
       "kernel version probe failed: open /proc/sys/kernel/osrelease: No such file or directory"},
      {"6.13.1", false, true, "", false,
       "kernel BTF not exposed at /sys/kernel/btf/vmlinux; sleepable verifier needs it"},
      {"6.13.1", true, false, "nodev\tproc\n", false,
       "FUSE driver not available; the wait-file mount needs fuse.ko or built-in fuse support"},
  };
  for (const auto& c : cases) {
    FixtureRoot f;
    if (c.osrelease) f.File("/proc/sys/kernel/osrelease", *c.osrelease);
    if (c.btf) f.File("/sys/kernel/btf/vmlinux", "btf");
    if (c.fuse_dev) f.CharDevice("/dev/fuse");
    if (!c.filesystems.empty()) f.File("/proc/filesystems", c.filesystems);
    auto [ready, reason] = SleepableLSMReady(f.host());
    EXPECT_EQ(ready, c.ready) << c.osrelease.value_or("<none>");
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(Detect, PasskeyFlagTimeAndJSON) {
  FixtureRoot f;
  f.File("/sys/kernel/security/lsm", "capability,bpf")
      .File("/sys/kernel/btf/vmlinux", "x")
      .CharDevice("/dev/tpm0")
      .File("/proc/version", "Linux version 6.8.0 (x)\n");
  // 1,700,000,000 seconds is 2023-11-14T22:13:20Z, and the remaining 500,000,000 ns must print as
  // ".5" with no trailing zeros.
  auto now = base::FromUnixNanos(1'700'000'000'500'000'000);
  Probe p = Detect(f.host(), true, now);
  // The fixture supplies the LSM and TPM bits; the passkey bit comes from the true passed to
  // Detect.
  EXPECT_EQ(p.capabilities, CapLSMBPF | CapTPM | CapPasskey);
  EXPECT_EQ(p.level, "strong");
  // The mask is written in decimal: 1 + 2 + 64 = 67. The key order is part of the expected text.
  EXPECT_EQ(p.ToJSON(),
            "{\"capabilities\":67,\"kernel_info\":\"Linux version 6.8.0\",\"tpm_path\":\"/dev/tpm0\","
            "\"detected_at\":\"2023-11-14T22:13:20.5Z\",\"level\":\"strong\",\"level_reason\":\"LSM-BPF + passkey "
            "+ TPM 2.0\"}");

  // The temporary fixture lives until this full expression ends, so its tree is still there while
  // Detect reads it.
  Probe bare = Detect(FixtureRoot().host(), false, now);
  EXPECT_EQ(bare.level, "limited");
  // With no TPM found, the tpm_path key is left out rather than written as an empty string.
  EXPECT_EQ(bare.ToJSON(),
            "{\"capabilities\":0,\"kernel_info\":\"Linux\",\"detected_at\":\"2023-11-14T22:13:20.5Z\",\"level\":"
            "\"limited\",\"level_reason\":\"LSM-BPF kernel enforcer not available; falling back to noop\"}");
}

TEST(FormatStatus, ExactLayouts) {
  Probe limited;
  limited.capabilities = 0;
  limited.kernel_info = "Linux version 6.1.0";
  std::tie(limited.level, limited.level_reason) = LevelFromCaps(0);
  std::ostringstream a;
  // Zero hooks, no colour and no daemon argument; the expected text shows that leaving the
  // argument out reads as a daemon that is not running.
  limited.FormatStatus(a, "v3.13.1", 0, false);
  EXPECT_EQ(a.str(),
            "quorvance v3.13.1\n"
            "  enforcer:        noop (no LSM-BPF available, daemon not running)\n"
            "  passkey:         not registered (run `quorvance register`)\n"
            "  TPM 2.0:         not present\n"
            "  Secure Boot:     not detected\n"
            "  IMA:             policy not configured\n"
            "  Confidential:    not running in attested VM\n"
            "  Kernel:          Linux version 6.1.0\n"
            "  → posture: (●)  LIMITED — LSM-BPF kernel enforcer not available; falling back to noop\n");

  Probe full;
  // The Container and Secure Enclave lines appear in this layout but not in the limited one, as
  // they are printed when their bits are set.
  full.capabilities = CapLSMBPF | CapPasskey | CapTPM | CapSecureEnclave | CapSecureBoot | CapIMA |
                      CapConfidentialVM | CapContainerPrivileged;
  full.tpm_path = "/dev/tpmrm0";
  std::tie(full.level, full.level_reason) = LevelFromCaps(full.capabilities);
  std::ostringstream b;
  // A hook count above zero replaces the wording about the daemon with "attached: 3 hooks". As
  // kernel_info is empty, no Kernel line is expected.
  full.FormatStatus(b, "v3.13.1", 3, false);
  EXPECT_EQ(b.str(),
            "quorvance v3.13.1\n"
            "  enforcer:        linux LSM-BPF (attached: 3 hooks)\n"
            "  passkey:         registered\n"
            "  TPM 2.0:         detected at /dev/tpmrm0\n"
            "  Secure Enclave:  available\n"
            "  Secure Boot:     enabled (UEFI)\n"
            "  IMA:             policy active\n"
            "  Confidential:    running in attested VM\n"
            "  Container:       privileged — hooks attach to host kernel\n"
            "  → posture: (●)  FULL — LSM-BPF + passkey + Apple Secure Enclave + confidential VM, IMA appraisal, "
            "Secure Boot\n");

  Probe standard;
  standard.capabilities = CapLSMBPF | CapPasskey | CapContainerUnprivileged;
  std::tie(standard.level, standard.level_reason) = LevelFromCaps(standard.capabilities);
  std::ostringstream c;
  // With colour on, the padding sits inside the bold codes, so the columns still line up once a
  // terminal has consumed the escapes.
  standard.FormatStatus(c, "v3.13.1", 0, true);
  EXPECT_EQ(c.str(),
            "\033[1mquorvance v3.13.1\033[0m\n"
            "  \033[1menforcer:       \033[0m linux LSM-BPF (available, daemon not running)\n"
            "  \033[1mpasskey:        \033[0m registered\n"
            "  \033[1mTPM 2.0:        \033[0m \033[2mnot present\033[0m\n"
            "  \033[1mSecure Boot:    \033[0m \033[2mnot detected\033[0m\n"
            "  \033[1mIMA:            \033[0m \033[2mpolicy not configured\033[0m\n"
            "  \033[1mConfidential:   \033[0m \033[2mnot running in attested VM\033[0m\n"
            "  \033[1mContainer:      \033[0m \033[31munprivileged — enforcer in noop mode\033[0m\n"
            "  → \033[1mposture:\033[0m (\033[34m●\033[0m) \033[34m STANDARD\033[0m — LSM-BPF + passkey (no "
            "TPM/Secure Enclave for binary integrity)\n");

  // The daemon's state as the broker answered it, in the same layout.
  struct DaemonCase {
    Capability caps;
    bool running;
    std::string line;
  };
  const DaemonCase daemon_cases[] = {
      {CapLSMBPF, true, "  enforcer:        linux LSM-BPF (available, daemon running)\n"},
      {CapLSMBPF, false, "  enforcer:        linux LSM-BPF (available, daemon not running)\n"},
      {0, true, "  enforcer:        noop (no LSM-BPF available, daemon running)\n"},
      {0, false, "  enforcer:        noop (no LSM-BPF available, daemon not running)\n"},
  };
  for (const auto& c : daemon_cases) {
    Probe p;
    p.capabilities = c.caps;
    std::tie(p.level, p.level_reason) = LevelFromCaps(c.caps);
    std::ostringstream out;
    p.FormatStatus(out, "v3.13.1", 0, false, c.running);
    // Searching for the title together with the line pins the enforcer line to second place
    // without repeating the rest of the layout.
    EXPECT_NE(out.str().find("quorvance v3.13.1\n" + c.line), std::string::npos) << out.str();
  }

  // Colour off never emits an escape byte, whatever the capabilities.
  for (Capability caps : {0x0u, 0x1ffu, 0x43u, 0x141u}) {
    Probe p;
    p.capabilities = caps;
    // Set for each mask, so the TPM line has a path to print when the TPM bit is on, as in 0x43
    // and 0x1ff.
    p.tpm_path = "/dev/tpm0";
    p.kernel_info = "Linux";
    std::tie(p.level, p.level_reason) = LevelFromCaps(caps);
    std::ostringstream out;
    p.FormatStatus(out, "v3.13.1", 0, false);
    // The escape byte opens each colour code, so its absence covers them all, whichever line might
    // have added one.
    EXPECT_EQ(out.str().find('\033'), std::string::npos) << caps;
  }
}

}  // namespace
}  // namespace quorvance::posture
