/*
 * Picks peer machines, pulls the roster from each in turn and merges what comes back into the
 * local store. ConvergeLoop repeats such rounds on its own thread, and after a round that changed
 * something it tells connected peers once. Change is judged by comparing the encoded roster before
 * and after a merge, so a peer with nothing new causes no broadcast.
 */
#include "org/store/converge.h"

#include <set>

#include "base/jsonlib.h"

#include "base/encoding.h"
#include "org/codec.h"
#include "org/roster.h"

namespace quorvance::org::store {

namespace {

// Bounds one pull, so an unresponsive node cannot hold up the rest of the round for longer.
constexpr auto kPullTimeout = std::chrono::seconds(20);

}  // namespace

std::vector<Machine> ConvergeTargets(const Roster& r, std::string_view own_key) {
  std::vector<Machine> out;
  std::set<std::string, std::less<>> keys;
  auto add = [&](const Machine& m) {
    std::string_view k = View(m.key);
    // Besides unusable entries and this daemon itself, drops a key already taken, so one machine
    // is dialled once per round.
    if (k.size() != 32 || m.addr.empty() || k == own_key || keys.contains(k)) return;
    keys.insert(std::string(k));
    out.push_back(m);
  };
  for (auto& m : ActiveMachines(r)) {
    if (!m.relay_url.empty()) add(m);
  }
  if (RosterMeshOn(r)) {
    int hubs = 0;
    for (auto& m : Items(r.machines)) {
      if (!m.relay_url.empty()) continue;
      add(m);
      // The count rises even when add turned the machine down, so daemons holding the same roster
      // consider the same three.
      if (++hubs == 3) break;
    }
  }
  return out;
}

base::Result<bool> PullRosterFromNode(const base::Context& ctx, RosterStore& store, std::string_view addr,
                                      std::string_view remote_key, RosterDialer& dialer) {
  if (remote_key.size() != 32 || addr.empty() || remote_key == dialer.LocalKey()) return false;
  auto [pull_ctx, cancel] = base::WithTimeout(ctx, kPullTimeout);
  auto reply = dialer.PullRoster(pull_ctx, addr, remote_key);
  cancel();
  if (!reply) return std::unexpected(reply.error());
  std::string error, roster_b64;
  try {
    auto j = nlohmann::json::parse(*reply);
    if (!j.is_object()) return base::Fail("decode roster-pull reply");
    if (j.contains("error")) error = j.at("error").get<std::string>();
    if (j.contains("roster")) roster_b64 = j.at("roster").get<std::string>();
  } catch (const std::exception&) {
    return base::Fail("decode roster-pull reply");
  }
  if (!error.empty()) return base::Fail(error);
  // No roster and no error is an ordinary "nothing to merge", not a failure.
  if (roster_b64.empty()) return false;
  auto wire = base::Base64Decode(roster_b64);
  if (!wire) return base::Fail("decode roster-pull reply");
  auto incoming = DecodeRoster(*wire);
  if (!incoming) return std::unexpected(incoming.error());
  // Stays empty when there is no snapshot, so a first roster counts as a change.
  std::string before;
  if (auto snap = store.Snapshot()) before = Encode(**snap);
  auto merged = store.Merge(*incoming);
  if (!merged) return std::unexpected(merged.error());
  return Encode(*merged) != before;
}

ConvergeLoop::ConvergeLoop(RosterStore& store, RosterAnnouncer* announcer, base::Logger logger,
                           std::shared_ptr<RosterDialer> dialer, Options opts)
    : store_(store), announcer_(announcer), logger_(std::move(logger)), dialer_(std::move(dialer)), opts_(opts) {}

bool ConvergeLoop::RunRound(const base::Context& ctx) {
  auto snap = store_.Snapshot();
  if (!snap) return false;
  bool changed = false;
  for (auto& m : ConvergeTargets(**snap, dialer_->LocalKey())) {
    if (ctx.Done()) break;
    auto r = PullRosterFromNode(ctx, store_, m.addr, View(m.key), *dialer_);
    if (!r) {
      // One unreachable node does not end the round; the others are still asked.
      logger_.Debug("roster converge pull failed", {{"node", m.label}, base::ErrAttr(r.error())});
      continue;
    }
    changed = changed || *r;
  }
  if (changed) {
    logger_.Info("roster converged from a peer node");
    if (announcer_) announcer_->BroadcastRosterChanged();
  }
  return changed;
}

void ConvergeLoop::Start(const base::Context& ctx) {
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  stop_ = cancel;
  task_ = std::jthread([this, loop_ctx] {
    auto start = base::Clock::now();
    auto next = start + opts_.first;
    auto tick = start + opts_.every;
    while (true) {
      auto when = std::min(next, tick);
      if (loop_ctx.WaitUntil(when)) return;
      auto now = base::Clock::now();
      // The first deadline fires once. With the defaults, rounds fall at 8, 45 and 90 seconds
      // after the start. If a round lasts from 45 to 140, the missed ticks at 90 and 135 become
      // one round at 140, and the next tick is 180.
      if (now >= next) next = base::Clock::time_point::max();
      while (tick <= now) tick += opts_.every;
      RunRound(loop_ctx);
    }
  });
}

// Cancelling ends the wait and stops a running round before its next pull. The join must come
// before the members are destroyed, since the thread uses them through this.
void ConvergeLoop::Stop() {
  stop_();
  if (task_.joinable()) task_.join();
}

}  // namespace quorvance::org::store
