#include "duzodata/service.h"

#include <deque>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/syncfile.h"
#include "base/time.h"
#include "duzodata/programs.h"

namespace quorvance::duzodata {

struct Service::Watch {
  const ProgramSpec* spec = nullptr;
  base::Context ctx;
  base::CancelFunc cancel;
  // Guarded by the service's mu_.
  std::deque<std::string> rows;
  bool degraded = false;
  std::string reason;
  bool provisioning = false;
  std::string provision_err;  // why the last provisioning failed; empty after a success
  // Ends the loop's wait for its next check once a provisioning succeeds.
  base::CancelFunc provisioned;
};

namespace {

std::string provisionFailed(const std::string& program, const std::string& err) {
  return "provisioning " + program + " failed: " + err;
}

// How many of each list's newest rows fit budget bytes as one JSON array
// of them all, taken in turns from the newest down so that no list crowds
// out the others; zero budget: every row.
std::vector<size_t> newestThatFit(const std::vector<const std::deque<std::string>*>& lists, size_t budget) {
  std::vector<size_t> keep(lists.size(), 0);
  if (budget == 0) {
    for (size_t i = 0; i < lists.size(); ++i) keep[i] = lists[i]->size();
    return keep;
  }
  std::vector<bool> full(lists.size(), false);
  size_t used = 2;  // "[]"
  size_t kept = 0;
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (full[i] || keep[i] == lists[i]->size()) continue;
      const std::string& r = (*lists[i])[lists[i]->size() - 1 - keep[i]];
      size_t add = r.size() + (kept > 0 ? 1 : 0);
      if (used + add > budget) {
        full[i] = true;  // the kept rows stay the newest, without gaps
        continue;
      }
      used += add;
      ++keep[i];
      ++kept;
      more = true;
    }
  }
  return keep;
}

// prefix (an object up to its "rows" key) completed with the kept rows.
std::string finishRows(std::string prefix, const std::vector<const std::deque<std::string>*>& lists, size_t max_bytes) {
  size_t budget = 0;
  if (max_bytes > 0) {
    // Room for the array and the closing brace; none left keeps no row.
    budget = max_bytes > prefix.size() + 1 ? max_bytes - prefix.size() - 1 : 1;
  }
  auto keep = newestThatFit(lists, budget);
  bool any = false;
  for (size_t i = 0; i < lists.size(); ++i) {
    for (size_t j = lists[i]->size() - keep[i]; j < lists[i]->size(); ++j) {
      prefix += any ? ',' : '[';
      prefix += (*lists[i])[j];
      any = true;
    }
  }
  prefix += any ? "]}" : "null}";
  return prefix;
}

}  // namespace

std::vector<ProgramSpec> TablePrograms() {
  std::vector<ProgramSpec> out;
  for (const auto& p : Programs()) {
    out.push_back({p.name, [parse = p.parse](std::string_view line, int64_t now) -> std::optional<std::string> {
                     auto row = parse(line, now);
                     if (!row) return std::nullopt;
                     // Bytes that are not UTF-8 become U+FFFD rather than fail the row.
                     return RowJson(*row).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                   }});
  }
  return out;
}

Service::Service(Options o) : o_(std::move(o)) {
  std::tie(life_, end_life_) = base::WithCancel(base::Context::Background());
  auto content = base::ReadFile(o_.flag_path);
  if (!content) return;
  for (const auto& line : base::Split(*content, "\n")) {
    std::string name(base::TrimSpace(line));
    if (find(name)) (void)start(name);
  }
}

Service::~Service() { Close(); }

