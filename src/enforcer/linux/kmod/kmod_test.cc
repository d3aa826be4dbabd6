#include "enforcer/linux/kmod/kmod.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/subprocess.h"

namespace quorvance::enforcer::linux::kmod {
namespace {

// No kernel module can be loaded on the test host: Open is exercised up to
// its failures, and the ioctls against a device that refuses them.
TEST(Loader, OpenFailures) {
  base::TempDir dir;
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::Logger log(sink, base::Level::kDebug);
  struct Case {
    std::string name;
    Options opts;
    std::string err;
  } cases[] = {
      {"no device, modprobe fails", {dir.Join("missing-dev"), "false"},
       "quorvance.ko is not loaded; sleepable LSM round-trip unavailable, falling back to synchronous EPERM"},
      {"no device, no modprobe", {dir.Join("missing-dev"), dir.Join("no-modprobe")},
       "quorvance.ko is not loaded; sleepable LSM round-trip unavailable, falling back to synchronous EPERM"},
      {"no device after modprobe", {dir.Join("missing-dev"), "true"}, "open " + dir.Join("missing-dev") + " after modprobe: "},
      {"device not openable", {dir.path(), "true"}, "open " + dir.path() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Loader::Open(base::Context::Background(), log, c.opts);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().message().starts_with(c.err)) << l.error().message();
  }
  EXPECT_TRUE(sink->Contains("kernel module quorvance not installed")) << sink->Text();
  // It says what is missing, and sends nobody to build what this build lacks.
  EXPECT_TRUE(sink->Contains("this build ships none")) << sink->Text();
  for (const char* word : {"make -C", "C sources", "build it"}) EXPECT_FALSE(sink->Contains(word)) << word;
  EXPECT_TRUE(sink->Contains("component=kmod"));
}

// The real modprobe, where one is installed: this host has no module.
TEST(Loader, RealModprobeFails) {
  if (base::LookPath("modprobe").empty() && !base::FileExists("/usr/sbin/modprobe")) GTEST_SKIP() << "no modprobe";
  base::TempDir dir;
  auto l = Loader::Open(base::Context::Background(), base::Logger(), {dir.Join("quorvance-kmod"), "modprobe"});
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with("quorvance.ko is not loaded; ")) << l.error().message();
}

TEST(Loader, RegisterAndClose) {
  EXPECT_EQ(RegisterFD(nullptr, 3).error().message(), "kmod.Loader: not open");
  base::TempDir dir;
  std::string dev = dir.Join("dev");
  ASSERT_TRUE(base::WriteFileAtomic(dev, "", 0600));
  auto sink = std::make_shared<base::MemoryLogSink>();
  auto l = Loader::Open(base::Context::Background(), base::Logger(sink, base::Level::kDebug), {dev, "false"});
  ASSERT_TRUE(l) << l.error().message();
  // A regular file refuses the ioctl.
  auto st = (*l)->RegisterFD(7);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("ioctl SET_WAIT_FD(fd=7): ")) << st.error().message();
  EXPECT_TRUE((*l)->Close());
  EXPECT_TRUE((*l)->Close());
  EXPECT_EQ((*l)->RegisterFD(7).error().message(), "kmod.Loader: not open");
}

}  // namespace
}  // namespace quorvance::enforcer::linux::kmod
