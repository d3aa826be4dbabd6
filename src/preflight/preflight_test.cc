/*
 * Runs the preflight checks, fixers, renderer and prompt against made-up hosts and compares their
 * exact output text, so a change of wording there needs a change here too. Most tests are tables:
 * each row fills a new FixtureRoot with the /proc, /sys, /boot or /etc files it needs, takes a
 * Host from it and calls the code under test. A new root per row matters most for the kernel
 * config, which is cached by root for the whole process and would otherwise leak from one row into
 * the next. Fixer tests also replace Host::run with a recorder, so mount and update-grub are noted
 * and not executed.
 */
#include "preflight/preflight.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <sstream>

#include "base/fs.h"
#include "posture/testing.h"

namespace quorvance::preflight {
namespace {

using posture::testing::FixtureRoot;

// Compresses text in a single pass to stand in for the kernel's /proc/config.gz. The const_cast is
// needed because zlib's next_in may be declared non-const; deflate only reads through it.
std::string gzipText(std::string_view text) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer in place of its own zlib
  // wrapper. Without it the loader's gzip reader would reject the data.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer has to hold the whole result, because deflate is called just once with Z_FINISH and
  // there is no loop to supply more output space.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Drops the unused tail of the buffer. The truncation case further down counts bytes back from
  // the end, so the string must stop exactly where the gzip trailer does.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A fixture whose outside programs are recorded instead of run.
struct Recorder {
  // One argv per call, in call order, including calls that were made to fail.
  std::vector<std::vector<std::string>> calls;
  std::string fail_program;  // this program "exits 1"
  // Takes the Host by value and returns it with run replaced. The lambda keeps a pointer to this
  // Recorder, so the Recorder must outlive the returned Host and whatever copies its run function,
  // and must not be moved meanwhile.
  Host Attach(Host h) {
    h.run = [this](const std::vector<std::string>& argv) -> base::Status {
      // Recorded before the failure is decided, so a failing program still shows up in calls.
      calls.push_back(argv);
      if (!argv.empty() && argv[0] == fail_program) return base::Fail("exit status 1");
      return {};
    };
    return h;
  }
};

// Compares all the text fields and the status, but not name or fixer, which callers check
// themselves. EXPECT is used rather than ASSERT so that one bad row reports each field that
// differs and the table carries on; the label tells which row it was.
void expectResult(const Result& got, Severity status, std::string_view detail, std::string_view reason,
                  std::string_view hint, const std::string& label) {
  EXPECT_EQ(got.status, status) << label;
  EXPECT_EQ(got.detail, detail) << label;
  EXPECT_EQ(got.reason, reason) << label;
  EXPECT_EQ(got.fix_hint, hint) << label;
}

// Covers the 5.7 floor from both sides. 4.19.0 guards against comparing minors alone: 19 is above
// 7, but major 4 is below 5. A release that cannot be read as major.minor only warns: "6" has no
// minor, and 99999999999 does not fit a 32-bit integer. A release that cannot be obtained at all
// fails, with the error as the reason.
TEST(HostChecks, KernelVersion) {
  struct Case {
    // nullopt leaves osrelease out of the fixture, which makes the release lookup itself fail.
    std::optional<std::string> release;
    Severity status;
    std::string detail, reason, hint;
  } cases[] = {
      {"5.6.19", SeverityFail, "5.6.19 (>= 5.7 required)", "BPF LSM requires kernel >= 5.7",
       "upgrade your kernel (no auto-fix)"},
      {"4.19.0", SeverityFail, "4.19.0 (>= 5.7 required)", "BPF LSM requires kernel >= 5.7",
       "upgrade your kernel (no auto-fix)"},
      {"5.7.0", SeverityOK, "5.7.0 (>= 5.7 required)", "", ""},
      {"6.18.44-fc", SeverityOK, "6.18.44-fc (>= 5.7 required)", "", ""},
      {"mainline-6.1", SeverityWarn, "mainline-6.1", "could not parse", ""},
      {"6", SeverityWarn, "6", "could not parse", ""},
      {"99999999999.1", SeverityWarn, "99999999999.1", "could not parse", ""},
      {std::nullopt, SeverityFail, "", "uname: no release in fixture", ""},
  };
  for (const auto& c : cases) {
    FixtureRoot f;
    // The newline mimics the real proc file. The expected details have none, so it must be
    // stripped before the release is shown.
    if (c.release) f.File("/proc/sys/kernel/osrelease", *c.release + "\n");
    auto r = checkKernelVersion(f.host());
    EXPECT_EQ(r.name, "kernel version");
    expectResult(r, c.status, c.detail, c.reason, c.hint, c.release.value_or("<uname fails>"));
  }
}

TEST(HostChecks, BpfInLsmBtfMountsPrivilegesSleepable) {
  // Expected text of a shell command, not of a file. The doubled backslash leaves a backslash and
  // an n for printf to expand when the command is run, and the single quotes keep the shell from
  // expanding ${GRUB_CMDLINE_LINUX_DEFAULT}, which has to reach the drop-in unexpanded.
  const std::string printfHint =
      "printf 'GRUB_CMDLINE_LINUX_DEFAULT=\"${GRUB_CMDLINE_LINUX_DEFAULT} "
      "lsm=lockdown,capability,landlock,yama,apparmor,bpf\"\\n' | sudo tee /etc/default/grub.d/99-bpf-lsm.cfg && "
      "sudo update-grub && sudo reboot";
  // Each row names its own check, so unrelated checks can share one loop. An empty fixer means the
  // result must carry no fixer; otherwise it is the fixer's description.
  struct Case {
    std::string label;
    Check check;
    std::function<void(FixtureRoot&)> setup;
    uid_t euid;
    std::string name;
    Severity status;
    std::string detail, reason, hint, fixer;
  } cases[] = {
      {"lsm unreadable, filesystems unknown", checkBpfInLsm, [](FixtureRoot&) {}, 0, "bpf in active LSM list",
       SeverityFail, "/sys/kernel/security/lsm",
       "read /sys/kernel/security/lsm: open /sys/kernel/security/lsm: No such file or directory",
       "sudo mount -t securityfs securityfs /sys/kernel/security; if the kernel has no securityfs, ensure your "
       "kernel was built with CONFIG_SECURITY=y",
       ""},
      {"securityfs in the kernel, not mounted", checkBpfInLsm,
       [](FixtureRoot& f) {
         // The three rows from here on have the same missing lsm file and differ in
         // /proc/filesystems and /proc/mounts, which decide the hint. Here the kernel knows
         // securityfs but nothing has mounted it, so mounting is the only advice. With neither
         // file, as in the row above, both remedies are given.
         f.File("/proc/filesystems", "nodev\tsysfs\nnodev\tsecurityfs\n\text4\n")
             .File("/proc/mounts", "sysfs /sys sysfs rw 0 0\n");
       },
       0, "bpf in active LSM list", SeverityFail, "/sys/kernel/security/lsm",
       "read /sys/kernel/security/lsm: open /sys/kernel/security/lsm: No such file or directory",
       "sudo mount -t securityfs securityfs /sys/kernel/security", ""},
      {"no securityfs in the kernel", checkBpfInLsm,
       [](FixtureRoot& f) { f.File("/proc/filesystems", "nodev\tsysfs\n\text4\n").File("/proc/mounts", ""); }, 0,
       "bpf in active LSM list", SeverityFail, "/sys/kernel/security/lsm",
       "read /sys/kernel/security/lsm: open /sys/kernel/security/lsm: No such file or directory",
       "ensure your kernel was built with CONFIG_SECURITY=y", ""},
      {"securityfs mounted without an LSM list", checkBpfInLsm,
       [](FixtureRoot& f) {
         // securityfs is already mounted, so advising a mount would be useless. The list is absent
         // for another reason, and the hint turns to the kernel build.
         f.File("/proc/filesystems", "nodev\tsecurityfs\n")
             .File("/proc/mounts", "securityfs /sys/kernel/security securityfs rw 0 0\n");
       },
       0, "bpf in active LSM list", SeverityFail, "/sys/kernel/security/lsm",
       "read /sys/kernel/security/lsm: open /sys/kernel/security/lsm: No such file or directory",
       "ensure your kernel was built with CONFIG_SECURITY=y", ""},
      {"lsm has bpf", checkBpfInLsm, [](FixtureRoot& f) { f.File("/sys/kernel/security/lsm", "lockdown,bpf\n"); },
       0, "bpf in active LSM list", SeverityOK, "got: lockdown,bpf", "", "", ""},
      {"lsm bpf with a blank counts here",
       checkBpfInLsm, [](FixtureRoot& f) { f.File("/sys/kernel/security/lsm", "lockdown, bpf"); }, 0,
       "bpf in active LSM list", SeverityOK, "got: lockdown, bpf", "", "", ""},
      {"lsm without bpf", checkBpfInLsm,
       [](FixtureRoot& f) { f.File("/sys/kernel/security/lsm", "lockdown,capability,bpfx\n"); }, 0,
       "bpf in active LSM list", SeverityFail, "got: lockdown,capability,bpfx", "bpf is not in the active LSM list",
       printfHint, "Write /etc/default/grub.d/99-bpf-lsm.cfg appending 'bpf' to lsm= and run update-grub."},
      {"btf missing", checkBtfAvailable, [](FixtureRoot&) {}, 0, "kernel BTF info", SeverityFail,
       "/sys/kernel/btf/vmlinux", "stat /sys/kernel/btf/vmlinux: No such file or directory",
       "switch to a distro kernel built with CONFIG_DEBUG_INFO_BTF=y (Ubuntu/Debian/Fedora 6.x all qualify)", ""},
      {"btf present", checkBtfAvailable,
       [](FixtureRoot& f) { f.File("/sys/kernel/btf/vmlinux", std::string(1048576, 'b')); }, 0, "kernel BTF info",
       SeverityOK, "/sys/kernel/btf/vmlinux (1.0 MiB)", "", "", ""},
      {"mounts unreadable", checkBpfFsMounted, [](FixtureRoot&) {}, 0, "/sys/fs/bpf mounted", SeverityWarn, "",
       "open /proc/mounts: No such file or directory", "", ""},
      {"bpffs mounted", checkBpfFsMounted,
       [](FixtureRoot& f) { f.File("/proc/mounts", "proc /proc proc rw 0 0\nbpf /sys/fs/bpf bpf rw 0 0\n"); }, 0,
       "/sys/fs/bpf mounted", SeverityOK, "ok", "", "", ""},
      {"bpffs with trailing slash", checkBpfFsMounted,
       [](FixtureRoot& f) { f.File("/proc/mounts", "bpf /sys/fs/bpf/ bpf rw 0 0\n"); }, 0, "/sys/fs/bpf mounted",
       SeverityFail, "not mounted", "/sys/fs/bpf is not a bpf filesystem mount", "sudo mount -t bpf bpffs /sys/fs/bpf",
       "Mount bpffs at /sys/fs/bpf"},
      {"other fs type at the mount point", checkBpfFsMounted,
       [](FixtureRoot& f) { f.File("/proc/mounts", "none /sys/fs/bpf tmpfs rw 0 0\n"); }, 0, "/sys/fs/bpf mounted",
       SeverityFail, "not mounted", "/sys/fs/bpf is not a bpf filesystem mount", "sudo mount -t bpf bpffs /sys/fs/bpf",
       "Mount bpffs at /sys/fs/bpf"},
      {"root", checkPrivileges, [](FixtureRoot&) {}, 0, "privileges", SeverityOK, "running as root", "", "", ""},
      {"not root", checkPrivileges, [](FixtureRoot&) {}, 1000, "privileges", SeverityFail, "euid=1000",
       "quorvance serve --enforcer linux needs root to load BPF programs", "re-run with sudo", ""},
      // The sleepable path is only reported: no verdict uses it.
      {"sleepable available", checkSleepableLSM,
       [](FixtureRoot& f) {
         // Supplies what the available verdict is tested with: a kernel at the 6.12 floor, BTF,
         // /dev/fuse as a character device, and bpf in the active list. The status is still
         // SeverityInfo, as it is in the two rows that lack something.
         f.File("/proc/sys/kernel/osrelease", "6.12.1").File("/sys/kernel/btf/vmlinux", "x").CharDevice("/dev/fuse");
         f.File("/sys/kernel/security/lsm", "lockdown,capability,bpf\n");
       },
       0, "sleepable LSM wait path", SeverityInfo,
       "available: kernel 6.12 (6.12.1) supports sleepable LSM + FUSE; not used: verdicts stay synchronous (EPERM) "
       "in this build",
       "", "", ""},
      {"sleepable kernel without the BPF LSM", checkSleepableLSM,
       [](FixtureRoot& f) {
         // The same host as the row above except that bpf is gone from the list, so the list alone
         // turns the answer to not available.
         f.File("/proc/sys/kernel/osrelease", "6.12.1").File("/sys/kernel/btf/vmlinux", "x").CharDevice("/dev/fuse");
         f.File("/sys/kernel/security/lsm", "lockdown,capability,apparmor\n");
       },
       0, "sleepable LSM wait path", SeverityInfo,
       "not available: bpf is not in the active LSM list, so no BPF LSM program runs; not used: verdicts stay "
       "synchronous (EPERM) in this build",
       "", "", ""},
      {"sleepable below floor", checkSleepableLSM,
       [](FixtureRoot& f) {
         // bpf is active here, so the kernel version has to be the reason given. BTF and /dev/fuse
         // are missing as well, which pins that the version is reported ahead of them.
         f.File("/proc/sys/kernel/osrelease", "6.1.0").File("/sys/kernel/security/lsm", "bpf");
       },
       0, "sleepable LSM wait path", SeverityInfo,
       "not available: kernel 6.1 (6.1.0) is below the 6.12 floor for sleepable BPF-LSM helpers "
       "(bpf_get_file_xattr round-trip); not used: verdicts stay synchronous (EPERM) in this build",
       "", "", ""},
  };
  for (const auto& c : cases) {
    FixtureRoot f;
    c.setup(f);
    Host h = f.host();
    uid_t euid = c.euid;
    // Replaces the effective user with the row's, so the result does not depend on who runs the
    // tests. The value is captured by copy.
    h.euid = [euid] { return euid; };
    auto r = c.check(h);
    EXPECT_EQ(r.name, c.name) << c.label;
    expectResult(r, c.status, c.detail, c.reason, c.hint, c.label);
    // A null fixer is turned into an empty string, which lets rows without a fixer use the same
    // comparison.
    EXPECT_EQ(r.fixer ? r.fixer->description : "", c.fixer) << c.label;
  }
}

// Pins the unit boundaries and the single decimal. The unit is chosen before rounding: 1048575 is
// still below 1 MiB, so it is divided by 1024 to give 1023.999, which prints as 1024.0 KiB and not
// as 1.0 MiB.
TEST(HostChecks, HumanSize) {
  struct Case {
    long long bytes;
    std::string want;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},    {1048575, "1024.0 KiB"},   {1048576, "1.0 MiB"},
               {5452595, "5.2 MiB"}};
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.bytes), c.want) << c.bytes;
}

