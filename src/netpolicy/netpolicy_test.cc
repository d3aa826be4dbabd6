/*
 * Checks the policy code with tables of cases and a lookup of fixed answers, so no test depends on
 * the network. The early tests cover how entries are classified, turned into rules and expanded
 * into targets; the later ones cover matching, verdicts and resolution. The last one drives the
 * hook over a real store in a temporary directory and checks that a change to the store shows
 * through a hook built before it.
 */
#include "netpolicy/netpolicy.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/fs.h"
#include "base/syncfile.h"
#include "enforcer/noop/noop.h"

namespace quorvance::netpolicy {
namespace {

// A resolver with fixed answers.
Lookup fixed(std::map<std::string, std::vector<std::string>> m) {
  // The map moves into the closure, so the returned Lookup owns its answers. An unknown host gives
  // an empty list, the same as a failed lookup.
  return [m = std::move(m)](const std::string& host) {
    auto it = m.find(host);
    return it == m.end() ? std::vector<std::string>{} : it->second;
  };
}

TEST(NetPolicy, ClassifiesEntries) {
  struct Case {
    const char* entry;
    bool rule, literal, resolver;
  } const kCases[] = {
      {"10.0.0.5:443", true, true, false},   {"10.0.0.5:*", true, false, false},
      {"[::1]:53", true, true, false},       {"localhost:53", false, false, false},
      {"10.0.0.5:99999", false, false, false}, {"10.0.0.5:-1", false, false, false},
      {"10.0.0.5", false, false, false},     {"dns", false, false, true},
      {"dns:*", false, false, true},         {"dns:x", false, false, false},
      {"[fe80::1%eth0]:53", false, false, false}, {"", false, false, false},
      {"https://a.b:443/x", false, false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsIPPortRule(c.entry), c.rule) << c.entry;
    EXPECT_EQ(IsLiteralIPPort(c.entry), c.literal) << c.entry;
    EXPECT_EQ(IsResolverWord(c.entry), c.resolver) << c.entry;
  }
  // Any text classifies and matches without fault; a literal is always a rule.
  std::mt19937 rng(11);
  // The zero byte is appended as a char, since a string literal would end at it; "\xff" adds a
  // byte that is not valid UTF-8.
  const std::string alphabet = std::string("0123456789.:[]*/?#%abfx ") + '\0' + "\xff";
  config::NetworkPolicy p{"", {}, {}};
  for (int i = 0; i < 3000; i++) {
    std::string t;
    // Lengths run from 0 to 29, so the empty text is among the inputs.
    for (size_t n = rng() % 30; n > 0; n--) t.push_back(alphabet[rng() % alphabet.size()]);
    if (IsLiteralIPPort(t)) EXPECT_TRUE(IsIPPortRule(t)) << t;
    // The text serves as both the allow entry and the resource, so the matchers see odd characters
    // on either side.
    p.Allow = {t};
    (void)NetworkResourceVerdict(p, t);
    (void)ResourceHostPort(t);
    (void)ExpandHostTrust({t}, fixed({}), "/nonexistent");
  }
}

TEST(NetPolicy, RulesDenyFirstThenAllowsInListOrder) {
  // The fields are the default, the allow list and the deny list, in that order.
  config::NetworkPolicy p{"", {"10.0.0.1:443", "10.0.0.2:*", "example.com"}, {"10.9.9.9:22"}};
  auto [rules, literal] = NetworkPolicyRules(p);
  // One deny rule and two allow rules; "example.com" is no IP:port entry and yields none.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].name, "net-deny:10.9.9.9:22");
  EXPECT_EQ(rules[0].action, policy::Action::kDeny);
  EXPECT_EQ(rules[0].tier, "");
  EXPECT_EQ(rules[1].name, "net-allow:10.0.0.1:443");
  EXPECT_EQ(rules[2].target_glob, "10.0.0.2:*");
  EXPECT_EQ(rules[2].tier, "low");
  for (const auto& r : rules) EXPECT_EQ(r.kind, enforcer::EventKind::kNetConnect);
  EXPECT_EQ(literal, std::vector<std::string>{"10.0.0.1:443"});
  EXPECT_TRUE(NetworkPolicyRules(std::nullopt).first.empty());
}

TEST(NetPolicy, ResolverTargetsAndHostExpansion) {
  base::TempDir tmp;
  std::string conf = tmp.Join("resolv.conf");
  ASSERT_TRUE(base::WriteFileAtomic(conf, "# x\nnameserver 10.1.1.1\n  nameserver   fd00::53  \nnameserver 127.0.0.1\nnameserver\n"));
  auto want = std::vector<std::string>{"127.0.0.53:53", "127.0.0.1:53", "[::1]:53", "10.1.1.1:53", "[fd00::53]:53"};
  EXPECT_EQ(DnsResolverTargets(conf), want);
  // A missing file leaves just the three loopback resolvers.
  EXPECT_EQ(DnsResolverTargets(tmp.Join("missing")).size(), 3u);

  auto lookup = fixed({{"a.test", {"10.0.0.7", "fd00::7"}}, {"u.test", {"10.0.0.8"}}});
  // The second "a.test" adds nothing new, "no-dot" lacks a dot and "has space.x" contains a blank.
  // "*.a.test" is looked up literally and has no answer.
  auto out = ExpandHostTrust({"/usr/bin/x", "10.0.0.1:443", "a.test", "https://u.test:8443/p", "http://u.test/",
                              "dns", "a.test", "no-dot", "has space.x", "*.a.test"},
                             lookup, conf);
  // The list has 10 entries, which come back unchanged in front, so the added targets begin at
  // index 10.
  std::vector<std::string> added(out.begin() + 10, out.end());
  // Both addresses come with port 443 before either comes with 80, as the name is looked up once
  // per port.
  std::vector<std::string> want_added = {"10.0.0.7:443", "[fd00::7]:443", "10.0.0.7:80", "[fd00::7]:80",
                                         "10.0.0.8:8443", "10.0.0.8:80"};
  want_added.insert(want_added.end(), want.begin(), want.end());
  EXPECT_EQ(added, want_added);
}

TEST(NetPolicy, ResourceHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } const kCases[] = {
      {"http://a.test/x?y#z", "a.test", "80"}, {"https://a.test", "a.test", "443"},
      {"a.test", "a.test", "443"},             {"a.test:8080/p", "a.test", "8080"},
      {"ftp://[::1]:21/f", "::1", "21"},       {"https://a.test#frag:1", "a.test", "443"},
      {"", "", "443"},                          {"http://", "", "80"},
  };
  for (const auto& c : kCases) {
    auto [h, p] = ResourceHostPort(c.in);
    EXPECT_EQ(h, c.host) << c.in;
    EXPECT_EQ(p, c.port) << c.in;
  }
}

TEST(NetPolicy, GlobMatchers) {
  struct Case {
    const char* pattern;
    const char* text;
    bool host, url;
  } const kCases[] = {
      {"*.b.c", "a.b.c", true, false},
      {"*.b.c", "b.c", false, false},
      {"*.b.c", "X.B.C", true, false},
      {"Denied.Test", "denied.test", true, false},
      {"api*", "api2.test", true, true},
      {"*", "anything", true, true},
      {"https://h/v1/**", "https://h/v1", false, true},
      {"https://h/v1/**", "https://h/v1/x/y", false, true},
      {"https://h/v1/**", "https://h/v10", false, false},
      {"https://h/v1", "https://h/v1/x", false, true},
      {"https://h/v1", "https://h/v10", false, false},
      {"https://h/v*", "https://h/v10", true, true},  // a prefix glob, either way
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MatchHostGlob(c.pattern, c.text), c.host) << c.pattern << " " << c.text;
    EXPECT_EQ(UrlGlobMatch(c.pattern, c.text), c.url) << c.pattern << " " << c.text;
  }
}

