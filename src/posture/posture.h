#pragma once
// Host posture: which protective features the machine offers, the level of
// protection that follows from them, and whether the kernel is ready for the
// sleepable LSM path. Probes only read; an unreadable file means "absent".

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "posture/host.h"
#include "posture/running_enforcer.h"

namespace quorvance::posture {

using Capability = uint32_t;

inline constexpr Capability CapLSMBPF = 0x1;
inline constexpr Capability CapTPM = 0x2;
inline constexpr Capability CapSecureEnclave = 0x4;
inline constexpr Capability CapConfidentialVM = 0x8;
inline constexpr Capability CapIMA = 0x10;
inline constexpr Capability CapSecureBoot = 0x20;
inline constexpr Capability CapPasskey = 0x40;
inline constexpr Capability CapContainerPrivileged = 0x80;
inline constexpr Capability CapContainerUnprivileged = 0x100;

// "limited", "standard", "strong" or "full".
using Level = std::string;

struct Probe {
  Capability capabilities = 0;
  std::string kernel_info;
  std::string tpm_path;
  base::Time detected_at{};
  Level level;
  std::string level_reason;

  bool Has(Capability c) const { return (capabilities & c) != 0; }

  // {"capabilities","kernel_info"?,"tpm_path"?,"detected_at","level","level_reason"}
  std::string ToJSON() const;

  // The status block of the `status` command; daemon_running is what the
  // daemon's broker answered, reported on the enforcer line, which names the
  // daemon's own enforcer when it is known (running). daemon_state, when
  // given, says what the daemon does instead (a start that waits).
  // passkey_row, when given, replaces the passkey line's value.
  void FormatStatus(std::ostream& w, std::string_view version, int hooks, bool colour,
                    bool daemon_running = false, const RunningEnforcer* running = nullptr,
                    std::string_view daemon_state = {}, std::string_view passkey_row = {}) const;

  // What the kernel offers does not protect the host when the running daemon
  // enforces nothing: its noop enforcer makes the level limited, with why.
  void ApplyRunningEnforcer(const RunningEnforcer& running);
};

// Runs the Linux probes against h, adds the passkey bit when asked, stamps
// the time and derives the level.
Probe Detect(const Host& h, bool passkey_registered, base::Time now);
Probe Detect(bool passkey_registered, base::Time now);

std::pair<Level, std::string> LevelFromCaps(Capability c);

// (ready, reason); the reason is filled in both cases.
std::pair<bool, std::string> SleepableLSMReady(const Host& h);
std::pair<bool, std::string> SleepableLSMReady();

// The individual probes, exposed for the checks that reuse them and for tests.
Probe linuxProbe(const Host& h);
std::string readKernelInfo(const Host& h);
bool probeLSMBPF(const Host& h);
// Empty when no TPM character device is present.
std::string probeTPM(const Host& h);
bool probeConfidentialVM(const Host& h);
bool probeIMAEnabled(const Host& h);
bool probeSecureBoot(const Host& h);
// 0, CapContainerPrivileged or CapContainerUnprivileged.
Capability detectContainer(const Host& h);
bool inContainer(const Host& h);
base::Result<uint64_t> readCapEff(const Host& h);
struct KernelVersion {
  int major = 0, minor = 0;
  std::string release;
};
base::Result<KernelVersion> readKernelVersion(const Host& h);
bool fuseAvailable(const Host& h);

}  // namespace quorvance::posture
