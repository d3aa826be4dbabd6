#pragma once
// Finding daemons on the local network: a daemon announces its peer
// listener over multicast DNS service discovery with its short fingerprint,
// and a console that has pinned it browses for an address to dial. An
// announcement supplies an address and nothing else: the dial still checks
// the pinned key.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quorvance::transport::discover {

inline constexpr std::string_view kServiceType = "_quorvance._tcp";
inline constexpr std::string_view kDefaultInstance = "quorvance-daemon";
// Resolved answers that may wait for the browsing caller.
inline constexpr size_t kQueueSize = 16;

struct Found {
  std::string label;              // the service instance name
  std::string fingerprint_short;  // the "fp=" TXT value; "" when there is none
  std::string addr;               // "1.2.3.4:port" or "[v6]:port"
};

// One resolved service answer.
struct Entry {
  std::string instance;
  std::vector<std::string> txt;
  std::vector<std::string> ipv4;  // dotted form
  std::vector<std::string> ipv6;  // textual form, with "%zone" when link-local
  int port = 0;
};

Found EntryToFound(const Entry& e);

// A live registration; Stop (or destruction) withdraws it.
class Advertisement {
 public:
  virtual ~Advertisement() = default;
  virtual void Stop() = 0;
};

// Registers "_quorvance._tcp" in "local." on every interface, TXT
// "fp=<fp_short>". An empty label registers "quorvance-daemon".
base::Result<std::unique_ptr<Advertisement>> Advertise(std::string_view label, int port, std::string_view fp_short);

// Browses for span (or until ctx ends); answers in arrival order, those
// without an address dropped. Finding nothing is not an error.
base::Result<std::vector<Found>> Browse(const base::Context& ctx, base::Duration span);

}  // namespace quorvance::transport::discover
