/*
 * Runs the dialer against a small server on the loopback address, over real Noise links.
 * PullServer answers pulls from one store while the tests pull into another, by hand or through
 * ConvergeLoop, and compare the two. Each store is declared before the server that reads it,
 * because the server keeps a reference. Who may pull is decided by the roster in the serving
 * store, so that store has to hold the caller's machine first.
 */
#include "transport/listener/roster_dialer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "base/fs.h"
#include "org/codec.h"
#include "org/store/ops.h"
#include "org/store/testing.h"
#include "org/testing.h"
#include "transport/dial/dial.h"
#include "transport/mux/router.h"

namespace quorvance::transport::listener {
namespace {

using org::testing::KeyFromSeed;
using org::testing::OrgFixture;
using org::testing::Transport;

// A stand-in for the peer listener: serves roster.pull on each accepted
// Noise link, with the caller's key as the listener would pass it.
class PullServer {
 public:
  PullServer(org::store::RosterStore& store, noise::Identity id) : store_(store) {
    // Port 0 lets the system pick a free port, which Addr() then reports. The empty key set does
    // not keep callers out at the handshake: the stranger in the first test gets through and is
    // refused by the pull handler.
    auto l = dial::Listen("tcp", "127.0.0.1:0", id, [] { return noise::AllowedKeys{}; });
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    loop_ = std::jthread([this] {
      while (true) {
        auto acc = listener_->Accept();
        if (!acc) {
          // Only a closed listener ends the loop. Any other error concerns a single connection,
          // and the next one is still accepted.
          if (acc.error().Is(noise::kErrClosed)) return;
          continue;
        }
        // The handler needs the router in order to reply, but a frame may arrive before NewRouter
        // has returned it. The handler therefore waits on this future, a shared one because get()
        // is called again for each request.
        auto ready = std::make_shared<std::promise<mux::Router*>>();
        auto fut = ready->get_future().share();
        org::store::Caller caller{acc->remote_static, false};
        auto router = mux::NewRouter(
            std::make_unique<mux::FramedConn>(std::move(acc->conn)), [this, fut, caller](mux::Frame fr) {
              // Stream id 0 marks a push, which has no stream to reply on.
              if (fr.op != mux::Op::kRosterPull || fr.stream_id == 0) return;
              (void)fut.get()->Reply(fr.stream_id, fr.op, org::store::HandleRosterPull(store_, fr.payload, caller, logger_));
            });
        ready->set_value(router.get());
        std::lock_guard lock(mu_);
        routers_.push_back(std::move(router));
      }
    });
  }
  // The order matters: closing makes Accept fail with kErrClosed, which lets the thread end; after
  // the join no router can be added, and the rest are dropped while the store and logger they use
  // still exist.
  ~PullServer() {
    (void)listener_->Close();
    loop_.join();
    std::lock_guard lock(mu_);
    routers_.clear();
  }
  std::string Addr() const { return listener_->Addr(); }

