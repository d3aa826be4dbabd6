/*
 * Converts intent-plane records to and from JSON, keeps declared intents and granted resources per
 * session in memory, and serves agents' requests on top of both. Parsers run parseObject and then
 * typed getters that leave a field's default in place when its member is absent; the first error
 * ends the parse. Server turns a declaration into an Intent and stores it in Log, where it stays
 * until it is consumed or expires and is later purged. Log and SessionGrants each guard their
 * state with their own mutex, and Sweep must be called from outside to drop old entries.
 */
#include "intent/intent.h"

#include <algorithm>

#include <fmt/format.h>
#include "base/jsonlib.h"

#include "base/json.h"
#include "intent/glob.h"
#include "intent/wire.h"

namespace quorvance::intent {

namespace {

using Json = nlohmann::json;

// Parsing runs with exceptions off, so malformed text comes back as a discarded value and is
// turned into an error here.
base::Result<Json> parseObject(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  if (!j.is_object()) return base::Fail(fmt::format("expected a JSON object, got {}", j.type_name()));
  return j;
}

// An explicit null counts as absent, so the getters below treat {"action": null} and {} alike. The
// pointer refers into j and lives no longer than it.
const Json* member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// The limit counts bytes, not characters, and a text of exactly max bytes passes. When the member
// is absent, *out keeps what the caller put there.
base::Status getText(const Json& j, const char* key, std::string* out, size_t max = kMaxTextBytes) {
  const Json* v = member(j, key);
  if (!v) return base::Ok();
  if (!v->is_string()) return base::Fail(fmt::format("{}: expected a string, got {}", key, v->type_name()));
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() > max) return base::Fail(fmt::format("{} is longer than {} bytes", key, max));
  *out = s;
  return base::Ok();
}

base::Status getBool(const Json& j, const char* key, bool* out) {
  const Json* v = member(j, key);
  if (!v) return base::Ok();
  if (!v->is_boolean()) return base::Fail(fmt::format("{}: expected a boolean, got {}", key, v->type_name()));
  *out = v->get<bool>();
  return base::Ok();
}

base::Status getInt(const Json& j, const char* key, int64_t* out) {
  const Json* v = member(j, key);
  if (!v) return base::Ok();
  // Both signed and unsigned integers pass this test; a float does not, even one with a whole
  // value such as 3.0.
  if (!v->is_number_integer()) {
    // Not dump(): an agent's value may nest deeper than a recursive writer's stack.
    return base::Fail(fmt::format("{}: expected an integer, got {}", key, v->is_number() ? "number" : v->type_name()));
  }
  // Positive values parse as unsigned, so 9223372036854775808 gets this far and would turn
  // negative when converted to int64_t.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
    return base::Fail(fmt::format("{}: integer out of range", key));
  }
  *out = v->get<int64_t>();
  return base::Ok();
}

// Reads an array of strings under a count limit and a per-entry byte limit. After an error *out
// may hold the entries read so far, so callers must discard the record, as the parsers below do.
base::Status getList(const Json& j, const char* key, std::vector<std::string>* out, bool* was_null = nullptr,
                     size_t max_items = kMaxResources, size_t max_bytes = kMaxResourceBytes) {
  const Json* v = member(j, key);
  if (!v) return base::Ok();
  if (!v->is_array()) return base::Fail(fmt::format("{}: expected an array, got {}", key, v->type_name()));
  if (v->size() > max_items) return base::Fail(fmt::format("{}: more than {} entries", key, max_items));
  out->clear();
  for (const auto& e : *v) {
    if (!e.is_string()) return base::Fail(fmt::format("{}: expected strings, got {}", key, e.type_name()));
    const auto& s = e.get_ref<const std::string&>();
    if (s.size() > max_bytes) return base::Fail(fmt::format("{}: an entry is longer than {} bytes", key, max_bytes));
    out->push_back(s);
  }
  // Reached for an empty array too, which is how "resources": [] stays distinct from a missing or
  // null member.
  if (was_null) *was_null = false;
  return base::Ok();
}

