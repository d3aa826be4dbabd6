/*
 * Sends requests to a running admin server over loopback and checks what comes back and what is
 * left behind: replies, audit entries, prompts put to the approver, and the configuration in
 * memory and on disk. Apart from the token-file test, the tests build a Rig, plug fakes into
 * rig.srv and send requests with Rig::Do or a raw socket. A gated change passes through body
 * parsing, a check of config.yaml, the approver, the audit log and then the change itself, and the
 * Gate tests stop it at these steps in turn. Counts of prompts and audit entries show how far a
 * request got, so they matter as much as the status.
 */
#include "admin/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/jsonlib.h"
#include "seal/keychain.h"

#include "admin/testing.h"

namespace quorvance::admin {
namespace {

using testing::kToken;
using testing::Rig;
using Json = nlohmann::json;

// Keeps the order of the entries and drops the rest of them, so a test can compare a whole
// sequence of events with one list.
std::vector<std::string> kinds(const std::vector<audit::Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.kind);
  return out;
}

// The two lists differ by the closed row s0, so a reply shows which method the route called: a
// total of 1 comes from List, and a closed_at of 00:10 can only come from ListRecent.
class FakeSessions : public SessionLister {
 public:
  // The empty fifth value is the closing time of a session that is still open.
  std::vector<SessionRow> List() override { return {{"s1", "live one", 42, "2026-01-01T00:00:00Z", "", "live"}}; }
  std::vector<SessionRow> ListRecent() override {
    return {{"s1", "live one", 42, "2026-01-01T00:00:00Z", "", "live"},
            {"s0", "old", 0, "2026-01-01T00:00:00Z", "2026-01-01T00:10:00Z", "closed"}};
  }
};

// Every route and method over loopback, through the real approval server.
TEST(Routes, Table) {
  // One Rig serves the whole table, so what a row changes stays in force for the rows after it.
  Rig rig;
  auto approver = std::make_shared<testing::FakeApprover>();
  rig.srv->SetApprover(approver);
  rig.srv->SetSessions(std::make_shared<FakeSessions>());
  // Rows are filled in by position, so a new field must go at the end or be added to all of them.
  struct Case {
    std::string name, method, path, body;
    // Whether Do sends the admin token with the request. The page and the trust list are read
    // without it here; the other API rows send it.
    bool token;
    int status;
    std::string want_body;  // substring; empty: not checked
    // An empty header name skips the check; otherwise the value must match whole, as in "DELETE,
    // GET, HEAD, POST" for a 405 on the trust route.
    std::string header, header_value;
  } kCases[] = {
      {"page", "GET", "/admin", "", false, 200, "quorvance admin", "Cache-Control", "no-store"},
      {"page slash", "GET", "/admin/", "", false, 200, "<!DOCTYPE html>", "Content-Type", "text/html; charset=utf-8"},
      {"page head", "HEAD", "/admin", "", false, 200, "", "Content-Type", "text/html; charset=utf-8"},
      {"catch-all", "GET", "/admin/some/deeper/path", "", false, 200, "quorvance admin", "", ""},
      {"unknown API read", "GET", "/admin/api/peers", "", true, 404, "{\"error\":\"no such admin API route\"}\n",
       "Content-Type", "application/json"},
      {"unknown API change", "POST", "/admin/api/prompts/resolve", "{}", true, 404, "no such admin API route",
       "Content-Type", "application/json"},
      {"unknown API head", "HEAD", "/admin/api/nope", "", true, 404, "", "Content-Type", "application/json"},
      {"trust 405", "PUT", "/admin/api/trust", "{}", true, 405, "", "Allow", "DELETE, GET, HEAD, POST"},
      {"options 405", "OPTIONS", "/admin/api/unlock", "", true, 405, "", "Allow", "POST"},
      {"page 405", "DELETE", "/admin", "", true, 405, "", "Allow", "GET, HEAD"},
      {"config", "GET", "/admin/api/config", "", true, 200, R"("path":"/x/config.yaml")", "Content-Type",
       "application/json"},
      {"trust without token", "GET", "/admin/api/trust", "", false, 200, R"({"total":0,"paths":[]})", "", ""},
      {"trust head", "HEAD", "/admin/api/trust", "", false, 200, "", "", ""},
      {"audit", "GET", "/admin/api/audit?limit=abc&from=nonsense", "", true, 200, R"({"total":0,"entries":null})",
       "", ""},
      {"profiles", "GET", "/admin/api/profiles", "", true, 200, R"({"loaded":[],"all":[")",
       "", ""},
      {"preview missing", "GET", "/admin/api/profile/preview", "", true, 400, R"({"error":"missing ?name=\u003cprofile\u003e"})",
       "", ""},
      {"preview both", "GET", "/admin/api/profile/preview?name=both", "", true, 200,
       R"({"name":"both","kind":"trust+quarantine","paths":["/opt/both-trust","/opt/both-q"]})", "", ""},
      {"preview quarantine", "GET", "/admin/api/profile/preview?name=secrets", "", true, 200, R"("kind":"quarantine")", "", ""},
      {"preview unknown", "GET", "/admin/api/profile/preview?name=nope", "", true, 404,
       R"({"error":"no built-in profile named nope"})", "", ""},
      {"pending none", "GET", "/admin/api/pending", "", true, 200, R"({"total":0,"prompts":null})", "", ""},
      {"block none", "GET", "/admin/api/block", "", true, 200, R"({"total":0,"entries":null})", "", ""},
      {"quarantine none", "GET", "/admin/api/quarantine", "", true, 200, R"({"total":0,"entries":null})", "", ""},
      {"sessions", "GET", "/admin/api/sessions", "", true, 200, R"({"total":1,)", "", ""},
      {"sessions TRUE is not true", "GET", "/admin/api/sessions?include_closed=TRUE", "", true, 200, R"({"total":1,)", "", ""},
      {"sessions recent", "GET", "/admin/api/sessions?include_closed=true", "", true, 200,
       R"("closed_at":"2026-01-01T00:10:00Z","state":"closed")", "", ""},
      {"events without bus", "GET", "/admin/api/events", "", true, 503, "events bus unavailable\n", "", ""},
      {"reload", "POST", "/admin/api/reload", "{}", true, 204, "", "", ""},
      {"reload empty body", "POST", "/admin/api/reload", "", true, 204, "", "", ""},
      {"unlock", "POST", "/admin/api/unlock", "", true, 200, "{\"unlocked_for_seconds\":300}\n", "Content-Type",
       "application/json"},
      {"unblock without manager", "DELETE", "/admin/api/block", R"({"binary":"/b"})", true, 503,
       R"({"error":"block manager unavailable"})", "", ""},
      {"unblock empty", "DELETE", "/admin/api/block", R"({"binary":""})", true, 503, "", "", ""},
      {"unquarantine without manager", "DELETE", "/admin/api/quarantine", R"({"binary":"/b"})", true, 503,
       R"({"error":"quarantine manager unavailable"})", "", ""},
      {"remove absent trust", "DELETE", "/admin/api/trust", R"({"path":"/nope"})", true, 404,
       R"({"error":"path not in current trust set"})", "", ""},
      {"invalid trust", "POST", "/admin/api/trust", R"({"path":"relative"})", true, 400, "trust: must be", "", ""},
      {"unknown profile", "POST", "/admin/api/profile", R"({"name":"nope"})", true, 404,
       R"({"error":"unknown profile name"})", "", ""},
      {"profile not loaded", "DELETE", "/admin/api/profile", R"({"name":"both"})", true, 404,
       R"({"error":"profile not loaded"})", "", ""},
      {"quarantine paths none", "GET", "/admin/api/quarantine-paths", "", true, 200, "{\"total\":0,\"paths\":[]}\n",
       "Content-Type", "application/json"},
      {"quarantine path added", "POST", "/admin/api/quarantine-path", R"({"path":"/srv//secret-keys/"})", true, 204,
       "", "", ""},
      {"quarantine paths listed", "GET", "/admin/api/quarantine-paths", "", true, 200,
       R"({"total":1,"paths":[{"path":"/srv/secret-keys","sources":["user-added"]}]})", "", ""},
      {"quarantine path present", "POST", "/admin/api/quarantine-path", R"({"path":"/srv/secret-keys"})", true, 409,
       R"({"error":"path already in quarantine list"})", "", ""},
      {"quarantine path relative", "POST", "/admin/api/quarantine-path", R"({"path":"secret-keys"})", true, 400,
       R"({"error":"quarantine: path must be absolute"})", "", ""},
      {"quarantine path removed", "DELETE", "/admin/api/quarantine-path", R"({"path":"/srv/secret-keys"})", true, 204,
       "", "", ""},
      {"quarantine path absent", "DELETE", "/admin/api/quarantine-path", R"({"path":"/srv/secret-keys"})", true, 404,
       R"({"error":"path not in current quarantine set"})", "", ""},
      {"quarantine path 405", "GET", "/admin/api/quarantine-path", "", true, 405, "", "Allow", "DELETE, POST"},
      {"not found outside", "GET", "/adminx", "", true, 404, "", "", ""},
  };
  // Order counts for the quarantine-path rows: "/srv//secret-keys/" is added and stored as
  // "/srv/secret-keys", then listed with a total of 1, refused as present with 409, removed with
  // 204, and refused as absent with 404. Moving one of them changes the status the next ones get.
  for (const auto& c : kCases) {
    auto r = rig.Do(c.method, c.path, c.body, c.token);
    // A request that got no reply yields an empty result, and the lines below dereference it, so
    // the test has to stop here.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (!c.want_body.empty()) EXPECT_NE(r->body.find(c.want_body), std::string::npos) << c.name << ": " << r->body;
    if (!c.header.empty()) EXPECT_EQ(r->get_header_value(c.header), c.header_value) << c.name;
    // A HEAD reply carries the status and headers of the GET but no body, also when it is an error
    // such as the 404 for an unknown route.
    if (c.method == "HEAD") EXPECT_TRUE(r->body.empty()) << c.name;
  }
  // The unlock row's reply reports 300 seconds; this checks that the rig was given the same number
  // and not only told the client so.
  EXPECT_EQ(rig.unlocked.load(), 300);
  // Entries come oldest first, and reload is the first row expected to leave one. An entry written
  // by a read, a 404 or a 405 above it would take this place and fail the check.
  EXPECT_EQ(kinds(rig.Entries())[0], "admin.reload");
}