// Runs six config checks against the same text from three sources. Only an exact y passes: m gets
// its own reason about modules, while yes and "is not set" both count as not enabled.
// CONFIG_DEBUG_INFO_BTF_MODULES is the optional one, so its m warns where CONFIG_BPF_JIT=m fails.
TEST(KernelConfig, OptionValuesAndLookupOrder) {
  const std::string config =
      "#\n# Automatically generated file\n#\nCONFIG_BPF=y\nCONFIG_BPF_SYSCALL=y\nCONFIG_BPF_JIT=m\n"
      "# CONFIG_BPF_LSM is not set\nCONFIG_DEBUG_INFO_BTF=yes\nCONFIG_DEBUG_INFO_BTF_MODULES=m\n";
  struct Case {
    Check check;
    Severity status;
    std::string detail, reason;
  } cases[] = {
      {checkConfigBPF, SeverityOK, "SRC: CONFIG_BPF=y", ""},
      {checkConfigBPFSyscall, SeverityOK, "SRC: CONFIG_BPF_SYSCALL=y", ""},
      {checkConfigBPFJIT, SeverityFail, "SRC: CONFIG_BPF_JIT=m (module)",
       "quorvance needs the option built into the kernel, not as a module"},
      {checkConfigBPFLSM, SeverityFail, "SRC: CONFIG_BPF_LSM not set", "CONFIG_BPF_LSM not enabled in kernel build"},
      {checkConfigDebugInfoBTF, SeverityFail, "SRC: CONFIG_DEBUG_INFO_BTF=yes",
       "CONFIG_DEBUG_INFO_BTF not enabled in kernel build"},
      {checkConfigDebugInfoBTFModules, SeverityWarn, "SRC: CONFIG_DEBUG_INFO_BTF_MODULES=m (module)",
       "quorvance needs the option built into the kernel, not as a module"},
  };
  // src is the path the details must name as the origin of the config; it takes the place of SRC
  // in the expected text.
  struct Source {
    std::string label, src;
    std::function<void(FixtureRoot&)> setup;
  } sources[] = {
      {"proc config.gz", "/proc/config.gz", [&](FixtureRoot& f) { f.File("/proc/config.gz", gzipText(config)); }},
      {"boot config", "/boot/config-6.8.0-45-generic",
       [&](FixtureRoot& f) {
         // The boot file is found through the running release, so the suffix must match in full
         // and the newline in osrelease must not end up in the path.
         f.File("/proc/sys/kernel/osrelease", "6.8.0-45-generic\n").File("/boot/config-6.8.0-45-generic", config);
       }},
      {"proc wins over boot", "/proc/config.gz",
       [&](FixtureRoot& f) {
         // The two files disagree on purpose. If /boot were read first, CONFIG_BPF=n would make
         // the first check fail, and the source in the detail would be wrong as well.
         f.File("/proc/config.gz", gzipText(config))
             .File("/proc/sys/kernel/osrelease", "6.8.0\n")
             .File("/boot/config-6.8.0", "CONFIG_BPF=n\n");
       }},
  };
  for (const auto& s : sources) {
    // Made once per source, not once per check: the six checks share the config loaded for this
    // root, and the next source needs another root to be read at all.
    FixtureRoot f;
    s.setup(f);
    for (const auto& c : cases) {
      auto r = c.check(f.host());
      std::string detail = c.detail;
      // Overwrites the three characters of the SRC placeholder at the start of the detail.
      detail.replace(0, 3, s.src);
      // For a result that is not OK the hint is compared with itself, which always matches; the
      // prefix test below is what examines it. For an OK result the hint must be empty.
      expectResult(r, c.status, detail, c.reason, r.status == SeverityOK ? "" : r.fix_hint, s.label + " " + r.name);
      if (r.status != SeverityOK) {
        EXPECT_TRUE(r.fix_hint.starts_with("rebuild kernel with ") || r.fix_hint.starts_with("informational only"))
            << r.fix_hint;
      }
    }
  }
}