// Returns from the enclosing function on error. The do/while makes it one statement, so it can
// stand as an unbraced loop body, as in ParseQueryPolicyOutput.
#define QV_TRY(expr)                                   \
  do {                                                 \
    if (auto st_ = (expr); !st_) return std::unexpected(st_.error()); \
  } while (0)

void list(base::JsonWriter& w, const char* key, const std::vector<std::string>& v, bool omit_empty = true) {
  if (omit_empty && v.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void declareMembers(base::JsonWriter& w, const DeclareIntentInput& in) {
  w.Member("action", in.action);
  w.Key("resources");
  // The flag decides, not the list: while resources_null is true, null is written even if
  // resources has entries. Code that fills the list must clear the flag as well.
  if (in.resources_null) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : in.resources) w.String(s);
    w.EndArray();
  }
  w.Member("rationale", in.rationale);
  // Members at their default are left out; the parser gives the same default back when they are
  // missing.
  if (!in.originating_instruction.empty()) w.Member("originating_instruction", in.originating_instruction);
  if (!in.origin.empty()) w.Member("origin", in.origin);
  if (in.ttl_seconds != 0) w.Member("ttl_seconds", in.ttl_seconds);
}

void approvalMembers(base::JsonWriter& w, const RequestApprovalInput& in) {
  w.Member("summary", in.summary).Member("action", in.action);
  // Unlike a declaration, this record has no null flag, so an empty list is written as [].
  w.Key("resources").BeginArray();
  for (const auto& s : in.resources) w.String(s);
  w.EndArray();
  w.Member("reversible", in.reversible);
  if (!in.plan.empty()) w.Member("plan", in.plan);
  if (!in.scopes.empty()) {
    w.Key("scopes").BeginArray();
    for (const auto& s : in.scopes) {
      w.BeginObject().Member("resource", s.resource);
      if (!s.action.empty()) w.Member("action", s.action);
      if (!s.why.empty()) w.Member("why", s.why);
      w.EndObject();
    }
    w.EndArray();
  }
}

// Approximate memory cost of one intent, used for the session byte limit. Log adds this value on
// insertion and subtracts it on removal, so nothing it counts may change while the intent is
// stored; Consume touches only the flag and the time, which leave the result unchanged.
size_t intentBytes(const Intent& in) {
  size_t n = sizeof(Intent) + in.id.size() + in.session_id.size() + in.action.size() + in.rationale.size() +
             in.origin.size() + in.originating_instruction.size();
  for (const auto& r : in.resources) n += r.size() + sizeof(std::string);
  return n;
}

}  // namespace

std::string ListText(const std::vector<std::string>& v) { return "[" + fmt::format("{}", fmt::join(v, " ")) + "]"; }

// Compares resources alone: an empty list covers nothing, and a consumed or expired intent still
// matches. Use Live for the state.
bool Intent::Covers(const std::string& resource) const {
  return std::any_of(resources.begin(), resources.end(),
                     [&](const std::string& g) { return MatchResource(g, resource); });
}

std::string Intent::ToJSON() const {
  base::JsonWriter w;
  w.BeginObject().Member("id", id).Member("session_id", session_id).Member("action", action);
  w.Key("resources");
  if (resources_null) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : resources) w.String(s);
    w.EndArray();
  }
  w.Member("rationale", rationale).Member("origin", origin);
  if (!originating_instruction.empty()) w.Member("originating_instruction", originating_instruction);
  w.Member("declared_at", base::FormatRFC3339Nano(declared_at));
  // Written as the bare tick count of base::Duration, which ParseIntent feeds straight back into a
  // Duration; both sides must keep the same unit.
  w.Member("ttl", static_cast<int64_t>(ttl.count()));
  w.Member("deadline", base::FormatRFC3339Nano(deadline));
  w.Member("consumed", consumed);
  w.EndObject();
  return w.Take();
}