// The duplicate is found when the change runs, which is after the confirmation. Two requests
// therefore mean two prompts, although the second changes nothing.
TEST(Routes, ProfileAlreadyLoadedAsksFirstThen409) {
  Rig rig;
  auto approver = std::make_shared<testing::FakeApprover>();
  rig.srv->SetApprover(approver);
  // Loads the profile so that the same request below is a duplicate; it also shows that the
  // approver confirms unless told otherwise.
  ASSERT_EQ(rig.Do("POST", "/admin/api/profile", R"({"name":"both"})")->status, 204);
  auto r = rig.Do("POST", "/admin/api/profile", R"({"name":"both"})");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "{\"error\":\"profile already loaded\"}\n");
  EXPECT_EQ(approver->Asked(), 2u);
}

TEST(Routes, UnlockWithoutUnlockOperation) {
  // The argument leaves the server without an unlock operation. An approver is still set below, so
  // its absence cannot be the cause of the refusal.
  Rig rig(false);
  rig.srv->SetApprover(std::make_shared<testing::FakeApprover>());
  auto r = rig.Do("POST", "/admin/api/unlock");
  EXPECT_EQ(r->status, 503);
  // A missing approver is answered with 503 too, so the status alone would not tell the two apart;
  // the text does.
  EXPECT_NE(r->body.find("daemon stop isn't gated on this host"), std::string::npos);
}

