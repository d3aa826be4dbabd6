// SAML enrolment end to end: the real daemon as the organisation's relay,
// a paired admin console, and Debian's python3-lasso as the identity
// provider that signs the responses and the browser that carries them
// (tests/integration/saml_idp.py).

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include "base/jsonlib.h"
#include <string>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "console.h"
#include "crypto/crypto.h"
#include "org/codec.h"
#include "org/saml/manager.h"
#include "org/sign.h"
#include "org/testing.h"
#include "org_daemon.h"
#include "runner.h"

namespace quorvance::it_saml {
namespace {

using json = nlohmann::json;
using testing::Console;
using testing::OrgDaemon;
using Op = transport::mux::Op;

const std::string kInvalid = "invalid SAML assertion\n";

json Py(const std::vector<std::string>& args, const json& in = json::object(),
        std::chrono::seconds timeout = std::chrono::seconds(120)) {
  base::RunOptions o;
  o.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/integration/saml_idp.py"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_data = in.dump();
  o.timeout = timeout;
  auto r = base::RunProcess(o);
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  if (!r || !r->ok()) return json::object();
  return json::parse(r->out, nullptr, false);
}

std::string B64url(std::string_view s) { return base::Base64Encode(s, base::Base64::kRawUrl); }

// "name=value" of a Set-Cookie header, as a browser sends it back.
std::string CookieOf(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

// What a browser keeps of a login: where it is sent and the login's cookie.
struct Started {
  std::string location;
  std::string set_cookie;
  std::string Cookie() const { return CookieOf(set_cookie); }
};

// One daemon that a pushed roster makes the organisation's relay, its
// pinned admin console, and the identity provider's files.
struct SamlOrg {
  explicit SamlOrg(std::function<void(const std::string&)> prepare = nullptr) {
    d = std::make_unique<OrgDaemon>(OrgDaemon::Options{.identity = id, .prepare = [&](const std::string& s) {
                                                         testing::Pin(s, admin, "admin");
                                                         if (prepare) prepare(s);
                                                       }});
    EXPECT_TRUE(admin.Dial(d->Addr(), d->key)) << d->Log();
    idp_md = Py({"init", idp.path()}).value("metadata", "");
    relay = f.MakeMachine("relay", d->key, f.admin);
    relay.relay_url = "wss://127.0.0.1:1/v1";
    relay.relay_leader = true;
    EXPECT_TRUE(org::Sign(relay, f.admin.private_key));
    f.roster.machines->push_back(relay);
    PushRoster();
  }
  json PushRoster() {
    auto j = testing::Ask(admin, Op::kOrgPush, *org::EncodeRosterGz(f.roster));
    EXPECT_FALSE(j.contains("error")) << j;
    return j;
  }
  json Config(json extra = json::object()) {
    json c{{"enabled", true},
           {"acsBaseURL", base + "/"},
           {"listenAddr", "127.0.0.1:" + std::to_string(port)},
           {"idpMetadataXML", idp_md}};
    c.update(extra);
    return c;
  }
  json Push(const json& c) { return testing::Ask(admin, Op::kSamlConfigPush, c.dump()); }
  json Get() { return testing::Ask(admin, Op::kSamlGet, "{}"); }
  json Pending() { return testing::Ask(admin, Op::kSamlPending, "{}").value("pending", json::array()); }
  json Http(const std::string& path, const std::string& source = "") {
    return Py({"get"}, {{"url", base + path}, {"source", source}});
  }
  json PostACS(const json& resp, std::string relay_state, const std::string& cookie = "",
               const std::string& source = "") {
    return Py({"post"}, {{"url", base + "/saml/acs"},
                         {"form", {{"SAMLResponse", resp.value("SAMLResponse", "")}, {"RelayState", relay_state}}},
                         {"cookie", cookie},
                         {"source", source}});
  }
  // An IdP-initiated response to this service with the given attributes.
  json Respond(json req) {
    req["sp_metadata"] = sp_metadata;
    if (!req.contains("redirect")) {
      req["redirect"] = "";
      req["sp_entity"] = base + "/saml/metadata";
    }
    return Py({"respond", idp.path()}, req);
  }
  Started Login(const std::string& token, const crypto::Ed25519KeyPair& k, const std::string& extra = "",
                const std::string& source = "") {
    auto r = Http("/saml/login?token=" + token + "&signkey=" + B64url(k.public_key) +
                      "&xportkey=" + B64url(std::string(32, 'x')) + extra,
                  source);
    EXPECT_EQ(r.value("status", 0), 302) << r;
    return {r.value("location", ""), r.value("set_cookie", "")};
  }
  // The identity provider's answer to a started login, posted by the
  // browser that holds cookie.
  json Complete(const Started& s, const std::string& email, const std::string& cookie,
                const std::string& source = "") {
    auto resp = Respond({{"redirect", s.location}, {"attrs", {{"email", "", email}}}});
    return PostACS(resp, resp.value("RelayState", ""), cookie, source);
  }
  json Status(const std::string& token, const crypto::Ed25519KeyPair& k, const std::string& source = "") {
    return Http("/saml/join/status?token=" + token + "&sig=" + B64url(*crypto::Ed25519Sign(k.private_key, token)),
                source);
  }
  void Start() {
    auto j = Push(Config());
    ASSERT_TRUE(j.value("ok", false)) << j;
    sp_metadata = j.value("spMetadata", "");
    ASSERT_TRUE(base::testing::Eventually([&] { return Get().value("running", false); })) << d->Log();
  }

  Console admin;
  transport::noise::Identity id = *transport::noise::GenerateIdentity();
  std::unique_ptr<OrgDaemon> d;
  base::TempDir idp;
  std::string idp_md;
  org::testing::OrgFixture f;
  org::Machine relay;
  int port = testing::FreePort();
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  std::string sp_metadata;
};

std::string certField(X509* c, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c), nid, buf, sizeof buf);
  return buf;
}

TEST(Saml, KeyedJoinFromLoginToApprovedBundle) {
  SamlOrg o;
  if (::testing::Test::HasFailure()) return;
  auto j = o.Push(o.Config());
  ASSERT_TRUE(j.value("ok", false)) << j;
  EXPECT_TRUE(j.value("leader", false)) << j;
  EXPECT_EQ(j.value("acsURL", ""), o.base + "/saml/acs");
  o.sp_metadata = j.value("spMetadata", "");
  ASSERT_TRUE(base::testing::Eventually([&] { return o.Get().value("running", false); })) << o.d->Log();

  // The certificate served on the listen address is the one reported.
  auto served = Py({"cert"}, {{"host", "127.0.0.1"}, {"port", o.port}}).value("pem", "");
  EXPECT_EQ(served, j.value("spCert", "")) << served;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(served.data(), static_cast<int>(served.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  ASSERT_TRUE(cert);
  EXPECT_EQ(certField(cert.get(), NID_commonName), "quorvance-saml-sp");
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
  EXPECT_EQ(EVP_PKEY_base_id(X509_get0_pubkey(cert.get())), EVP_PKEY_RSA);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  time_t now = time(nullptr);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get()));
  EXPECT_GE(days, 3650);
  EXPECT_LE(days, 3654);
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &now), 0);
  auto key = base::ReadFile(o.d->state + "/saml-sp-key.pem");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((o.d->state + "/saml-sp-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto md = o.Http("/saml/metadata");
  EXPECT_EQ(md.value("status", 0), 200);
  EXPECT_EQ(md.value("body", ""), o.sp_metadata);

  // The device opens the login route; the IdP answers the request.
  auto device = crypto::Ed25519Generate();
  auto started = o.Login("tok-1", device);
  auto authn = Py({"authn"}, {{"url", started.location}});
  EXPECT_EQ(authn.value("relay_state", ""), "tok-1");
  EXPECT_TRUE(authn.value("force", false));
  EXPECT_EQ(o.Status("tok-1", device).value("body", ""), R"({"email":"","name":"","status":"waiting"})");

  auto resp = o.Respond(
      {{"redirect", started.location}, {"attrs", {{"email", "", "Ada@Example.com"}, {"displayName", "", "Ada"}}}});
  auto acs = o.PostACS(resp, resp.value("RelayState", ""), started.Cookie());
  EXPECT_EQ(acs.value("status", 0), 200) << acs << o.d->Log();
  EXPECT_EQ(acs.value("body", ""),
            "Signed in as Ada@Example.com.\nYour device is registered. Waiting for your org admin to approve.\n"
            "Device key: " + crypto::Sha256Hex(device.public_key).substr(0, 16) + "\n");
  auto st1 = json::parse(o.Status("tok-1", device).value("body", "{}"));
  EXPECT_EQ(st1.value("status", ""), "verified") << st1;
  EXPECT_EQ(st1.value("email", ""), "Ada@Example.com");
  EXPECT_EQ(st1.value("name", ""), "Ada");

  auto pending = o.Pending();
  ASSERT_EQ(pending.size(), 1u) << pending;
  EXPECT_EQ(pending[0].value("token", ""), "tok-1");
  EXPECT_TRUE(pending[0].value("keyed", false));
  EXPECT_EQ(pending[0].value("signKey", ""), base::Base64Encode(device.public_key));
  EXPECT_EQ(pending[0].value("xportKey", ""), base::Base64Encode(std::string(32, 'x')));
  EXPECT_EQ(pending[0].value("signKeyFingerprint", ""), crypto::Sha256Hex(device.public_key).substr(0, 16));

  // The admin approves by adding a member that holds the device's key.
  auto m = o.f.MakeMember("ada", device, org::testing::Transport(7));
  m.email = "Ada@Example.com";
  ASSERT_TRUE(org::Sign(m, o.f.admin.private_key));
  o.f.roster.members->push_back(m);
  o.f.roster.grants->push_back(o.f.MakeGrant({device.public_key}, {"machine:relay"}));
  o.PushRoster();
  auto st2 = json::parse(o.Status("tok-1", device).value("body", "{}"));
  EXPECT_EQ(st2.value("status", ""), "approved") << st2;
  auto bundle = json::parse(*base::Base64Decode(st2.value("bundle", ""), base::Base64::kRawUrl));
  std::vector<std::string> keys;
  for (auto& [k, v] : bundle.items()) keys.push_back(k);
  // nlohmann's json sorts; the order is checked on the raw text.
  std::string raw = *base::Base64Decode(st2.value("bundle", ""), base::Base64::kRawUrl);
  size_t at = 0;
  for (const char* k : {"\"org\"", "\"admins\"", "\"grants\"", "\"members\"", "\"teams\"", "\"machines\"",
                        "\"sealMethods\""}) {
    size_t next = raw.find(k, at);
    ASSERT_NE(next, std::string::npos) << k << " in " << raw;
    at = next;
  }
  EXPECT_EQ(bundle["members"].size(), 1u);
  EXPECT_EQ(bundle["members"][0]["ID"], "ada");
  EXPECT_EQ(bundle["grants"].size(), 1u);
  EXPECT_EQ(bundle["machines"][0]["Label"], "relay");
  EXPECT_EQ(bundle["sealMethods"], json::array({"key", "pin"}));

  EXPECT_EQ(testing::Ask(o.admin, Op::kSamlResolve, R"({"email":"ada@example.com"})").dump(), R"({"ok":true})");
  EXPECT_TRUE(o.Pending().empty());
  EXPECT_EQ(json::parse(o.Status("tok-1", device).value("body", "{}")).value("status", ""), "approved");
  auto g = o.Get();
  EXPECT_TRUE(g.value("leader", false)) << g;
  EXPECT_EQ(g.value("pendingCount", -1), 0);
}

TEST(Saml, RefusedResponsesQueueNothing) {
  SamlOrg o;
  if (::testing::Test::HasFailure()) return;
  o.Start();
  if (::testing::Test::HasFailure()) return;
  base::TempDir secret;
  const std::string secret_text = "top-secret-file-content-7f3a";
  ASSERT_TRUE(base::WriteFileAtomic(secret.Join("secret"), secret_text, 0644));
  const json attrs = {{"email", "", "eve@example.com"}};

  // The same identity provider's name with another signing key.
  base::TempDir forger;
  Py({"init", forger.path()});

  // A second service-provider entity that shares our ACS.
  std::string other = o.sp_metadata;
  std::string entity = o.base + "/saml/metadata";
  other.replace(other.find(entity), entity.size(), "https://other.test/sp");

  struct Case {
    std::string name;
    json req;
    std::string reason;  // in the daemon's warning
  };
  std::vector<Case> cases = {
      {"other audience", {{"sp_metadata", other}, {"redirect", ""}, {"sp_entity", "https://other.test/sp"}}, "audience is not"},
      {"expired", {{"not_before", -900}, {"not_on_or_after", -300}}, "assertion expired"},
      {"not yet valid", {{"not_before", 600}, {"not_on_or_after", 900}}, "assertion not yet valid"},
      {"wrong destination", {{"tamper", "destination"}}, "Destination \\\"https://elsewhere.test"},
      {"unsigned", {{"tamper", "unsigned"}}, "response is not signed"},
      {"changed attribute", {{"tamper", "attr"}}, "signature did not verify"},
      {"wrapped assertion", {{"tamper", "wrap"}}, "response must hold exactly one assertion"},
      {"doctype with external entity", {{"tamper", "doctype"}, {"secret_path", secret.Join("secret")}},
       "document type declarations are not accepted"},
      {"signed with another key", {{"idp_dir", forger.path()}}, "signature did not verify"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json req = c.req;
    req["attrs"] = attrs;
    json resp;
    if (req.contains("idp_dir")) {
      req["sp_metadata"] = o.sp_metadata;
      req["redirect"] = "";
      req["sp_entity"] = o.base + "/saml/metadata";
      resp = Py({"respond", req["idp_dir"].get<std::string>()}, req);
    } else if (req.contains("sp_metadata")) {
      resp = Py({"respond", o.idp.path()}, req);
    } else {
      resp = o.Respond(req);
    }
    ASSERT_FALSE(resp.value("SAMLResponse", "").empty());
    if (c.name == "wrapped assertion") {
      EXPECT_TRUE(resp.value("signature_verifies", false));
    }
    auto r = o.PostACS(resp, "");
    EXPECT_EQ(r.value("status", 0), 403) << r;
    EXPECT_EQ(r.value("body", ""), kInvalid);
    EXPECT_TRUE(o.Pending().empty());
    EXPECT_TRUE(o.d->WaitLog(c.reason)) << o.d->Log();
  }

  // A response that was accepted once is refused the second time.
  auto good = o.Respond({{"attrs", attrs}});
  EXPECT_EQ(o.PostACS(good, "").value("status", 0), 200) << o.d->Log();
  ASSERT_EQ(o.Pending().size(), 1u);
  ASSERT_TRUE(testing::Ask(o.admin, Op::kSamlResolve, R"({"email":"eve@example.com"})").value("ok", false));
  auto again = o.PostACS(good, "");
  EXPECT_EQ(again.value("status", 0), 403);
  EXPECT_EQ(again.value("body", ""), kInvalid);
  EXPECT_TRUE(o.Pending().empty());
  EXPECT_TRUE(o.d->WaitLog("saml ACS: assertion replayed"));

  EXPECT_EQ(o.d->Log().find(secret_text), std::string::npos);
  EXPECT_EQ(base::ReadFile(o.d->state + "/saml-pending.json").value_or("").find(secret_text), std::string::npos);
}

TEST(Saml, EnrolmentEdgeCases) {
  SamlOrg o;
  if (::testing::Test::HasFailure()) return;
  o.Start();
  if (::testing::Test::HasFailure()) return;

  // Members that are not this host's admins are refused the four ops.
  Console member;
  o.f.roster.members->push_back(o.f.MakeMember("mia", crypto::Ed25519Generate(), member.key()));
  o.PushRoster();
  ASSERT_TRUE(member.Dial(o.d->Addr(), o.d->key)) << o.d->Log();
  for (Op op : {Op::kSamlConfigPush, Op::kSamlGet, Op::kSamlPending, Op::kSamlResolve}) {
    EXPECT_EQ(testing::Ask(member, op, o.Config().dump()).dump(),
              R"({"code":"forbidden","error":"member connection: only org sync is permitted"})");
  }

  // The same e-mail in other letter case replaces the request in place.
  ASSERT_EQ(o.PostACS(o.Respond({{"attrs", {{"email", "", "a@example.com"}}}}), "").value("status", 0), 200);
  ASSERT_EQ(o.PostACS(o.Respond({{"attrs", {{"email", "", "b@example.com"}}}}), "").value("status", 0), 200);
  ASSERT_EQ(o.PostACS(o.Respond({{"attrs", {{"email", "", "A@Example.COM"}, {"cn", "", "Second"}}}}), "")
                .value("status", 0),
            200);
  auto p = o.Pending();
  ASSERT_EQ(p.size(), 2u) << p;
  EXPECT_EQ(p[0].value("email", ""), "A@Example.COM");
  EXPECT_EQ(p[0].value("name", ""), "Second");
  EXPECT_EQ(p[1].value("email", ""), "b@example.com");

  // "email_verified" = "true" is not an address; the next e-mail attribute is.
  auto r = o.PostACS(o.Respond({{"attrs", {{"email_verified", "", "true"}, {"mail", "email", "c@example.com"}}}}), "");
  EXPECT_EQ(r.value("body", ""),
            "Signed in as c@example.com.\nYour enrollment request has been sent to an org admin for approval.\n");

  // A RelayState that is not the token refuses the keyed join and leaves
  // no outstanding record.
  auto device = crypto::Ed25519Generate();
  auto started = o.Login("tok-x", device, "&force=false");
  EXPECT_TRUE(Py({"authn"}, {{"url", started.location}}).value("force", false));
  auto resp = o.Respond({{"redirect", started.location}, {"attrs", {{"email", "", "d@example.com"}}}});
  r = o.PostACS(resp, "another-token", started.Cookie());
  EXPECT_EQ(r.value("status", 0), 403);
  EXPECT_EQ(r.value("body", ""), "correlation mismatch\n");
  EXPECT_EQ(o.Status("tok-x", device).value("status", 0), 401);
  // A keyed join always asks the identity provider to authenticate again.
  auto started0 = o.Login("tok-y", device, "&force=0");
  EXPECT_TRUE(Py({"authn"}, {{"url", started0.location}}).value("force", false));

  // An allow list: "mail" alone carries no e-mail, the name ID does.
  auto j = o.Push(o.Config({{"allowedDomains", {" Example.com "}}}));
  ASSERT_TRUE(j.value("ok", false)) << j;
  r = o.PostACS(o.Respond({{"attrs", {{"mail", "", "e@example.com"}}}, {"name_id", "f@example.com"}}), "");
  EXPECT_EQ(r.value("body", ""),
            "Signed in as f@example.com.\nYour enrollment request has been sent to an org admin for approval.\n");
  r = o.PostACS(o.Respond({{"attrs", {{"email", "", "g@elsewhere.test"}}}}), "");
  EXPECT_EQ(r.value("status", 0), 403);
  EXPECT_EQ(r.value("body", ""), "your email domain is not permitted for SSO enrollment\n");
  r = o.PostACS(o.Respond({{"attrs", {{"mail", "", "h@example.com"}}}, {"name_id", "opaque-id"}}), "");
  EXPECT_EQ(r.value("status", 0), 422);

  // Bad input at the routes.
  EXPECT_EQ(o.Http("/saml/login?token=" + std::string(257, 't') + "&signkey=" + B64url(device.public_key))
                .value("status", 0),
            400);
  EXPECT_EQ(o.Http("/saml/login?token=t&signkey=" + B64url(device.public_key) + "&xportkey=" +
                   B64url(std::string(65, 'x')))
                .value("status", 0),
            400);
  EXPECT_EQ(o.Http("/saml/join/status?token=tok-y&sig=" + B64url("short")).value("status", 0), 401);
  auto garbage = o.PostACS({{"SAMLResponse", "%%%not-base64"}}, "");
  EXPECT_EQ(garbage.value("status", 0), 403);
  auto big = Py({"post"}, {{"url", o.base + "/saml/acs"}, {"form", {{"SAMLResponse", std::string(300 << 10, 'A')}}}});
  EXPECT_EQ(big.value("status", 0), 413);

  // Ops refuse bad configurations and leave the file as it was.
  std::string before = *base::ReadFile(o.d->state + "/saml-config.json");
  EXPECT_EQ(testing::Ask(o.admin, Op::kSamlConfigPush, "not json").value("error", "").rfind("decode saml config: ", 0),
            0u);
  EXPECT_EQ(o.Push(o.Config({{"idpMetadataXML", "<x/>"}})).value("error", "").rfind("idp metadata parse: ", 0), 0u);
  EXPECT_EQ(*base::ReadFile(o.d->state + "/saml-config.json"), before);
  EXPECT_EQ(testing::Ask(o.admin, Op::kSamlResolve, R"({"email":"  "})").dump(), R"({"error":"email required"})");

  // Losing leadership stops the listener at the next reconcile; the queue stays.
  size_t queued = o.Pending().size();
  o.f.roster.machines->clear();
  auto other = o.f.MakeMachine("a-relay", org::testing::Transport(9), o.f.admin);
  other.relay_url = "wss://127.0.0.1:1/v1";
  other.relay_leader = true;
  ASSERT_TRUE(org::Sign(other, o.f.admin.private_key));
  o.f.roster.machines->push_back(other);
  o.PushRoster();
  EXPECT_TRUE(base::testing::Eventually([&] { return !o.Get().value("running", true); })) << o.Get();
  EXPECT_FALSE(o.Get().value("leader", true));
  EXPECT_EQ(o.Pending().size(), queued);
}

TEST(Saml, KeyedLoginIsBoundToItsBrowserAndKeepsEachDevice) {
  SamlOrg o;
  if (::testing::Test::HasFailure()) return;
  o.Start();
  if (::testing::Test::HasFailure()) return;
  auto ada = crypto::Ed25519Generate();
  auto mine = o.Login("tok-ada", ada);
  for (const char* attr : {"HttpOnly", "Secure", "SameSite=None", "Path=/saml/acs", "Max-Age=300"}) {
    EXPECT_NE(mine.set_cookie.find(attr), std::string::npos) << attr << " in " << mine.set_cookie;
  }

  // Someone starts a login with their own device key and has Ada open its
  // link: her browser, holding no cookie of that login, brings back her
  // assertion. It is refused and queues nothing.
  auto eve = crypto::Ed25519Generate();
  struct Case {
    std::string name;
    std::function<std::string(const Started&)> cookie;
  } cases[] = {
      {"no cookie", [](const Started&) { return std::string(); }},
      {"another login's cookie", [&](const Started&) { return mine.Cookie(); }},
      {"a made-up value", [](const Started& s) {
         std::string c = s.Cookie();
         return c.substr(0, c.find('=') + 1) + B64url(std::string(32, 'z'));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = "tok-eve-" + std::to_string(n++);
    auto theirs = o.Login(token, eve);
    auto r = o.Complete(theirs, "ada@example.com", c.cookie(theirs));
    EXPECT_EQ(r.value("status", 0), 403) << r;
    EXPECT_EQ(r.value("body", ""), "this sign-in was not started in this browser; start again from your device\n");
    EXPECT_TRUE(o.Pending().empty()) << o.Pending();
    // The login is spent: its device learns nothing.
    EXPECT_EQ(o.Status(token, eve).value("status", 0), 401);
  }
  EXPECT_TRUE(o.d->WaitLog("saml ACS: login opened in another browser", std::size(cases)));

  // In the browser that started it, Ada's own login goes through.
  auto r = o.Complete(mine, "Ada@example.com", mine.Cookie());
  ASSERT_EQ(r.value("status", 0), 200) << r << o.d->Log();
  EXPECT_NE(r.value("set_cookie", "").find("Max-Age=0"), std::string::npos) << r;

  // A second device of the same e-mail is queued beside the first, never
  // over it; the administrator sees both fingerprints.
  auto ada2 = crypto::Ed25519Generate();
  auto second = o.Login("tok-ada2", ada2);
  ASSERT_EQ(o.Complete(second, "ada@Example.com", second.Cookie()).value("status", 0), 200);
  auto p = o.Pending();
  ASSERT_EQ(p.size(), 2u) << p;
  EXPECT_EQ(p[0].value("token", ""), "tok-ada");
  EXPECT_EQ(p[0].value("signKey", ""), base::Base64Encode(ada.public_key));
  EXPECT_EQ(p[0].value("signKeyFingerprint", ""), crypto::Sha256Hex(ada.public_key).substr(0, 16));
  EXPECT_EQ(p[1].value("token", ""), "tok-ada2");
  EXPECT_EQ(p[1].value("signKeyFingerprint", ""), crypto::Sha256Hex(ada2.public_key).substr(0, 16));
  for (auto [token, key] : {std::pair{"tok-ada", &ada}, std::pair{"tok-ada2", &ada2}}) {
    EXPECT_EQ(json::parse(o.Status(token, *key).value("body", "{}")).value("status", ""), "verified") << token;
  }

  // The same device signing in again replaces only its own request.
  auto again = o.Login("tok-ada-3", ada);
  ASSERT_EQ(o.Complete(again, "ada@example.com", again.Cookie()).value("status", 0), 200);
  p = o.Pending();
  ASSERT_EQ(p.size(), 2u) << p;
  EXPECT_EQ(p[0].value("token", ""), "tok-ada-3");
  EXPECT_EQ(p[1].value("token", ""), "tok-ada2");

  // A device's token cannot be taken by a login with another key.
  auto taken = o.Http("/saml/login?token=tok-ada2&signkey=" + B64url(eve.public_key));
  EXPECT_EQ(taken.value("status", 0), 409) << taken;
  EXPECT_EQ(taken.value("body", ""), "this join token belongs to another device\n");
  EXPECT_EQ(json::parse(o.Status("tok-ada2", ada2).value("body", "{}")).value("status", ""), "verified");
}

// A flood of logins from one address gives way within that address: its
// own oldest open login goes, another address's stays. The flood is a few
// times the per-address bound, far below the overall one: an address the
// daemon failed to tell apart, or a bound not in force, shows as the
// address's first login still open or the other one dropped, without
// filling the whole table.
TEST(Saml, LoginFloodFromOneAddressLeavesOthersServed) {
  const org::saml::ManagerOptions bounds;
  const int flood_count = static_cast<int>(4 * bounds.max_outstanding_per_client);
  ASSERT_LT(static_cast<size_t>(flood_count), bounds.max_outstanding) << "the flood must not reach the overall bound";
  SamlOrg o;
  if (::testing::Test::HasFailure()) return;
  o.Start();
  if (::testing::Test::HasFailure()) return;
  auto dev = crypto::Ed25519Generate();
  auto early = o.Login("tok-early", dev, "", "127.0.0.2");
  auto first = crypto::Ed25519Generate();
  o.Login("tok-first", first, "", "127.0.0.1");
  EXPECT_EQ(json::parse(o.Status("tok-first", first, "127.0.0.1").value("body", "{}")).value("status", ""), "waiting");

  auto flood = Py({"flood"}, {{"url", o.base + "/saml/login"}, {"count", flood_count}, {"source", "127.0.0.1"}},
                  std::chrono::seconds(600));
  EXPECT_EQ(flood["statuses"], json({{"302", flood_count}})) << flood;

  // The flooding address's own first login gave way to its newer ones: the
  // daemon no longer knows its key.
  auto gone = o.Status("tok-first", first, "127.0.0.1");
  EXPECT_EQ(gone.value("status", 0), 401) << gone;
  // The login another address opened before the flood is still open.
  EXPECT_EQ(json::parse(o.Status("tok-early", dev, "127.0.0.2").value("body", "{}")).value("status", ""), "waiting");
  auto r = o.Complete(early, "early@example.com", early.Cookie(), "127.0.0.2");
  EXPECT_EQ(r.value("status", 0), 200) << r << o.d->Log();
  EXPECT_EQ(json::parse(o.Status("tok-early", dev, "127.0.0.2").value("body", "{}")).value("status", ""), "verified");
  // And a new address is served, as is the flooding one.
  auto late = crypto::Ed25519Generate();
  o.Login("tok-late", late, "", "127.0.0.3");
  EXPECT_EQ(json::parse(o.Status("tok-late", late, "127.0.0.3").value("body", "{}")).value("status", ""), "waiting");
  auto again = crypto::Ed25519Generate();
  o.Login("tok-again", again, "", "127.0.0.1");
  EXPECT_EQ(json::parse(o.Status("tok-again", again, "127.0.0.1").value("body", "{}")).value("status", ""), "waiting");
}

TEST(Saml, HeldConnectionsFromOneAddressLeaveOthersServed) {
  SamlOrg o;
  if (::testing::Test::HasFailure()) return;
  o.Start();
  if (::testing::Test::HasFailure()) return;
  // 256 connections that never speak, from one address.
  std::vector<std::unique_ptr<base::UniqueFd>> held;
  for (int i = 0; i < 256; ++i) {
    auto fd = std::make_unique<base::UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd->get(), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd->get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
    held.push_back(std::move(fd));
  }
  auto md = o.Http("/saml/metadata", "127.0.0.2");
  EXPECT_EQ(md.value("status", 0), 200) << md;
  EXPECT_EQ(md.value("body", ""), o.sp_metadata);
}

TEST(Saml, DisabledConfigStopsAndQueueSurvivesRestart) {
  std::string saved;
  {
    SamlOrg o;
    if (::testing::Test::HasFailure()) return;
    o.Start();
    if (::testing::Test::HasFailure()) return;
    ASSERT_EQ(o.PostACS(o.Respond({{"attrs", {{"email", "", "keep@example.com"}}}}), "").value("status", 0), 200);
    // Disabled, with no base URL: stored, and the listener stops.
    auto j = o.Push({{"enabled", false}});
    EXPECT_TRUE(j.value("ok", false)) << j;
    EXPECT_FALSE(j.contains("spMetadata"));
    EXPECT_FALSE(o.Get().value("running", true));
    saved = *base::ReadFile(o.d->state + "/saml-pending.json");
    struct stat st {};
    ASSERT_EQ(::stat((o.d->state + "/saml-pending.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  SamlOrg again([&](const std::string& s) { ASSERT_TRUE(base::WriteFileAtomic(s + "/saml-pending.json", saved)); });
  auto p = again.Pending();
  ASSERT_EQ(p.size(), 1u) << p;
  EXPECT_EQ(p[0].value("email", ""), "keep@example.com");

  // An unreadable queue is set aside rather than overwritten.
  SamlOrg broken([&](const std::string& s) { ASSERT_TRUE(base::WriteFileAtomic(s + "/saml-pending.json", "{nope")); });
  EXPECT_TRUE(broken.Pending().empty());
  EXPECT_TRUE(broken.d->WaitLog("saml pending queue unreadable"));
  bool aside = false;
  for (auto& e : std::filesystem::directory_iterator(broken.d->state)) {
    if (e.path().filename().string().rfind("saml-pending.json.corrupt-", 0) == 0) aside = true;
  }
  EXPECT_TRUE(aside);
}

}  // namespace
}  // namespace quorvance::it_saml