std::string ApprovalResult::AgentMessage() const {
  // A refusal wins over whatever the lists hold, so granted entries are not shown when approved is
  // false.
  if (!approved) {
    return "not approved by operator — do NOT attempt these actions; report them as denied by the operator, not as "
           "failures";
  }
  // One denied entry is enough to make the approval partial. With granted empty, the text then
  // prints "[]" as the permitted set.
  if (!denied.empty()) {
    return fmt::format(
        "operator approved a SUBSET. GRANTED (attempt only these): {}. DENIED (do NOT attempt; report as denied by "
        "the operator, not as failures): {}",
        ListText(granted), ListText(denied));
  }
  if (granted.empty()) return "approved by operator";
  return "approved by operator: " + ListText(granted);
}

std::string ApprovalResult::ToJSON() const {
  base::JsonWriter w;
  w.BeginObject().Member("approved", approved);
  list(w, "granted", granted);
  list(w, "denied", denied);
  w.EndObject();
  return w.Take();
}

std::string QueryPolicyOutput::ToJSON() const {
  base::JsonWriter w;
  w.BeginObject().Member("profile", profile).Member("summary", summary);
  list(w, "rules", rules);
  list(w, "trusted", trusted);
  list(w, "quarantined", quarantined);
  list(w, "approved_this_session", approved_this_session);
  list(w, "network_allow", network_allow);
  list(w, "network_deny", network_deny);
  if (!network_default.empty()) w.Member("network_default", network_default);
  w.EndObject();
  return w.Take();
}

base::Result<DeclareIntentInput> ParseDeclareInput(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return std::unexpected(j.error());
  return DeclareInputFromJson(*j);
}

// Checks for an object again because callers may pass an already parsed value without going
// through ParseDeclareInput.
base::Result<DeclareIntentInput> DeclareInputFromJson(const nlohmann::json& jv) {
  if (!jv.is_object()) return base::Fail(fmt::format("expected a JSON object, got {}", jv.type_name()));
  const auto* j = &jv;
  DeclareIntentInput in;
  QV_TRY(getText(*j, "action", &in.action));
  QV_TRY(getList(*j, "resources", &in.resources, &in.resources_null));
  QV_TRY(getText(*j, "rationale", &in.rationale));
  QV_TRY(getText(*j, "originating_instruction", &in.originating_instruction));
  QV_TRY(getText(*j, "origin", &in.origin));
  QV_TRY(getInt(*j, "ttl_seconds", &in.ttl_seconds));
  return in;
}

base::Result<RequestApprovalInput> ParseApprovalInput(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return std::unexpected(j.error());
  return ApprovalInputFromJson(*j);
}

// Shares the getters' limits with declarations. No null flag is passed for resources, so a missing
// list and [] give the same record.
base::Result<RequestApprovalInput> ApprovalInputFromJson(const nlohmann::json& jv) {
  if (!jv.is_object()) return base::Fail(fmt::format("expected a JSON object, got {}", jv.type_name()));
  const auto* j = &jv;
  RequestApprovalInput in;
  QV_TRY(getText(*j, "summary", &in.summary));
  QV_TRY(getText(*j, "action", &in.action));
  QV_TRY(getList(*j, "resources", &in.resources));
  QV_TRY(getBool(*j, "reversible", &in.reversible));
  QV_TRY(getText(*j, "plan", &in.plan));
  if (const Json* s = member(*j, "scopes")) {
    if (!s->is_array()) return base::Fail(fmt::format("scopes: expected an array, got {}", s->type_name()));
    // Checked before the loop, so an oversized array is refused without copying any scope.
    if (s->size() > kMaxResources) return base::Fail(fmt::format("scopes: more than {} entries", kMaxResources));
    for (const auto& e : *s) {
      if (!e.is_object()) return base::Fail(fmt::format("scopes: expected objects, got {}", e.type_name()));
      ScopeAsk a;
      // A scope's resource gets the 4096-byte resource limit; its action and why get the
      // 16384-byte text limit.
      QV_TRY(getText(e, "resource", &a.resource, kMaxResourceBytes));
      QV_TRY(getText(e, "action", &a.action));
      QV_TRY(getText(e, "why", &a.why));
      in.scopes.push_back(std::move(a));
    }
  }
  return in;
}

