// `quorvance memory recall` over 10,000 local entries of 256 dimensions
// against Python's json.load of the same file (target: at most 2x), and a
// recall through a fake cluster node with vec0 against the same KNN query
// sent by curl (target: at most 1.3x). Medians of several runs.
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

using namespace quorvance;

namespace {

constexpr int kEntries = 10000;
constexpr int kDim = 256;
constexpr int kRuns = 7;
const std::string kKey(32, 'k');

double medianSeconds(const base::RunOptions& opts) {
  std::vector<double> t;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = base::RunProcess(opts);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || !r->ok()) {
      std::fprintf(stderr, "run failed: %s %s\n", r ? r->err.c_str() : r.error().what(), opts.argv[0].c_str());
      std::exit(1);
    }
    t.push_back(s);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::vector<memory::Entry> makeEntries() {
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  std::vector<memory::Entry> out;
  for (int i = 0; i < kEntries; ++i) {
    memory::Entry e;
    char id[33];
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
    for (auto& f : e.vector) f = static_cast<float>(f / std::sqrt(sum));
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
  double recall = medianSeconds({.argv = {qv, "memory", "recall", "--json", "memory number"}, .env = env});
  double py = medianSeconds({.argv = {"python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", file}});
  std::printf("local: recall %.3f s, python json.load %.3f s, ratio %.2f (target <= 2.00)\n", recall, py,
              recall / py);

  if (rqlited.empty() || vec0.empty()) return 0;
  std::string data = dir.Join("node");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(rqlited.c_str(), rqlited.c_str(), "-http-addr", "127.0.0.1:0", "-extensions-path", vec0.c_str(),
            data.c_str(), nullptr);
    ::_exit(127);
  }
  while (!base::FileExists(data + "/http.port")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string url = "http://127.0.0.1:" + *base::ReadFile(data + "/http.port");
  {
    auto store = memory::OpenRqlite(url, "", "", {});
    if (!store) return 1;
    auto bg = base::Context::Background();
    for (const auto& e : entries) (void)(*store)->Save(bg, e);
  }
  env.erase("QUORVANCE_MEMORY_STORE");
  env["QUORVANCE_MEMORY_RQLITE_URL"] = url;
  double cluster = medianSeconds({.argv = {qv, "memory", "recall", "--json", "memory number"}, .env = env});
  std::vector<float> q(kDim, 0);
  auto hq = memory::HashEmbedder(kDim).Embed(base::Context::Background(), "memory number");
  std::string vec = "[";
  for (size_t i = 0; i < hq->size(); ++i) {
    if (i) vec += ",";
    memory::AppendFloat(vec, (*hq)[i]);
  }
  vec += "]";
  std::string body = R"([["SELECT vid, distance FROM memory_vec WHERE embedding MATCH ? AND k = 5 AND agent_id = ? )"
                     R"(AND scope = ?",")" + vec + R"(","bench",""]])";
  double curl = medianSeconds({.argv = {"curl", "-sf", "-XPOST", "-H", "Content-Type: application/json", "--data",
                                        body, url + "/db/query"}});
  std::printf("cluster: recall %.3f s, curl KNN %.3f s, ratio %.2f (target <= 1.30)\n", cluster, curl,
              cluster / curl);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