// Who may call: the token, the Host and the Origin.
TEST(Access, TokenHostAndOriginRefusals) {
  Rig rig;
  // Holds the right token, so a 401 for the cookie row is due to where the token was sent and not
  // to its value.
  std::string cookie = "qv_admin=" + std::string(kToken);
  // Rows meant to test one header keep the rest valid. The Host and Origin rows on the API send
  // the right token, so their 403 cannot come from a missing one, and the bearer rows leave the
  // rig's token out, so only the value under test is presented.
  struct Case {
    std::string name, method, path;
    bool token;
    // Headers added to the request. A Host given here stands for the name the client believes it
    // is talking to; the connection itself still goes to the rig's loopback port.
    httplib::Headers extra;
    int status;
    std::string body;
  } kCases[] = {
      {"no token", "GET", "/admin/api/pending", false, {}, 401, "{\"error\":\"admin token required\"}\n"},
      {"wrong bearer", "GET", "/admin/api/config", false, {{"Authorization", "Bearer nope"}}, 401, ""},
      {"token of other length", "GET", "/admin/api/config", false, {{"Authorization", "Bearer " + std::string(kToken) + "0"}}, 401, ""},
      // A cookie would reach every server on this host name: none is read.
      {"token in a cookie", "GET", "/admin/api/pending", false, {{"Cookie", "a=b; " + cookie}}, 401, ""},
      {"stream needs token", "GET", "/admin/api/events", false, {}, 401, ""},
      {"report needs token", "GET", "/admin/api/audit/report", false, {}, 401, ""},
      {"change needs token", "POST", "/admin/api/trust", false, {}, 401, ""},
      {"trust change needs token", "DELETE", "/admin/api/trust", false, {}, 401, ""},
      {"quarantine paths need token", "GET", "/admin/api/quarantine-paths", false, {}, 401, ""},
      {"quarantine path change needs token", "POST", "/admin/api/quarantine-path", false, {}, 401, ""},
      {"unknown API route needs token", "GET", "/admin/api/nope", false, {}, 401, ""},
      {"foreign host", "GET", "/admin/api/trust", true, {{"Host", "evil.example:7425"}}, 403,
       "{\"error\":\"forbidden host\"}\n"},
      {"foreign host page", "GET", "/admin", false, {{"Host", "attacker.test"}}, 403, ""},
      {"localhost", "GET", "/admin/api/trust", true, {{"Host", "localhost:7425"}}, 200, ""},
      {"v6 loopback", "GET", "/admin/api/trust", true, {{"Host", "[::1]:7425"}}, 200, ""},
      {"cross origin", "POST", "/admin/api/reload", true, {{"Origin", "http://evil.example"}}, 403,
       "{\"error\":\"cross-origin request refused\"}\n"},
      {"null origin", "GET", "/admin/api/trust", true, {{"Origin", "null"}}, 403, ""},
      {"same origin", "POST", "/admin/api/reload", true, {{"Origin", "http://127.0.0.1:" + std::to_string(rig.port)}}, 204, ""},
      {"bad token link", "GET", "/admin?token=nope", false, {}, 401, ""},
  };
  // No approver is set in this test. Reload goes through without a confirmation, so for the two
  // POST rows that carry a token the Origin alone decides between 204 and 403.
  for (const auto& c : kCases) {
    auto r = rig.Do(c.method, c.path, "", c.token, c.extra);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    // An empty expected body means it is not checked; a given one must match whole, including the
    // closing newline.
    if (!c.body.empty()) EXPECT_EQ(r->body, c.body) << c.name;
  }

  // The page opens without a token, but one given in its address is checked: the wrong one in the
  // last row gets 401, the right one here gets 200.
  auto link = rig.Do("GET", "/admin?token=" + std::string(kToken), "", false);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 200);
  // Setting a cookie would make the browser send the token to other ports on this host name as
  // well.
  EXPECT_FALSE(link->has_header("Set-Cookie"));
  // The address of this page contains the token, and a browser may pass an address on as the
  // Referer of requests the page makes; this policy stops that.
  EXPECT_EQ(link->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(link->body.find(kToken), std::string::npos) << "the page takes the token from its address";
}

