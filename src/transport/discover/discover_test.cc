/*
 * Tests the conversion of a resolved entry on plain values, then drives Advertise and Browse
 * against a live Avahi responder. The suite shares one rig, whose bus address is put in the
 * environment before a test opens a client, and tests skip when the rig did not come up. Since
 * records take time to spread, the network tests poll: they repeat a browse, or the responder's
 * own listing, until the expected answers show. The last test stops the responder and starts it
 * again.
 */
#include "transport/discover/discover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "transport/discover/testing.h"

namespace quorvance::transport::discover {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

TEST(EntryToFound, Table) {
  struct Case {
    std::string name;
    Entry in;
    Found want;
  };
  // Initialisers are positional: Entry takes instance, txt, ipv4, ipv6, port, and Found takes
  // label, fingerprint_short, addr. Reordering the string or list fields in the header would still
  // compile but change what a row means.
  const Case kCases[] = {
      {"ipv4 wins over ipv6", {"box", {"fp=0123456789abcdef"}, {"10.0.0.5", "10.0.0.6"}, {"fd00::1"}, 7424},
       {"box", "0123456789abcdef", "10.0.0.5:7424"}},
      {"ipv6 only, one pair of brackets", {"box", {"fp=aa"}, {}, {"fd00::1"}, 7424}, {"box", "aa", "[fd00::1]:7424"}},
      {"link-local keeps its zone", {"box", {}, {}, {"fe80::1%3"}, 1}, {"box", "", "[fe80::1%3]:1"}},
      {"no address", {"box", {"fp=aa"}, {}, {}, 7424}, {"box", "aa", ""}},
      {"no fp", {"box", {"path=/x", "f=1"}, {"10.0.0.5"}, {}, 9}, {"box", "", "10.0.0.5:9"}},
      {"the later fp wins", {"box", {"fp=first", "x=1", "fp=second"}, {"10.0.0.5"}, {}, 9},
       {"box", "second", "10.0.0.5:9"}},
      {"bare fp= gives empty", {"box", {"fp=first", "fp="}, {"10.0.0.5"}, {}, 9}, {"box", "", "10.0.0.5:9"}},
      {"fp prefix only at the start", {"box", {"xfp=1", "FP=2"}, {"10.0.0.5"}, {}, 9}, {"box", "", "10.0.0.5:9"}},
      {"empty label stays empty", {"", {}, {"10.0.0.5"}, {}, 9}, {"", "", "10.0.0.5:9"}},
  };
  for (const auto& c : kCases) {
    Found got = EntryToFound(c.in);
    EXPECT_EQ(got.label, c.want.label) << c.name;
    EXPECT_EQ(got.fingerprint_short, c.want.fingerprint_short) << c.name;
    EXPECT_EQ(got.addr, c.want.addr) << c.name;
  }
}

// One rig for the suite: the bus library reads the system bus address once
// per process.
class Discover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new testing::AvahiRig();
    // The final 1 overwrites an address inherited from the environment, so the tests reach the
    // rig's bus and not the machine's own.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", shared_->Bus().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    if (!rig_.ok()) GTEST_SKIP() << rig_.why();
  }

  // Browses until pred holds for the answers (each browse 2 s), up to 60 s.
  std::vector<Found> browseUntil(const std::function<bool(const std::vector<Found>&)>& pred) {
    // Holds the latest successful browse, not a running total. It is returned on timeout too, so
    // callers must check the counts again.
    std::vector<Found> got;
    Eventually(
        [&] {
          auto r = Browse(base::Context::Background(), 2s);
          EXPECT_TRUE(r) << r.error().message();
          // Ends the polling: the failure is already recorded, and retrying would only repeat it.
          if (!r) return true;
          got = *r;
          return pred(got);
        },
        60s, 10ms);
    return got;
  }
  static int count(const std::vector<Found>& v, std::string_view label) {
    return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const Found& f) { return f.label == label; }));
  }
  // The avahi-browse lines of resolved answers with the given instance name.
  std::vector<std::string> resolvedLines(std::string_view label) {
    auto r = rig_.Run({"avahi-browse", "-rpt", std::string(kServiceType)});
    std::vector<std::string> out;
    for (auto& line : base::Split(r.out, "\n")) {
      // In the parsable output "=" marks a resolved record, and the semicolons make the label
      // match a whole field: "box" does not match "box2".
      if (line.starts_with("=;") && line.find(fmt::format(";{};", label)) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  static inline testing::AvahiRig* shared_ = nullptr;
  // Bound when each test object is built, which comes after SetUpTestSuite, so shared_ is already
  // set.
  testing::AvahiRig& rig_ = *shared_;
};

TEST_F(Discover, AdvertisementIsSeenByBothBrowsersAndWithdrawnOnStop) {
  auto ad = Advertise("box", 7424, "0123456789abcdef");
  ASSERT_TRUE(ad) << ad.error().message();

  // The independent check: the responder's own browser sees port and TXT.
  std::vector<std::string> lines;
  ASSERT_TRUE(Eventually([&] {
    lines = resolvedLines("box");
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      // The match starts at the protocol field, leaving out the interface name before it.
      return l.find(";IPv4;box;_quorvance._tcp;local;qvrig.local;10.77.0.1;7424;\"fp=0123456789abcdef\"") !=
             std::string::npos;
    });
  })) << rig_.Log();

  auto got = browseUntil([](const auto& v) { return count(v, "box") > 0; });
  // Without this the loop below would pass on an empty result.
  ASSERT_GT(count(got, "box"), 0) << rig_.Log();
  for (const auto& f : got) {
    if (f.label != "box") continue;
    EXPECT_EQ(f.fingerprint_short, "0123456789abcdef");
    EXPECT_EQ(f.addr, "10.77.0.1:7424") << "IPv4 first";
  }

  (*ad)->Stop();
  EXPECT_TRUE(Eventually([&] { return resolvedLines("box").empty(); })) << rig_.Log();
  (*ad)->Stop();  // idempotent
}

