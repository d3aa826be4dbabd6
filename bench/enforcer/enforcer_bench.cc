// Cost of the kernel hooks on the hot syscalls, measured inside the test
// guest (bench/enforcer/run): an openat/close loop and a fork/exec loop, by an
// unwatched process and by a watched one on trusted targets, first with no
// programs attached and then with the enforcer started. Prints each time and
// the attached/unattached ratios.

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
int g_opens = 20000;
int g_execs = 200;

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

// Runs loop once in a child (watched through watch_with when given) and
// returns its wall time in milliseconds.
double timeLoop(void (*loop)(), Enforcer* watch_with) {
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
    std::fprintf(stderr, "bench loop failed (status %d)\n", st);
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
  quorvance::base::SetLogLevel(quorvance::base::Level::kWarn);
  fs::create_directories(kDir);
  { int fd = open(kFile.c_str(), O_WRONLY | O_CREAT, 0644); close(fd); }
  fs::copy_file("/bin/true", kBin, fs::copy_options::overwrite_existing);
  fs::permissions(kBin, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Children report their time through a shared scratch file on fds 3 and 4.
  std::string scratch = kDir + "/time";
  int wfd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (wfd < 0 || dup2(wfd, 3) < 0 || dup2(wfd, 4) < 0) return 1;

  // Rounds alternate between no programs and the started enforcer, so that
  // drift of the host's load hits both; each figure is the best round.
  const int rounds = 3;
  double open_free = 1e18, exec_free = 1e18, open_unwatched = 1e18, exec_unwatched = 1e18;
  double open_watched = 1e18, exec_watched = 1e18;
  for (int r = 0; r < rounds; r++) {
    open_free = std::min(open_free, timeLoop(openLoop, nullptr));
    exec_free = std::min(exec_free, timeLoop(execLoop, nullptr));
    auto e = Enforcer::New();
    if (!e) fail("enforcer", e.error());
    auto [ctx, cancel] = quorvance::base::WithCancel(quorvance::base::Context::Background());
    if (auto st = (*e)->Start(ctx, nullptr); !st) fail("start", st.error());
    if (auto st = (*e)->Trust({kFile, kBin}); !st) fail("trust", st.error());
    open_unwatched = std::min(open_unwatched, timeLoop(openLoop, nullptr));
    exec_unwatched = std::min(exec_unwatched, timeLoop(execLoop, nullptr));
    open_watched = std::min(open_watched, timeLoop(openLoop, e->get()));
    exec_watched = std::min(exec_watched, timeLoop(execLoop, e->get()));
    cancel();
    (void)(*e)->Close();
  }

  std::printf("loop              unattached_ms  attached_ms  ratio  target\n");
  auto row = [](const char* name, double base, double with, double target) {
    std::printf("%-17s %13.1f %12.1f %6.3f  <= %.2f\n", name, base, with, with / base, target);
  };
  std::printf("# %d openat/close, %d fork/exec per run, best of %d rounds\n", g_opens, g_execs, rounds);
  row("open unwatched", open_free, open_unwatched, 1.05);
  row("exec unwatched", exec_free, exec_unwatched, 1.05);
  row("open watched", open_free, open_watched, 1.30);
  row("exec watched", exec_free, exec_watched, 1.30);
  return 0;
}