// What a connection to port answers to head sent alone (its body never
// comes), read until the server closes it; empty after 60 s.
std::string answerToHead(int port, const std::string& head) {
  // A plain socket is used because an HTTP client would send the body it announces, and the
  // callers need a request whose body stays out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port and address go into the structure in network byte order, hence htons here and htonl
  // below.
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
  // that would end the test program. A failed connect or a short send leaves the result empty,
  // which the callers' checks then report.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char buf[4096];
    // The limit covers the whole exchange, not a single read, and uses the steady clock so that a
    // change of the system time cannot stretch or cut it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Waits at most 100 ms at a time so that the deadline is looked at again even when nothing
      // arrives. A timeout and an interrupted poll both lead to another try.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the server closed the connection and a negative value is an error such as a
      // reset; both end the reading and keep the bytes received before.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// A request the token is not asked for takes no body: one announced is
// never waited for, and the request is answered from its head.
TEST(Access, RequestsWithoutTheTokenAreAnsweredFromTheirHead) {
  Rig rig;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
  // Ends with the blank line that closes a head, so the server sees a complete head with 60000
  // bytes of body still owed. A server that waited for them would answer nothing, as none are
  // sent.
  const std::string body = "Content-Type: application/json\r\nContent-Length: 60000\r\n\r\n";
  // The rows cover the different answers a head alone can get: 405 for a method the page does not
  // take, 400 for a body on a read, and 401 for a change sent without a token, which is refused
  // before its body is read.
  struct Case {
    const char* name;
    std::string head;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"a change of the page", "POST /admin HTTP/1.1\r\n" + host + body, "HTTP/1.1 405 ", "Method Not Allowed\n"},
      {"a change of a page path", "PUT /admin/x HTTP/1.1\r\n" + host + body, "HTTP/1.1 405 ", "Method Not Allowed\n"},
      {"the page with a body", "GET /admin HTTP/1.1\r\n" + host + body, "HTTP/1.1 400 ",
       "{\"error\":\"unexpected request body\"}\n"},
      {"the trust list with a body", "GET /admin/api/trust HTTP/1.1\r\n" + host + body, "HTTP/1.1 400 ",
       "{\"error\":\"unexpected request body\"}\n"},
      {"an API change", "POST /admin/api/trust HTTP/1.1\r\n" + host + body, "HTTP/1.1 401 ",
       "{\"error\":\"admin token required\"}\n"},
  };
  for (const auto& c : cases) {
    const std::string got = answerToHead(rig.port, c.head);
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.name << ": " << got;
    // The reply's body is compared at the end of what was received, which works because reading
    // goes on until the server closes and nothing follows the body.
    EXPECT_TRUE(got.ends_with(c.body)) << c.name << ": " << got;
  }
}

