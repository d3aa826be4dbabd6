#include "supervisor/verdict_pool.h"

#include "base/jsonlib.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "supervisor/broker_end.h"

namespace quorvance::supervisor {

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// How long a refused call waits for its verdict.
constexpr std::chrono::seconds kVerdictWait{60};
constexpr int64_t kVerdictWaitMs = std::chrono::milliseconds(kVerdictWait).count();

// The local clock time `in` from now, "14:05:09".
std::string clockTime(std::chrono::milliseconds in) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + in +
                                                       std::chrono::milliseconds(999));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

base::Result<Verdict> WaitVerdict(const std::string& broker_addr, int64_t pid, int64_t timeout_ms,
                                  std::function<bool()> cancelled, net::Client* client, const std::string& target,
                                  int64_t tid, bool own_act, int cancel_fd) {
  std::string url = fmt::format("http://{}/v0/wait-verdict?pid={}&timeout_ms={}", broker_addr, pid, timeout_ms);
  if (tid > 0) url += fmt::format("&tid={}", tid);
  if (tid > 0 && own_act) url += "&own_act=1";
  // The refused file: the broker answers at once for one the kernel
  // refuses without a word.
  if (!target.empty() && target.front() == '/') url += "&target=" + base::QueryEscape(target);
  net::HttpRequest req{.method = "GET",
                       .url = url,
                       .timeout = std::chrono::milliseconds(timeout_ms) + 5s,
                       .cancelled = std::move(cancelled),
                       .cancel_fd = cancel_fd,
                       .before_send = CheckBrokerEnd};
  auto r = client ? client->Do(req) : net::Do(req);
  if (!r) return base::Fail(r.error());
  if (r->status == 409 && tid > 0 && own_act) return Verdict{.unnumbered = true};
  if (r->status == 504) {
    Verdict v{false, "broker-timeout"};
    // {"prompt":{"open_ms":N,"approver":"..."}} from a broker that says it;
    // a plain text from one that does not.
    json j = json::parse(r->body, nullptr, false);
    if (j.is_object() && j.contains("prompt") && j["prompt"].is_object()) {
      const json& p = j["prompt"];
      if (auto it = p.find("open_ms"); it != p.end() && it->is_number_unsigned()) {
        v.prompt_open = std::chrono::milliseconds(std::min<uint64_t>(it->get<uint64_t>(), 86'400'000));
      }
      if (auto it = p.find("approver"); it != p.end() && it->is_string()) v.prompt_place = it->get<std::string>();
    }
    return v;
  }
  if (r->status != 200) {
    return base::Fail("wait-verdict HTTP " + std::to_string(r->status) + ": " +
                      std::string(base::TrimSpace(r->body)));
  }
  try {
    json j = json::parse(r->body);
    return Verdict{j.value("allowed", false), j.value("reason", "")};
  } catch (const json::exception& e) {
    return base::Fail(std::string("wait-verdict decode: ") + e.what());
  }
}

VerdictPool::VerdictPool(std::string broker_addr, std::shared_ptr<WrapperLog> log, Completions& completions,
                         const std::atomic<bool>& stopping)
    : broker_(std::move(broker_addr)), log_(std::move(log)), completions_(completions), stopping_(stopping) {}

bool VerdictPool::Submit(VerdictJob job) {
  std::lock_guard lock(mu_);
  if (closed_ || jobs_.size() >= kMaxQueued) return false;
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && workers_.size() < kMaxWorkers) workers_.emplace_back([this] { work(); });
  cv_.notify_one();
  return true;
}

void VerdictPool::Stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  workers.clear();
  // The races' losing waits end on their own; no worker starts another now.
  races_.Join();
}

void VerdictPool::work() {
  // One kept connection per worker: the broker identifies the caller on
  // every request, whichever connection carries it.
  net::Client client;
  std::unique_lock lock(mu_);
  idle_++;
  while (true) {
    cv_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    if (closed_) return;
    idle_--;
    VerdictJob job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    Completion c = run(job, client);
    lock.lock();
    // Counted idle before the tracer hears of the answer, so the refusal the
    // re-issued call may meet next finds this worker (and its connection)
    // free rather than starting another.
    idle_++;
    lock.unlock();
    completions_.Post(c);
    lock.lock();
  }
}

