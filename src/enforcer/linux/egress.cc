/*
 * Holds the kernel-free rules for host names and addresses. Text is first brought to one form, by
 * NormalizeHostGlob for names and ParseIpAddr for addresses, and the matching, key building and
 * set lookups then compare bytes only. SniEntriesFor turns the same globs that HostGlobsMatch
 * reads into lookup keys, so a change to wildcard handling in one has to be made in the other.
 * AllowTrustBook separately tracks which names still justify an entry and until when.
 */
#include "enforcer/linux/egress.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace quorvance::enforcer::linux {
namespace {

bool isIp(std::string_view s) { return ParseIpAddr(s).has_value(); }

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IpAddr::operator<(const IpAddr& o) const {
  if (v4 != o.v4) return v4 < o.v4;
  // All 16 bytes count even for v4, so the 12 unused ones must be zero for equal addresses to
  // compare equal.
  return std::memcmp(b, o.b, sizeof b) < 0;
}

bool IpAddr::operator==(const IpAddr& o) const { return v4 == o.v4 && std::memcmp(b, o.b, sizeof b) == 0; }

std::optional<IpAddr> ParseIpAddr(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IpAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b, kMapped, 12) == 0) {
    std::memmove(ip.b, ip.b + 12, 4);
    std::memset(ip.b + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

std::string IpText(const IpAddr& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.b, buf, sizeof buf);
  return buf;
}

std::string IpPortText(const IpAddr& ip, std::string_view port) {
  if (ip.v4) return fmt::format("{}:{}", IpText(ip), port);
  return fmt::format("[{}]:{}", IpText(ip), port);
}

LsmVerdictKey VerdictKeyFor(const IpAddr& ip) {
  // Zeroing the key first gives the bytes a v4 address leaves unused a fixed value.
  LsmVerdictKey k{};
  std::memcpy(k.addr, ip.b, ip.v4 ? 4 : 16);
  k.family = ip.v4 ? 2 : 10;
  return k;
}

std::string NormalizeHostGlob(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return "";
  if (auto i = s.find("://"); i != std::string_view::npos) s = s.substr(i + 3);
  if (auto i = s.find('/'); i != std::string_view::npos) s = s.substr(0, i);
  if (isIp(s)) return "";
  if (!s.empty() && s[0] == '[') {
    if (auto end = s.find(']'); end != std::string_view::npos) {
      s = s.substr(1, end - 1);
      if (isIp(s)) return "";
    }
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    // Only a single colon followed by digits is a port, so "host:" and "a:b:c" stay as they are.
    auto c = s.find(':');
    if (allDigits(s.substr(c + 1))) s = s.substr(0, c);
  }
  std::string out(s);
  if (!out.empty() && out.back() == '.') out.pop_back();
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (out.empty() || isIp(out)) return "";
  return out;
}

bool HostGlobsMatch(const std::vector<std::string>& globs, std::string_view name) {
  for (const auto& g : globs) {
    if (g.size() >= 2 && g[0] == '*' && g[1] == '.') {
      // The suffix keeps its dot: for "*.b.c" it is ".b.c", which "ab.c" does not end with. The
      // length test demands at least one byte before it.
      std::string_view suffix = std::string_view(g).substr(1);
      if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    } else if (g == name) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> ConcreteNames(const std::vector<std::string>& globs) {
  std::vector<std::string> out;
  for (const auto& g : globs) {
    if (g.find_first_of("*?[") == std::string::npos) out.push_back(g);
  }
  return out;
}

SniEntries SniEntriesFor(const std::vector<std::string>& globs) {
  SniEntries out;
  std::set<std::string> seen;
  for (const auto& raw : globs) {
    std::string g = NormalizeHostGlob(raw);
    if (g.empty()) continue;
    std::string key = g;
    if (g.starts_with("*.")) key = g.substr(1);
    // Only a leading "*." shortens the key, so a difference in length marks a wildcard.
    bool wildcard = key.size() != g.size();
    bool usable = key.size() < 256 && (wildcard ? key.size() > 1 : key[0] != '.');
    if (!usable) {
      out.skipped.push_back(g);
      continue;
    }
    if (wildcard) {
      // "*.b.c" has the key ".b.c" and needs a depth of 2; exact names are looked up whole and add
      // nothing.
      out.depth = std::max(out.depth, static_cast<uint32_t>(std::count(key.begin(), key.end(), '.')));
    }
    if (seen.insert(key).second) out.keys.push_back(key);
  }
  return out;
}

std::set<IpAddr> HostResolvers(std::string_view resolv_conf) {
  std::set<IpAddr> out;
  // The loopback resolvers are in the set whatever the file says.
  for (const char* s : {"127.0.0.53", "127.0.0.1", "::1"}) out.insert(*ParseIpAddr(s));
  for (auto line : base::Split(resolv_conf, "\n")) {
    std::string_view l = base::TrimSpace(line);
    if (!l.starts_with("nameserver")) continue;
    if (auto ip = ParseIpAddr(base::TrimSpace(l.substr(10)))) out.insert(*ip);
  }
  return out;
}

const std::vector<std::string>& PublicResolvers() {
  static const std::vector<std::string> kList = {
      "1.1.1.1",       "1.0.0.1",         "2606:4700:4700::1111", "2606:4700:4700::1001",
      "8.8.8.8",       "8.8.4.4",         "2001:4860:4860::8888", "2001:4860:4860::8844",
      "9.9.9.9",       "149.112.112.112", "2620:fe::fe",          "2620:fe::9",
      "208.67.222.222", "208.67.220.220", "94.140.14.14",         "94.140.15.15"};
  return kList;
}

std::chrono::seconds ClampTtl(uint32_t ttl) {
  return std::chrono::seconds(std::clamp<uint32_t>(ttl, 300, 3600));
}

AllowTrustBook::Note AllowTrustBook::Add(uint64_t h, const std::string& name, Clock::time_point until) {
  // A known hash is handled before the cap is checked, so a full book still renews entries and
  // takes further names for them. The cap counts hashes, not names, and max keeps a shorter
  // lifetime from cutting a longer one.
  if (auto it = entries_.find(h); it != entries_.end()) {
    auto& t = it->second[name];
    t = std::max(t, until);
    return Note::kRenewed;
  }
  if (entries_.size() >= cap_) return Note::kFull;
  entries_[h][name] = until;
  return Note::kNew;
}

std::vector<uint64_t> AllowTrustBook::Prune(Clock::time_point now,
                                            const std::function<bool(const std::string&)>& keep) {
  std::vector<uint64_t> gone;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& names = it->second;
    // A name expiring exactly at now is dropped, and keep is asked only about names still in time.
    std::erase_if(names, [&](const auto& kv) { return kv.second <= now || !keep(kv.first); });
    if (names.empty()) {
      gone.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

}  // namespace quorvance::enforcer::linux
