#pragma once
// Local model management: installing and removing the model server,
// pulling models in the background with progress, listing, describing and
// deleting them, inspecting a model file before a pull, and the host's
// memory. Every call speaks the server's HTTP API at Options::server.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "localmodel/server.h"

namespace quorvance::localmodel {

inline constexpr const char* kOllamaURL = "http://localhost:11434";
inline constexpr const char* kErrNotReachable = "Ollama not reachable — is it running?";
// Records kept by the pull and bench tables; past it the oldest finished
// one goes.
inline constexpr size_t kMaxRecords = 256;

// Shared by the pull and bench tables, under the table's lock.
// The threads of tasks that have ended, taken out of tasks for the caller to
// join once the lock is released (an ending task takes that lock).
inline std::vector<std::jthread> TakeEndedTasks(std::map<uint64_t, std::jthread>& tasks,
                                                std::vector<uint64_t>& ended) {
  std::vector<std::jthread> done;
  for (uint64_t id : ended) {
    if (auto it = tasks.find(id); it != tasks.end()) {
      done.push_back(std::move(it->second));
      tasks.erase(it);
    }
  }
  ended.clear();
  return done;
}
// Drops the record that finished first; false when none has finished.
template <class Table>
bool EvictOldestFinished(Table& records) {
  auto oldest = records.end();
  for (auto p = records.begin(); p != records.end(); ++p) {
    if (p->second->finished && (oldest == records.end() || p->second->finished < oldest->second->finished)) oldest = p;
  }
  if (oldest == records.end()) return false;
  records.erase(oldest);
  return true;
}
// Longest progress line of a pull, and largest answer read from the server
// or gguf-parser.
inline constexpr size_t kMaxPullLine = 1 << 20;
inline constexpr size_t kMaxAnswer = 16 << 20;

inline constexpr base::Duration kListTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kShowTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDeleteTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kParserTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kPullConnectTimeout = std::chrono::seconds(10);

struct Options {
  // Where the server is dialled (messages name it kOllamaURL), and the user
  // its service runs as: a socket there of any other user but root is not
  // the server.
  std::string server = kServerDialURL;
  std::string service_user = kServiceUser;
  std::string meminfo = "/proc/meminfo";
  base::Logger log;
};

// The progress record of one pull.
struct PullState {
  std::string status;
  int64_t completed = 0;
  int64_t total = 0;
  bool done = false;
  std::string err;
};

// The installation script: each download is checked against its digest
// before it runs or is kept.
std::string InstallScript();
std::string UninstallScript();

class Models {
 public:
  explicit Models(Options o);
  // Ends running pulls (their records stay as they were) and joins them.
  ~Models();
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;

  base::Status Pull(std::string_view params);
  std::string PullStatus(std::string_view params);
  base::Status Remove(std::string_view params);
  base::Result<std::vector<std::string>> List(const base::Context& ctx);
  std::string HostInfo();
  base::Result<std::string> Show(std::string_view params);
  base::Result<std::string> Inspect(const base::Context& ctx, std::string_view params);
  base::Status Provision(const base::Context& ctx);
  base::Status Uninstall(const base::Context& ctx);

  const Options& options() const { return o_; }

 private:
  struct Record {
    PullState state;
    std::map<std::string, int64_t> totals, completed;  // by layer digest
    uint64_t finished = 0;                             // order of finishing, 0 while running
  };
  void pullTask(std::string model, std::shared_ptr<Record> rec);
  // Applies fn to rec when it is still the model's record; mu_ held inside.
  template <class F>
  void update(const std::string& model, const std::shared_ptr<Record>& rec, F fn);
  void finish(const std::string& model, const std::shared_ptr<Record>& rec, std::string err);
  void reap();

  const Options o_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Record>> pulls_;  // guarded by mu_
  uint64_t finish_seq_ = 0;                               // guarded by mu_
  std::map<uint64_t, std::jthread> tasks_;                // guarded by mu_
  std::vector<uint64_t> ended_;                           // guarded by mu_
  uint64_t next_task_ = 0;                                // guarded by mu_
  bool stopping_ = false;                                 // guarded by mu_
};

// Decodes {"model": text} with the model trimmed; empty or "null" params
// count as an empty object.
base::Result<std::string> DecodeModel(std::string_view params);

}  // namespace quorvance::localmodel
