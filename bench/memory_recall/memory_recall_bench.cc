// `quorvance memory recall` over 10,000 local entries of 256 dimensions
// against the system Python's (/usr/bin/python3, never a shim first on the
// search path) json.load of the same file (target: at most 2x), and a
// recall through a fake cluster node with vec0 against the same KNN query
// sent by curl (target: at most 1.3x). Each in paired rounds, measured and
// baseline one right after the other: the median of the rounds' ratios and
// their spread.
//
// usage: memory_recall_bench [quorvance-binary] [rqlited-binary] [vec0.so]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "memory/memory.h"
#include "../paired.h"

using namespace quorvance;

namespace {

// Entry count and vector width are shared by the stored file, the cluster rows and the query
// embedding, so changing one of them here moves every part of the run together.
constexpr int kEntries = 10000;
constexpr int kDim = 256;
constexpr int kRuns = 7;
// Seals every entry in makeEntries and reaches the recall process hex-encoded through
// QUORVANCE_MEMORY_KEYS, so both sides must keep using this one value.
const std::string kKey(32, 'k');

constexpr const char* kPython = "/usr/bin/python3";

// Wall time of one child process from start to exit, so process startup is part of each figure. A
// run that cannot start or does not end ok stops the whole benchmark, which keeps failed runs out
// of the ratios.
double seconds(const base::RunOptions& opts) {
  auto start = std::chrono::steady_clock::now();
  auto r = base::RunProcess(opts);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r || !r->ok()) {
    std::fprintf(stderr, "run failed: %s %s\n", r ? r->err.c_str() : r.error().what(), opts.argv[0].c_str());
    std::exit(1);
  }
  return s;
}

// The target is only text for the printed line; missing it does not change the exit status.
void report(const char* what, const char* measured, const char* baseline, const bench::Paired& p,
            const char* target) {
  std::printf("%s: %s %s, %s %s; %s\n", what, measured, bench::TermText(p.measured, "s").c_str(), baseline,
              bench::TermText(p.baseline, "s").c_str(), bench::RatioText(p, target).c_str());
}

std::vector<memory::Entry> makeEntries() {
  // The fixed seed gives the same vectors on each run with the same standard library, so runs work
  // on like data.
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  std::vector<memory::Entry> out;
  for (int i = 0; i < kEntries; ++i) {
    memory::Entry e;
    char id[33];
    // 32 hex digits and the terminating NUL fill the 33 bytes exactly; i = 255 gives 30 zeros
    // followed by "ff".
    std::snprintf(id, sizeof id, "%032x", i);
    e.id = id;
    e.agent_id = "bench";
    e.kind = "note";
    e.created_at = 1700000000 + i;
    e.vector.resize(kDim);
    double sum = 0;
    for (auto& f : e.vector) {
      f = nd(rng);
      sum += double(f) * f;
    }
    // Divides by the Euclidean norm to leave a unit vector: (3, 4) has sum 25 and norm 5, and
    // becomes (0.6, 0.8).
    for (auto& f : e.vector) f = static_cast<float>(f / std::sqrt(sum));
    // The agent name must stay the one in QUORVANCE_AGENT below. The vectors are random and
    // unrelated to this text, so the run measures cost and not the quality of the matches.
    e.sealed = *memory::SealFor(kKey, "bench", "memory number " + std::to_string(i));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string qv = argc > 1 ? argv[1] : "./quorvance";
  std::string rqlited = argc > 2 ? argv[2] : "";
  std::string vec0 = argc > 3 ? argv[3] : "";
  base::TempDir dir;
  auto entries = makeEntries();
  std::string file = dir.Join("bench.json");
  if (!base::WriteFileAtomic(file, memory::EncodeEntries(entries))) return 1;
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                         {"QUORVANCE_BROKER", "http://127.0.0.1:1"},
                                         {"QUORVANCE_AGENT", "bench"},
                                         {"QUORVANCE_MEMORY_KEYS", base::HexEncode(kKey)},
                                         {"QUORVANCE_MEMORY_STORE", file}};
  const base::RunOptions recall = {.argv = {qv, "memory", "recall", "--json", "memory number"}, .env = env};
  const base::RunOptions py = {.argv = {kPython, "-c", "import json,sys; json.load(open(sys.argv[1]))", file}};
  (void)seconds(recall);  // warm the file cache for both
  // With seven rounds the median is the fourth sorted value, an actual round and not an average of
  // two.
  auto local = bench::RunPaired(kRuns, [&] { return seconds(recall); }, [&] { return seconds(py); });
  report("local", "recall", "/usr/bin/python3 json.load", local, "<= 2.00");

  // The cluster half needs both the node binary and the extension; with either left out, the local
  // figure is the whole result.
  if (rqlited.empty() || vec0.empty()) return 0;
  std::string data = dir.Join("node");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(rqlited.c_str(), rqlited.c_str(), "-http-addr", "127.0.0.1:0", "-extensions-path", vec0.c_str(),
            data.c_str(), nullptr);
    ::_exit(127);
  }
  while (!base::FileExists(data + "/http.port")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The node was started on port 0, so its real port is known only from the file the loop above
  // waits for.
  std::string url = "http://127.0.0.1:" + *base::ReadFile(data + "/http.port");
  {
    // The store lives in its own block, so this client is gone before the timed rounds start.
    // Saving is setup and is not timed.
    auto store = memory::OpenRqlite(url, "", "", {});
    if (!store) return 1;
    auto bg = base::Context::Background();
    for (const auto& e : entries) (void)(*store)->Save(bg, e);
  }
  // Swaps the file store for the node's URL, leaving agent and keys as they were for the same
  // recall command.
  env.erase("QUORVANCE_MEMORY_STORE");
  env["QUORVANCE_MEMORY_RQLITE_URL"] = url;
  const base::RunOptions cluster = {.argv = {qv, "memory", "recall", "--json", "memory number"}, .env = env};
  std::vector<float> q(kDim, 0);
  // Embeds the same text the recall command is given, at the width of the stored vectors.
  auto hq = memory::HashEmbedder(kDim).Embed(base::Context::Background(), "memory number");
  std::string vec = "[";
  for (size_t i = 0; i < hq->size(); ++i) {
    if (i) vec += ",";
    memory::AppendFloat(vec, (*hq)[i]);
  }
  vec += "]";
  // One parameterized statement: the SQL text, then the vector, agent and scope for its three
  // placeholders. The vector travels as a JSON string, so its brackets and commas need no
  // escaping.
  std::string body = R"([["SELECT vid, distance FROM memory_vec WHERE embedding MATCH ? AND k = 5 AND agent_id = ? )"
                     R"(AND scope = ?",")" + vec + R"(","bench",""]])";
  // With -f curl exits non-zero on an HTTP error status, so seconds() stops the benchmark instead
  // of timing an error reply.
  const base::RunOptions curl = {
      .argv = {"curl", "-sf", "-XPOST", "-H", "Content-Type: application/json", "--data", body, url + "/db/query"}};
  auto node = bench::RunPaired(kRuns, [&] { return seconds(cluster); }, [&] { return seconds(curl); });
  report("cluster", "recall", "curl KNN", node, "<= 1.30");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
