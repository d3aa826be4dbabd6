// The DNS observer's gate fed as the kernel's ring would feed it: forged and
// flooding answers are dropped and counted, the real answer is believed.

#include "enforcer/linux/dns_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enforcer/linux/dns_answers.h"

namespace quorvance::enforcer::linux {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A query (or, with addr, its answer holding one A record) for name.
Bytes message(uint16_t id, const std::string& name, std::optional<std::array<uint8_t, 4>> addr = std::nullopt,
              int questions = 1) {
  Bytes m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(addr ? 0x81 : 0x01),
             static_cast<uint8_t>(addr ? 0x80 : 0x00), 0, static_cast<uint8_t>(questions), 0,
             static_cast<uint8_t>(addr ? 1 : 0), 0, 0, 0, 0};
  for (int q = 0; q < questions; q++) {
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); i++) {
      if (i == name.size() || name[i] == '.') {
        m.push_back(static_cast<uint8_t>(i - start));
        m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(i));
        start = i + 1;
      }
    }
    m.insert(m.end(), {0, 0, 1, 0, 1});
  }
  if (addr) {
    m.insert(m.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4});
    m.insert(m.end(), addr->begin(), addr->end());
  }
  return m;
}

IpAddr ip(const char* text) { return *ParseIpAddr(text); }

