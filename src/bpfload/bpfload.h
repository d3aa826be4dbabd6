#pragma once
// The load gate: a policy decides on the classifier's report whether an
// object may load; an allowed object is loaded and verified but held inert
// until its owner attaches it in a separate step.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bpfcap/bpfcap.h"

namespace quorvance::bpfload {

inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kHoldForTap = "hold-for-tap";

struct Verdict {
  std::string decision;
  std::string note;
};

using Policy = std::function<Verdict(const bpfcap::Report&)>;

Policy DenyAll();
Policy CapabilityPolicy();
Policy AllowAll();

struct Profile {
  std::string name;
  bool observe = false;
  std::vector<std::string> types;
  std::vector<std::string> hooks;
  bool mutate = false;

  Policy AsPolicy() const;
};

// A null profile denies.
Verdict Decide(const Profile* p, const bpfcap::Report& r);
// Keys matched without regard to case; the error is the decoder's message.
base::Result<Profile> ParseProfile(std::string_view json);
// "read profile <path>: ..." / "parse profile <path>: ...".
base::Result<Profile> LoadProfile(const std::string& path);

bool GlobMatch(std::string_view pattern, std::string_view text);
bool TypeAllowed(const std::vector<std::string>& types, std::string_view type);
uint32_t NormalizeRingbufSize(uint64_t requested);
std::string AfterFirstSlash(std::string_view s);
// group and name of "tp/<group>/<name>" or "tracepoint/<group>/<name>".
std::optional<std::pair<std::string, std::string>> ParseTracepointSEC(std::string_view section);

// Whether a loaded program uses only the given maps, by the kernel's own
// account of the maps it took, whatever instructions named them: a map
// reached any other way is one of the loading process's own descriptors.
// "uses map id N, which its object does not declare" otherwise.
base::Status UsesOnlyMaps(int prog_fd, const std::vector<int>& map_fds);

class Attached {
 public:
  virtual ~Attached() = default;
  // Closes every link, also after a failure; the first error.
  virtual base::Status Detach() = 0;
};

class Held {
 public:
  virtual ~Held() = default;
  virtual base::Result<std::unique_ptr<Attached>> Attach() = 0;
  virtual base::Status Close() = 0;
  virtual std::vector<std::string> Programs() = 0;
};

// Offered by held objects that can list their ring buffers (descriptors of
// the loaded maps of kernel map type 27).
class RingbufLister {
 public:
  virtual ~RingbufLister() = default;
  virtual std::vector<int> Ringbufs() = 0;
};

struct PrepareResult {
  std::string cls;
  std::string decision;
  bpfcap::Report report;
  std::unique_ptr<Held> held;
  std::string note;
};

// The result is absent only when the object could not be read; the status
// carries a load failure after a decision too.
struct Prepared {
  std::optional<PrepareResult> result;
  base::Status status;
};

Prepared Prepare(const std::string& object_path, const Policy& policy);

}  // namespace quorvance::bpfload
