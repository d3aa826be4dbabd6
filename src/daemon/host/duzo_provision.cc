#include "daemon/host/duzo_provision.h"

#include <array>
#include <string_view>

namespace quorvance::daemon::host {

base::Status ProvisionDuzoObjectFor(const base::Context&, const std::string& program) {
  static constexpr std::array<std::string_view, 4> kKnown = {"dialout", "dnssnoop", "morvix", "sysgraph"};
  for (auto k : kKnown) {
    if (program == k) {
      return base::Fail("provision duzo data program " + program +
                        ": the duzo object build is not part of this daemon yet");
    }
  }
  return base::Fail("unknown duzo data program: " + program);
}

}  // namespace quorvance::daemon::host