// An unknown config is not the same as a disabled option. checkConfigBPFLSM fails when the config
// says the option is off, but only warns here, where nothing could be read, and the detail stays
// empty because no source was parsed.
TEST(KernelConfig, MissingOrDamagedConfigOnlyWarns) {
  const std::string hint =
      "expose kernel config via CONFIG_IKCONFIG_PROC=y (so /proc/config.gz appears), or copy /boot/config-$(uname "
      "-r) into the sandbox";
  struct Case {
    std::string label;
    std::function<void(FixtureRoot&)> setup;
    std::string reason;
  } cases[] = {
      {"neither file", [](FixtureRoot& f) { f.File("/proc/sys/kernel/osrelease", "6.8.0\n"); },
       "kernel config not exposed (neither /proc/config.gz nor /boot/config-$(uname -r))"},
      {"uname fails", [](FixtureRoot& f) { f.File("/boot/config-6.8.0", "CONFIG_BPF=y\n"); },
       "kernel config not exposed (neither /proc/config.gz nor /boot/config-$(uname -r))"},
      // A damaged /proc/config.gz is reported, not replaced by /boot.
      {"not gzip",
       [](FixtureRoot& f) {
         // Plain text under the .gz name. Both this file and the /boot one would satisfy
         // CONFIG_BPF if read as text, so a warning shows that neither was used.
         f.File("/proc/config.gz", "CONFIG_BPF=y\nCONFIG_BPF_LSM=y\n")
             .File("/proc/sys/kernel/osrelease", "6.8.0\n")
             .File("/boot/config-6.8.0", "CONFIG_BPF=y\n");
       },
       "/proc/config.gz: gzip: invalid header"},
      {"truncated gzip",
       [](FixtureRoot& f) {
         // A gzip stream ends in an 8-byte trailer. Cutting 12 bytes removes it and the last 4
         // bytes of compressed data, so the header is valid but decompression runs out of input
         // before the end.
         std::string gz = gzipText(std::string(4000, 'x') + "CONFIG_BPF=y\n");
         f.File("/proc/config.gz", gz.substr(0, gz.size() - 12));
       },
       "/proc/config.gz read: unexpected EOF"},
  };
  for (const auto& c : cases) {
    FixtureRoot f;
    c.setup(f);
    // Mixes required and optional options, since all of them must give the same warning. The later
    // checks also show that the cached error is returned unchanged.
    for (Check check : {checkConfigBPF, checkConfigBPFLSM, checkConfigDebugInfoBTFModules}) {
      auto r = check(f.host());
      expectResult(r, SeverityWarn, "", c.reason, hint, c.label + " " + r.name);
    }
  }
}

