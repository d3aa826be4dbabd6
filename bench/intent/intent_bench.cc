// Resource-glob matching of the intent plane, as ratios against baselines
// measured in the same run:
//   - the six secret-file globs and a set of agent-style globs over real
//     path lists (/usr, /etc), against fnmatch(3) with FNM_PATHNAME on the
//     globs it can express (target: at most 2x its time);
//   - globs built to make a backtracking matcher explode ("**a**a…b**c",
//     "*a*a…b*c") over resources of 256 KiB, 512 KiB and 1 MiB (target:
//     linear growth, and under 50 ms at 1 MiB).

#include <fnmatch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "intent/glob.h"

namespace {

using Clock = std::chrono::steady_clock;

double bestMillis(int runs, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

std::vector<std::string> realPaths(size_t want) {
  std::vector<std::string> out;
  for (const char* root : {"/usr", "/etc", "/var/lib", "/home", "/root"}) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      out.push_back(it->path().string());
      if (out.size() >= want) return out;
    }
  }
  // Agent-shaped paths where the host has few files.
  for (size_t i = 0; out.size() < want; ++i) {
    out.push_back("/home/u" + std::to_string(i % 7) + "/src/project/pkg" + std::to_string(i % 13) + "/file" +
                  std::to_string(i) + (i % 5 == 0 ? ".pem" : ".go"));
  }
  return out;
}

struct Pair {
  const char* ours;
  const char* fn;  // the same set for fnmatch
  int flags;
};

}  // namespace

int main() {
  using quorvance::intent::MatchResource;
  const auto paths = realPaths(50000);
  std::printf("paths: %zu\n", paths.size());

  // Globs fnmatch can express exactly: "**" matches any text, as "*" does
  // without FNM_PATHNAME; "*" and "?" stay in one segment, as with it.
  const Pair kPairs[] = {
      {"**/.env", "*/.env", 0},
      {"**/.aws/**", "*/.aws/*", 0},
      {"**/.ssh/**", "*/.ssh/*", 0},
      {"**/secrets/**", "*/secrets/*", 0},
      {"/etc/*.conf", "/etc/*.conf", FNM_PATHNAME},
      {"/usr/bin/py*", "/usr/bin/py*", FNM_PATHNAME},
      {"/usr/lib/*/lib?.so*", "/usr/lib/*/lib?.so*", FNM_PATHNAME},
      {"/usr/share/doc/*/copyright", "/usr/share/doc/*/copyright", FNM_PATHNAME},
      {"/home/*/src/project/*/file1?.go", "/home/*/src/project/*/file1?.go", FNM_PATHNAME},
      {"/usr/include/*/*.h", "/usr/include/*/*.h", FNM_PATHNAME},
  };
  size_t ours_hits = 0, fn_hits = 0;
  double ours = bestMillis(5, [&] {
    ours_hits = 0;
    for (const auto& p : kPairs) {
      for (const auto& s : paths) ours_hits += MatchResource(p.ours, s);
    }
  });
  double fn = bestMillis(5, [&] {
    fn_hits = 0;
    for (const auto& p : kPairs) {
      for (const auto& s : paths) fn_hits += fnmatch(p.fn, s.c_str(), p.flags) == 0;
    }
  });
  std::printf("expressible globs: %zu matches (fnmatch %zu); ours %.2f ms, fnmatch %.2f ms, ratio %.2f (target <= 2)\n",
              ours_hits, fn_hits, ours, fn, ours / fn);

  // All six secret globs, as the correlator runs them on every judged event.
  const char* kSecret[] = {"**/.env", "**/.aws/**", "**/.ssh/**", "**/id_*", "**/*.pem", "**/secrets/**"};
  size_t secret_hits = 0;
  double secret = bestMillis(5, [&] {
    secret_hits = 0;
    for (const auto& s : paths) {
      for (const char* g : kSecret) {
        if (MatchResource(g, s)) {
          ++secret_hits;
          break;
        }
      }
    }
  });
  std::printf("six secret globs: %zu sensitive; %.1f ns per path\n", secret_hits, secret * 1e6 / paths.size());

  // The last literal ("b") is in no resource, so every quick check passes
  // and the whole resource is walked.
  std::string glob, star_glob;
  for (int i = 0; i < 20; ++i) {
    glob += "**a";
    star_glob += "*a";
  }
  glob += "b**c";
  star_glob += "b*c";
  for (const auto& [name, g] : {std::pair{"\"**a**a…b**c\"", glob}, std::pair{"\"*a*a…b*c\"", star_glob}}) {
    double prev = 0;
    for (size_t kib : {256, 512, 1024}) {
      std::string resource(kib * 1024, 'a');
      resource += "c";
      bool m = true;
      double t = bestMillis(3, [&] { m = MatchResource(g, resource); });
      std::printf("%s over %4zu KiB: %6.2f ms (match %d)", name, kib, t, m);
      if (prev > 0) std::printf(", growth x%.2f", t / prev);
      std::printf("%s\n", kib == 1024 ? " (target < 50 ms)" : "");
      prev = t;
    }
  }
  return 0;
}