const ProgramSpec* Service::find(std::string_view name) const {
  for (const auto& p : o_.programs) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

int64_t Service::now() const { return o_.now ? o_.now() : base::UnixSeconds(base::Now()); }

base::Status Service::SetWatch(const std::string& program, bool on) {
  std::string name(base::TrimSpace(program));
  if (on) {
    if (!find(name)) return base::Fail(kNotAProgram + base::Quote(name));
    if (auto s = start(name); !s) return s;
  } else {
    std::lock_guard lock(mu_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (name.empty() || it->first == name) {
        it->second->cancel();
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return persist();
}

base::Status Service::start(const std::string& name) {
  auto w = std::make_shared<Watch>();
  w->spec = find(name);
  if (!w->spec) return base::Fail(kNotAProgram + base::Quote(name));
  std::tie(w->ctx, w->cancel) = base::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("duzo data service closed");
    if (watches_.contains(name)) return {};
    watches_.emplace(name, w);
  }
  if (tasks_.Spawn([this, w] { loop(w); })) return {};
  // Too many stopped watches still winding down: refuse rather than keep a
  // watch that no task serves.
  std::lock_guard lock(mu_);
  if (auto it = watches_.find(name); it != watches_.end() && it->second == w) watches_.erase(it);
  w->cancel();
  return base::Fail("duzo data: too many tasks winding down; try again");
}

base::Status Service::persist() {
  std::lock_guard writing(persist_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, w] : watches_) text += name + "\n";
  }
  if (text.empty()) return base::RemoveIfExists(o_.flag_path);
  return base::WriteFileAtomic(o_.flag_path, text, 0644);
}

void Service::loop(const std::shared_ptr<Watch>& w) {
  if (!w->spec) return;
  const std::string& name = w->spec->name;
  // No run of the program outlives its watch.
  struct Reconcile {
    const ReconcileFn& fn;
    const std::string& name;
    ~Reconcile() {
      if (fn) fn(name);
    }
  } final_reconcile{o_.reconcile, name};
  while (!w->ctx.Done()) {
    if (o_.valid) {
      auto [ok, why] = o_.valid(name);
      if (!ok) {
        // A provisioning that succeeds is checked at once, not at the
        // next recheck: the watch would stay degraded for nothing.
        auto [wait_ctx, wake] = base::WithCancel(w->ctx);
        {
          std::lock_guard lock(mu_);
          w->provisioned = wake;
        }
        bool building = startProvision(w);
        markInvalid(w, building, why);
        wait_ctx.WaitFor(o_.recheck);
        {
          std::lock_guard lock(mu_);
          w->provisioned = {};
        }
        wake();
        if (w->ctx.Done()) break;
        continue;
      }
      setDegraded(w, false, "");
    }
    if (o_.reconcile) o_.reconcile(name);
    if (w->ctx.Done()) break;
    // The run's own context: a run given up on (a line over the limit, a
    // read error, an output closed early) is ended, not awaited.
    auto [run_ctx, end_run] = base::WithCancel(w->ctx);
    base::Result<std::unique_ptr<RunStream>> run = base::Fail("no spawn function");
    if (o_.spawn) run = o_.spawn(run_ctx, name);
    if (run && *run) {
      readRun(w, **run);
      end_run();
      (void)(*run)->Close();
    }
    end_run();
    if (w->ctx.WaitFor(o_.rerun)) break;
  }
}

bool Service::startProvision(const std::shared_ptr<Watch>& w) {
  if (!o_.provision) return false;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(w->spec->name);
    if (it == watches_.end() || it->second != w) return false;
    if (w->provisioning) return true;
    w->provisioning = true;
  }
  bool started = tasks_.Spawn([this, w] {
    auto st = o_.provision(w->ctx, w->spec->name);
    std::lock_guard lock(mu_);
    w->provisioning = false;
    w->provision_err = st ? "" : st.error().message();
    // A degraded watch says at once why it stays so, not that it builds.
    if (!st && w->degraded) w->reason = provisionFailed(w->spec->name, w->provision_err);
    if (st) w->provisioned();
  });
  if (started) return true;
  std::lock_guard lock(mu_);
  w->provisioning = false;
  return false;
}

void Service::markInvalid(const std::shared_ptr<Watch>& w, bool building, const std::string& why) {
  const std::string& name = w->spec->name;
  std::lock_guard lock(mu_);
  w->degraded = true;
  // After a failed build the failure is the reason, also while the next
  // attempt runs: a build that cannot succeed must not read as under way.
  if (!w->provision_err.empty()) {
    w->reason = provisionFailed(name, w->provision_err);
  } else {
    w->reason = building ? "provisioning " + name + " - building its eBPF object for the running kernel" : why;
  }
}