TEST(AdminToken, WrittenPrivateAndFreshEachTime) {
  base::TempDir dir;
  std::string path = dir.Join("admin-token");
  // The first write creates the file, so the second one below has to replace a token that is
  // already there.
  auto a = WriteAdminToken(path);
  // A name made beforehand beside the token stops no later write.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  // A directory now occupies the name with ".tmp" added. A writer that used this fixed name for
  // its temporary file could not open it and would fail here.
  auto b = WriteAdminToken(path);
  // Both results are checked before either is dereferenced. The message is evaluated only on
  // failure and picks the error of the call that failed, the first one if both did.
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  // The file holds the token and a newline, while the returned string has no newline; code that
  // reads the file must strip it before comparing.
  EXPECT_EQ(*base::ReadFile(path), *b + "\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits: 0100600 becomes
  // 0600, readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A bad body is refused before anyone is asked.
TEST(Gate, BadBodiesNeverPrompt) {
  // One Rig is enough for all rows because none of them may change anything; the checks after the
  // loop hold for the whole set.
  Rig rig;
  auto approver = std::make_shared<testing::FakeApprover>();
  rig.srv->SetApprover(approver);
  // The duplicate row shows why strictness matters: a parser that kept the last of two members
  // would add "/added" while the first one read "/shown". The deep row is well-formed, 40 arrays
  // inside one another, and is still refused. The large row carries 70 << 10, or 71680, letters
  // and gets 413 instead of 400.
  struct Case {
    std::string name, method, path, body;
    int status;
    // A substring of the reply. An empty one matches any body, since find("") returns 0, so the
    // 413 row checks the status alone.
    std::string want;
  } kCases[] = {
      {"empty", "POST", "/admin/api/trust", "", 400, R"({"error":"empty body"})"},
      {"blank", "POST", "/admin/api/trust", "  \n", 400, "empty body"},
      {"not json", "POST", "/admin/api/trust", "path=/x", 400, "decode JSON: "},
      {"array", "POST", "/admin/api/trust", R"(["/x"])", 400, "must be a JSON object"},
      {"unknown member", "DELETE", "/admin/api/trust", R"({"path":"/x","extra":1})", 400, R"(unknown field \"extra\")"},
      {"duplicate member", "POST", "/admin/api/trust", R"({"path":"/shown","path":"/added"})", 400,
       R"(duplicate field \"path\")"},
      {"wrong type", "POST", "/admin/api/profile", R"({"name":5})", 400, "must be a string"},
      {"null", "DELETE", "/admin/api/quarantine", R"({"binary":null})", 400, "must be a string"},
      {"two values", "POST", "/admin/api/trust", R"({"path":"/a"}{"path":"/b"})", 400, "decode JSON: "},
      {"deep", "POST", "/admin/api/trust", std::string(40, '[') + std::string(40, ']'), 400, "decode JSON: "},
      {"unlock with members", "POST", "/admin/api/unlock", R"({"seconds":9999})", 400, "unknown field"},
      {"too large", "POST", "/admin/api/trust", R"({"path":")" + std::string(70 << 10, 'a') + "\"}", 413, ""},
  };
  for (const auto& c : kCases) {
    auto r = rig.Do(c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_NE(r->body.find(c.want), std::string::npos) << c.name << ": " << r->body;
  }
  // Neither a prompt nor an audit entry may come from a body that could not be read, as there is
  // no change to describe yet.
  EXPECT_EQ(approver->Asked(), 0u);
  EXPECT_TRUE(rig.Entries().empty());
  EXPECT_EQ(rig.Do("GET", "/admin/api/trust")->body, "{\"total\":0,\"paths\":[]}\n");
}

TEST(Gate, OutcomesAndTheirAudit) {
  // Each row is one way the confirmation can end. Only the word "once" lets the change through;
  // the empty word counts as a refusal just as "deny" does.
  struct Case {
    std::string name;
    // False leaves the server with no approver at all, which gives 503 instead of the 401 of a
    // refused or failed confirmation, yet is audited as denied like them.
    bool approver;
    // The first is the answer the approver gives; the second, when not empty, is the error it
    // fails with, which the reply repeats after "passkey approval failed: ".
    std::string word, fail;
    int status;
    std::string body, kind;
    bool added;
  } kCases[] = {
      {"confirm", true, "once", "", 204, "", "admin.approved", true},
      {"cancel sends deny", true, "deny", "", 401, "{\"error\":\"passkey approval failed: operator declined approval\"}\n",
       "admin.denied", false},
      {"empty word", true, "", "", 401, "operator declined approval", "admin.denied", false},
      {"no passkey", true, "", "no registered passkeys — stop the daemon, run `quorvance register`, then restart", 401,
       "passkey approval failed: no registered passkeys", "admin.denied", false},
      {"no approver", false, "", "", 503, "{\"error\":\"passkey approval unavailable\"}\n", "admin.denied", false},
  };
  // Trust and quarantine paths change under the same confirmation.
  struct Change {
    // The first is the route changed with POST, the second the one read with GET to see the
    // effect; they differ for quarantine paths. The title appears in both the prompt and the audit
    // entry.
    std::string route, list, title;
  } kChanges[] = {
      {"/admin/api/trust", "/admin/api/trust", "add trust path"},
      {"/admin/api/quarantine-path", "/admin/api/quarantine-paths", "add quarantine path"},
  };
  // Two changes times five outcomes give ten runs. Each run has its own Rig, since a path added by
  // the confirm row would still be listed when a later row expects a total of 0.
  for (const auto& ch : kChanges) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(ch.route + ": " + c.name);
      Rig rig;
      auto approver = std::make_shared<testing::FakeApprover>();
      approver->word = c.word;
      approver->fail = c.fail;
      if (c.approver) rig.srv->SetApprover(approver);
      auto r = rig.Do("POST", ch.route, R"({"path":"/opt/tool","reason":"because"})");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << r->body;
      if (c.status != 204) EXPECT_NE(r->body.find(c.body), std::string::npos) << r->body;
      // Reads the list back through the server, so a reply of 401 or 503 that had still made the
      // change would be caught.
      auto listed = Json::parse(rig.Do("GET", ch.list)->body);
      EXPECT_EQ(listed["total"].get<int>(), c.added ? 1 : 0);
      auto es = rig.Entries();
      ASSERT_FALSE(es.empty());
      EXPECT_EQ(es[0].kind, c.kind);
      // The whole text is compared, so it also shows that the "because" sent as the request's
      // reason is not part of this entry.
      EXPECT_EQ(es[0].reason, ch.title + ": /opt/tool");
      // Without an approver the fake was not handed to the server and has nothing to show.
      if (c.approver) {
        ASSERT_EQ(approver->Asked(), 1u);
        EXPECT_EQ(approver->asked[0].title, "quorvance admin: " + ch.title);
        // The operator confirms the same text that the audit entry records, so the two can be
        // matched later.
        EXPECT_EQ(approver->asked[0].detail, ch.title + ": /opt/tool");
      }
    }
  }
}

