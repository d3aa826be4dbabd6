#pragma once
// The intent plane's records and service: agents declare what they are
// about to do, ask a person to approve a plan in advance, and read what
// their session may do. The per-session intent log is read by the
// correlator. Nothing here talks to the kernel, the network or the disk.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace quorvance::intent {

using namespace std::chrono_literals;

inline constexpr base::Duration kDefaultTTL = 120s;
// Bounds on what one agent can make the daemon keep.
inline constexpr size_t kMaxUnconsumedPerSession = 1024;
inline constexpr size_t kMaxSessionBytes = 16 << 20;
inline constexpr size_t kMaxResources = 256;
inline constexpr size_t kMaxResourceBytes = 4096;
// Longest free text (rationale, summary, plan, why, ...).
inline constexpr size_t kMaxTextBytes = 16 * 1024;
// Consumed and expired intents are kept this long, then dropped.
inline constexpr base::Duration kSpentKeep = 10min;

inline constexpr base::Sentinel kErrNoApprover{"intent: no approver configured"};
inline constexpr base::Sentinel kErrTooManyIntents{"too many intents for this session"};

struct Intent {
  std::string id;
  std::string session_id;
  std::string action;
  std::vector<std::string> resources;
  bool resources_null = true;  // written as null when none were given
  std::string rationale;
  std::string origin;
  std::string originating_instruction;
  base::Time declared_at{};
  base::Duration ttl{};
  base::Time deadline{};
  bool consumed = false;
  base::Time consumed_at{};  // not on the wire

  bool Live(base::Time now) const { return !consumed && now < deadline; }
  bool Covers(const std::string& resource) const;
  std::string ToJSON() const;
};

struct DeclareIntentInput {
  std::string action;
  std::vector<std::string> resources;
  bool resources_null = true;
  std::string rationale;
  std::string originating_instruction;
  std::string origin;
  int64_t ttl_seconds = 0;
};

struct ScopeAsk {
  std::string resource;
  std::string action;
  std::string why;
};

struct RequestApprovalInput {
  std::string summary;
  std::string action;
  std::vector<std::string> resources;
  bool reversible = false;
  std::string plan;
  std::vector<ScopeAsk> scopes;
};

struct ApprovalRequest {
  std::string session_id;
  std::string summary;
  std::string action;
  std::vector<std::string> resources;
  bool reversible = false;
  std::string plan;
  std::vector<ScopeAsk> scopes;
};

struct ApprovalResult {
  bool approved = false;
  std::vector<std::string> granted;
  std::vector<std::string> denied;

  // The text shown to the agent.
  std::string AgentMessage() const;
  std::string ToJSON() const;
};

struct QueryPolicyOutput {
  std::string profile;
  std::string summary;
  std::vector<std::string> rules;
  std::vector<std::string> trusted;
  std::vector<std::string> quarantined;
  std::vector<std::string> approved_this_session;
  std::vector<std::string> network_allow;
  std::vector<std::string> network_deny;
  std::string network_default;

  std::string ToJSON() const;
};

// Decoders of the wire records. Unknown members are ignored; a member of the
// wrong type, or a record over the bounds above, is an error.
base::Result<DeclareIntentInput> ParseDeclareInput(std::string_view json);
base::Result<RequestApprovalInput> ParseApprovalInput(std::string_view json);
base::Result<Intent> ParseIntent(std::string_view json);
base::Result<ApprovalResult> ParseApprovalResult(std::string_view json);
base::Result<QueryPolicyOutput> ParseQueryPolicyOutput(std::string_view json);
// The bodies of POST /v0/intent and /v0/intent/approval: "pid" and the
// input's members at the same level.
std::string DeclareRequestJSON(int64_t pid, const DeclareIntentInput& in);
std::string ApprovalRequestJSON(int64_t pid, const RequestApprovalInput& in);

class Approver {
 public:
  virtual ~Approver() = default;
  virtual base::Result<ApprovalResult> Approve(const base::Context& ctx, const ApprovalRequest& req) = 0;
};

class PolicyView {
 public:
  virtual ~PolicyView() = default;
  virtual QueryPolicyOutput Active(const std::string& session_id) = 0;
};

// What the tool server calls; implemented over the broker's routes.
class ToolInvoker {
 public:
  virtual ~ToolInvoker() = default;
  virtual base::Result<Intent> Declare(const base::Context& ctx, const DeclareIntentInput& in) = 0;
  virtual base::Result<QueryPolicyOutput> QueryPolicy(const base::Context& ctx) = 0;
  virtual base::Result<ApprovalResult> RequestApproval(const base::Context& ctx, const RequestApprovalInput& in) = 0;
};

// The per-session intent log. Readers get copies.
class Log {
 public:
  Log() = default;
  void setClock(std::function<base::Time()> now);

  // Fills a zero TTL (120 s), declaration time (now) and deadline.
  // kErrTooManyIntents when the session holds its cap of unconsumed intents
  // or bytes.
  base::Status Add(Intent in);
  // Unconsumed intents of the session in declaration order, expired ones
  // included.
  std::vector<Intent> Candidates(const std::string& session_id) const;
  void Consume(const std::string& session_id, const std::string& intent_id);
  // Unconsumed intents of every session whose deadline is not after t.
  std::vector<Intent> Unfulfilled(base::Time t) const;
  // Drops intents consumed or expired more than kSpentKeep ago, and every
  // intent of a session that keep rejects.
  void Sweep(const std::function<bool(const std::string& session_id)>& keep);
  size_t Size(const std::string& session_id) const;

 private:
  struct SessionLog {
    std::vector<Intent> intents;
    size_t bytes = 0;
  };
  base::Time now() const;
  mutable std::shared_mutex mu_;
  std::function<base::Time()> now_;             // guarded by mu_
  std::map<std::string, SessionLog> sessions_;  // guarded by mu_
};

// Resources granted per session by approvals, for the policy view.
class SessionGrants {
 public:
  void add(const std::string& session_id, const std::vector<std::string>& resources);
  // Ascending byte order.
  std::vector<std::string> list(const std::string& session_id) const;
  void Sweep(const std::function<bool(const std::string& session_id)>& keep);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> m_;  // guarded by mu_
};

class Server {
 public:
  std::shared_ptr<Log> log;
  std::shared_ptr<Approver> approver;
  std::shared_ptr<PolicyView> policy;
  std::shared_ptr<SessionGrants> grants;  // swept with the log
  std::function<std::string()> id_gen;

  base::Result<Intent> DeclareIntent(const base::Context& ctx, const std::string& session_id,
                                     const DeclareIntentInput& in);
  base::Result<ApprovalResult> RequestApproval(const base::Context& ctx, const std::string& session_id,
                                               const RequestApprovalInput& in);
  QueryPolicyOutput QueryPolicy(const base::Context& ctx, const std::string& session_id);
  void Sweep(const std::function<bool(const std::string& session_id)>& keep);

 private:
  std::string nextID();
  std::atomic<uint64_t> seq_{0};
};

// "[a b]", as the agent texts print lists.
std::string ListText(const std::vector<std::string>& v);

}  // namespace quorvance::intent
