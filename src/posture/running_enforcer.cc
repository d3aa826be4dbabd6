#include "posture/running_enforcer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/json.h"

namespace quorvance::posture {
namespace {

// Far above any record the daemon writes; a bigger file is not one.
constexpr size_t kMaxRecord = 4096;

}  // namespace

std::string RunningEnforcer::ToJSON() const {
  base::JsonWriter w;
  w.BeginObject()
      .Member("kind", kind)
      .Member("degraded", degraded)
      .Member("reason", reason)
      .Member("pid", static_cast<int64_t>(pid))
      .EndObject();
  return w.str();
}

std::optional<RunningEnforcer> RunningEnforcer::FromJSON(std::string_view text) {
  if (text.size() > kMaxRecord) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(text);
    RunningEnforcer r;
    r.kind = j.at("kind").get<std::string>();
    r.degraded = j.at("degraded").get<bool>();
    r.reason = j.at("reason").get<std::string>();
    auto pid = j.at("pid").get<int64_t>();
    if ((r.kind != "linux" && r.kind != "noop") || pid <= 0 || pid > INT32_MAX) return std::nullopt;
    r.pid = static_cast<pid_t>(pid);
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

base::Status WriteRunningEnforcer(const std::string& path, const RunningEnforcer& r) {
  return base::WriteFileAtomic(path, r.ToJSON() + "\n", 0644);
}

std::optional<RunningEnforcer> ReadRunningEnforcer(const std::string& path) {
  auto fd = base::OpenNoFollow(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text(kMaxRecord + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(*fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(*fd);
  text.resize(got);
  auto r = RunningEnforcer::FromJSON(text);
  // A record left by a daemon that has since ended says nothing of the one
  // that runs now (EPERM: the process exists but is not ours to signal).
  if (!r || (::kill(r->pid, 0) != 0 && errno != EPERM)) return std::nullopt;
  return r;
}

}  // namespace quorvance::posture
