#include "bpfsvc/bpfsvc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/testing.h"
#include "bpfcap/testing.h"

namespace quorvance::bpfsvc {
namespace {

namespace core = admin::core;
const base::Context kCtx = base::Context::Background();

const char* kTracepoint = R"(#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
SEC("tp/syscalls/sys_enter_execve") int on_exec(void *ctx) { bpf_printk("exec"); return 0; }
char LICENSE[] SEC("license") = "GPL";
)";
const char* kLSM = R"(#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
SEC("lsm/file_open") int deny_open(void *ctx) { return -1; }
char LICENSE[] SEC("license") = "GPL";
)";

// A line stream the test writes into through a pipe.
class PipeStream : public bpflines::LineStream {
 public:
  explicit PipeStream(int fd) : fd_(fd) {}
  ~PipeStream() override { close(fd_); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    ssize_t r = read(fd_, buf, n);
    if (r < 0) return base::ErrnoError("read", errno);
    return static_cast<size_t>(r);
  }
  base::Status Close() override {
    shutdown(fd_, SHUT_RDWR);
    return base::Ok();
  }

 private:
  int fd_;
};

// Opens a fresh socket pair per streamed Load; the test writes to the last.
struct Feeds {
  std::mutex mu;
  std::vector<int> writers;
  OpenTrace Opener() {
    return [this](bpfload::Held&) -> base::Result<bpflines::Opened> {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Fail("socketpair");
      std::lock_guard l(mu);
      writers.push_back(sv[1]);
      return bpflines::Opened{"ringbuf", "", std::make_unique<PipeStream>(sv[0])};
    };
  }
  void Write(const std::string& s) {
    std::lock_guard l(mu);
    (void)!write(writers.back(), s.data(), s.size());
  }
  ~Feeds() {
    for (int fd : writers) close(fd);
  }
};

core::BpfFile file(std::string name, std::string data) { return core::BpfFile{std::move(name), std::move(data)}; }

TEST(BpfService, BuildAndSaveOutcomes) {
  base::TempDir dir;
  Builder b(dir.Join("programs"), nullptr);
  auto denied = b.Build(kCtx, core::BpfBuildParams{{file("t.c", kTracepoint)}, "", "", "  \n"});
  ASSERT_TRUE(denied) << denied.error().message();
  EXPECT_TRUE(denied->compile_ok);
  EXPECT_EQ(denied->decision, "deny");
  EXPECT_TRUE(denied->note.starts_with("deny-by-default: no profile is loaded"));
  EXPECT_EQ(denied->programs.size(), 1u);

  auto bad_profile = b.Build(kCtx, core::BpfBuildParams{{file("t.c", kTracepoint)}, "", "", "{nope"});
  ASSERT_FALSE(bad_profile);
  EXPECT_TRUE(bad_profile.error().message().starts_with("parse profile JSON: ")) << bad_profile.error().message();

  auto broken = b.Build(kCtx, core::BpfBuildParams{{file("t.c", "int x = ;")}, "", "", ""});
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->compile_ok);
  EXPECT_NE(broken->compile_log.find("error"), std::string::npos);
  EXPECT_TRUE(broken->programs.empty());
  auto unsaved = b.Save(kCtx, core::BpfSaveParams{"broken", {file("t.c", "int x = ;")}, "", "", ""});
  ASSERT_TRUE(unsaved);
  EXPECT_FALSE(unsaved->saved);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("programs/broken")));

  // A mutate-class program is saved under deny-all with its decision.
  auto saved = b.Save(kCtx, core::BpfSaveParams{"denier", {file("l.c", kLSM)}, "", "", ""});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->saved);
  EXPECT_EQ(saved->build.cls, "mutate");
  auto load = b.Load(kCtx, core::BpfLoadParams{"denier", true});
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_FALSE(load->attached);
  EXPECT_EQ(load->decision, "hold-for-tap");
  EXPECT_EQ(load->note, "mutate-class: held for a hardware tap");
  EXPECT_EQ(b.Live(kCtx)->total, 0);

  auto got = b.Get(kCtx, core::BpfGetParams{"denier"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->files.at(0).data, kLSM);
  EXPECT_EQ(got->decision, "deny");
  auto never = b.Get(kCtx, core::BpfGetParams{"never"});
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->found);
  EXPECT_EQ(never->name, "never");
  auto list = b.List(kCtx);
  ASSERT_EQ(list->total, 1);
  EXPECT_EQ(list->programs[0].built_at.size(), 20u);  // whole seconds, "Z"

  for (const char* bad : {"..", "a/b", ""}) {
    EXPECT_FALSE(b.Load(kCtx, core::BpfLoadParams{bad, false})) << bad;
    EXPECT_FALSE(b.Get(kCtx, core::BpfGetParams{bad})) << bad;
    EXPECT_FALSE(b.Delete(kCtx, core::BpfDeleteParams{bad})) << bad;
  }
  auto gone = b.Detach(kCtx, core::BpfDetachParams{"not-live"});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->detached);
  auto trace = b.Trace(kCtx, core::BpfTraceParams{"not-live", 0});
  EXPECT_FALSE(trace->streaming);
  EXPECT_TRUE(trace->lines.empty());
  EXPECT_EQ(trace->latest, 0);
}

