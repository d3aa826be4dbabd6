#include "proc/lineage.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "base/fs.h"

namespace quorvance::proc {

namespace {

// The /proc/<pid>/status and /proc/<pid>/stat files of the processes read
// lately, kept open: every request walks the same ancestors, and a read
// through an open file costs one system call where opening it by path costs
// three. A kept file stays bound to the process it was opened for: once that
// process has been reaped its reads fail, and the pid is opened afresh, so a
// reused pid is never answered from another process's file.
class ProcFiles {
 public:
  enum Kind { kStatus, kStat };

  // Reads the head of pid's file into buf; 0 with errno set when unreadable.
  size_t Read(int64_t pid, Kind kind, char* buf, size_t n) {
    const Key key{pid, kind};
    if (int fd = take(key); fd >= 0) {
      ssize_t got = readAt(fd, buf, n);
      if (got > 0) {
        keep(key, fd);
        return static_cast<size_t>(got);
      }
      ::close(fd);  // gone: its pid may name another process by now
    }
    char path[48];
    std::snprintf(path, sizeof path, kind == kStatus ? "/proc/%lld/status" : "/proc/%lld/stat",
                  static_cast<long long>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t got = readAt(fd, buf, n);
    if (got <= 0) {
      int e = got < 0 ? errno : ESRCH;
      ::close(fd);
      errno = e;
      return 0;
    }
    keep(key, fd);
    return static_cast<size_t>(got);
  }

 private:
  using Key = std::pair<int64_t, Kind>;
  struct Entry {
    int fd;
    uint64_t used;
  };
  // Enough for the ancestors of the trees being registered and their newest
  // processes; the least recently read file is closed beyond it.
  static constexpr size_t kMaxFiles = 128;

  static ssize_t readAt(int fd, char* buf, size_t n) {
    ssize_t got;
    do {
      got = ::pread(fd, buf, n, 0);
    } while (got < 0 && errno == EINTR);
    return got;
  }

  // A file is read by one thread at a time: it is out of the table meanwhile.
  int take(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = files_.find(key);
    if (it == files_.end()) return -1;
    int fd = it->second.fd;
    files_.erase(it);
    return fd;
  }

  void keep(const Key& key, int fd) {
    int drop = -1;
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = files_.try_emplace(key, Entry{fd, ++clock_});
      if (!fresh) {
        drop = fd;  // another thread kept one meanwhile
      } else if (files_.size() > kMaxFiles) {
        auto oldest = files_.begin();
        for (auto e = files_.begin(); e != files_.end(); ++e) {
          if (e->second.used < oldest->second.used) oldest = e;
        }
        drop = oldest->second.fd;
        files_.erase(oldest);
      }
    }
    if (drop >= 0) ::close(drop);
  }

