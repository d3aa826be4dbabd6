#pragma once
// The tool-calling bench: four short conversations sent to a local model,
// scored by whether it calls the intent tools it is offered.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "localmodel/models.h"

namespace quorvance::localmodel {

inline constexpr base::Duration kBenchCallTimeout = std::chrono::seconds(180);

struct BenchScenarioResult {
  std::string name;
  bool ok = false;
  std::optional<std::vector<std::string>> emitted;  // nullopt: null (no tool called)
  bool narrated = false;
};

struct BenchState {
  bool done = false;
  int score = 0, total = 0, pct = 0;
  std::string verdict, err;
  std::optional<std::vector<BenchScenarioResult>> results;
};

// The verdict for a percentage.
std::string BenchVerdict(int pct);
// The three tool definitions, as the chat request's "tools".
std::string BenchToolsJSON();

struct BenchCall {
  std::vector<std::string> tools;
  bool narrated = false;
  std::string err;  // non-empty: the call failed
};
// One chat completion request to server; body is the request's JSON.
BenchCall CallBenchModel(const std::string& server, const std::string& body, base::Duration timeout,
                         const std::string& service_user = kServiceUser);

class Bench {
 public:
  explicit Bench(std::string server = kServerDialURL, std::string service_user = kServiceUser);
  ~Bench();  // joins running runs after their current call
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  base::Status Run(std::string_view params);
  std::string Status(std::string_view params);

 private:
  struct Record {
    BenchState state;
    uint64_t finished = 0;
  };
  void runTask(std::string model, std::shared_ptr<Record> rec);
  void reap();

  const std::string server_;
  const std::string service_user_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Record>> runs_;  // guarded by mu_
  uint64_t finish_seq_ = 0;                              // guarded by mu_
  std::map<uint64_t, std::jthread> tasks_;               // guarded by mu_
  std::vector<uint64_t> ended_;                          // guarded by mu_
  uint64_t next_task_ = 0;                               // guarded by mu_
  bool stopping_ = false;                                // guarded by mu_
};

}  // namespace quorvance::localmodel