// Reads what Intent::ToJSON writes, under the same limits as agent input. consumed_at is not part
// of the JSON and keeps its default even when consumed is true.
base::Result<Intent> ParseIntent(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return std::unexpected(j.error());
  Intent in;
  QV_TRY(getText(*j, "id", &in.id));
  QV_TRY(getText(*j, "session_id", &in.session_id));
  QV_TRY(getText(*j, "action", &in.action));
  QV_TRY(getList(*j, "resources", &in.resources, &in.resources_null));
  QV_TRY(getText(*j, "rationale", &in.rationale));
  QV_TRY(getText(*j, "origin", &in.origin));
  QV_TRY(getText(*j, "originating_instruction", &in.originating_instruction));
  std::string declared, deadline;
  QV_TRY(getText(*j, "declared_at", &declared));
  QV_TRY(getText(*j, "deadline", &deadline));
  for (auto [txt, dst] : {std::pair{&declared, &in.declared_at}, std::pair{&deadline, &in.deadline}}) {
    // A missing time keeps the default base::Time, which Log::Add takes as "not set"; a present
    // but malformed one fails the parse.
    if (txt->empty()) continue;
    auto t = base::ParseRFC3339(*txt);
    if (!t) return std::unexpected(t.error());
    *dst = *t;
  }
  int64_t ttl = 0;
  QV_TRY(getInt(*j, "ttl", &ttl));
  in.ttl = base::Duration(ttl);
  QV_TRY(getBool(*j, "consumed", &in.consumed));
  return in;
}

// A reply without "approved" reads as not approved, since the field starts false.
base::Result<ApprovalResult> ParseApprovalResult(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return std::unexpected(j.error());
  ApprovalResult r;
  QV_TRY(getBool(*j, "approved", &r.approved));
  // SIZE_MAX lifts both list limits, so these lists may exceed the 256 entries allowed in a
  // request.
  QV_TRY(getList(*j, "granted", &r.granted, nullptr, SIZE_MAX, SIZE_MAX));
  QV_TRY(getList(*j, "denied", &r.denied, nullptr, SIZE_MAX, SIZE_MAX));
  return r;
}

base::Result<QueryPolicyOutput> ParseQueryPolicyOutput(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return std::unexpected(j.error());
  QueryPolicyOutput o;
  QV_TRY(getText(*j, "profile", &o.profile, SIZE_MAX));
  QV_TRY(getText(*j, "summary", &o.summary, SIZE_MAX));
  std::pair<const char*, std::vector<std::string>*> lists[] = {{"rules", &o.rules},
                                                               {"trusted", &o.trusted},
                                                               {"quarantined", &o.quarantined},
                                                               {"approved_this_session", &o.approved_this_session},
                                                               {"network_allow", &o.network_allow},
                                                               {"network_deny", &o.network_deny}};
  // An error inside the loop returns from the whole function, not just from the loop.
  for (auto [k, v] : lists) QV_TRY(getList(*j, k, v, nullptr, SIZE_MAX, SIZE_MAX));
  QV_TRY(getText(*j, "network_default", &o.network_default, SIZE_MAX));
  return o;
}

std::string DeclareRequestJSON(int64_t pid, const DeclareIntentInput& in) {
  base::JsonWriter w;
  w.BeginObject().Member("pid", pid);
  declareMembers(w, in);
  w.EndObject();
  return w.Take();
}

std::string ApprovalRequestJSON(int64_t pid, const RequestApprovalInput& in) {
  base::JsonWriter w;
  w.BeginObject().Member("pid", pid);
  approvalMembers(w, in);
  w.EndObject();
  return w.Take();
}

// --- Log ---

void Log::setClock(std::function<base::Time()> now) {
  std::unique_lock lock(mu_);
  now_ = std::move(now);
}

// Takes no lock itself: callers must hold mu_, which guards now_ and cannot be locked again by the
// same thread. For that reason a clock set through setClock must not call back into the log.
base::Time Log::now() const { return now_ ? now_() : base::Now(); }