// Loading attaches in the kernel: run inside a mount namespace with tracefs.
TEST(BpfService, LiveProgramsAndTheirTraces) {
  base::TempDir dir;
  EXPECT_EQ(bpfcap::testing::InTracefs([&]() -> std::string {
              Feeds feeds;
              Builder b(dir.Join("programs"), feeds.Opener());
              auto saved = b.Save(kCtx, core::BpfSaveParams{"execs", {file("t.c", kTracepoint)}, "", "", ""});
              if (!saved || !saved->saved) return "save failed";
              auto l1 = b.Load(kCtx, core::BpfLoadParams{"execs", true});
              if (!l1) return "load: " + l1.error().message();
              if (!l1->attached || l1->note != "attached + live: [on_exec]" || l1->source != "ringbuf") {
                return "load result: " + l1->note;
              }
              std::string many;
              for (int i = 1; i <= 600; ++i) many += "line " + std::to_string(i) + "\r\n   \n\n";
              feeds.Write(many);
              if (!base::testing::Eventually([&] { return b.Trace(kCtx, {"execs", 0})->latest == 600; })) {
                return "600 lines never arrived";
              }
              auto t = *b.Trace(kCtx, {"execs", 0});
              if (t.lines.size() != 500 || t.lines.front().seq != 101 || t.lines.front().text != "line 101") {
                return "kept: " + std::to_string(t.lines.size()) + " first " + t.lines.front().text;
              }
              if (!b.Trace(kCtx, {"execs", 600})->lines.empty()) return "since 600 gave lines";
              auto poll = b.TracePoll({});
              if (poll.lines.size() != 500 || poll.next["execs"] != 600) return "poll";
              feeds.Write("one more\n");
              if (!base::testing::Eventually([&] { return b.TracePoll(poll.next).lines.size() == 1; })) return "poll again";

              // A reload keeps one entry, and its trace counts from 1 again.
              auto l2 = b.Load(kCtx, core::BpfLoadParams{"execs", true});
              if (!l2 || !l2->attached) return "reload";
              if (b.Live(kCtx)->total != 1) return "two live entries";
              feeds.Write("fresh\n");
              if (!base::testing::Eventually([&] { return b.Trace(kCtx, {"execs", 0})->latest == 1; })) {
                return "the reloaded trace did not restart at 1";
              }
              // Delete leaves the live program; Detach ends it.
              if (!b.Delete(kCtx, {"execs"})) return "delete";
              if (b.List(kCtx)->total != 0 || b.Live(kCtx)->total != 1) return "delete touched live";
              auto d = b.Detach(kCtx, {"execs"});
              if (!d || !d->detached || b.Live(kCtx)->total != 0) return "detach";
              return "";
            }),
            "");
}

}  // namespace
}  // namespace quorvance::bpfsvc