// Knows one binary, "/q/<b>", whose angle brackets show where text is escaped and where it is not.
// Removing it does not shorten List, so the list can still be checked after the removal.
class FakeQuarantine : public QuarantineManager {
 public:
  std::vector<QuarantineRow> List() override { return {{"/q/<b>", "abc", 7, "2026-01-01T00:00:00Z"}}; }
  bool Remove(const std::string& b) override {
    // Recorded before the answer is worked out, so names that are not found are kept as well.
    removed.push_back(b);
    return b == "/q/<b>";
  }
  std::vector<std::string> removed;
};

// The summary names what the handler changes, binaries included.
TEST(Gate, SummaryShowsTheBinaryTheHandlerRemoves) {
  Rig rig;
  auto approver = std::make_shared<testing::FakeApprover>();
  auto q = std::make_shared<FakeQuarantine>();
  rig.srv->SetApprover(approver);
  rig.srv->SetQuarantine(q);
  EXPECT_EQ(rig.Do("DELETE", "/admin/api/quarantine", R"({"binary":"/q/<b>"})")->status, 204);
  // An unknown binary is still put to the operator: whether it is listed is learned only when
  // Remove is called after the confirmation, so this 404 costs a prompt.
  auto miss = rig.Do("DELETE", "/admin/api/quarantine", R"({"binary":"/other"})");
  EXPECT_EQ(miss->status, 404);
  EXPECT_EQ(miss->body, "{\"error\":\"binary not in quarantine list\"}\n");
  ASSERT_EQ(approver->Asked(), 2u);
  // The prompt holds the name as it was sent, without the escapes that the JSON list below uses
  // for the same brackets.
  EXPECT_EQ(approver->asked[0].detail, "un-quarantine binary: /q/<b>");
  // The names that reached the manager match those in the prompts, in order, including the one
  // that was not found.
  EXPECT_EQ(q->removed, (std::vector<std::string>{"/q/<b>", "/other"}));
  auto list = rig.Do("GET", "/admin/api/quarantine");
  EXPECT_EQ(list->body,
            "{\"total\":1,\"entries\":[{\"binary\":\"/q/\\u003cb\\u003e\",\"binary_hash\":\"abc\",\"pid\":7,"
            "\"quarantined_at\":\"2026-01-01T00:00:00Z\"}]}\n");
}

// A config.yaml changed by hand into something that no longer loads.
constexpr std::string_view kBroken = "# mid-edit\nquarantine: [/srv/keys\n";
// Only the start of the message is fixed; the parser's own account of the fault follows it, so
// tests compare with starts_with.
const std::string kCannotTakeIn = "config.yaml changed on disk since the daemon read it and cannot be taken in (load config: parse ";

