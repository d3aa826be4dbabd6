/*
 * Exercises the enrolment manager from the browser's, the identity provider's and the
 * administrator's sides, after two tests of the plain functions it builds on. The manager tests
 * run on a fixture that pushes a configuration and then hands requests straight to Serve, so no
 * TLS client is needed. A typical path is a login, the provider's signed answer posted to the
 * assertion route with the login cookie, and a status poll signed by the device. The Python
 * provider signs real responses, and a movable clock lets expiry be tested without waiting.
 */
#include "org/saml/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "org/codec.h"
#include "org/testing.h"

namespace quorvance::org::saml {
namespace {

using json = nlohmann::json;

// Each row gives the attributes in the order they appear in the assertion. Without a usable name
// attribute the display name falls back to the e-mail, so most rows expect the same text twice.
// The friendly name counts as well as the name: "mail" is taken as an address only in the row
// where its friendly name is "email".
TEST(AssertionIdentity, TakesTheFirstAddressAndAName) {
  auto attr = [](std::string n, std::string f, std::string v) { return Attribute{n, f, {v}}; };
  struct Case {
    std::string name;
    std::string name_id;
    std::vector<Attribute> attrs;
    std::string email, display;
  } cases[] = {
      {"email and displayName", "x", {attr("email", "", "a@b.c"), attr("displayName", "", "Ann")}, "a@b.c", "Ann"},
      {"email_verified is not an address", "x",
       {attr("email_verified", "", "true"), attr("urn:oid:0.9", "emailAddress", "c@d.e")}, "c@d.e", "c@d.e"},
      {"values with spaces or two @ are skipped", "x",
       {attr("email", "", "a b@c.d"), attr("email2", "", "a@b@c"), attr("mail", "email", "ok@x.y")}, "ok@x.y",
       "ok@x.y"},
      {"mail alone carries none; the name ID does", "n@x.y", {attr("mail", "", "m@x.y")}, "n@x.y", "n@x.y"},
      {"an opaque name ID gives none", "opaque", {attr("mail", "", "m@x.y")}, "", ""},
      {"cn, given name and /name", "x",
       {attr("cn", "", "Cee"), attr("email", "", "e@x.y"), attr("givenName", "", "Gee")}, "e@x.y", "Cee"},
      {"a claim URI ending in /name", "x",
       {attr("http://schemas.xmlsoap.org/ws/2005/05/identity/claims/name", "", "Uri"), attr("email", "", "e@x.y")},
       "e@x.y", "Uri"},
      {"empty first values are skipped", "x", {attr("email", "", ""), attr("email", "", "z@x.y")}, "z@x.y", "z@x.y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Assertion a{.name_id = c.name_id, .attributes = c.attrs};
    auto id = AssertionIdentity(a);
    EXPECT_EQ(id.email, c.email);
    EXPECT_EQ(id.name, c.display);
  }
  // The empty entry is passed over and the search ends at the first filled one, so "req-3" is not
  // reached.
  EXPECT_EQ(AssertionInResponseTo(Assertion{.in_response_to = {"", "req-2", "req-3"}}), "req-2");
}

// Pins the counting rules of the bundle. The grant to k1 and k2 matches two of the member's keys
// and is listed twice, while the grant to the third key matches none, giving 2. The team names
// "ada" twice among its three members and so also appears twice.
TEST(EnrollBundle, ListsGrantsPerKeyPairAndTeamsPerOccurrence) {
  testing::OrgFixture f;
  auto k1 = testing::KeyFromSeed(1), k2 = testing::KeyFromSeed(2);
  Member m = f.MakeMember("ada", k1, testing::Transport(1));
  m.keys->push_back(k2.public_key);
  // The second key changes the record, so it is signed after that change and before the roster
  // takes its copy.
  ASSERT_TRUE(Sign(m, f.admin.private_key));
  f.roster.members->push_back(m);
  f.roster.grants->push_back(f.MakeGrant({k1.public_key, k2.public_key}, {"machine:x"}));
  f.roster.grants->push_back(f.MakeGrant({testing::KeyFromSeed(3).public_key}, {"machine:x"}));
  Team t{.id = "t1", .name = "T", .members = std::vector<std::string>{"ada", "bob", "ada"}};
  f.roster.teams->push_back(t);
  RosterViews v(f.roster);
  auto b = AssembleEnrollBundle(v, m);
  ASSERT_TRUE(b);
  auto j = json::parse(*b);
  EXPECT_EQ(j["grants"].size(), 2u);
  EXPECT_EQ(j["teams"].size(), 2u);
  // An empty list is written as null, not as [], and readers of the bundle have to accept that.
  EXPECT_TRUE(j["machines"].is_null());
  EXPECT_EQ(j["members"][0]["Keys"][1], base::Base64Encode(k2.public_key));
  EXPECT_TRUE(j["members"][0]["Transport"].is_string());
  EXPECT_EQ(j["org"]["Root"]["Threshold"], 1);
}

// A manager serving as leader (it hosts the relay), on a clock the test
// moves, with responses from the python3-lasso identity provider.
struct Fixture {
  // Sets the state directory, roster, host port and clock itself, overwriting whatever the caller
  // gave for them; the limits a test passes in survive. The provider must be initialised before
  // the push, because its metadata is part of the configuration.
  explicit Fixture(ManagerOptions extra = {}) {
    ManagerOptions o = std::move(extra);
    o.state_dir = dir.path();
    o.roster = std::make_shared<store::RosterStore>(dir.Join("org-roster.cbor"));
    // Any port value makes this machine the relay's host and hence its leader, without which
    // Reconcile would not run the listener.
    o.host_port = [] { return std::optional<int>(1); };
    // Reads the real clock plus skew at every call, so raising skew ages all the logins already
    // open. It captures this, so the fixture must stay at one address.
    o.now = [this] { return base::UnixSeconds(base::Now()) + skew.load(); };
    m = std::make_unique<Manager>(base::Context::Background(), std::move(o));
    idp_md = py({"init", dir.path()}).value("metadata", "");
    // Port 0 lets the system choose a free port, which keeps parallel test runs from colliding;
    // Port() tells which one was taken.
    auto r = json::parse(m->HandleConfigPush(json{{"enabled", true},
                                                  {"acsBaseURL", "https://sp.test"},
                                                  {"listenAddr", "127.0.0.1:0"},
                                                  {"idpMetadataXML", idp_md}}
                                                 .dump()));
    EXPECT_TRUE(r.value("ok", false)) << r;
    sp_md = r.value("spMetadata", "");
  }
  // Runs one provider command with its input as JSON on stdin and its result as JSON on stdout. A
  // failed run is recorded as a test failure and yields an empty object, so callers that read with
  // a default carry on.
  json py(const std::vector<std::string>& args, const json& in = json::object()) {
    base::RunOptions o;
    o.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/integration/saml_idp.py"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_data = in.dump();
    o.timeout = std::chrono::seconds(120);
    auto r = base::RunProcess(o);
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
    return r && r->ok() ? json::parse(r->out, nullptr, false) : json::object();
  }
  // The key goes in unpadded URL-safe base64, since "+", "/" and "=" would not survive a query
  // string as they are. The token is inserted unescaped, so tests must choose tokens made of
  // URL-safe characters.
  HttpResponse login(const std::string& token, const crypto::Ed25519KeyPair& k,
                     const std::string& client = "192.0.2.1") {
    return m->Serve({.method = "GET",
                     .target = "/saml/login?token=" + token +
                               "&signkey=" + base::Base64Encode(k.public_key, base::Base64::kRawUrl),
                     .client = client});
  }
  // "name=value" of a login's Set-Cookie, as its browser sends it back.
  static std::string cookieOf(const HttpResponse& login) {
    // Cuts off the cookie's attributes from the first ";". Without one, find gives npos and the
    // whole text is kept.
    return login.set_cookie.substr(0, login.set_cookie.find(';'));
  }
  // Has the provider sign a response and posts it as a browser would. A redirect from a login
  // makes it answer that login's request; an empty one makes an unsolicited response, for which
  // the service's entity ID must be given since there is no request to take it from.
  HttpResponse acs(const std::string& redirect, const std::string& email, const std::string& cookie = "") {
    json req{{"sp_metadata", sp_md}, {"attrs", {{"email", "", email}}}, {"not_on_or_after", 900}};
    if (redirect.empty()) {
      req["redirect"] = "";
      req["sp_entity"] = "https://sp.test/saml/metadata";
    } else {
      req["redirect"] = redirect;
    }
    auto r = py({"respond", dir.path()}, req);
    return m->Serve({.method = "POST",
                     .target = "/saml/acs",
                     .content_type = "application/x-www-form-urlencoded",
                     .body = "SAMLResponse=" + urlEscape(r.value("SAMLResponse", "")),
                     .cookie = cookie});
  }
  // Base64 contains "+", which a form body would decode as a space, so every byte other than a
  // letter or digit is escaped: "+" becomes "%2B" and "=" becomes "%3D". The bytes are unsigned
  // because isalnum is undefined for negative values.
  static std::string urlEscape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        // Holds "%", two hex digits and the terminating NUL.
        char buf[4];
        snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  // The device proves itself by signing the token text with its private key; the request names no
  // key, so the manager must find the one to check against.
  HttpResponse status(const std::string& token, const crypto::Ed25519KeyPair& k) {
    auto sig = *crypto::Ed25519Sign(k.private_key, token);
    return m->Serve({.method = "GET",
                     .target = "/saml/join/status?token=" + token +
                               "&sig=" + base::Base64Encode(sig, base::Base64::kRawUrl)});
  }

  // The order of these members matters: they are destroyed in reverse, so the manager stops before
  // the skew its clock reads and the directory its files live in go away.
  base::TempDir dir;
  std::atomic<int64_t> skew{0};
  std::unique_ptr<Manager> m;
  std::string idp_md, sp_md;
};

// Expiry alone does not remove a login; the next login does the pruning. Until then a poll still
// finds the token, but a response to the expired login queues a request without the device's key.
TEST(SamlManager, ExpiredLoginBecomesUnkeyedAndIsPrunedByTheNextLogin) {
  Fixture f;
  ASSERT_TRUE(f.m->Running());
  auto dev = crypto::Ed25519Generate();
  auto l = f.login("tok-1", dev);
  ASSERT_EQ(l.status, 302) << l.body;
  // 301 seconds, one past the lifetime of 300.
  f.skew = kOutstandingSeconds + 1;
  // Past its expiry and not yet pruned, the login still counts as waiting.
  EXPECT_EQ(json::parse(f.status("tok-1", dev).body).value("status", ""), "waiting");
  auto a = f.acs(l.location, "late@example.com");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("Your enrollment request has been sent"), std::string::npos) << a.body;
  auto p = f.m->PendingList();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_FALSE(p[0].keyed);
  // Without a token the queued request cannot be tied back to the device that opened the login.
  EXPECT_TRUE(p[0].token.empty());
  // A later login prunes it: the device is no longer known.
  ASSERT_EQ(f.login("tok-2", crypto::Ed25519Generate()).status, 302);
  EXPECT_EQ(f.status("tok-1", dev).status, 401);
}

// Small bounds let each limit be reached separately: two per client, two per key, eight overall.
// Clients and keys are varied so that only the limit under test is hit at each stage.
TEST(SamlManager, OpenLoginsAreBoundedAndTheOldestGiveWay) {
  Fixture f({.max_outstanding = 8, .max_outstanding_per_client = 2, .max_outstanding_per_key = 2, .max_consumed = 1});
  // Whether the login of token is still open (its device is answered).
  std::map<std::string, crypto::Ed25519KeyPair> keys;
  // Keeps the key by token, because asking later whether the login is open needs a signature by
  // the same key.
  auto login = [&](const std::string& token, const crypto::Ed25519KeyPair& k, const std::string& client) {
    keys[token] = k;
    return f.login(token, k, client).status;
  };
  // A known token with a good signature answers 200; once the login is dropped, there is no key to
  // check against and the answer is 401.
  auto open = [&](const std::string& token) { return f.status(token, keys[token]).status == 200; };
  auto fresh = [] { return crypto::Ed25519Generate(); };

  ASSERT_EQ(login("first", fresh(), "192.0.2.1"), 302);
  // One client's hundred logins keep only its newest two; the other
  // client's login stays.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(login("flood-" + std::to_string(i), fresh(), "192.0.2.2"), 302);
  // The flood pushed out its own older logins, so the table never held more than three and the
  // overall bound of eight was not touched.
  EXPECT_TRUE(open("first"));
  EXPECT_FALSE(open("flood-97"));
  EXPECT_TRUE(open("flood-98"));
  EXPECT_TRUE(open("flood-99"));
  // IPv6 clients are counted by their /64.
  ASSERT_EQ(login("v6-a", fresh(), ClientKey("2001:db8::1")), 302);
  ASSERT_EQ(login("v6-b", fresh(), ClientKey("2001:db8::2")), 302);
  ASSERT_EQ(login("v6-c", fresh(), ClientKey("2001:db8::3")), 302);
  // All three addresses lie in 2001:db8::/64 and share one client key, so the third login drops
  // the first.
  EXPECT_FALSE(open("v6-a"));
  EXPECT_TRUE(open("v6-b"));
  // One key from many clients keeps only its newest two as well.
  auto shared = fresh();
  // A different address each time keeps the client bound out of play, so the third login drops
  // key-0 through the key bound alone.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(login("key-" + std::to_string(i), shared, "198.51.100." + std::to_string(i)), 302);
  EXPECT_FALSE(open("key-0"));
  EXPECT_TRUE(open("key-2"));
  // Seven are open (first, flood 98 and 99, v6 b and c, key 1 and 2): the
  // eighth fills the table, and the ninth drops the oldest.
  ASSERT_EQ(login("fill", fresh(), "203.0.113.1"), 302);
  EXPECT_TRUE(open("first"));
  ASSERT_EQ(login("new", fresh(), "203.0.113.2"), 302);
  EXPECT_FALSE(open("first"));
  EXPECT_TRUE(open("new"));
  EXPECT_TRUE(open("flood-99"));

  // The replay record refuses rather than forgets.
  EXPECT_EQ(f.acs("", "one@example.com").status, 200);
  auto second = f.acs("", "two@example.com");
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.body, "invalid SAML assertion\n");
  EXPECT_EQ(f.m->PendingList().size(), 1u);
}

// The rows run in order on one queue, each starting from what the previous left. A replacement
// keeps its place, as k1b does at the front, and e-mails match regardless of case. k3 fits under
// the limit of three because it takes over the unkeyed u3; k4 then finds three other keys and
// nothing to replace, so it is refused.
TEST(SamlManager, ARequestIsReplacedOnlyOverNoKeyOrTheSameKey) {
  Fixture f({.max_pending_per_email = 3});
  const std::string k1(32, '1'), k2(32, '2'), k3(32, '3'), k4(32, '4');
  struct Step {
    std::string email, key, label;
    bool ok;
    std::vector<std::string> queue;  // labels, in order
  } steps[] = {
      {"a@x.y", "", "u1", true, {"u1"}},
      {"A@x.y", k1, "k1", true, {"k1"}},  // a device takes the place of a request without one
      {"a@x.y", k2, "k2", true, {"k1", "k2"}},  // another device is kept beside it
      {"a@x.y", "", "u2", true, {"k1", "k2", "u2"}},
      {"a@X.y", k1, "k1b", true, {"k1b", "k2", "u2"}},  // the same device replaces its own
      {"a@x.y", "", "u3", true, {"k1b", "k2", "u3"}},
      {"a@x.y", k3, "k3", true, {"k1b", "k2", "k3"}},
      {"a@x.y", k4, "k4", false, {"k1b", "k2", "k3"}},  // three per e-mail
      {"b@x.y", k4, "b4", true, {"k1b", "k2", "k3", "b4"}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.label);
    // Taken before the call so that a refusal can be shown to leave the saved queue byte for byte
    // as it was; a file not yet written reads as empty.
    std::string before = base::ReadFile(f.dir.Join("saml-pending.json")).value_or("");
    auto s = f.m->AddPending({.email = st.email,
                              .name = st.label,
                              .keyed = !st.key.empty(),
                              .token = st.key.empty() ? "" : "tok-" + st.label,
                              .sign_key = st.key});
    EXPECT_EQ(s.has_value(), st.ok);
    std::vector<std::string> got;
    for (const auto& p : f.m->PendingList()) got.push_back(p.name);
    EXPECT_EQ(got, st.queue);
    // A refused request writes nothing.
    if (!st.ok) EXPECT_EQ(base::ReadFile(f.dir.Join("saml-pending.json")).value_or(""), before);
  }
  // A fifth request, without a key, so that the last listed entry shows the fingerprint being left
  // out rather than sent empty.
  ASSERT_TRUE(f.m->AddPending({.email = "c@x.y", .name = "u4"}));
  auto listed = json::parse(f.m->HandlePending())["pending"];
  ASSERT_EQ(listed.size(), 5u) << listed;
  EXPECT_EQ(listed[0].value("signKeyFingerprint", ""), KeyFingerprint(k1));
  EXPECT_EQ(listed[1].value("signKeyFingerprint", ""), KeyFingerprint(k2));
  EXPECT_NE(KeyFingerprint(k1), KeyFingerprint(k2));
  EXPECT_FALSE(listed[4].contains("signKeyFingerprint")) << listed;
}

// Follows one token through its life: waiting after the login, verified after the assertion,
// unknown once resolved. While a login or request holds the token, only that device's signature is
// accepted.
TEST(SamlManager, JoinStatusNeedsTheDevicesSignature) {
  Fixture f;
  auto dev = crypto::Ed25519Generate();
  auto l = f.login("tok", dev);
  ASSERT_EQ(l.status, 302);
  auto other = crypto::Ed25519Generate();
  EXPECT_EQ(f.status("tok", other).status, 401);
  EXPECT_EQ(f.status("tok", dev).status, 200);
  // A missing token is a malformed request and gets 400, unlike a wrong signature, which gets 401.
  EXPECT_EQ(f.m->Serve({.target = "/saml/join/status?sig=x"}).status, 400);
  // Sending the login's cookie back ties the assertion to the browser that opened it, so the
  // request keeps the device's key and token.
  auto a = f.acs(l.location, "dev@example.com", Fixture::cookieOf(l));
  ASSERT_EQ(a.status, 200) << a.body;
  // The fingerprint is the first 16 hex digits, 64 bits, of the SHA-256 of the raw public key.
  EXPECT_NE(a.body.find("Device key: " + crypto::Sha256Hex(dev.public_key).substr(0, 16) + "\n"), std::string::npos);
  EXPECT_EQ(json::parse(f.status("tok", dev).body).value("status", ""), "verified");
  // A member's valid signature does not stand in for the device's key.
  testing::OrgFixture org;
  org.roster.members->push_back(org.MakeMember("other", other, testing::Transport(2)));
  // Written to the path the fixture's roster store was opened on, after the manager has started,
  // so the new member must be picked up while it runs.
  ASSERT_TRUE(base::WriteFileAtomic(f.dir.Join("org-roster.cbor"), Encode(org.roster), 0600));
  EXPECT_EQ(f.status("tok", other).status, 401);
  // Resolved without approval: nothing holds the token any more.
  f.m->ResolvePending("DEV@example.com");
  EXPECT_EQ(f.status("tok", dev).status, 401);
  // A member's own key answers for any token it signs.
  auto approved = json::parse(f.status("tok", other).body);
  // The same token and signature were refused above while the device's request held the token.
  // With no holder left, the signature is tried against the members' keys.
  EXPECT_EQ(approved.value("status", ""), "approved") << approved;
}

// A push that leaves the address alone must not restart the listener, while one that disables the
// service stops it.
TEST(SamlManager, ConfigPushKeepsTheListenerOnTheSameAddress) {
  Fixture f;
  uint16_t port = f.m->Port();
  ASSERT_NE(port, 0);
  auto again = json::parse(f.m->HandleConfigPush(json{{"enabled", true},
                                                      {"acsBaseURL", "https://sp.test"},
                                                      {"listenAddr", "127.0.0.1:0"},
                                                      {"idpMetadataXML", f.idp_md},
                                                      {"allowedDomains", {"example.com"}}}
                                                     .dump()));
  EXPECT_TRUE(again.value("ok", false));
  // The address asks for port 0, so a restarted listener would have been given a newly chosen
  // port; the same number shows it kept running.
  EXPECT_EQ(f.m->Port(), port);
  EXPECT_TRUE(f.m->EmailAllowed("x@EXAMPLE.com"));
  EXPECT_FALSE(f.m->EmailAllowed("x@other.com"));
  // Without an "@" there is no domain to compare, so the address is refused when domains are
  // restricted.
  EXPECT_FALSE(f.m->EmailAllowed("no-at-sign"));
  auto cfg = base::ReadFile(f.dir.Join("saml-config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->find("\n  \"enabled\": true"), std::string::npos) << *cfg;
  // A push replaces the whole configuration instead of merging into it. The fields left out here
  // fall back, so the reply below shows the default ":8443" and no domains rather than the earlier
  // values.
  auto off = json::parse(f.m->HandleConfigPush(R"({"enabled":false})"));
  EXPECT_TRUE(off.value("ok", false)) << off;
  EXPECT_FALSE(f.m->Running());
  auto g = json::parse(f.m->HandleGet());
  EXPECT_EQ(g.value("listenAddr", ""), ":8443");
  EXPECT_TRUE(g["allowedDomains"].is_null());
  EXPECT_FALSE(g.contains("acsURL"));
}

}  // namespace
}  // namespace quorvance::org::saml