// Shows that the cache is keyed by root and not by Host object, because each call passes a newly
// obtained Host.
TEST(KernelConfig, LoadedOncePerRoot) {
  FixtureRoot f;
  f.File("/proc/config.gz", gzipText("CONFIG_BPF=y\n"));
  EXPECT_EQ(checkConfigBPF(f.host()).status, SeverityOK);
  // Rewrites the file with a value that would fail. The check still passing proves that the first
  // load is reused and the file is not read again.
  f.File("/proc/config.gz", gzipText("CONFIG_BPF=n\n"));
  EXPECT_EQ(checkConfigBPF(f.host()).status, SeverityOK);
}

// Compares function pointers, so adding, dropping or moving a check breaks this test until the
// lists here are updated. The sandbox list leaves out the privilege and sleepable checks and
// places the config checks right after the kernel version.
TEST(Lists, OrderOfChecks) {
  const std::vector<Check> host = {checkKernelVersion, checkBpfInLsm,   checkBtfAvailable,
                                   checkBpfFsMounted,  checkPrivileges, checkSleepableLSM};
  const std::vector<Check> sandbox = {checkKernelVersion, checkConfigBPF,
                                      checkConfigBPFSyscall, checkConfigBPFJIT,
                                      checkConfigBPFLSM,     checkConfigDebugInfoBTF,
                                      checkConfigDebugInfoBTFModules, checkBtfAvailable,
                                      checkBpfInLsm,         checkBpfFsMounted};
  EXPECT_EQ(HostDaemonChecks(), host);
  EXPECT_EQ(SandboxChecks(), sandbox);
}

