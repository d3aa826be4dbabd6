/*
 * Starts a complete admin server for a test and sends requests to it. The Rig constructor fills
 * the server's options, creates the server and passes its Handle and Admit to an HTTP front end on
 * a free port; Do then sends one request over a new connection. The fake approver and prompt list
 * are not attached by the Rig, so a test that needs them sets them itself. They lock around their
 * state because server threads and the test both use them.
 */
#pragma once
// An admin server mounted on the real approval server over loopback, with a
// real store and audit log in a temp dir and stand-ins for the daemon's
// approver, prompt list and managers.

#include <httplib.h>

#include <mutex>

#include "admin/core/testing.h"
#include "admin/server.h"
#include "auth/browser/approver.h"
#include "base/testing.h"

namespace quorvance::admin::testing {

// Answers with the given word, or fails with the given text.
class FakeApprover : public Approver {
 public:
  base::Result<auth::Assertion> Prompt(const base::Context&, const auth::PromptRequest& req) override {
    std::lock_guard l(mu);
    // Recorded before the failure check, so Asked counts prompts that fail as well.
    asked.push_back(req);
    if (!fail.empty()) return base::Fail(fail);
    return auth::Assertion{.policy = word};
  }
  size_t Asked() {
    std::lock_guard l(mu);
    return asked.size();
  }
  std::mutex mu;
  // Prompt reads word and fail under mu, so a test that changes them while a prompt may run must
  // hold mu too.
  std::string word = "once";
  std::string fail;
  std::vector<auth::PromptRequest> asked;  // guarded by mu
};

class FakePending : public PendingProvider {
 public:
  std::vector<PendingPrompt> Pending() override {
    std::lock_guard l(mu);
    // The count and the copy of the rows share one lock. Once Calls returns 1, the first snapshot
    // is fixed and a later Set cannot alter it.
    ++calls;
    return rows;
  }
  int Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  void Set(std::vector<PendingPrompt> r) {
    std::lock_guard l(mu);
    rows = std::move(r);
  }
  std::mutex mu;
  std::vector<PendingPrompt> rows;  // guarded by mu
  int calls = 0;                    // guarded by mu
};

class FakeConfig : public core::JSONReader {
 public:
  base::Result<std::string> JSON(const base::Context&) override {
    return std::string(R"({"path":"/x/config.yaml","config":null,"resolved":null})");
  }
};

// The constructor gives this token to the server and Do sends it, so the two must stay the same.
inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Rig {
  // Declared first, so the store and audit log it holds are destroyed after the server and the
  // front end.
  core::testing::Rig core;
  std::shared_ptr<Server> srv;
  std::unique_ptr<auth::browser::Authenticator> http;
  int port = 0;
  // Whole seconds of the last unlock, with fractions cut off: 1500 ms is stored as 1. It is atomic
  // because the callback may run on a server thread.
  std::atomic<int> unlocked{0};

  explicit Rig(bool with_unlock = true) {
    Options o;
    o.store = core.store;
    o.audit_log_path = core.audit_path;
    o.builtin_profiles = core::testing::kTrustProfiles;
    o.builtin_quarantine_profiles = core::testing::kQuarantineProfiles;
    o.config_json = std::make_shared<FakeConfig>();
    o.token = std::string(kToken);
    if (with_unlock) {
      // Captures this, so the Rig must stay where it was built. Without with_unlock the option
      // stays unset.
      o.unlock = [this](base::Duration d) -> base::Status {
        unlocked = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        return {};
      };
    }
    srv = std::make_shared<Server>(std::move(o));
    srv->SetAudit(core.log);
    port = base::testing::FreePort();
    // The handlers hold their own shared pointers to the server, so it lives at least as long as
    // they do.
    auto a = auth::browser::Authenticator::New(auth::browser::Config{
        "127.0.0.1:" + std::to_string(port), "", core.dir.Join("credentials.json"), base::Logger(std::make_shared<base::MemoryLogSink>(), base::Level::kError),
        [](const std::string&) -> base::Status { return {}; },
        [s = srv](const httplib::Request& q, httplib::Response& r) { s->Handle(q, r); },
        [s = srv](const httplib::Request& q, httplib::Response& r) { return s->Admit(q, r); }});
    http = std::move(*a);
    (void)http->Start(base::Context::Background());
  }
  ~Rig() {
    // Shutdown comes first because it ends open event streams, which would otherwise still hold
    // workers when Stop is called.
    srv->Shutdown();
    http->Stop();
  }

  httplib::Client Client() const {
    // A new client for each call, so concurrent requests from a test do not share a connection.
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }
  // One request; with_token adds the bearer header.
  httplib::Result Do(std::string method, std::string path, std::string body = "", bool with_token = true,
                     httplib::Headers extra = {}) const {
    httplib::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    if (!req.body.empty()) req.set_header("Content-Type", "application/json");
    if (with_token) req.set_header("Authorization", "Bearer " + std::string(kToken));
    for (auto& [k, v] : extra) req.set_header(k, v);
    return Client().send(req);
  }
  std::vector<audit::Entry> Entries() const { return core.Entries(); }
};

}  // namespace quorvance::admin::testing
