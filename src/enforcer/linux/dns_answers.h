#pragma once
// The address answers of one DNS response as the root-cgroup observer
// captured it (at most 512 bytes, possibly cut short).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvance::enforcer::linux {

struct DnsAnswer {
  std::string name;  // canonical: lower case, no trailing dot; the name asked for
  bool v4 = false;
  uint8_t addr[16]{};  // v4: the first 4 bytes
  uint32_t ttl = 0;
};

// The A and AAAA answers of a DNS response, each under the name the client
// asked for (CNAME chains followed). Answers whose owner is neither a
// question nor reached from one through a CNAME are skipped. The walk stops
// at the first record it cannot read (answers before it are kept) and never
// reads past msg.
std::vector<DnsAnswer> ParseDnsAnswers(std::span<const uint8_t> msg);

// Whether answer is the response to query: a response and a query with the
// same id and one question each, the same by name (any letter case), type
// and class. A query cut short inside its question answers nothing.
bool AnswersQuery(std::span<const uint8_t> answer, std::span<const uint8_t> query);

// Lower-cases A to Z and drops one trailing dot.
std::string CanonicalDnsName(std::string_view name);

}  // namespace quorvance::enforcer::linux