// A change the file would refuse is refused, and audited as failed with its
// error, before the operator is asked to confirm it.
TEST(Gate, ChangesTheFileWouldRefuseAreRefusedBeforeTheAsk) {
  // Add and remove are both covered for paths and profiles. The removals name things that are not
  // present, so a 409 instead of a 404 shows that the file is checked before the entry is looked
  // up.
  struct Case {
    std::string method, path, body, summary;
  } kCases[] = {
      {"POST", "/admin/api/quarantine-path", R"({"path":"/srv/keys"})", "add quarantine path: /srv/keys"},
      {"DELETE", "/admin/api/quarantine-path", R"({"path":"/srv/keys"})", "remove quarantine path: /srv/keys"},
      {"POST", "/admin/api/trust", R"({"path":"/opt/tool"})", "add trust path: /opt/tool"},
      {"DELETE", "/admin/api/trust", R"({"path":"/opt/tool"})", "remove trust path: /opt/tool"},
      {"POST", "/admin/api/profile", R"({"name":"both"})", "add profile: both"},
      {"DELETE", "/admin/api/profile", R"({"name":"both"})", "remove profile: both"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Rig rig;
    auto approver = std::make_shared<testing::FakeApprover>();
    rig.srv->SetApprover(approver);
    // Written after the Rig has read its configuration, so the server holds a good one in memory
    // while the file has an unclosed list and no longer parses.
    ASSERT_TRUE(base::WriteFileAtomic(rig.core.config_path, kBroken));
    auto r = rig.Do(c.method, c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << r->body;
    // A reply without an "error" member gives an empty string here, which then fails the next
    // check instead of throwing.
    auto error = Json::parse(r->body).value("error", "");
    EXPECT_TRUE(error.starts_with(kCannotTakeIn)) << error;
    EXPECT_EQ(approver->Asked(), 0u);
    // The operator's unfinished edit must survive byte for byte; writing the configuration from
    // memory over it would lose it.
    EXPECT_EQ(base::ReadFile(rig.core.config_path).value_or(""), kBroken);
    auto es = rig.Entries();
    // Exactly one entry: with no prompt there is neither an approval nor a denial to record beside
    // the failure.
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].kind, "admin.failed");
    EXPECT_EQ(es[0].reason, c.summary + ": " + error);
  }
}

// Confirms, and runs something first: the operator's hand edit landing
// while the operator confirms.
class ApproverThatRuns : public Approver {
 public:
  // The callback may be empty, in which case the prompt is simply confirmed.
  explicit ApproverThatRuns(std::function<void()> during) : during_(std::move(during)) {}
  base::Result<auth::Assertion> Prompt(const base::Context&, const auth::PromptRequest&) override {
    // Counted before the callback runs, so a prompt is on the count whatever the callback does.
    ++asked;
    if (during_) during_();
    return auth::Assertion{.policy = "once"};
  }
  // Atomic because the server calls Prompt while it handles a request, and the test reads the
  // count from its own thread.
  std::atomic<int> asked{0};

 private:
  std::function<void()> during_;
};

// A confirmed change's approval is on record before it runs; one that then
// fails is audited again as failed, with its error; the reply carries the
// error.
TEST(Gate, AConfirmedChangeThatFailsIsAuditedAsFailed) {
  // The three rows fail after the confirmation for different reasons: the file breaks in the
  // meantime, the profile is already there, or the path is not. The first passes the check made
  // before the prompt because its file is still good at that time.
  struct Case {
    std::string name, method, path, body;
    bool break_file;  // the file stops loading while the operator confirms
    int status;
    std::string summary, error;  // the error: its start
  } kCases[] = {
      {"file broken during the ask", "POST", "/admin/api/quarantine-path", R"({"path":"/srv/keys"})", true, 409,
       "add quarantine path: /srv/keys", kCannotTakeIn},
      {"profile already loaded", "POST", "/admin/api/profile", R"({"name":"claude-code"})", false, 409,
       "add profile: claude-code", "profile already loaded"},
      {"absent path", "DELETE", "/admin/api/trust", R"({"path":"/opt/nothing"})", false, 404,
       "remove trust path: /opt/nothing", "path not in current trust set"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Loads the profile that the second row adds again, and gives the file known contents before
    // the copy below is taken.
    ASSERT_TRUE(rig.core.store->Mutate([](config::Config& d) {
      d.Profiles = {"claude-code"};
      return base::Ok();
    }));
    const std::string before = base::ReadFile(rig.core.config_path).value_or("");
    auto approver = std::make_shared<ApproverThatRuns>([&] {
      // ASSERT_TRUE returns from the lambda only, so a failed write is reported but the prompt is
      // still confirmed and the test goes on.
      if (c.break_file) ASSERT_TRUE(base::WriteFileAtomic(rig.core.config_path, kBroken));
    });
    rig.srv->SetApprover(approver);
    auto r = rig.Do(c.method, c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    auto error = Json::parse(r->body).value("error", "");
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(approver->asked.load(), 1);
    // A failed change leaves the file as it was: the broken text where the callback wrote it, and
    // otherwise the contents from before the request.
    EXPECT_EQ(base::ReadFile(rig.core.config_path).value_or(""), c.break_file ? std::string(kBroken) : before);
    auto es = rig.Entries();
    // Approval and failure are separate entries in that order, unlike a refusal before the prompt,
    // which leaves a single one.
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].kind, "admin.approved");
    EXPECT_EQ(es[0].reason, c.summary);
    EXPECT_EQ(es[1].kind, "admin.failed");
    EXPECT_EQ(es[1].reason, c.summary + ": " + error);
  }
}

