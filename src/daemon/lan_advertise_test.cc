/*
 * Runs AdvertisePeerListener over a table of listener addresses while the system bus address names
 * a socket that does not exist. No case may yield an advertisement, so the cases differ only in
 * what is logged: a skip notice, a failure notice or nothing.
 */
#include "daemon/lan_advertise.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace quorvance::daemon {
namespace {

TEST(LanAdvertise, WhatIsNotAnnouncedAndAFailedAnnouncement) {
  base::TempDir dir;
  // No responder on this bus: the announcement fails and the daemon runs on.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.Join("none")).c_str(), 1);
  struct Case {
    std::string addr;
    std::string logged;  // "" : nothing
  } kCases[] = {
      {"127.0.0.1:7424", "mdns advertisement skipped: the peer listener is bound to loopback"},
      {"[::1]:7424", "mdns advertisement skipped: the peer listener is bound to loopback"},
      {"localhost:7424", "mdns advertisement skipped: the peer listener is bound to loopback"},
      {"0.0.0.0:0", ""},
      {"not-an-address", ""},
      {"0.0.0.0:7424", "mdns advertise failed; LAN auto-discovery unavailable"},
      {"[::]:7424", "mdns advertise failed; LAN auto-discovery unavailable"},
  };
  for (const auto& c : kCases) {
    // A fresh sink for each case keeps one address's log text from meeting or spoiling the next
    // one's check.
    auto sink = std::make_shared<base::MemoryLogSink>();
    auto ad = AdvertisePeerListener(c.addr, std::string(32, 'k'), base::Logger(sink, base::Level::kDebug));
    EXPECT_EQ(ad, nullptr) << c.addr;
    if (c.logged.empty()) {
      // The sink records from debug level up, so even a debug line fails a case that expects
      // silence.
      EXPECT_EQ(sink->Text(), "") << c.addr;
    } else {
      EXPECT_TRUE(sink->Contains(c.logged)) << c.addr << ": " << sink->Text();
    }
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quorvance::daemon
