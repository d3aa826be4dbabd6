#include "enforcer/linux/fuse/fuse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include "base/fs.h"

namespace quorvance::enforcer::linux::fuse {
namespace {

using namespace std::chrono_literals;

class Deny : public Decider {
 public:
  base::Result<uint8_t> Decide(const base::Context&, const Request&) override {
    calls++;
    if (fail) return base::Fail("no broker");
    return uint8_t{0};
  }
  std::atomic<int> calls{0};
  bool fail = false;
};

bool isMounted(const std::string& path) {
  auto m = base::ReadFile("/proc/self/mountinfo");
  return m && m->find(" " + path + " ") != std::string::npos;
}

class FuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  }
  std::unique_ptr<Server> make(std::shared_ptr<Decider> d = std::make_shared<Deny>()) {
    auto s = Server::New(mnt(), std::move(d), 60s, &log_);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  std::string mnt() const { return dir_.Join("m/fuse-wait"); }
  base::TempDir dir_;
  std::shared_ptr<base::MemoryLogSink> sink_ = std::make_shared<base::MemoryLogSink>();
  base::Logger log_{sink_, base::Level::kDebug};
};

TEST_F(FuseTest, NewNeedsLogger) {
  EXPECT_EQ(Server::New(mnt(), std::make_shared<Deny>(), 60s, nullptr).error().message(),
            "fuse.New: Logger is required");
}

TEST_F(FuseTest, WaitFileAttributes) {
  auto deny = std::make_shared<Deny>();
  auto s = make(deny);
  ASSERT_TRUE(s->Start(base::Context::Background()));
  std::string wait = s->WaitFilePath();
  struct stat st{};
  ASSERT_EQ(::stat(wait.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0400));
  EXPECT_EQ(st.st_size, 1);

  struct Case {
    std::string name;
    size_t size;
    ssize_t want;
    int want_errno;
  } cases[] = {
      {"quorvance.verdict", 0, 1, 0},
      {"quorvance.verdict", 1, 1, 0},
      {"user.other", 1, -1, ENODATA},
      {"quorvance.verdictx", 0, -1, ENODATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " size " + std::to_string(c.size));
    unsigned char b = 0xaa;
    errno = 0;
    ssize_t n = ::getxattr(wait.c_str(), c.name.c_str(), c.size ? &b : nullptr, c.size);
    EXPECT_EQ(n, c.want);
    if (c.want < 0) {
      EXPECT_EQ(errno, c.want_errno);
    }
    if (c.size == 1 && c.want == 1) {
      EXPECT_EQ(b, 0);
    }
  }
  EXPECT_EQ(deny->calls.load(), 1);
  // The file opens (the module is handed this descriptor).
  int fd = ::open(wait.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  ASSERT_TRUE(s->Close());
  EXPECT_FALSE(isMounted(mnt()));
}

TEST_F(FuseTest, DeciderErrorDenies) {
  auto deny = std::make_shared<Deny>();
  deny->fail = true;
  auto s = make(deny);
  ASSERT_TRUE(s->Start(base::Context::Background()));
  unsigned char b = 0xaa;
  EXPECT_EQ(::getxattr(s->WaitFilePath().c_str(), "quorvance.verdict", &b, 1), 1);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(sink_->Contains("sleepable verdict deny")) << sink_->Text();
  (void)s->Close();
}

TEST_F(FuseTest, Lifecycle) {
  auto s = make();
  ASSERT_TRUE(s->Start(base::Context::Background()));
  EXPECT_EQ(s->Start(base::Context::Background()).error().message(), "fuse.Server: already started");
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(s->Start(base::Context::Background()).error().message(), "fuse.Server: Start after Close");
}

// A held descriptor keeps the mount busy: Close detaches it lazily and
// returns, and the holder gets an error instead of a hang.
TEST_F(FuseTest, CloseWithBusyMountIsBounded) {
  auto s = make();
  ASSERT_TRUE(s->Start(base::Context::Background()));
  std::string wait = s->WaitFilePath();
  int fd = ::open(wait.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto closed = std::async(std::launch::async, [&] { return s->Close(); });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(sink_->Contains("fuse unmount failed")) << sink_->Text();
  EXPECT_FALSE(isMounted(mnt()));
  unsigned char b;
  EXPECT_EQ(::fgetxattr(fd, "quorvance.verdict", &b, 1), -1);
  ::close(fd);
}

// A mount left by a prior instance is detached by the next Start, which
// mounts afresh: one whose server died (its /dev/fuse closed) answers
// ENOTCONN; one whose server still holds the device but never answers
// would hang any look at it, so Start must not look.
TEST_F(FuseTest, ReclaimsStaleMount) {
  for (bool server_hangs : {false, true}) {
    SCOPED_TRACE(server_hangs ? "server hangs" : "server died");
    ASSERT_TRUE(base::MakeDirs(mnt(), 0755));
    int dev = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    ASSERT_GE(dev, 0);
    std::string opts = "fd=" + std::to_string(dev) + ",rootmode=40000,user_id=0,group_id=0";
    ASSERT_EQ(::mount("quorvance-wait", mnt().c_str(), "fuse.quorvance", 0, opts.c_str()), 0) << strerror(errno);
    if (!server_hangs) {
      ::close(dev);
      dev = -1;
      struct stat st{};
      EXPECT_EQ(::stat(mnt().c_str(), &st), -1);
      EXPECT_EQ(errno, ENOTCONN);
    }
    auto s = make();
    auto started = std::async(std::launch::async, [&] { return s->Start(base::Context::Background()); });
    if (started.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "Start hangs on the stale mount";
      ::close(dev);  // aborts the stale connection, so the look returns
      dev = -1;
    }
    ASSERT_TRUE(started.get());
    if (dev >= 0) ::close(dev);
    auto lines = sink_->Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("reclaimed a stale sleepable wait-file mount from a prior instance") !=
                                     std::string::npos;
                            }),
              server_hangs ? 2 : 1)
        << sink_->Text();
    unsigned char b = 0xaa;
    EXPECT_EQ(::getxattr(s->WaitFilePath().c_str(), "quorvance.verdict", &b, 1), 1);
    (void)s->Close();
    EXPECT_FALSE(isMounted(mnt()));
  }
}

// A second daemon (another state directory, the same host-wide mount point)
// leaves the live daemon's mount alone and says why it cannot start its own.
TEST_F(FuseTest, ASecondServerLeavesTheLiveMount) {
  auto deny = std::make_shared<Deny>();
  auto first = make(deny);
  ASSERT_TRUE(first->Start(base::Context::Background()));
  auto second = make();
  auto st = second->Start(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the sleepable wait file at " + mnt() + " is served by another running daemon");
  EXPECT_EQ(sink_->Text().find("reclaimed a stale"), std::string::npos) << sink_->Text();
  (void)second->Close();
  // The first still answers on its own mount.
  EXPECT_TRUE(isMounted(mnt()));
  unsigned char b = 0xaa;
  EXPECT_EQ(::getxattr(first->WaitFilePath().c_str(), "quorvance.verdict", &b, 1), 1);
  EXPECT_GT(deny->calls.load(), 0);
  (void)first->Close();
  EXPECT_FALSE(isMounted(mnt()));
  // Once the first has gone, a new server takes the mount point.
  auto third = make();
  EXPECT_TRUE(third->Start(base::Context::Background()));
  (void)third->Close();
}

}  // namespace
}  // namespace quorvance::enforcer::linux::fuse