// A change whose approval cannot be recorded is not made.
TEST(Gate, AChangeWhoseApprovalCannotBeRecordedIsNotMade) {
  struct Change {
    std::string route, list;
  } kChanges[] = {
      {"/admin/api/trust", "/admin/api/trust"},
      {"/admin/api/quarantine-path", "/admin/api/quarantine-paths"},
  };
  for (const auto& ch : kChanges) {
    SCOPED_TRACE(ch.route);
    Rig rig;
    auto approver = std::make_shared<testing::FakeApprover>();
    // The operator agrees, so the refusal that follows can only come from the audit log.
    approver->word = "once";
    rig.srv->SetApprover(approver);
    rig.srv->SetAudit(std::make_shared<core::testing::UnwritableAudit>());
    auto r = rig.Do("POST", ch.route, R"({"path":"/opt/tool"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_NE(r->body.find("audit log cannot be written; refusing changes unrecorded"), std::string::npos) << r->body;
    // The prompt has taken place by the time the approval is to be recorded, so the failure shows
    // up after one question and before the change.
    EXPECT_EQ(approver->Asked(), 1u);
    EXPECT_EQ(Json::parse(rig.Do("GET", ch.list)->body)["total"].get<int>(), 0);
  }
}

// A reload is recorded before what it reads takes effect: with the audit
// log unwritable it is refused with the gated changes' text and a file
// edited by hand stays out of force.
TEST(Routes, AReloadThatCannotBeRecordedIsNotMade) {
  Rig rig;
  rig.srv->SetAudit(std::make_shared<core::testing::UnwritableAudit>());
  // The store has not read this file yet; until a reload succeeds its trust path exists on disk
  // only.
  ASSERT_TRUE(base::WriteFileAtomic(rig.core.config_path, "trust:\n  - /opt/by-hand\n", 0644));
  auto r = rig.Do("POST", "/admin/api/reload", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503) << r->body;
  EXPECT_EQ(r->body, "{\"error\":\"audit log cannot be written; refusing changes unrecorded\"}\n");
  EXPECT_TRUE(rig.core.Doc().Trust.empty()) << "the hand-written file is not in force";

  // Recorded, it is made.
  rig.srv->SetAudit(rig.core.log);
  // The same request with the same file on disk; only the audit log differs, so it alone decides
  // between 503 and 204.
  r = rig.Do("POST", "/admin/api/reload", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << r->body;
  EXPECT_EQ(rig.core.Doc().Trust, std::vector<std::string>{"/opt/by-hand"});
  // The refused reload was sent to the unwritable log, so this log holds one entry, from the
  // reload that went through.
  EXPECT_EQ(kinds(rig.Entries()), std::vector<std::string>{"admin.reload"});
}

// "Reload from disk" on a sealed host sets a plain config.yaml aside, as a
// start does, and says what it did.
TEST(Routes, SealedReloadSaysWhatItDid) {
  Rig rig;
  // Attaching a keychain is what makes this host a sealed one; the key is 32 fixed bytes. It comes
  // before the plain file is written, so that file is met by the reload and not by the attaching.
  ASSERT_TRUE(rig.core.store->AttachKeychain(
      std::make_shared<const seal::Keychain>(*seal::Derive(std::string(32, 'k')))));
  const std::string by_hand = "trust:\n  - /opt/by-hand\n";
  ASSERT_TRUE(base::WriteFileAtomic(rig.core.config_path, by_hand, 0644));
  auto r = rig.Do("POST", "/admin/api/reload", "{}");
  ASSERT_TRUE(r);
  // A sealed host answers 200 with an account of what happened, where a plain one answers 204 with
  // no body to parse.
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = Json::parse(r->body);
  EXPECT_EQ(j.value("sealed", false), true);
  // What follows ".unsealed-" in the name is not fixed, so the test takes the name from the reply
  // and uses it for the checks on the message, the file and the audit entry.
  std::string aside = j.value("set_aside", "");
  EXPECT_TRUE(aside.starts_with(rig.core.config_path + ".unsealed-")) << r->body;
  EXPECT_EQ(j.value("message", ""), "Reloaded the sealed configuration. config.yaml was set aside as " + aside +
                                        ": it is not in force, as a sealed configuration is changed on this page or "
                                        "from a paired console.");
  EXPECT_FALSE(base::FileExists(rig.core.config_path));
  // The file was renamed and not discarded: its old name is gone and its contents are intact under
  // the new one, so the operator can still copy from it.
  EXPECT_EQ(base::ReadFile(aside).value_or(""), by_hand);
  EXPECT_TRUE(rig.core.Doc().Trust.empty()) << "the hand-written file is not in force";
  auto es = rig.Entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].kind, "admin.reload");
  EXPECT_EQ(es[0].reason, "sealed; config.yaml set aside as " + aside);

  // With the plain file out of the way a second reload has nothing to set aside: set_aside is null
  // instead of a name and the message changes, while the status stays 200.
  r = rig.Do("POST", "/admin/api/reload", "{}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "{\"sealed\":true,\"set_aside\":null,\"message\":\"Reloaded the sealed configuration. A sealed "
                     "host does not read config.yaml.\"}\n");
}

}  // namespace
}  // namespace quorvance::admin
