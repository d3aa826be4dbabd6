// Cost of the kernel hooks on the hot syscalls, measured inside the test
// guest (bench/enforcer/run): an openat/close loop, a fork/exec loop, a
// rename loop and a link/unlink loop, by an unwatched process and by a
// watched one on trusted targets, first with no programs attached and then
// with the enforcer started. Prints each time and the attached/unattached
// ratios with their targets.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "enforcer/linux/enforcer.h"

using quorvance::enforcer::linux::Enforcer;
namespace fs = std::filesystem;

namespace {

const std::string kDir = "/dev/shm/qv-bench";
const std::string kFile = kDir + "/target";
const std::string kBin = kDir + "/tool";
const std::string kNameA = kDir + "/name-a";
const std::string kNameB = kDir + "/name-b";
int g_opens = 20000;
int g_execs = 200;
int g_names = 20000;

void openLoop() {
  for (int i = 0; i < g_opens; i++) {
    int fd = open(kFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) _exit(1);
    close(fd);
  }
}

void execLoop() {
  for (int i = 0; i < g_execs; i++) {
    pid_t p = fork();
    if (p == 0) {
      char* argv[] = {const_cast<char*>(kBin.c_str()), nullptr};
      execv(kBin.c_str(), argv);
      _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) _exit(1);
  }
}

// Renames one file back and forth between two trusted names.
void renameLoop() {
  for (int i = 0; i < g_names; i++) {
    const std::string& from = i % 2 ? kNameB : kNameA;
    const std::string& to = i % 2 ? kNameA : kNameB;
    if (rename(from.c_str(), to.c_str()) != 0) _exit(100 + (errno & 0x3f));
  }
  if (g_names % 2 && rename(kNameB.c_str(), kNameA.c_str()) != 0) _exit(1);
}

// Gives the file a second trusted name and removes it again.
void unlinkLoop() {
  for (int i = 0; i < g_names; i++) {
    if (link(kNameA.c_str(), kNameB.c_str()) != 0 || unlink(kNameB.c_str()) != 0) _exit(100 + (errno & 0x3f));
  }
}

// Runs loop once in a child (watched through watch_with when given) and
// returns its wall time in milliseconds.
double timeLoop(const char* name, void (*loop)(), Enforcer* watch_with) {
  int go[2];
  if (pipe(go) != 0) std::exit(1);
  pid_t c = fork();
  if (c == 0) {
    close(go[1]);
    char b;
    if (read(go[0], &b, 1) != 1) _exit(1);
    auto t0 = std::chrono::steady_clock::now();
    loop();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    _exit(pwrite(3, &ms, sizeof(ms), 0) == sizeof(ms) ? 0 : 1);
  }
  close(go[0]);
  if (watch_with && !watch_with->Watch(static_cast<uint32_t>(c))) std::exit(1);
  (void)!write(go[1], "x", 1);
  close(go[1]);
  int st = 0;
  waitpid(c, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "bench loop %s (%s) failed (status %d)\n", name, watch_with ? "watched" : "unwatched", st);
    std::exit(1);
  }
  double ms = 0;
  if (pread(4, &ms, sizeof(ms), 0) != sizeof(ms)) std::exit(1);
  return ms;
}

void fail(const char* step, const quorvance::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", step, err.message().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_opens = std::atoi(argv[1]);
  if (argc > 2) g_execs = std::atoi(argv[2]);
  if (argc > 3) g_names = std::atoi(argv[3]);
  quorvance::base::SetLogLevel(quorvance::base::Level::kWarn);
  fs::create_directories(kDir);
  for (const auto& f : {kFile, kNameA}) {
    int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
    close(fd);
  }
  fs::remove(kNameB);
  fs::copy_file("/bin/true", kBin, fs::copy_options::overwrite_existing);
  fs::permissions(kBin, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Children report their time through a shared scratch file on fds 3 and 4.
  std::string scratch = kDir + "/time";
  int wfd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (wfd < 0 || dup2(wfd, 3) < 0 || dup2(wfd, 4) < 0) return 1;

  // Rounds alternate between no programs and the started enforcer, so that
  // drift of the host's load hits both; each figure is the best round.
  const int rounds = 5;
  struct Loop {
    const char* name;
    void (*run)();
    double free = 1e18, unwatched = 1e18, watched = 1e18;
  };
  Loop loops[] = {{"open", openLoop}, {"fork+exec", execLoop}, {"rename", renameLoop}, {"link+unlink", unlinkLoop}};
  for (int r = 0; r < rounds; r++) {
    for (auto& l : loops) l.free = std::min(l.free, timeLoop(l.name, l.run, nullptr));
    auto e = Enforcer::New();
    if (!e) fail("enforcer", e.error());
    auto [ctx, cancel] = quorvance::base::WithCancel(quorvance::base::Context::Background());
    if (auto st = (*e)->Start(ctx, nullptr); !st) fail("start", st.error());
    if (auto st = (*e)->Trust({kFile, kBin, kNameA, kNameB}); !st) fail("trust", st.error());
    for (auto& l : loops) {
      l.unwatched = std::min(l.unwatched, timeLoop(l.name, l.run, nullptr));
      l.watched = std::min(l.watched, timeLoop(l.name, l.run, e->get()));
    }
    cancel();
    (void)(*e)->Close();
  }

  std::printf("# %d openat/close, %d fork/exec, %d renames, %d link+unlink per run, best of %d rounds\n", g_opens,
              g_execs, g_names, g_names, rounds);
  std::printf("loop                   unattached_ms  attached_ms  ratio  target\n");
  auto row = [](const std::string& name, double base, double with, double target) {
    std::printf("%-22s %13.1f %12.1f %6.3f  <= %.2f%s\n", name.c_str(), base, with, with / base, target,
                with / base <= target ? "" : "  MISSED");
  };
  for (const auto& l : loops) {
    row(std::string(l.name) + " unwatched", l.free, l.unwatched, 1.05);
    row(std::string(l.name) + " watched", l.free, l.watched, 1.30);
  }
  return 0;
}