TEST(NetPolicy, Verdicts) {
  config::NetworkPolicy p{"", {"*.ok.test", "https://api.test/v1/**", "both.test", "10.0.0.1:443"},
                          {"both.test", "evil.test"}};
  struct Case {
    const char* resource;
    const char* want;
  } const kCases[] = {
      {"https://x.ok.test/p", "allow"},  {"https://ok.test/", ""},         {"https://api.test/v1/a", "allow"},
      {"https://api.test/v2", ""},       {"both.test", "deny"},            {"HTTPS://EVIL.TEST/x", "deny"},
      {"evil.test:8443", "deny"},        {"10.0.0.1:443", ""},             {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(NetworkResourceVerdict(p, c.resource), c.want) << c.resource;
  EXPECT_EQ(NetworkResourceVerdict(std::nullopt, "evil.test"), "");
}

TEST(NetPolicy, ResolveResourceTargets) {
  auto lookup = fixed({{"a.test", {"10.0.0.7", "fd00::7"}}});
  EXPECT_EQ(*ResolveResourceTargets("https://a.test/x", lookup),
            (std::vector<std::string>{"10.0.0.7:443", "[fd00::7]:443"}));
  // The address is absent from the fixed answers, so success shows that lookup was not needed.
  EXPECT_EQ(*ResolveResourceTargets("http://10.0.0.9/", lookup), std::vector<std::string>{"10.0.0.9:80"});
  // The authority ends at the third slash, which leaves an empty host.
  auto none = ResolveResourceTargets("https:///x", lookup);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no host in resource \"https:///x\"");
  auto bad = ResolveResourceTargets("https://nx.test/", lookup);
  ASSERT_FALSE(bad);
  // rfind with start position 0 can match only at the beginning, so this tests the prefix.
  EXPECT_EQ(bad.error().message().rfind("resolve \"nx.test\": ", 0), 0u) << bad.error().message();
}

TEST(NetPolicy, HookOverTheStore) {
  base::TempDir tmp;
  std::string path = tmp.Join("config.yaml");
  auto store = config::Store::New(path, {}, {});
  ASSERT_TRUE(store);
  std::shared_ptr<config::Store> s(std::move(*store));
  auto hook = NewNetworkPolicyHook(s, std::make_shared<enforcer::noop::Enforcer>(), fixed({}));
  // With nothing configured yet the verdict is empty and the default falls back to "prompt".
  EXPECT_EQ(hook->Verdict("evil.test"), "");
  EXPECT_EQ(hook->Default(), "prompt");
  ASSERT_TRUE(hook->PersistAllow("https://api.test/v1/**"));
  // Repeated on purpose: the list must still hold one entry afterwards.
  ASSERT_TRUE(hook->PersistAllow("https://api.test/v1/**"));
  auto v = s->Snapshot();
  ASSERT_TRUE(v.config && v.config->Network);
  EXPECT_EQ(v.config->Network->Allow, std::vector<std::string>{"https://api.test/v1/**"});
  EXPECT_EQ(hook->Verdict("https://api.test/v1/x"), "allow");
  ASSERT_TRUE(s->Mutate([](config::Config& c) -> base::Status {
    // Network can be dereferenced here because PersistAllow created it above.
    c.Network->Default = "deny";
    c.Network->Deny.push_back("evil.test");
    return {};
  }));
  // The same hook object now reports the changed default and the new deny entry.
  EXPECT_EQ(hook->Default(), "deny");
  EXPECT_EQ(hook->Verdict("evil.test"), "deny");
  EXPECT_TRUE(hook->Trust({"10.0.0.1:443"})) << "an enforcer without trust control is skipped";
}

}  // namespace
}  // namespace quorvance::netpolicy
