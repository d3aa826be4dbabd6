#pragma once
// Prompt push: every served peer connection has one pusher, through which
// the daemon puts an approval question to that console and gets its answer;
// the daemon-wide registry of pushers picks the consoles an agent's prompt
// goes to and tells every console when a prompt is settled.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "base/channel.h"
#include "base/log.h"
#include "transport/listener/owners.h"
#include "transport/mux/frame.h"

namespace quorvance::transport::listener {

inline constexpr base::Sentinel kErrPusherClosed{"prompt pusher closed"};
// Prompt ids one connection remembers having been pushed, so that it is told
// how they were settled.
inline constexpr size_t kMaxRememberedPrompts = 256;

// Sends one push frame (stream id 0) on the pusher's connection.
using PushFn = std::function<base::Status(mux::Op op, std::string_view payload)>;

class PusherRegistry;

class PromptPusher final : public auth::RemotePromptChannel {
 public:
  // admin: the peer is pinned (an operator console); only such consoles are
  // offered prompts of sessions without an owner.
  PromptPusher(PushFn push, base::Logger log, PusherRegistry* registry, std::string peer_key, bool admin);

  // Pushes the prompt (a fresh id when p.id is empty) and waits for this
  // console's answer, the end of ctx (its error; every console is told
  // "expired") or Close (an empty outcome, which approves nothing).
  base::Result<auth::RemotePromptOutcome> IssuePrompt(const base::Context& ctx, const auth::RemotePrompt& p) override;

  // A prompt.resolve payload that arrived on this pusher's own connection:
  // settles the prompt of that id when it was pushed here. A console cannot
  // settle a prompt that was put to another one. Malformed or unknown: false.
  bool RouteResolve(std::string_view payload);

  // Hands the answer to the waiter of id on this pusher; false when none.
  bool tryResolve(const std::string& id, const std::string& policy, const std::string& method);
  void pushResolved(const std::string& id, const std::string& policy);
  // Whether the prompt of id was pushed on this connection (the most recent
  // kMaxRememberedPrompts are remembered).
  bool pushedHere(const std::string& id) const;
  // Whether the prompt of id still waits for an answer on this connection.
  bool waitsFor(const std::string& id) const;
  void pushRosterChanged();
  // Final: waiting prompts end with an empty outcome, new ones are refused.
  void Close();

  const std::string& peerKey() const { return peer_key_; }
  bool admin() const { return admin_; }

  // Whether this console may see the rows of a duzo program, asked at every
  // push so that a grant given or taken away applies at once; unset: never.
  void SetAllowDuzo(std::function<bool(std::string_view program)> allow);
  bool allowDuzo(std::string_view program) const;
  base::Status pushDuzo(std::string_view payload) { return push_(mux::Op::kDuzoPush, payload); }

 private:
  using Queue = base::Channel<auth::RemotePromptOutcome>;

  const PushFn push_;
  const base::Logger log_;
  PusherRegistry* const registry_;
  const std::string peer_key_;
  const bool admin_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Queue>> pending_;  // guarded by mu_
  std::deque<std::string> pushed_;                          // oldest first; guarded by mu_
  bool closed_ = false;                                    // guarded by mu_
  std::function<bool(std::string_view)> allow_duzo_;       // guarded by mu_
};

// (keys that may approve an owner's prompts, whether exclusively).
using ApprovalResolver = std::function<std::pair<std::vector<std::string>, bool>(std::string_view owner_key)>;

class PusherRegistry final : public auth::RemotePromptIssuer {
 public:
  explicit PusherRegistry(std::shared_ptr<const OwnerTable> owners) : owners_(std::move(owners)) {}

  // Registration ids start at 1 and are never reused; a null pusher gives 0.
  uint64_t Add(std::shared_ptr<PromptPusher> p);
  void Remove(uint64_t id);
  // Installed once by the peer listener before it serves connections.
  void SetApprovalResolver(ApprovalResolver r);

  // Tells how a prompt was settled to the admin consoles and to the
  // connections it was pushed on; no other member hears of it.
  void broadcastResolved(const std::string& id, const std::string& policy);
  // A console went away before it answered: the others hear the prompt end,
  // except those it still waits on, which may yet answer it.
  void broadcastGone(const std::string& id);
  void BroadcastRosterChanged();

  // Sends one program's rows (each an encoded JSON object, oldest first)
  // as duzo pushes to every console allowed that program at this moment, in as
  // many frames as the frame limit needs. Returns the rows left out as too
  // large for a frame of their own.
  size_t PushDuzo(std::string_view fp, std::string_view program, const std::vector<std::string>& rows);

  // Only admin consoles count and are picked without a session owner: a
  // roster member's console cannot answer another's prompts.
  bool ApprovalExclusive(const std::string& session_id) override;
  int Connected() override;
  std::shared_ptr<auth::RemotePromptChannel> Pick() override;
  std::vector<std::shared_ptr<auth::RemotePromptChannel>> PickAllForSession(const std::string& session_id) override;
  std::shared_ptr<auth::RemotePromptChannel> PickForSession(const std::string& session_id) override;

 private:
  std::vector<std::shared_ptr<PromptPusher>> snapshot() const;
  ApprovalResolver resolver() const;

  const std::shared_ptr<const OwnerTable> owners_;
  std::atomic<uint64_t> pick_turn_{0};

  mutable std::mutex mu_;
  uint64_t seq_ = 0;                                          // guarded by mu_
  std::map<uint64_t, std::shared_ptr<PromptPusher>> by_;     // guarded by mu_
  ApprovalResolver resolve_approval_;                         // guarded by mu_
};

// The duzo push payloads {"fp","program","rows"} of one program's rows,
// each at most limit bytes, the rows in order and each in exactly one of
// them; a row that cannot fit even alone is left out and counted.
struct DuzoPushPayloads {
  std::vector<std::string> payloads;
  size_t dropped = 0;
};
DuzoPushPayloads DuzoPushFrames(std::string_view fp, std::string_view program, const std::vector<std::string>& rows,
                                size_t limit = mux::kMaxPayloadBytes);

// The approval devices of an owner from the roster: the approval-route,
// non-revoked device with a 32-byte key and the smallest id of the member
// the key belongs to ([its key], true); otherwise ([owner], false).
std::pair<std::vector<std::string>, bool> ResolveApproval(org::store::RosterStore* roster, std::string_view owner);

}  // namespace quorvance::transport::listener