void Service::setDegraded(const std::shared_ptr<Watch>& w, bool degraded, std::string reason) {
  std::lock_guard lock(mu_);
  w->degraded = degraded;
  w->reason = std::move(reason);
  // A valid object makes an earlier failed build history.
  if (!degraded) w->provision_err.clear();
}

void Service::readRun(const std::shared_ptr<Watch>& w, RunStream& run) {
  // Ends at the end of the output, a read error or a line over the limit.
  LineReader lines(run);
  for (auto l = lines.Next(); l && *l; l = lines.Next()) {
    if (auto row = w->spec->parse ? w->spec->parse(**l, now()) : std::nullopt) append(w, std::move(*row));
  }
}

void Service::append(const std::shared_ptr<Watch>& w, std::string row) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(w->spec->name);
  if (it == watches_.end() || it->second != w) return;
  if (pending_) pending_->Add(w->spec->name, kMaxRows, row);
  w->rows.push_back(std::move(row));
  while (w->rows.size() > kMaxRows) w->rows.pop_front();
}

base::Result<std::string> Service::Data(size_t max_bytes, const std::function<bool(std::string_view)>& shown) {
  // Asked outside the lock: the question may read a roster.
  std::set<std::string_view> hidden;
  if (shown) {
    for (const auto& p : o_.programs) {
      if (!shown(p.name)) hidden.insert(p.name);
    }
  }
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string_view, const Watch*>> seen;
  for (const auto& [name, w] : watches_) {
    if (!hidden.contains(name)) seen.emplace_back(name, w.get());
  }
  base::JsonWriter j;
  j.BeginObject().Member("enabled", !seen.empty());
  j.Member("program", seen.empty() ? std::string_view() : seen.front().first);
  if (!seen.empty()) {
    j.Key("programs").BeginArray();
    for (const auto& [name, w] : seen) j.String(name);
    j.EndArray();
  }
  bool degraded = false;
  std::string reason;
  std::vector<const std::deque<std::string>*> lists;
  for (const auto& [name, w] : seen) {
    degraded = degraded || w->degraded;
    if (w->degraded && reason.empty()) reason = w->reason;
    lists.push_back(&w->rows);
  }
  j.Member("degraded", degraded);
  if (!reason.empty()) j.Member("reason", reason);
  j.Key("rows");
  return finishRows(j.Take(), lists, max_bytes);
}

base::Result<std::string> Service::DataFor(const std::string& program, size_t max_bytes) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(program);
  const Watch* w = it == watches_.end() ? nullptr : it->second.get();
  base::JsonWriter j;
  j.BeginObject().Member("enabled", w != nullptr).Member("program", program);
  j.Member("degraded", w && w->degraded);
  if (w && !w->reason.empty()) j.Member("reason", w->reason);
  j.Key("rows");
  std::vector<const std::deque<std::string>*> lists;
  if (w) lists.push_back(&w->rows);
  return finishRows(j.Take(), lists, max_bytes);
}

void Service::SetPublisher(PublishFn publish, base::Duration period) {
  if (!publish) return;
  {
    std::lock_guard lock(mu_);
    if (closed_ || publish_) return;
    publish_ = std::move(publish);
    pending_ = std::make_shared<PushBuf>();
  }
  flush_ = std::jthread([this, period] { flushLoop(period); });
}

void Service::flushLoop(base::Duration period) {
  auto next = base::Clock::now() + period;
  while (!life_.WaitUntil(next)) {
    // Ticks missed while publishing are dropped, not made up.
    next += period;
    if (auto t = base::Clock::now(); next <= t) next = t + period;
    PublishFn publish;
    std::shared_ptr<PushBuf> pending;
    {
      std::lock_guard lock(mu_);
      publish = publish_;
      pending = pending_;
    }
    if (!publish || !pending) continue;
    for (const auto& [program, rows] : pending->Drain()) publish(program, rows);
  }
}

void Service::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [name, w] : watches_) w->cancel();
  }
  end_life_();
  tasks_.Join();
  if (flush_.joinable()) flush_.join();
}

}  // namespace quorvance::duzodata