Completion VerdictPool::run(const VerdictJob& job, net::Client& client) {
  // The wait ends with the run: a supervisor whose agent has gone does not
  // linger for a verdict nobody needs.
  auto v = waitAny(job.pids, job.tid, job.target, client);
  const int tid = job.tid;
  const auto nr = static_cast<unsigned long>(job.nr);
  bool allow = false;
  if (!v) {
    if (!stopping_) {
      log_->Line(fmt::format("quorvance run: pid {} wait-verdict error: {} — propagating EPERM", tid,
                             v.error().message()));
    }
  } else if (!v->allowed && v->prompt_open.count() > 0) {
    // The run waits no longer, but the prompt lives on: its approval
    // pre-authorises the call's next try.
    log_->Notice(fmt::format(
        "==> DENIED: {} (pid {}) — no answer within {} s; the prompt stays open {} until {} or the end of this "
        "session: an approval given by then lets the next try pass",
        base::TerminalText(job.target), tid, kVerdictWait.count(), log_->WhereToAnswer(v->prompt_place), clockTime(v->prompt_open)));
    log_->Line(fmt::format("quorvance run: pid {} syscall {} verdict=denied reason={} — propagating EPERM", tid, nr,
                           base::Quote(v->reason)));
  } else if (!v->allowed) {
    log_->Notice(fmt::format("==> DENIED: {} (pid {}) — {}", base::TerminalText(job.target), tid, v->reason));
    log_->Line(fmt::format("quorvance run: pid {} syscall {} verdict=denied reason={} — propagating EPERM", tid, nr,
                           base::Quote(v->reason)));
  } else {
    log_->Line(fmt::format("quorvance run: pid {} syscall {} verdict=allowed reason={} — re-issuing", tid, nr,
                           base::Quote(v->reason)));
    allow = true;
  }
  return Completion{Completion::kVerdict, tid, job.ticket, allow};
}

base::Result<Verdict> VerdictPool::waitAny(const std::vector<int64_t>& pids, int64_t tid, const std::string& target,
                                           net::Client& client) {
  auto stopping = [this] { return stopping_.load(); };
  // The thread is named with its own process, the first addressee.
  if (pids.size() == 1) return WaitVerdict(broker_, pids[0], kVerdictWaitMs, stopping, &client, target, tid);
  // The kernel numbers the call's act, and the broker finds that act's
  // verdict from the thread however the refusal was reported (under the
  // process, an ancestor or the root): one wait, on the kept connection.
  auto own = WaitVerdict(broker_, pids[0], kVerdictWaitMs, stopping, &client, target, tid, /*own_act=*/true);
  if (!own || !own->unnumbered) return own;
  log_->Line(fmt::format("quorvance run: pid {} act unnumbered — waiting on its process, ancestors and root ({} waits)",
                         tid, pids.size()));
  // A verdict without a number is matched by pid alone, and the refusal of a
  // process whose own watch has not landed is reported under an ancestor's
  // or the root's: a wait on each, the first verdict wins.
  struct Race {
    Race() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Race() {
      if (fd >= 0) ::close(fd);
    }
    std::mutex mu;  // guards first, failed
    std::condition_variable cv;
    std::optional<base::Result<Verdict>> first;
    size_t failed = 0;
    std::atomic<bool> won{false};
    // Readable once the race is won: the losing waits hang up at once, so
    // the broker gives their long-poll places back then.
    const int fd;
  };
  auto race = std::make_shared<Race>();
  const size_t n = pids.size();
  auto settle = [race, n](base::Result<Verdict> v) {
    std::lock_guard lock(race->mu);
    if (race->first) return;
    if (v || ++race->failed == n) {
      race->first = std::move(v);
      race->won = true;
      if (race->fd >= 0) {
        uint64_t one = 1;
        (void)!::write(race->fd, &one, sizeof one);
      }
      race->cv.notify_all();
    }
  };
  for (int64_t pid : pids) {
    const int64_t thread = pid == pids[0] ? tid : 0;
    // The waits that lose end on `won` by themselves and are joined at the
    // stop: the winner's answer is not held up by them.
    bool started = races_.Spawn([this, race, pid, settle, target, thread] {
      settle(WaitVerdict(
          broker_, pid, kVerdictWaitMs, [this, race] { return stopping_.load() || race->won.load(); }, nullptr, target,
          thread, /*own_act=*/false, race->fd));
    });
    // The group closes only once the workers have been joined; a wait that
    // could not start counts as failed, so the race still ends.
    if (!started) settle(base::Fail("stopping"));
  }
  std::unique_lock lock(race->mu);
  race->cv.wait(lock, [&] { return race->first.has_value(); });
  return std::move(*race->first);
}

}  // namespace quorvance::supervisor
