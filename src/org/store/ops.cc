/*
 * Answers the roster requests of peers (push, slice and pull) and holds the client side of a pull
 * in parts. The handlers return a JSON reply with the roster in base64, and report failures inside
 * that reply under "error". Replies have to stay below kMaxReplyBytes: a push drops the roster, a
 * slice turns into an error, and a pull can be cut into numbered parts that FetchRoster joins and
 * checks against a digest. Pushed changes pass through EmitRosterDiff, which writes audit entries
 * during the merge.
 */
#include "org/store/ops.h"

#include <algorithm>

#include "audit/log.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/jsonlib.h"
#include "crypto/crypto.h"
#include "org/codec.h"
#include "org/roster.h"

namespace quorvance::org::store {

namespace {

// The roster member is left out when empty, so a caller who gets only the counts can tell that no
// roster was sent.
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

// The roster reply as part `part` of a roster sent in numbered parts.
std::string partReply(std::string_view gz, uint64_t part, uint64_t parts, std::string_view digest) {
  // The caller must have checked that part is below parts, as substr throws when it starts past
  // the end. The last part is cut short by substr: with ten bytes more than one full part, part 1
  // holds ten bytes.
  base::JsonWriter w;
  w.BeginObject()
      .Member("roster", base::Base64Encode(gz.substr(part * kRosterPartBytes, kRosterPartBytes)))
      .Member("part", part)
      .Member("parts", parts)
      .Member("digest", digest)
      .EndObject();
  return w.Take();
}

// Base64 writes 4 characters for every 3 bytes, rounded up; the 256 leave room for the JSON names,
// the numbers and the 64-character digest. Raising kRosterPartBytes too far fails the build here,
// not at run time.
static_assert(4 * ((kRosterPartBytes + 2) / 3) + 256 < kMaxReplyBytes, "a roster part fits one frame");

// The part a pull request asks for; nullopt for the one-frame form (any
// payload without a "part" member, as peers before parts send "{}").
base::Result<std::optional<uint64_t>> pullPart(std::string_view payload) {
  // A request for a part is short, so anything longer is not parsed at all.
  if (payload.size() > 256) return std::optional<uint64_t>{};
  // With exceptions off, broken JSON gives a discarded value, which is no object and so falls into
  // the one-frame form too.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) return std::optional<uint64_t>{};
  const nlohmann::json* p = base::FindMemberFold(j, "part");
  if (!p || p->is_null()) return std::optional<uint64_t>{};
  // A part that is present but negative, fractional, not a number or out of range is an error; it
  // does not fall back to the one-frame form.
  if (!p->is_number_unsigned() || p->get<uint64_t>() >= kMaxRosterParts) return base::Fail("roster pull: bad part");
  return std::optional<uint64_t>{p->get<uint64_t>()};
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

// Reports one direction only, what after has and before lacks. With before {a, b} and after {b, c}
// it writes c; the caller swaps the sets to get the removal of a.
void addDiff(std::vector<audit::Entry>& out, const std::set<std::string>& before, const std::set<std::string>& after,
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
    out.push_back(std::move(e));
  }
}

}  // namespace

// Looked up in the merged roster, so a member who first appears in this very push can still be
// named. A key of another length, or one no member uses, gives an empty actor.
std::string RosterPushActor(std::string_view peer_key, const Roster& merged) {
  if (peer_key.size() != 32) return {};
  auto m = MemberByTransport(merged, peer_key);
  return m ? m->id : std::string();
}

base::Status EmitRosterDiff(audit::Appender* audit, std::string_view peer_key, const Roster& previous,
                            const Roster& merged) {
  // Without an audit log nothing is recorded and the push goes ahead.
  if (!audit) return {};
  std::string member = RosterPushActor(peer_key, merged);
  std::string actor = member.empty() ? std::string() : audit::FormatActor(member, "");
  auto agent_id = [](const Agent& a) { return a.id; };
  auto member_id = [](const Member& m) { return m.id; };
  auto label = [](const Machine& m) { return m.label; };
  auto agents_before = idsOf(ActiveAgents(previous), agent_id), agents_after = idsOf(ActiveAgents(merged), agent_id);
  auto members_before = idsOf(ActiveMembers(previous), member_id),
       members_after = idsOf(ActiveMembers(merged), member_id);
  // Machines are compared as listed, agents and members as active. The label is the whole identity
  // here, so a changed record under the same label makes no entry.
  auto machines_before = idsOf(Items(previous.machines), label), machines_after = idsOf(Items(merged.machines), label);
  struct Diff {
    const std::set<std::string>& before;
    const std::set<std::string>& after;
    const char* kind;
    const char* scope;
    const char* reason;
    bool agent;
  } diffs[] = {
      {agents_before, agents_after, "agent.enrolled", "agent", "durable agent enrolled via admin roster push", true},
      {agents_after, agents_before, "agent.removed", "agent", "durable agent revoked via admin roster push", true},
      {members_before, members_after, "member.enrolled", "member", "member enrolled via admin roster push", false},
      {members_after, members_before, "member.removed", "member", "member removed via admin roster push", false},
      {machines_before, machines_after, "machine.added", "machine", "machine added to org via admin roster push",
       false},
      {machines_after, machines_before, "machine.removed", "machine",
       "machine removed from org via admin roster push", false},
  };
  std::vector<audit::Entry> entries;
  for (const auto& d : diffs) addDiff(entries, d.before, d.after, actor, d.kind, d.scope, d.reason, d.agent);
  // One append: a push refused part-way must not leave entries saying
  // some of its changes were made.
  if (!audit->AppendAll(std::move(entries))) return base::Fail(std::string(kRosterAuditUnwritable));
  return {};
}

PushResult HandleOrgPush(RosterStore& store, std::string_view payload, const Caller& caller, audit::Appender* audit,
                         const base::Logger& logger, int64_t now) {
  auto incoming = DecodeRoster(payload);
  if (!incoming) return {pushReply("decode roster: " + incoming.error().message(), 0, 0, ""), false};
  // The changes are on record before the file takes them.
  Roster previous;
  // The callback's status is handed back to Merge, so a failed audit write reaches the error path
  // below. It also keeps the stored roster, which is needed for the comparison after the merge.
  auto merged = store.Merge(*incoming, [&](const Roster& stored, const Roster& next) {
    previous = stored;
    return EmitRosterDiff(audit, caller.key, stored, next);
  });
  if (!merged) {
    logger.Warn("org push merge failed", {base::ErrAttr(merged.error())});
    return {pushReply(merged.error().message(), 0, 0, ""), false};
  }
  RosterViews views(*merged);
  size_t members = views.ActiveMembers().active.size();
  size_t grants = views.At(now)->active.size();
  logger.Info("org roster pushed", {{"org", merged->org.id}, {"members", members}, {"grants", grants}});
  PushResult out;
  // Compares encodings, so pushing what the store already holds is reported as unchanged.
  out.changed = Encode(previous) != Encode(*merged);
  // Members learn the counts; only administrators and the organisation's own
  // machines may read the whole merged roster back.
  std::string roster;
  if (caller.admin || IsOrgMachine(views, caller.key)) {
    auto gz = EncodeRosterGz(*merged);
    if (!gz) return {pushReply(gz.error().message(), 0, 0, ""), false};
    roster = std::move(*gz);
  }
  // A merged roster too large for the reply frame is left out, as for
  // members: the push itself succeeded, and the caller pulls the roster.
  out.reply = pushReply("", members, grants, roster);
  // Measured on the finished reply, since base64 and JSON add to the size of the roster.
  if (out.reply.size() >= kMaxReplyBytes) out.reply = pushReply("", members, grants, "");
  return out;
}

std::string HandleOrgSlice(RosterStore& store, std::string_view payload, const Caller& caller,
                           const base::Logger& logger, int64_t now) {
  auto req = DecodeSliceRequest(payload);
  if (!req) return errorReply("decode request: " + req.error().message());
  std::string key;
  // A caller whose transport key belongs to a member needs no signature: the first of that
  // member's keys selects the slice. Otherwise key stays empty and the signed request below has to
  // prove it.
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
  // The slice travels as the plain encoding and has no numbered parts, so one that is too large is
  // answered with an error.
  return fitFrame(rosterReply(Encode(slice)), "org.slice", logger);
}

std::string HandleRosterPull(RosterStore& store, std::string_view payload, const Caller& caller,
                             const base::Logger& logger) {
  auto views = store.Views();
  if (!views) return errorReply("roster unavailable");
  // Decided before the payload is looked at, so other peers learn nothing about the roster or its
  // size.
  if (!caller.admin && !IsOrgMachine(**views, caller.key)) {
    logger.Warn("non-machine peer attempted a roster pull — refused");
    base::JsonWriter w;
    w.BeginObject().Member("error", "roster pull: authenticated org daemons only").Member("code", "forbidden").EndObject();
    return w.Take();
  }
  auto part = pullPart(payload);
  if (!part) return errorReply(part.error().message());
  auto gz = EncodeRosterGz((*views)->roster());
  if (!gz) return errorReply("encode roster");
  std::string whole = rosterReply(*gz);
  // A roster that fits goes out whole even when a part was asked for; the reply then lacks
  // "parts", which FetchRoster takes as complete. Without a part in the request, an oversized
  // roster becomes the error from fitFrame.
  if (whole.size() < kMaxReplyBytes || !*part) return fitFrame(std::move(whole), "roster.pull", logger);
  // Each part is cut from a fresh encoding; the digest of the whole lets the
  // puller see that the roster changed between its requests.
  uint64_t parts = (gz->size() + kRosterPartBytes - 1) / kRosterPartBytes;
  if (parts > kMaxRosterParts) return errorReply("roster too large");
  // Parts count from 0. Two full parts and one byte round up to 3 parts, so 2 is the last valid
  // number and 3 is refused here.
  if (**part >= parts) return errorReply("roster pull: bad part");
  return partReply(*gz, **part, parts, crypto::Sha256Hex(*gz));
}

// Asks for the parts in order and returns them joined. Only a roster that changed between requests
// is tried again, three attempts in all; a failed request or a malformed reply ends the fetch at
// once.
base::Result<std::string> FetchRoster(const RosterRequest& request) {
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string whole, digest;
    uint64_t parts = 0;
    bool changed = false;
    // The count is unknown until the first reply, so parts == 0 lets the loop ask for part 0 and
    // the reply then sets the limit.
    for (uint64_t i = 0; parts == 0 || i < parts; ++i) {
      base::JsonWriter req;
      req.BeginObject().Member("part", i).EndObject();
      auto reply = request(req.Take());
      if (!reply) return std::unexpected(reply.error());
      auto j = nlohmann::json::parse(*reply, nullptr, false);
      // The one-frame form (a roster that fits, an error, or a peer that
      // knows no parts) is the whole answer.
      if (!j.is_object() || !j.contains("parts")) return reply;
      // A missing name gives null, which fails the type checks below; at() would throw instead.
      auto get = [&j](const char* k) {
        auto it = j.find(k);
        return it == j.end() ? nlohmann::json() : *it;
      };
      nlohmann::json jp = get("parts"), ji = get("part"), jr = get("roster"), jd = get("digest");
      // The reply must echo the part asked for, or chunks could be joined in the wrong order. The
      // upper bound keeps a peer from stretching the loop with a huge count.
      if (!jp.is_number_unsigned() || !ji.is_number_unsigned() || !jr.is_string() || !jd.is_string() ||
          ji.get<uint64_t>() != i || jp.get<uint64_t>() == 0 || jp.get<uint64_t>() > kMaxRosterParts) {
        return base::Fail("decode roster-pull reply");
      }
      // Part 0 fixes the count and digest for this attempt; a later part that differs was cut from
      // another roster.
      if (i == 0) {
        parts = jp.get<uint64_t>();
        digest = jd.get<std::string>();
      } else if (jp.get<uint64_t>() != parts || jd.get<std::string>() != digest) {
        changed = true;
        break;
      }
      auto chunk = base::Base64Decode(jr.get<std::string>());
      // An empty chunk is refused since a part always holds at least one byte. With the bound on
      // parts, this also limits how much can pile up in whole.
      if (!chunk || chunk->empty() || chunk->size() > kRosterPartBytes) return base::Fail("decode roster-pull reply");
      whole += *chunk;
    }
    // The parts so far are dropped with whole, and the next attempt begins again at part 0.
    if (changed) continue;
    // Both sides hash the compressed bytes, before base64. This catches a joined roster that
    // differs from the one announced, even if each part looked well formed.
    if (crypto::Sha256Hex(whole) != digest) return base::Fail("roster pull: parts do not match their digest");
    // Wrapped again as a one-frame reply, so the caller decodes both forms alike. It is not sent
    // as a frame here, so kMaxReplyBytes does not apply.
    return rosterReply(whole);
  }
  return base::Fail("roster pull: the roster kept changing between parts");
}

}  // namespace quorvance::org::store
