// Classifying an operator's eBPF object as it grows: an object of 100,000
// tiny programs against one of 10,000 of the same programs, each calling a
// shared sub-program, read from a file as the gate reads it (target: at most
// 15x, where linear cost gives 10x), in processor time. Paired rounds, so a
// change in the machine's load falls on both terms alike.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/fs.h"
#include "../paired.h"
#include "bpfcap/bpfcap.h"
#include "bpfcap/synthetic.h"

namespace {

using namespace quorvance;

// The processor time of a child process classifying the object at path,
// -1 when it fails. Each classification starts in a fresh process, so that
// neither size finds the heap the other left grown and its pages mapped.
double classifySeconds(const std::string& path, size_t want) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(p[0]);
    timespec t0{}, t1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    auto r = bpfcap::Classify(path);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    double s = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    if (!r) {
      std::fprintf(stderr, "classify %s: %s\n", path.c_str(), r.error().message().c_str());
      s = -1;
    } else if (r->programs.size() != want) {
      std::fprintf(stderr, "classify %s: %zu programs, want %zu\n", path.c_str(), r->programs.size(), want);
      s = -1;
    }
    (void)!write(p[1], &s, sizeof s);
    _exit(0);
  }
  close(p[1]);
  double s = -1;
  if (read(p[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s = -1;
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return s;
}

}  // namespace

int main() {
  base::TempDir dir;
  constexpr size_t kSmall = 10'000, kLarge = 100'000;
  struct Shape {
    const char* name;
    size_t per_section;  // 0: all in one section
  };
  for (const Shape& s : {Shape{"one section", 0}, Shape{"100 programs a section", 100}}) {
    const std::string small = dir.Join("small.o"), large = dir.Join("large.o");
    size_t small_size = 0, large_size = 0;
    {
      auto small_bytes = bpfcap::testing::ManyPrograms(kSmall, s.per_section ? s.per_section : kSmall);
      auto large_bytes = bpfcap::testing::ManyPrograms(kLarge, s.per_section ? s.per_section : kLarge);
      small_size = small_bytes.size();
      large_size = large_bytes.size();
      if (!base::WriteFileAtomic(small, small_bytes) || !base::WriteFileAtomic(large, large_bytes)) {
        std::fprintf(stderr, "cannot write the objects under %s\n", dir.path().c_str());
        return 1;
      }
    }
    auto p = bench::RunPaired(
        5, [&] { return classifySeconds(large, kLarge); }, [&] { return classifySeconds(small, kSmall); });
    std::printf("%s: %zu programs (%zu bytes): %s\n", s.name, kLarge, large_size,
                bench::TermText(p.measured, "s of processor time").c_str());
    std::printf("%s: %zu programs (%zu bytes): %s\n", s.name, kSmall, small_size,
                bench::TermText(p.baseline, "s of processor time").c_str());
    std::printf("%s: %s\n", s.name, bench::RatioText(p, "<= 15.00").c_str());
  }
  return 0;
}
