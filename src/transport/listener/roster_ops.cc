/*
 * Connects the roster ops of the peer link to the org store's handlers. Each request is passed on
 * with the key and admin flag of the link's peer, not with anything the payload claims. All
 * handlers share one set of ops, and a push that changed the roster is announced after its reply.
 */
#include "transport/listener/roster_ops.h"

#include "base/time.h"
#include "org/store/ops.h"
#include "transport/mux/frame.h"

namespace quorvance::transport::listener {

static_assert(org::store::kMaxReplyBytes == mux::kMaxPayloadBytes, "roster replies are sized to one mux frame");

void RegisterRosterOps(OpTable& t, RosterOps ops) {
  if (!ops.now) ops.now = [] { return base::UnixSeconds(base::Now()); };
  // Each handler holds a copy of this pointer, so the ops live as long as the table's handlers do.
  auto shared = std::make_shared<const RosterOps>(std::move(ops));
  auto caller = [](const Request& r) { return org::store::Caller{.key = r.peer.key, .admin = r.peer.admin}; };

  t.Set(mux::Op::kOrgPush, [shared, caller](const Request& r) {
    if (r.frame.stream_id == 0) {
      r.log.Warn("OpOrgPush arrived as push (stream id 0) — dropping");
      return;
    }
    auto res = org::store::HandleOrgPush(*shared->store, r.frame.payload, caller(r), shared->audit.get(), r.log,
                                         shared->now());
    // The peer gets its answer first, so it does not wait for the announcement or the hooks.
    r.Reply(res.reply);
    if (res.changed) {
      if (shared->registry) shared->registry->BroadcastRosterChanged();
      if (shared->on_changed) shared->on_changed(r);
    }
    // Outside the branch above, so a push that changed nothing still gets here.
    if (shared->after_push) shared->after_push(r);
  });

  t.Set(mux::Op::kOrgSlice, [shared, caller](const Request& r) {
    if (r.frame.stream_id == 0) {
      r.log.Warn("OpOrgSlice arrived as push (stream id 0) — dropping");
      return;
    }
    r.Reply(org::store::HandleOrgSlice(*shared->store, r.frame.payload, caller(r), r.log, shared->now()));
  });

  t.Set(mux::Op::kRosterPull, [shared, caller](const Request& r) {
    // A pull sent as a push has no stream to answer on: nothing to do.
    if (r.frame.stream_id == 0) return;
    r.Reply(org::store::HandleRosterPull(*shared->store, r.frame.payload, caller(r), r.log));
  });
}

}  // namespace quorvance::transport::listener