  std::mutex mu_;
  std::map<Key, Entry> files_;  // guarded by mu_
  uint64_t clock_ = 0;          // guarded by mu_
};

ProcFiles& procFiles() {
  static auto* files = new ProcFiles;  // never destroyed: threads may read at exit
  return *files;
}

// The head of /proc/<pid>/status: the fields read here come before its long
// lists, so one read of a fixed buffer holds them (they are read on every
// ancestor walk, so without streams). Empty with errno set when unreadable.
std::string_view statusHead(int64_t pid, char (&buf)[4096]) {
  size_t n = procFiles().Read(pid, ProcFiles::kStatus, buf, sizeof buf);
  return std::string_view(buf, n);
}

// The value of the line "<key>\t<digits>" (key with the newline before it
// and its colon: the first line, the name, is never one); the first field
// of it for a line of several.
enum class FieldStatus { kOK, kMissing, kMalformed };
FieldStatus statusField(std::string_view head, std::string_view key, uint64_t* out) {
  size_t at = head.find(key);
  if (at == std::string_view::npos) return FieldStatus::kMissing;
  std::string_view rest = head.substr(at + key.size());
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return FieldStatus::kMalformed;
  rest.remove_prefix(start);
  uint64_t v = 0;
  size_t digits = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    if (++digits > 10) return FieldStatus::kMalformed;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (digits == 0 || v > UINT32_MAX) return FieldStatus::kMalformed;
  if (digits < rest.size() && rest[digits] != ' ' && rest[digits] != '\t' && rest[digits] != '\n') {
    return FieldStatus::kMalformed;
  }
  *out = v;
  return FieldStatus::kOK;
}

}  // namespace

namespace {

using Lineage = ParentMemo::Lineage;

// The memo of the outermost ParentMemo living on this thread, if any.
thread_local std::map<int64_t, Lineage>* tMemo = nullptr;

}  // namespace

ParentMemo::ParentMemo() : outer_(tMemo) {
  if (!outer_) tMemo = &seen_;
}

ParentMemo::~ParentMemo() {
  if (!outer_) tMemo = nullptr;
}

// The parent and tracer of pid from one read of its status head, kept in
// the thread's memo while one lives.
base::Result<Lineage> readLineage(int64_t pid) {
  if (tMemo) {
    if (auto it = tMemo->find(pid); it != tMemo->end()) return it->second;
  }
  char buf[4096];
  std::string_view head = statusHead(pid, buf);
  if (head.empty()) return base::Fail(fmt::format("open /proc/{}/status: {}", pid, base::ErrnoText(errno)));
  uint64_t v = 0;
  switch (statusField(head, "\nPPid:", &v)) {
    case FieldStatus::kOK: break;
    case FieldStatus::kMissing: return base::Fail(fmt::format("no PPid line in /proc/{}/status", pid));
    case FieldStatus::kMalformed: return base::Fail(fmt::format("malformed PPid line in /proc/{}/status", pid));
  }
  Lineage l{static_cast<uint32_t>(v)};
  uint64_t t = 0;
  if (statusField(head, "\nTracerPid:", &t) == FieldStatus::kOK) l.tracer = static_cast<int64_t>(t);
  if (statusField(head, "\nUid:", &t) == FieldStatus::kOK) l.uid = static_cast<int64_t>(t);
  if (tMemo) (*tMemo)[pid] = l;
  return l;
}

base::Result<uint32_t> readPPID(int64_t pid) {
  auto l = readLineage(pid);
  if (!l) return std::unexpected(l.error());
  return l->ppid;
}

namespace {

// Field n (3 and above) of /proc/<pid>/stat as a number; empty when
// unreadable.
std::optional<uint64_t> statLineField(std::string_view text, int n);

std::optional<uint64_t> statField(int64_t pid, int n) {
  if (pid <= 0) return std::nullopt;
  // Read on every session lookup, so without streams: one read of a buffer
  // that holds any stat line (52 numbers and a name of at most 64 bytes).
  char buf[4096];
  size_t got = procFiles().Read(pid, ProcFiles::kStat, buf, sizeof buf);
  if (got == 0 || got == sizeof buf) return std::nullopt;
  return statLineField(std::string_view(buf, got), n);
}

// Field n (3 and above) of a stat line.
std::optional<uint64_t> statLineField(std::string_view text, int n) {
  // The command name (field 2) may hold blanks and parentheses: fields are
  // counted from the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::string_view field;
  for (int i = 3; i <= n; ++i) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (field.empty() || field.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

uint64_t processStartTime(int64_t pid) { return statField(pid, 22).value_or(0); }

uint64_t threadStartTime(int64_t pid, int64_t tid) {
  if (pid <= 0 || tid <= 0) return 0;
  int fd = ::open(fmt::format("/proc/{}/task/{}/stat", pid, tid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  ssize_t got = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (got <= 0 || static_cast<size_t>(got) == sizeof buf) return 0;
  return statLineField(std::string_view(buf, static_cast<size_t>(got)), 22).value_or(0);
}

bool isKernelThread(int64_t pid) {
  constexpr uint64_t kPFKthread = 0x00200000;
  auto flags = statField(pid, 9);
  return flags && (*flags & kPFKthread);
}

std::optional<uid_t> processUID(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto l = readLineage(pid);
  if (!l || l->uid < 0) return std::nullopt;
  return static_cast<uid_t>(l->uid);
}

std::optional<bool> processActsAsRoot(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  char buf[4096];
  std::string_view head = statusHead(pid, buf);
  size_t at = head.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = head.substr(at + 5);
  rest = rest.substr(0, rest.find('\n'));
  int fields = 0;
  bool root = false;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, end);
    if (word.empty() || word.size() > 10 || word.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    if (word == "0") root = true;
    ++fields;
    rest.remove_prefix(word.size());
  }
  // Real, effective, saved and file-system: all four or it cannot be told.
  if (fields != 4) return std::nullopt;
  return root;
}

std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "/proc/self/exe";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace quorvance::proc