// The boot parameter replaces the kernel's whole LSM list, so writing a fixed one could switch off
// a module the host relies on, such as selinux. Hence bpf is appended to what is active:
// "capability,smack,landlock" becomes "capability,smack,landlock,bpf". A list that already names
// bpf keeps its order and gets no second entry, and an empty one is treated like an unreadable
// one.
TEST(Fixers, BootCommandLineKeepsTheHostsLsmList) {
  struct Case {
    std::string label;
    // nullopt means the lsm file does not exist, which is a different case from a file holding
    // just a newline.
    std::optional<std::string> lsm;
    std::string want_list;
  } cases[] = {
      {"selinux host", "lockdown,capability,selinux\n", "lockdown,capability,selinux,bpf"},
      {"lockdown capability yama", "lockdown,capability,yama", "lockdown,capability,yama,bpf"},
      {"smack host", "capability,smack,landlock", "capability,smack,landlock,bpf"},
      {"list already naming bpf", "capability,bpf,yama", "capability,bpf,yama"},
      {"empty list", "\n", "lockdown,capability,landlock,yama,apparmor,bpf"},
      {"unreadable list", std::nullopt, "lockdown,capability,landlock,yama,apparmor,bpf"},
  };
  for (const auto& c : cases) {
    FixtureRoot f;
    if (c.lsm) f.File("/sys/kernel/security/lsm", *c.lsm);
    Recorder rec;
    Host h = rec.Attach(f.host());
    ASSERT_TRUE(fixAddBpfToLsm(h).has_value()) << c.label;
    auto content = base::ReadFile(f.Path("/etc/default/grub.d/99-bpf-lsm.cfg"));
    ASSERT_TRUE(content.has_value()) << c.label;
    // The ${GRUB_CMDLINE_LINUX_DEFAULT} reference must be written literally. It is expanded when
    // the drop-in is sourced, which keeps the parameters set earlier.
    EXPECT_EQ(*content, "GRUB_CMDLINE_LINUX_DEFAULT=\"${GRUB_CMDLINE_LINUX_DEFAULT} lsm=" + c.want_list + "\"\n")
        << c.label;
    struct stat st;
    ASSERT_EQ(::stat(f.Path("/etc/default/grub.d/99-bpf-lsm.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(rec.calls.size(), 1u);
    // update-grub must run exactly once; without it the drop-in would not reach the boot
    // configuration.
    EXPECT_EQ(rec.calls[0], std::vector<std::string>{"update-grub"});
  }
}

// Three separate scenes, each in its own block so that its fixture and recorder are not shared
// with the next.
TEST(Fixers, FailuresAndTheMountFixer) {
  {  // update-grub failing leaves the drop-in written.
    FixtureRoot f;
    f.File("/sys/kernel/security/lsm", "capability,yama");
    Recorder rec;
    rec.fail_program = "update-grub";
    auto st = fixAddBpfToLsm(rec.Attach(f.host()));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "update-grub: exit status 1");
    EXPECT_TRUE(base::FileExists(f.Path("/etc/default/grub.d/99-bpf-lsm.cfg")));
  }
  {  // /etc/default is a file: the directory cannot be made.
    // With a regular file where a parent directory is needed, creating grub.d fails even for root,
    // so the test does not depend on the user running it.
    FixtureRoot f;
    f.File("/sys/kernel/security/lsm", "capability").File("/etc/default", "");
    Recorder rec;
    auto st = fixAddBpfToLsm(rec.Attach(f.host()));
    ASSERT_FALSE(st.has_value());
    // Only the prefix is compared, as the rest of the message comes from the underlying error. The
    // empty call list then shows that update-grub is not reached when nothing was written.
    EXPECT_TRUE(st.error().message().starts_with("mkdir grub.d: ")) << st.error().message();
    EXPECT_TRUE(rec.calls.empty());
  }
  {  // The check's own fixers run against the host they were made for.
    FixtureRoot f;
    // An empty mount table and a list without bpf make both checks fail, which is when they attach
    // a fixer.
    f.File("/proc/mounts", "").File("/sys/kernel/security/lsm", "capability");
    Recorder rec;
    Host h = rec.Attach(f.host());
    auto mount = checkBpfFsMounted(h);
    ASSERT_TRUE(mount.fixer);
    EXPECT_TRUE(mount.fixer->requires_root);
    EXPECT_FALSE(mount.fixer->reboot_after);
    ASSERT_TRUE(mount.fixer->run().has_value());
    auto lsm = checkBpfInLsm(h);
    ASSERT_TRUE(lsm.fixer);
    EXPECT_TRUE(lsm.fixer->requires_root);
    EXPECT_TRUE(lsm.fixer->reboot_after);
    ASSERT_TRUE(lsm.fixer->run().has_value());
    ASSERT_EQ(rec.calls.size(), 2u);
    // The mount point is the path inside the fixture, so a fixer has to translate it through its
    // Host and not use /sys/fs/bpf as written.
    EXPECT_EQ(rec.calls[0], (std::vector<std::string>{"mount", "-t", "bpf", "bpffs", f.Path("/sys/fs/bpf")}));
    EXPECT_EQ(rec.calls[1], std::vector<std::string>{"update-grub"});
    EXPECT_EQ(*base::ReadFile(f.Path("/etc/default/grub.d/99-bpf-lsm.cfg")),
              "GRUB_CMDLINE_LINUX_DEFAULT=\"${GRUB_CMDLINE_LINUX_DEFAULT} lsm=capability,bpf\"\n");
  }
}

// Pins the layout byte for byte: empty fields print no line, the reason of an OK result stays
// hidden, and only the mark and the summary are coloured. The value 7 is a legal value of the
// enum, since its underlying type is fixed as int; it gets a plain question mark and counts in the
// total but not as failed or warned.
TEST(Render, LayoutMarksAndSummary) {
  std::vector<Result> results = {
      {.name = "kernel version", .status = SeverityOK, .detail = "6.8.0 (>= 5.7 required)", .reason = "hidden"},
      {.name = "sleepable", .status = SeverityWarn, .detail = "old", .reason = "why", .fix_hint = "wait"},
      {.name = "privileges", .status = SeverityFail, .detail = "euid=1000", .reason = "needs root",
       .fix_hint = "re-run with sudo"},
      {.name = "odd", .status = static_cast<Severity>(7)},
  };
  std::ostringstream plain;
  Render(plain, results, false);
  EXPECT_EQ(plain.str(),
            "✓ kernel version\n    6.8.0 (>= 5.7 required)\n\n"
            "⚠ sleepable\n    old\n    reason: why\n    fix:    wait\n\n"
            "✗ privileges\n    euid=1000\n    reason: needs root\n    fix:    re-run with sudo\n\n"
            "? odd\n\n"
            "1 of 4 checks failed, 1 warning.\n");

  std::ostringstream colour;
  Render(colour, results, true);
  EXPECT_EQ(colour.str(),
            "\033[32m✓\033[0m kernel version\n    6.8.0 (>= 5.7 required)\n\n"
            "\033[33m⚠\033[0m sleepable\n    old\n    reason: why\n    fix:    wait\n\n"
            "\033[31m✗\033[0m privileges\n    euid=1000\n    reason: needs root\n    fix:    re-run with sudo\n\n"
            "? odd\n\n"
            "\033[31m1 of 4 checks failed, 1 warning.\033[0m\n");

  const Result info{.name = "sleepable path", .status = SeverityInfo, .detail = "not used", .reason = "hidden",
                    .fix_hint = "hidden"};
  // Each summary agrees with doctor's exit status: a warning is no pass.
  struct Case {
    // Only the end of the output is compared, since the layout is covered above. A failure makes
    // the summary red and states the failed count; otherwise a warning makes it yellow and states
    // the passed count. With {warn, warn, ok} that is 1 of 3 passed, 2 warnings.
    std::vector<Result> results;
    std::string summary;
  } kCases[] = {
      {{results[0], results[1]}, "\033[33m1 of 2 checks passed, 1 warning.\033[0m\n"},
      {{results[1], results[1], results[0]}, "\033[33m1 of 3 checks passed, 2 warnings.\033[0m\n"},
      {{results[1], results[2]}, "\033[31m1 of 2 checks failed, 1 warning.\033[0m\n"},
      {{results[2]}, "\033[31m1 of 1 checks failed.\033[0m\n"},
      {{results[0], results[0]}, "\033[32mAll 2 checks passed.\033[0m\n"},
      // What is only reported counts in no summary.
      {{results[0], info}, "\033[32mAll 1 checks passed.\033[0m\n"},
      {{info, results[1]}, "\033[33m0 of 1 checks passed, 1 warning.\033[0m\n"},
  };
  for (const auto& c : kCases) {
    std::ostringstream out;
    Render(out, c.results, true);
    EXPECT_TRUE(out.str().ends_with(c.summary)) << out.str();
  }
  // A lone informational result prints its detail without reason or fix, and leaves a total of
  // zero, which still uses the wording for all passed.
  std::ostringstream noted;
  Render(noted, {info}, false);
  EXPECT_EQ(noted.str(), "· sleepable path\n    not used\n\nAll 0 checks passed.\n");
}

// Checks who is asked, how answers are read and what is counted. A fix that was tried and failed
// adds to runs but not to applied, and the prompt goes on to the next result.
TEST(InteractiveFix, AnswersRootAndFailures) {
  int runs = 0;
  // Builds a fixer that counts its runs. fail is captured by value because the closure outlives
  // this call, while runs is captured by reference so that all fixers share one counter.
  auto fixer = [&](bool root, bool reboot, bool fail) {
    return std::make_shared<Fixer>(Fixer{
        .description = "do it",
        .run = [&runs, fail]() -> base::Status {
          ++runs;
          if (fail) return base::Fail("boom");
          return {};
        },
        .requires_root = root,
        .reboot_after = reboot,
    });
  };
  // The first two must never be offered: one is OK although it has a fixer, the other fails but
  // has none. Only a needs root and a reboot, so the reboot flag in the outcome tells whether a
  // was applied.
  std::vector<Result> results = {
      {.name = "passes", .status = SeverityOK, .fixer = fixer(false, false, false)},
      {.name = "no fixer", .status = SeverityFail},
      {.name = "a", .status = SeverityFail, .detail = "d", .fixer = fixer(true, true, false)},
      {.name = "b", .status = SeverityWarn, .fixer = fixer(false, false, false)},
      {.name = "c", .status = SeverityFail, .fixer = fixer(false, false, true)},
      {.name = "d", .status = SeverityFail, .fixer = fixer(false, false, false)},
  };
  // As root, " Y " is trimmed and accepted for a, "yes" is not a plain y and skips b, and "y" runs
  // c, which fails: 2 runs, 1 applied. Input has then ended, so d is skipped. As a normal user a
  // takes no line of input, so the two answers go to b and c, and reboot stays false.
  struct Case {
    std::string label;
    uid_t euid;
    std::string input;
    int applied, runs;
    bool reboot;
    std::string out;
  } cases[] = {
      {"root applies Y and y, yes skips", 0, " Y \nyes\ny\n", 1, 2, true,
       "\nFailed: a\n  detail:       d\n  proposed fix: do it\n  Apply? [y/N]:   applied\n"
       "\nFailed: b\n  proposed fix: do it\n  Apply? [y/N]:   skipped\n"
       "\nFailed: c\n  proposed fix: do it\n  Apply? [y/N]:   fix FAILED: boom\n"
       "\nFailed: d\n  proposed fix: do it\n  Apply? [y/N]:   skipped\n"},
      {"non-root is never asked about root-only fixes", 1000, "y\ny\n", 1, 2, false,
       "\nFailed: a\n  detail:       d\n  proposed fix: do it\n  (skipped — needs root; re-run with sudo)\n"
       "\nFailed: b\n  proposed fix: do it\n  Apply? [y/N]:   applied\n"
       "\nFailed: c\n  proposed fix: do it\n  Apply? [y/N]:   fix FAILED: boom\n"
       "\nFailed: d\n  proposed fix: do it\n  Apply? [y/N]:   skipped\n"},
  };
  for (const auto& c : cases) {
    // The fixers and their counter are shared by both rows, so the count has to start again for
    // each.
    runs = 0;
    FixtureRoot f;
    Host h = f.host();
    uid_t euid = c.euid;
    h.euid = [euid] { return euid; };
    std::istringstream in(c.input);
    std::ostringstream out;
    auto got = InteractiveFix(in, out, results, h);
    EXPECT_EQ(got.applied, c.applied) << c.label;
    EXPECT_EQ(got.reboot, c.reboot) << c.label;
    EXPECT_EQ(runs, c.runs) << c.label;
    EXPECT_EQ(out.str(), c.out) << c.label;
  }
}

}  // namespace
}  // namespace quorvance::preflight