TEST_F(Discover, AnswersWithoutOrWithEmptyFingerprintAndTheDefaultInstance) {
  // Must stay in scope while browsing, as destruction withdraws the record.
  auto unnamed = Advertise("", 7000, "fedcba9876543210");
  ASSERT_TRUE(unnamed) << unnamed.error().message();
  // Other publishers' records, as a foreign announcement of the same type.
  rig_.Start({"avahi-publish", "-s", "nofp", "_quorvance._tcp", "7001", "path=/x"});
  // Both foreign records yield "" by different routes: "path=/x" lacks the prefix, while "fp=" is
  // just long enough at 3 characters and substr(3) leaves nothing.
  rig_.Start({"avahi-publish", "-s", "emptyfp", "_quorvance._tcp", "7002", "fp="});
  // All three must appear in the same browse, because each round replaces the last.
  auto got = browseUntil([](const auto& v) {
    return count(v, "quorvance-daemon") > 0 && count(v, "nofp") > 0 && count(v, "emptyfp") > 0;
  });
  for (const auto& f : got) {
    if (f.label == "quorvance-daemon") {
      EXPECT_EQ(f.fingerprint_short, "fedcba9876543210");
      EXPECT_EQ(f.addr, "10.77.0.1:7000");
    } else if (f.label == "nofp" || f.label == "emptyfp") {
      EXPECT_EQ(f.fingerprint_short, "") << f.label;
    }
  }
  EXPECT_GT(count(got, "quorvance-daemon"), 0) << rig_.Log();
  EXPECT_GT(count(got, "nofp"), 0);
  EXPECT_GT(count(got, "emptyfp"), 0);
}

TEST_F(Discover, AFloodOfAnswersDoesNotHoldTheBrowsePastItsSpan) {
  std::vector<std::unique_ptr<Advertisement>> ads;
  // 24 exceeds kQueueSize (16), so Browse must drain the queue while answers still come in.
  for (int i = 0; i < 24; i++) {
    auto ad = Advertise(fmt::format("flood-{:02}", i), 8000 + i, "00000000000000aa");
    ASSERT_TRUE(ad) << ad.error().message();
    ads.push_back(std::move(*ad));
  }
  // More answers than the queue holds all arrive through one browse, and
  // a browse never outlives its span by more than its own teardown.
  size_t most = 0;
  ASSERT_TRUE(Eventually([&] {
    auto start = std::chrono::steady_clock::now();
    auto r = Browse(base::Context::Background(), 3s);
    // A loose bound that catches a hang: stopping the poll thread waits for its running callback,
    // so a Send stuck on a full queue would block Browse.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Records nothing itself; the check of most after the loop reports the shortfall.
    if (!r) return true;
    most = std::max(most, r->size());
    return r->size() >= ads.size();
  }))
      << most;
  EXPECT_GE(most, ads.size());

  // A span of zero returns at once with whatever arrived.
  auto start = std::chrono::steady_clock::now();
  auto r = Browse(base::Context::Background(), 0s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(Discover, NoResponderIsAnError) {
  // Client creation now fails at once, so neither call gets as far as registering or browsing.
  // That is why Browse reports "zeroconf resolver: " and not "zeroconf browse: ".
  rig_.StopAvahi();
  auto ad = Advertise("box", 7424, "0123456789abcdef");
  ASSERT_FALSE(ad);
  EXPECT_TRUE(ad.error().message().starts_with("zeroconf register: ")) << ad.error().message();
  auto r = Browse(base::Context::Background(), 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("zeroconf resolver: ")) << r.error().message();
  // The rig is shared, so a test that runs after this one needs the responder back.
  rig_.StartAvahi();
}

}  // namespace
}  // namespace quorvance::transport::discover