TEST(DnsGate, AnswersOnlyTheQueryByIdNameTypeAndClass) {
  const Bytes query = message(0x1234, "ok.test");
  Bytes other_type = message(0x1234, "ok.test", std::array<uint8_t, 4>{127, 0, 0, 30});
  other_type[12 + 9] = 28;  // AAAA asked in the answer's question
  Bytes cut = query;
  cut.resize(12 + 4);  // cut inside the question name
  struct Case {
    const char* name;
    Bytes answer, query;
    bool want;
  } cases[] = {
      {"the answer", message(0x1234, "ok.test", std::array<uint8_t, 4>{127, 0, 0, 30}), query, true},
      {"letter case of the name", message(0x1234, "OK.Test", std::array<uint8_t, 4>{127, 0, 0, 30}), query, true},
      {"another id", message(0x1235, "ok.test", std::array<uint8_t, 4>{127, 0, 0, 30}), query, false},
      {"another name", message(0x1234, "denied.test", std::array<uint8_t, 4>{127, 0, 0, 30}), query, false},
      {"another type", other_type, query, false},
      {"two questions", message(0x1234, "ok.test", std::array<uint8_t, 4>{127, 0, 0, 30}, 2), query, false},
      {"a query, not an answer", query, query, false},
      {"query cut short", message(0x1234, "ok.test", std::array<uint8_t, 4>{127, 0, 0, 30}), cut, false},
      {"no query", message(0x1234, "ok.test", std::array<uint8_t, 4>{127, 0, 0, 30}), {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswersQuery(c.answer, c.query), c.want) << c.name;
}

// A flood of forged answers does not displace the real one: each is dropped
// for what it is, and counted.
TEST(DnsGate, ForgedAnswersAreDroppedAndCountedTheRealOneIsBelieved) {
  DnsGate gate(/*rate=*/100, /*burst=*/100);
  const std::set<IpAddr> resolvers = {ip("127.0.0.53")};
  const Bytes query = message(0x4242, "ok.test");
  const Bytes real = message(0x4242, "ok.test", std::array<uint8_t, 4>{127, 0, 0, 30});
  const Bytes forged_name = message(0x4242, "ok.test.evil", std::array<uint8_t, 4>{6, 6, 6, 6});
  const Bytes forged_id = message(0x4243, "ok.test", std::array<uint8_t, 4>{6, 6, 6, 6});
  auto now = DnsGate::Clock::now();
  auto seen = [&](const char* src, const Bytes& msg, uint16_t port) {
    return ObservedAnswer{ip(src), 7, port, msg, 5353, query};
  };
  struct Case {
    ObservedAnswer a;
    DnsGate::Verdict want;
  } forged[] = {
      {seen("127.0.0.2", real, 5353), DnsGate::Verdict::kNotResolver},
      {seen("127.0.0.53", forged_id, 5353), DnsGate::Verdict::kUnmatched},
      {seen("127.0.0.53", forged_name, 5353), DnsGate::Verdict::kUnmatched},
      {seen("127.0.0.53", real, 5354), DnsGate::Verdict::kUnmatched},
  };
  for (int round = 0; round < 2500; round++) {
    for (const auto& c : forged) ASSERT_EQ(gate.Check(c.a, resolvers, now), c.want) << round;
  }
  EXPECT_EQ(gate.Check(seen("127.0.0.53", real, 5353), resolvers, now), DnsGate::Verdict::kBelieved);
  auto n = gate.Counts();
  EXPECT_EQ(n.believed, 1u);
  EXPECT_EQ(n.not_resolver, 2500u);
  EXPECT_EQ(n.unmatched, 7500u);
  EXPECT_EQ(n.rate_limited, 0u);
}

// A watched process knows the id and port of its own queries and may hold a
// socket on port 53: an answer it sends trusts and denies nothing, one it
// asked for or receives may deny but never trust.
TEST(DnsGate, AnswersAWatchedProcessSendsOrReceivesNeverTrust) {
  DnsGate gate;
  const std::set<IpAddr> resolvers = {ip("127.0.0.53")};
  const Bytes query = message(7, "allowed.test");
  const Bytes answer = message(7, "allowed.test", std::array<uint8_t, 4>{127, 0, 0, 2});
  struct Case {
    const char* what;
    const char* src;
    bool to_watched, from_watched;
    DnsGate::Verdict want;
  } const cases[] = {
      {"between sockets no watched process used", "127.0.0.53", false, false, DnsGate::Verdict::kBelieved},
      {"sent by a watched process", "127.0.0.53", false, true, DnsGate::Verdict::kFromWatched},
      {"a watched process answering itself", "127.0.0.53", true, true, DnsGate::Verdict::kFromWatched},
      {"from the resolver to a watched process", "127.0.0.53", true, false, DnsGate::Verdict::kToWatched},
      {"a watched process posing as another address", "127.0.0.2", true, true, DnsGate::Verdict::kNotResolver},
  };
  const auto now = DnsGate::Clock::now();
  for (const auto& c : cases) {
    ObservedAnswer a{ip(c.src), 7, 40000, answer, 40000, query};
    a.to_watched = c.to_watched;
    a.from_watched = c.from_watched;
    EXPECT_EQ(gate.Check(a, resolvers, now), c.want) << c.what;
  }
  auto n = gate.Counts();
  EXPECT_EQ(n.believed, 1u);
  EXPECT_EQ(n.from_watched, 2u);
  EXPECT_EQ(n.to_watched, 1u);
  EXPECT_EQ(n.not_resolver, 1u);
}

// Answers to one source (a resolver and the cgroup that asked) past its rate
// are dropped without touching another source's.
TEST(DnsGate, RateLimitsEachSourceAlone) {
  DnsGate gate(/*rate=*/10, /*burst=*/20, /*max_sources=*/2);
  const std::set<IpAddr> resolvers = {ip("127.0.0.53"), ip("10.0.0.1")};
  const Bytes query = message(1, "ok.test");
  const Bytes answer = message(1, "ok.test", std::array<uint8_t, 4>{127, 0, 0, 30});
  auto from = [&](const char* src, uint64_t cgroup) { return ObservedAnswer{ip(src), cgroup, 53000, answer, 53000, query}; };
  const auto t0 = DnsGate::Clock::now();
  auto passes = [&](const ObservedAnswer& a, DnsGate::Clock::time_point at, int n) {
    int ok = 0;
    for (int i = 0; i < n; i++) ok += gate.Check(a, resolvers, at) == DnsGate::Verdict::kBelieved;
    return ok;
  };
  EXPECT_EQ(passes(from("127.0.0.53", 1), t0, 50), 20) << "the burst, then nothing";
  EXPECT_EQ(passes(from("127.0.0.53", 2), t0, 15), 15) << "another cgroup asking has its own budget";
  EXPECT_EQ(passes(from("127.0.0.53", 1), t0 + 1s, 50), 10) << "a second refills the rate";
  // Both tracked sources are busy: a third waits rather than pushing one out.
  EXPECT_EQ(passes(from("10.0.0.1", 1), t0 + 1s, 1), 0);
  // Once they are idle long enough to be full, they make room.
  EXPECT_EQ(passes(from("10.0.0.1", 1), t0 + 10s, 1), 1);
  auto n = gate.Counts();
  EXPECT_EQ(n.believed, 46u);
  EXPECT_EQ(n.rate_limited, 71u);
}

// The rate limits learning only: an answer over its source's rate (an
// agent flooding its own resolver) still denies what it names, as one a
// watched process received does; only a believed answer trusts.
TEST(DnsGate, OnlyTrustIsRateLimited) {
  DnsGate gate(/*rate=*/1, /*burst=*/1);
  const std::set<IpAddr> resolvers = {ip("127.0.0.53")};
  const Bytes query = message(7, "a.deny.test");
  const Bytes answer = message(7, "a.deny.test", std::array<uint8_t, 4>{127, 0, 0, 40});
  ObservedAnswer a{ip("127.0.0.53"), 1, 53000, answer, 53000, query};
  const auto t0 = DnsGate::Clock::now();
  ASSERT_EQ(gate.Check(a, resolvers, t0), DnsGate::Verdict::kBelieved);
  ASSERT_EQ(gate.Check(a, resolvers, t0), DnsGate::Verdict::kRateLimited);
  using V = DnsGate::Verdict;
  struct Case {
    V verdict;
    bool deny, trust;
  } cases[] = {
      {V::kBelieved, true, true},     {V::kRateLimited, true, false}, {V::kToWatched, true, false},
      {V::kFromWatched, false, false}, {V::kNotResolver, false, false}, {V::kUnmatched, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DnsGate::MayDeny(c.verdict), c.deny) << static_cast<int>(c.verdict);
    EXPECT_EQ(DnsGate::MayTrust(c.verdict), c.trust) << static_cast<int>(c.verdict);
  }
}

}  // namespace
}  // namespace quorvance::enforcer::linux
