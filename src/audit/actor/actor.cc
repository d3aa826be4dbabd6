#include "audit/actor/actor.h"

#include "audit/log.h"
#include "base/encoding.h"
#include "org/roster.h"

namespace quorvance::audit::actor {

Resolver::Resolver(std::string roster_path, Now now)
    : store_(std::move(roster_path)), now_(now ? std::move(now) : Now([] { return base::Clock::now(); })) {}

std::pair<std::shared_ptr<const org::Roster>, bool> Resolver::Roster() {
  std::lock_guard lock(mu_);
  auto t = now_();
  if (ok_ && t - read_at_ < kRefreshEvery) return {roster_, true};
  auto snap = store_.Snapshot();
  if (!snap) {
    // The time is left alone: the next call tries the file again.
    if (ok_) return {roster_, true};
    return {std::make_shared<const org::Roster>(), false};
  }
  roster_ = *snap;
  read_at_ = t;
  ok_ = true;
  return {roster_, true};
}

std::string Resolver::MemberID(std::string_view key) {
  if (key.size() != 32) return {};
  auto [r, ok] = Roster();
  if (!ok || !r) return {};
  auto m = org::MemberByTransport(*r, key);
  return m ? m->id : std::string();
}

std::string Resolver::MemberIDHex(std::string_view hex) {
  auto key = base::HexDecode(hex);
  if (!key) return {};
  return MemberID(*key);
}

std::string Resolver::ActorHex(std::string_view hex, std::string_view label) {
  return FormatActor(MemberIDHex(hex), label);
}

}  // namespace quorvance::audit::actor
