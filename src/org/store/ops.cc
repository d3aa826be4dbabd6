#include "org/store/ops.h"

#include <algorithm>

#include "audit/log.h"
#include "base/encoding.h"
#include "base/json.h"
#include "org/codec.h"
#include "org/roster.h"

namespace quorvance::org::store {

namespace {

std::string pushReply(std::string_view error, size_t members, size_t grants, std::string_view roster) {
  base::JsonWriter w;
  w.BeginObject();
  if (!error.empty()) w.Member("error", error);
  w.Member("members", static_cast<uint64_t>(members));
  w.Member("grants", static_cast<uint64_t>(grants));
  if (!roster.empty()) w.Member("roster", base::Base64Encode(roster));
  w.EndObject();
  return w.Take();
}

std::string errorReply(std::string_view error) {
  base::JsonWriter w;
  w.BeginObject().Member("error", error).EndObject();
  return w.Take();
}

std::string rosterReply(std::string_view roster) {
  base::JsonWriter w;
  w.BeginObject().Member("roster", base::Base64Encode(roster)).EndObject();
  return w.Take();
}

// A reply that does not fit one mux frame would never arrive: say so.
std::string fitFrame(std::string reply, std::string_view op, const base::Logger& logger) {
  if (reply.size() < kMaxReplyBytes) return reply;
  logger.Warn("roster reply exceeds one frame", {{"op", op}, {"bytes", reply.size()}});
  return errorReply("roster too large");
}

template <class T, class F>
std::set<std::string> idsOf(const std::vector<T>& v, F field) {
  std::set<std::string> out;
  for (auto& x : v) out.insert(field(x));
  return out;
}

void appendDiff(audit::Appender* audit, const std::set<std::string>& before, const std::set<std::string>& after,
                const std::string& actor, const char* kind, const char* scope, const char* reason, bool agent) {
  for (auto& id : after) {
    if (before.contains(id)) continue;
    audit::Entry e;
    e.kind = kind;
    if (agent) e.agent_id = id;
    e.scope = scope;
    e.target = id;
    e.reason = reason;
    e.actor = actor;
    (void)audit->Append(std::move(e));
  }
}

}  // namespace

std::string RosterPushActor(std::string_view peer_key, const Roster& merged) {
  if (peer_key.size() != 32) return {};
  auto m = MemberByTransport(merged, peer_key);
  return m ? m->id : std::string();
}

void EmitRosterDiff(audit::Appender* audit, std::string_view peer_key, const Roster& previous, const Roster& merged) {
  if (!audit) return;
  std::string member = RosterPushActor(peer_key, merged);
  std::string actor = member.empty() ? std::string() : audit::FormatActor(member, "");
  auto agent_id = [](const Agent& a) { return a.id; };
  auto member_id = [](const Member& m) { return m.id; };
  auto label = [](const Machine& m) { return m.label; };
  auto agents_before = idsOf(ActiveAgents(previous), agent_id), agents_after = idsOf(ActiveAgents(merged), agent_id);
  appendDiff(audit, agents_before, agents_after, actor, "agent.enrolled", "agent",
             "durable agent enrolled via admin roster push", true);
  appendDiff(audit, agents_after, agents_before, actor, "agent.removed", "agent",
             "durable agent revoked via admin roster push", true);
  auto members_before = idsOf(ActiveMembers(previous), member_id),
       members_after = idsOf(ActiveMembers(merged), member_id);
  appendDiff(audit, members_before, members_after, actor, "member.enrolled", "member",
             "member enrolled via admin roster push", false);
  appendDiff(audit, members_after, members_before, actor, "member.removed", "member",
             "member removed via admin roster push", false);
  auto machines_before = idsOf(Items(previous.machines), label), machines_after = idsOf(Items(merged.machines), label);
  appendDiff(audit, machines_before, machines_after, actor, "machine.added", "machine",
             "machine added to org via admin roster push", false);
  appendDiff(audit, machines_after, machines_before, actor, "machine.removed", "machine",
             "machine removed from org via admin roster push", false);
}

PushResult HandleOrgPush(RosterStore& store, std::string_view payload, const Caller& caller, audit::Appender* audit,
                         const base::Logger& logger, int64_t now) {
  auto incoming = DecodeRoster(payload);
  if (!incoming) return {pushReply("decode roster: " + incoming.error().message(), 0, 0, ""), false};
  Roster previous;
  if (auto snap = store.Snapshot()) previous = **snap;
  auto merged = store.Merge(*incoming);
  if (!merged) {
    logger.Warn("org push merge failed", {base::ErrAttr(merged.error())});
    return {pushReply(merged.error().message(), 0, 0, ""), false};
  }
  EmitRosterDiff(audit, caller.key, previous, *merged);
  RosterViews views(*merged);
  size_t members = views.ActiveMembers().active.size();
  size_t grants = views.At(now)->active.size();
  logger.Info("org roster pushed", {{"org", merged->org.id}, {"members", members}, {"grants", grants}});
  PushResult out;
  out.changed = Encode(previous) != Encode(*merged);
  // Members learn the counts; only administrators and the organisation's own
  // machines may read the whole merged roster back.
  std::string roster;
  if (caller.admin || IsOrgMachine(views, caller.key)) {
    auto gz = EncodeRosterGz(*merged);
    if (!gz) return {pushReply(gz.error().message(), 0, 0, ""), false};
    roster = std::move(*gz);
  }
  out.reply = fitFrame(pushReply("", members, grants, roster), "org.push", logger);
  return out;
}

std::string HandleOrgSlice(RosterStore& store, std::string_view payload, const Caller& caller,
                           const base::Logger& logger, int64_t now) {
  auto req = DecodeSliceRequest(payload);
  if (!req) return errorReply("decode request: " + req.error().message());
  std::string key;
  if (auto views = store.Views()) {
    auto m = MemberByTransport(**views, caller.key);
    if (m && !Items(m->keys).empty()) key = std::string(View(Items(m->keys).front()));
  }
  if (key.empty()) {
    if (auto s = req->Verify(); !s) return errorReply(s.error().message());
    // A signed request is a bearer token for the member's slice: it is good
    // only close to the time it was made.
    if (req->at > now + kSliceRequestWindowSec || req->at < now - kSliceRequestWindowSec) {
      return errorReply("slice request expired");
    }
    key = std::string(View(req->member));
  }
  auto views = store.Views();
  if (!views) return errorReply(views.error().message());
  Roster slice = MemberSlice(**views, key, now);
  return fitFrame(rosterReply(Encode(slice)), "org.slice", logger);
}

std::string HandleRosterPull(RosterStore& store, const Caller& caller, const base::Logger& logger) {
  auto views = store.Views();
  if (!views) return errorReply("roster unavailable");
  if (!caller.admin && !IsOrgMachine(**views, caller.key)) {
    logger.Warn("non-machine peer attempted a roster pull — refused");
    base::JsonWriter w;
    w.BeginObject().Member("error", "roster pull: authenticated org daemons only").Member("code", "forbidden").EndObject();
    return w.Take();
  }
  auto gz = EncodeRosterGz((*views)->roster());
  if (!gz) return errorReply("encode roster");
  return fitFrame(rosterReply(*gz), "roster.pull", logger);
}

}  // namespace quorvance::org::store
