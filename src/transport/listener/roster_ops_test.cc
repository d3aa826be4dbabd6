/*
 * Sends roster pushes through the registered handler and checks how often each hook runs and
 * whether an answer goes out. The cases share one store and two counters and run in order, so each
 * expected total includes the pushes before it, and moving or dropping a case can shift the later
 * totals.
 */
#include "transport/listener/roster_ops.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "org/codec.h"
#include "org/testing.h"
#include "transport/listener/testing.h"

namespace quorvance::transport::listener {
namespace {

using mux::Op;

// What follows an answered push: the change hook only when the roster
// changed, the after-push hook every time, a refused payload included.
TEST(RosterOps, HooksAfterAPush) {
  base::TempDir dir;
  auto store = std::make_shared<org::store::RosterStore>(dir.Join("org-roster.cbor"));
  int changed = 0, pushed = 0;
  OpTable t;
  RegisterRosterOps(t, {.store = store,
                        .on_changed = [&](const Request&) { ++changed; },
                        .after_push = [&](const Request&) { ++pushed; },
                        .now = [] { return int64_t{1'700'000'000}; }});
  org::testing::OrgFixture f;
  const std::string roster = *org::EncodeRosterGz(f.roster);

  struct Case {
    const char* name;
    uint32_t stream_id;
    std::string payload;
    int changed, pushed;  // totals after the case
  };
  const Case cases[] = {
      {"first push changes the roster", 3, roster, 1, 1},
      {"the same roster again changes nothing", 4, roster, 1, 2},
      {"a payload that does not decode", 5, "junk", 1, 3},
      {"a push sent as a push runs nothing", 0, roster, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link for each case, so Frames() counts this case's answers alone while the hook
    // counters carry over.
    testing::RecordingLink link;
    Request r{.peer = {.key = std::string(32, 'a'), .admin = true},
              .frame = mux::Frame{Op::kOrgPush, c.stream_id, c.payload},
              .link = link.link(),
              .log = base::Logger(std::make_shared<base::MemoryLogSink>(), base::Level::kDebug)};
    (*t.Find(Op::kOrgPush))(r);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(pushed, c.pushed);
    // Stream 0 stands for a frame sent as a push, which gets no answer; the other cases expect one
    // frame, the undecodable payload included.
    EXPECT_EQ(link.Frames().size(), c.stream_id == 0 ? 0u : 1u);
  }
}

}  // namespace
}  // namespace quorvance::transport::listener