 private:
  org::store::RosterStore& store_;
  base::Logger logger_{std::make_shared<base::MemoryLogSink>(), base::Level::kDebug};
  std::unique_ptr<dial::Listener> listener_;
  std::mutex mu_;
  std::vector<std::unique_ptr<mux::Router>> routers_;  // guarded by mu_
  std::jthread loop_;
};

using org::store::testing::CountingAnnouncer;

TEST(NoiseRosterDialer, TwoDaemonsConvergeOverNoise) {
  base::TempDir dir;
  OrgFixture f;
  // Builds a roster with the organisation's record and whatever fn adds, so that a merge brings in
  // just that change.
  auto delta = [&](std::function<void(org::Roster&)> fn) {
    org::Roster r;
    r.org = f.roster.org;
    fn(r);
    return r;
  };
  base::Logger logger{std::make_shared<base::MemoryLogSink>(), base::Level::kDebug};
  org::store::RosterStore store(dir.Join("state/org-roster.cbor"));
  auto id_a = *noise::GenerateIdentity();
  auto id_b = *noise::GenerateIdentity();
  org::store::RosterStore store_b(dir.Join("b/org-roster.cbor"));
  PullServer server(store_b, id_b);
  org::Machine a = f.MakeMachine("a", id_a.public_key, f.admin);
  org::Machine b = f.MakeMachine("b", id_b.public_key, f.admin);
  // Known only now that the server listens. Both fields are set before the signing below, so that
  // the signature is made over the record that gets merged.
  b.addr = server.Addr();
  b.relay_url = "https://relay-b";
  (void)org::Sign(b, f.admin.private_key);
  f.roster.machines->push_back(a);
  f.roster.machines->push_back(b);
  ASSERT_TRUE(store.Merge(f.roster));
  ASSERT_TRUE(store_b.Merge(f.roster));
  // A finds B, which has an address, and leaves itself out. B finds no target, so changes can
  // travel only by A's pulls.
  ASSERT_EQ(org::store::ConvergeTargets(**store.Snapshot(), id_a.public_key).size(), 1u);
  EXPECT_TRUE(org::store::ConvergeTargets(**store_b.Snapshot(), id_b.public_key).empty());

  // B learns of alice; A's round pulls it and announces the change once.
  ASSERT_TRUE(store_b.Merge(delta([&](org::Roster& r) {
    r.members = std::vector<org::Member>{f.MakeMember("alice", KeyFromSeed(1), Transport(1))};
  })));
  CountingAnnouncer announcer;
  auto dialer = std::make_shared<NoiseRosterDialer>(id_a);
  org::store::ConvergeLoop loop(store, &announcer, logger, dialer, {});
  EXPECT_TRUE(loop.RunRound(base::Context::Background()));
  EXPECT_EQ(announcer.Count(), 1);
  EXPECT_EQ(org::Encode(**store.Snapshot()), org::Encode(**store_b.Snapshot()));
  // With both stores equal a round reports no change, and the announcement count stays at 1.
  EXPECT_FALSE(loop.RunRound(base::Context::Background()));
  EXPECT_EQ(announcer.Count(), 1);

  // A peer that is not an organisation machine is refused.
  NoiseRosterDialer stranger(*noise::GenerateIdentity());
  org::store::RosterStore store_c(dir.Join("c/org-roster.cbor"));
  // The stranger's key is in no roster. The link itself comes up, and the refusal is the handler's
  // answer to the pull.
  auto refused =
      org::store::PullRosterFromNode(base::Context::Background(), store_c, server.Addr(), id_b.public_key, stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "roster pull: authenticated org daemons only");

  // The loop's own timer runs rounds until its context ends.
  ASSERT_TRUE(store_b.Merge(delta([&](org::Roster& r) {
    r.members = std::vector<org::Member>{f.MakeMember("bob", KeyFromSeed(2), Transport(2))};
  })));
  org::store::ConvergeLoop timed(store, &announcer, logger, dialer,
                                 {std::chrono::milliseconds(1), std::chrono::hours(1)});
  timed.Start(base::Context::Background());
  // No round is run by hand here. The count stood at 1, so reaching 2 means that the loop fetched
  // bob by itself.
  EXPECT_TRUE(announcer.WaitFor(2));
  timed.Stop();
  EXPECT_EQ(announcer.Count(), 2);
}

// A pull returns the node's reply bytes as they came, and only from the key
// asked for: another key at the address fails the handshake.
TEST(NoiseRosterDialer, PullReturnsTheReplyOfTheKeyAsked) {
  base::TempDir dir;
  OrgFixture f;
  base::Logger logger{std::make_shared<base::MemoryLogSink>(), base::Level::kDebug};
  auto id_a = *noise::GenerateIdentity();
  auto id_b = *noise::GenerateIdentity();
  // Only the caller's machine is added: the pull handler looks for the caller, and the dialer is
  // given the server's key directly.
  f.roster.machines->push_back(f.MakeMachine("a", id_a.public_key, f.admin));
  org::store::RosterStore store_b(dir.Join("b/org-roster.cbor"));
  ASSERT_TRUE(store_b.Merge(f.roster));
  PullServer server(store_b, id_b);
  NoiseRosterDialer dialer(id_a);
  EXPECT_EQ(dialer.LocalKey(), id_a.public_key);

  auto reply = dialer.PullRoster(base::Context::Background(), server.Addr(), id_b.public_key);
  ASSERT_TRUE(reply) << reply.error().message();
  // The expected bytes come from calling the handler directly with the same caller, so whatever
  // the dialer added or changed would show.
  EXPECT_EQ(*reply, org::store::HandleRosterPull(store_b, "{}", {id_a.public_key, false}, logger));

  // Bounds the wait, so that a handshake that never finishes fails the pull instead of hanging the
  // test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto wrong = dialer.PullRoster(ctx, server.Addr(), (*noise::GenerateIdentity()).public_key);
  cancel();
  EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace quorvance::transport::listener