base::Status Log::Add(Intent in) {
  std::unique_lock lock(mu_);
  // Negative TTLs are replaced too. The order matters, as the deadline is built from the two
  // values before it: declared at 12:00:00 with TTL 0, an intent expires at 12:02:00. A deadline
  // already set is kept.
  if (in.ttl <= base::Duration::zero()) in.ttl = kDefaultTTL;
  if (in.declared_at == base::Time{}) in.declared_at = now();
  if (in.deadline == base::Time{}) in.deadline = in.declared_at + in.ttl;
  // Creates the entry for a new session, which the refusal below has to undo.
  SessionLog& s = sessions_[in.session_id];
  // Consumed intents are never candidates again: they make room first.
  if (s.intents.size() >= kMaxUnconsumedPerSession || s.bytes + intentBytes(in) > kMaxSessionBytes) {
    // Expired but unconsumed intents stay and still count against the limits; Sweep removes those.
    // The predicate runs once per intent, so the bytes are subtracted once.
    std::erase_if(s.intents, [&](const Intent& x) {
      if (x.consumed) s.bytes -= intentBytes(x);
      return x.consumed;
    });
  }
  // Same test after the purge. With 1024 stored, 300 of them consumed, 724 remain and the new
  // intent fits if the bytes allow it.
  if (s.intents.size() >= kMaxUnconsumedPerSession || s.bytes + intentBytes(in) > kMaxSessionBytes) {
    // Keeps a refused intent from leaving an empty session in the map.
    if (s.intents.empty()) sessions_.erase(in.session_id);
    return std::unexpected(base::Error(kErrTooManyIntents));
  }
  // Must precede the move, which may empty the strings being measured.
  s.bytes += intentBytes(in);
  s.intents.push_back(std::move(in));
  return base::Ok();
}

// Returns copies made under the shared lock, so a later Consume does not show in them. An unknown
// session gives an empty list.
std::vector<Intent> Log::Candidates(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  std::vector<Intent> out;
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return out;
  for (const auto& in : it->second.intents) {
    if (!in.consumed) out.push_back(in);
  }
  return out;
}

// Marks the first intent with this id and leaves it in the log. An unknown session or id is
// silently ignored.
void Log::Consume(const std::string& session_id, const std::string& intent_id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  for (auto& in : it->second.intents) {
    if (in.id == intent_id) {
      // Consuming again keeps the first time, from which Sweep counts the retention period.
      if (!in.consumed) in.consumed_at = now();
      in.consumed = true;
      return;
    }
  }
}

// Only reads: the same intents are returned again on later calls until they are consumed or swept.
// A deadline equal to t counts as passed, in line with Live.
std::vector<Intent> Log::Unfulfilled(base::Time t) const {
  std::shared_lock lock(mu_);
  std::vector<Intent> out;
  for (const auto& [id, s] : sessions_) {
    for (const auto& in : s.intents) {
      if (!in.consumed && in.deadline <= t) out.push_back(in);
    }
  }
  return out;
}

// An empty keep retains all sessions. It is called with mu_ held exclusively, so it must not use
// this log.
void Log::Sweep(const std::function<bool(const std::string&)>& keep) {
  std::unique_lock lock(mu_);
  const base::Time t = now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (keep && !keep(it->first)) {
      it = sessions_.erase(it);
      continue;
    }
    SessionLog& s = it->second;
    std::erase_if(s.intents, [&](const Intent& x) {
      // Retention starts at consumption or, for an unconsumed intent, at its deadline. With a
      // deadline of 12:00, a sweep at 12:09 keeps the intent and one at 12:10 drops it.
      base::Time spent = x.consumed ? x.consumed_at : x.deadline;
      bool drop = (x.consumed || x.deadline <= t) && t - spent >= kSpentKeep;
      if (drop) s.bytes -= intentBytes(x);
      return drop;
    });
    // Sessions left without intents go too, so the map does not grow with finished sessions.
    it = s.intents.empty() ? sessions_.erase(it) : std::next(it);
  }
}

// Counts consumed and expired intents that have not been purged yet, so it can exceed the number
// of Candidates.
size_t Log::Size(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? 0 : it->second.intents.size();
}

// --- SessionGrants ---

