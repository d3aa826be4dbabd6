/*
 * Tests the choice of mode and the module handshake, with the host's readiness faked through the
 * options. Cases that need a real mount run only as root with access to /dev/fuse; the rest run
 * anywhere. Where a mount is made, the verdict is read back through the file system, so the whole
 * path from the kernel to the decider is exercised.
 */
#include "daemon/sleepable.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/fs.h"

namespace quorvance::daemon {
namespace {

// Three outcomes are told apart: an error, success with a null server, and success with a running
// one. "auto" on a host that is not ready must give the second, "on" the first.
TEST(Sleepable, Modes) {
  struct Case {
    std::string mode;
    bool ready;
    bool want_server, want_err;
  } cases[] = {
      {"off", true, false, false},     {"", true, false, false},        {" OFF ", true, false, false},
      {"on", false, false, true},      {" ON ", false, false, true},    {"auto", false, false, false},
      {"whatever", false, false, false}, {"auto", true, true, false},   {"Sometimes", true, true, false},
  };
  bool can_mount = ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("mode '" + c.mode + "' ready " + std::to_string(c.ready));
    // Skips just the rows that would mount; the others return before a server is made.
    if (c.want_server && !can_mount) continue;
    base::TempDir dir;
    SleepableOptions o;
    o.mountpoint = dir.Join("fuse-wait");
    bool ready = c.ready;
    o.ready = [ready] { return std::pair<bool, std::string>{ready, "test kernel"}; };
    auto sink = std::make_shared<base::MemoryLogSink>();
    auto s = MaybeStartSleepableFUSE(base::Context::Background(), c.mode, nullptr,
                                     base::Logger(sink, base::Level::kDebug), o);
    EXPECT_EQ(!s, c.want_err);
    if (!s) {
      EXPECT_EQ(s.error().message(), "sleepable LSM not supported on this kernel: test kernel");
      continue;
    }
    EXPECT_EQ(*s != nullptr, c.want_server);
    if (*s) {
      // Starts as a value other than 0, so the check for 0 below proves that the call wrote the
      // byte.
      unsigned char b = 0xaa;
      EXPECT_EQ(::getxattr((*s)->WaitFilePath().c_str(), "quorvance.verdict", &b, 1), 1);
      EXPECT_EQ(b, 0);
      (void)(*s)->Close();
    }
  }
}

// Without a loadable module the hand-shake gives up with a warning that
// names it, and keeps neither the loader nor the wait file.
TEST(Sleepable, HandshakeWithoutModule) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::Logger log(sink, base::Level::kDebug);
  // A null server returns before the module is looked for, so this half needs no privileges and
  // runs ahead of the skip.
  auto none = MaybeRegisterKmod(base::Context::Background(), nullptr, log);
  EXPECT_FALSE(none.loader);
  EXPECT_EQ(none.wait_fd, -1);
  EXPECT_TRUE(sink->Contains("kmod handshake skipped")) << sink->Text();
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  base::TempDir dir;
  SleepableOptions o;
  o.mountpoint = dir.Join("fuse-wait");
  o.ready = [] { return std::pair<bool, std::string>{true, "test kernel"}; };
  // "no-device" is a name in a fresh directory where nothing creates it, so a module loaded on the
  // test host is not picked up.
  o.kmod = {dir.Join("no-device"), "false"};
  auto s = MaybeStartSleepableFUSE(base::Context::Background(), "auto", nullptr, log, o);
  // Both parts matter: auto mode can succeed with a null server, which would send the handshake
  // down the branch already tested above.
  ASSERT_TRUE(s && *s);
  auto hs = MaybeRegisterKmod(base::Context::Background(), s->get(), log, o);
  EXPECT_FALSE(hs.loader);
  EXPECT_EQ(hs.wait_fd, -1);
  EXPECT_TRUE(sink->Contains("kmod handshake: quorvance.ko unavailable; sleepable round-trip disabled"));
  EXPECT_TRUE(sink->Contains("quorvance.ko is not loaded"));
  (void)(*s)->Close();
}

}  // namespace
}  // namespace quorvance::daemon