void SessionGrants::add(const std::string& session_id, const std::vector<std::string>& resources) {
  if (session_id.empty() || resources.empty()) return;
  std::lock_guard lock(mu_);
  auto& set = m_[session_id];
  for (const auto& r : resources) {
    // Blank entries are skipped and repeated grants merge in the set.
    if (!r.empty()) set.insert(r);
  }
  // Undoes the entry created above when all given resources were blank, as with {""}.
  if (set.empty()) m_.erase(session_id);
}

std::vector<std::string> SessionGrants::list(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(session_id);
  if (it == m_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void SessionGrants::Sweep(const std::function<bool(const std::string&)>& keep) {
  std::lock_guard lock(mu_);
  // As in Log::Sweep, an empty keep retains everything, and keep runs under the lock, so it must
  // not call back into this object.
  std::erase_if(m_, [&](const auto& kv) { return keep && !keep(kv.first); });
}

// --- Server ---

std::string Server::nextID() {
  if (id_gen) return id_gen();
  // fetch_add returns the old value, so ids start at "intent-1" and concurrent calls get different
  // numbers. The count belongs to this Server object.
  return fmt::format("intent-{}", seq_.fetch_add(1) + 1);
}

// Needs log to be set. Builds the complete record, including the default TTL and origin, and
// stores it under the caller's session_id, which the input cannot override.
base::Result<Intent> Server::DeclareIntent(const base::Context&, const std::string& session_id,
                                           const DeclareIntentInput& in) {
  const base::Time now = base::Now();
  Intent rec;
  rec.id = nextID();
  rec.session_id = session_id;
  rec.action = in.action;
  rec.resources = in.resources;
  rec.resources_null = in.resources_null;
  rec.rationale = in.rationale;
  rec.origin = in.origin.empty() ? "Unspecified" : in.origin;
  rec.originating_instruction = in.originating_instruction;
  rec.declared_at = now;
  // Seconds past what a duration holds count as the default, like any
  // other unusable value.
  rec.ttl = in.ttl_seconds > 0 && in.ttl_seconds < int64_t{1} << 33 ? base::Duration(std::chrono::seconds(in.ttl_seconds))
                                                                      : kDefaultTTL;
  // A ttl_seconds of 30 puts the deadline 30 seconds after now; 0, -5 or 8589934592 (2^33) puts it
  // 120 seconds after.
  rec.deadline = now + rec.ttl;
  // Add works on a copy. TTL, times and id are already set, so it has nothing to fill in and the
  // returned rec equals the stored intent.
  if (auto st = log->Add(rec); !st) return std::unexpected(st.error());
  return rec;
}

base::Result<ApprovalResult> Server::RequestApproval(const base::Context& ctx, const std::string& session_id,
                                                     const RequestApprovalInput& in) {
  if (!approver) return std::unexpected(base::Error(kErrNoApprover));
  // Filled by position: the order must follow the fields of ApprovalRequest, where swapped
  // neighbours of the same type would still compile.
  ApprovalRequest req{session_id, in.summary, in.action, in.resources, in.reversible, in.plan, in.scopes};
  if (req.resources.empty() && !in.scopes.empty()) {
    for (const auto& s : in.scopes) {
      if (!s.resource.empty()) req.resources.push_back(s.resource);
    }
  }
  // The answer is handed back unchanged; granted resources are not added to grants here.
  return approver->Approve(ctx, req);
}

QueryPolicyOutput Server::QueryPolicy(const base::Context&, const std::string& session_id) {
  // The return type has no room for an error, so a missing view is reported in the summary, with
  // the other fields empty.
  if (!policy) {
    QueryPolicyOutput o;
    o.summary = "no policy view configured";
    return o;
  }
  return policy->Active(session_id);
}

void Server::Sweep(const std::function<bool(const std::string&)>& keep) {
  // Both stores are optional here. Each asks keep separately under its own lock, one after the
  // other, so the two are not swept as one atomic step.
  if (log) log->Sweep(keep);
  if (grants) grants->Sweep(keep);
}

}  // namespace quorvance::intent
