/*
 * Keeps a persistent list of refused binaries, keyed by hash, and applies it to the kernel map and
 * to running processes. New fills in the hooks, loads the file and pushes its entries to the
 * kernel. Add and Remove change the map under an exclusive lock, save it, undo the change if the
 * save fails, and only then touch the kernel. The file is sealed when a sealer is present and
 * plain JSON otherwise, and loading accepts both forms. System programs are kept out both when
 * loading and when adding.
 */
#include "broker/quarantine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/strings.h"
#include "base/syncfile.h"

namespace quorvance::broker {
namespace {

const std::vector<std::string> kDefaultSystemRoots = {"/bin",          "/sbin", "/usr/bin", "/usr/sbin",
                                                      "/usr/libexec", "/lib*", "/usr/lib*"};
constexpr size_t kMaxShells = 64 * 1024;

std::string short12(const std::string& h) { return h.substr(0, 12); }

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

// Whether path lies under root ("/usr/lib*" covers /usr/lib, /usr/lib64, ...).
bool under(const std::string& path, const std::string& root) {
  // For "/usr/lib*" and "/usr/lib64/ld.so", the prefix is 8 characters long and the next slash is
  // at index 10 with text after it, so the path matches. "/usr/lib64" alone has no such slash and
  // does not.
  if (root.ends_with('*')) {
    std::string prefix = root.substr(0, root.size() - 1);
    if (!path.starts_with(prefix)) return false;
    size_t slash = path.find('/', prefix.size());
    return slash != std::string::npos && slash + 1 < path.size();
  }
  // The character after the root must be a slash, so "/binary/x" is not under "/bin"; the length
  // test also excludes the root itself.
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

base::Result<std::string> readBounded(const std::string& path, size_t limit) {
  auto fd = base::OpenNoFollow(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  base::UniqueFd owned(*fd);
  struct stat st{};
  if (::fstat(owned.get(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  // A pipe or device reports no useful size and could block or never end, so the size limit below
  // needs a regular file.
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("{} is not a regular file", path));
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return base::Fail(fmt::format("{} is larger than {} bytes", base::BaseName(path), limit));
  }
  auto data = base::ReadAll(owned.get(), "read " + path);
  // Checked again after reading, because the file may have grown since fstat.
  if (data && data->size() > limit) {
    return base::Fail(fmt::format("{} is larger than {} bytes", base::BaseName(path), limit));
  }
  return data;
}

}  // namespace

base::Result<std::shared_ptr<Quarantine>> Quarantine::New(std::string path, std::shared_ptr<audit::Appender> audit_log,
                                                          base::Logger log, std::shared_ptr<KernelMap> kernel,
                                                          std::shared_ptr<seal::Sealer> sealer, QuarantineHooks hooks) {
  std::shared_ptr<Quarantine> q(new Quarantine());
  q->path_ = std::move(path);
  q->audit_ = std::move(audit_log);
  q->log_ = std::move(log);
  q->kernel_ = std::move(kernel);
  q->sealer_ = std::move(sealer);
  q->hooks_ = std::move(hooks);
  // The hooks must be complete before load runs: it calls systemProgram, which reads system_roots
  // and shells_file.
  if (!q->hooks_.sigkill) {
    // Returns 0 or the errno value itself, which Add compares with ESRCH.
    q->hooks_.sigkill = [](pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; };
  }
  if (q->hooks_.broker_pid == 0) q->hooks_.broker_pid = ::getpid();
  if (q->hooks_.system_roots.empty()) q->hooks_.system_roots = kDefaultSystemRoots;
  if (q->hooks_.shells_file.empty()) q->hooks_.shells_file = "/etc/shells";
  q->broker_exe_ = defaultResolveBinary(q->hooks_.broker_pid);
  // A list that cannot be read stops construction. Starting with an empty one would let the next
  // save overwrite the stored entries.
  if (auto st = q->load(); !st) return base::Wrap(st.error(), "load quarantine");
  if (q->kernel_) {
    for (const auto& [h, e] : q->binaries_) {
      if (auto st = q->kernel_->AddQuarantineBinary(e.binary); !st) {
        q->log_.Warn("kernel quarantine re-populate failed (continuing — userspace deny still active)",
                     {{"hash", short12(h)}, base::ErrAttr(st.error())});
      }
    }
  }
  q->log_.Info("quarantine loaded", {{"entries", q->binaries_.size()}, {"path", q->path_}});
  return q;
}

base::Result<std::string> Quarantine::unsealBytes(const std::string& data, bool* legacy) const {
  *legacy = false;
  // The leading bytes choose the format: "QVE1" means an envelope, while a first non-blank
  // character of "{" means plain JSON. Anything else is an error rather than an empty list.
  if (data.size() >= 4 && data.starts_with("QVE1")) {
    if (!sealer_) {
      return base::Fail(
          "quarantine.json is sealed but no passkey unsealed at startup; rerun without --no-seal or tap a passkey");
    }
    auto opened = sealer_->Open(data);
    if (!opened) return base::Wrap(opened.error(), "decrypt quarantine envelope");
    // An envelope made for another purpose with the same sealer may open correctly, so its label
    // has to match the one saveLocked seals with.
    if (opened->label != kQuarantineLabel) {
      return base::Fail(fmt::format(
          "quarantine envelope has wrong associated_data {} (want {}) — possible replay of a different sealed file",
          base::Quote(opened->label), base::Quote(kQuarantineLabel)));
    }
    return std::move(opened->plaintext);
  }
  size_t i = data.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return base::Fail("quarantine.json is empty");
  if (data[i] != '{') return base::Fail("quarantine.json is neither a sealed envelope nor plaintext JSON");
  *legacy = true;
  return data;
}

// Runs from New before the object is shared, so it takes no lock. Entries collect in a local map
// that replaces binaries_ at the end, so a decoding error leaves the members untouched.
base::Status Quarantine::load() {
  if (path_.empty()) return base::Ok();
  auto data = readBounded(path_, kMaxQuarantineFile);
  if (!data) {
    // A file that does not exist yet means an empty list; other read errors are passed on.
    if (data.error().Is(base::kNotExist)) return base::Ok();
    return base::Fail(data.error());
  }
  bool legacy = false;
  auto plain = unsealBytes(*data, &legacy);
  if (!plain) return base::Fail(plain.error());
  if (legacy) {
    log_.Warn("quarantine.json is in legacy plaintext format; will upgrade to sealed on next write", {{"path", path_}});
  }
  auto decodeErr = [&](std::string_view why) {
    return base::Fail(fmt::format("decode {}: {}", base::Quote(path_), why));
  };
  std::map<std::string, QuarantineEntry> out;
  try {
    auto j = nlohmann::json::parse(*plain);
    if (!j.is_object()) return decodeErr("not a JSON object");
    int64_t version = 0;
    if (auto v = j.find("version"); v != j.end() && !v->is_null()) {
      if (!v->is_number_integer()) return decodeErr("\"version\" is not an integer");
      version = v->get<int64_t>();
    }
    // A missing or null version counts as 0 and is accepted. A newer file is refused because
    // saving it from here would write version 1 and drop members this code does not know.
    if (version > 1) {
      return base::Fail(fmt::format(
          "quarantine file version {} newer than this binary supports ({}) — upgrade quorvance", version, 1));
    }
    auto entries = j.find("entries");
    if (entries != j.end() && !entries->is_null()) {
      if (!entries->is_array()) return decodeErr("\"entries\" is not a list");
      for (const auto& e : *entries) {
        if (!e.is_object()) return decodeErr("an entry is not a JSON object");
        QuarantineEntry q;
        // Fails only on a wrong type. An absent or null member leaves the field as it was, and the
        // emptiness check further down decides whether the entry is usable.
        auto text = [&](const char* k, std::string* out) -> bool {
          auto it = e.find(k);
          if (it == e.end() || it->is_null()) return true;
          if (!it->is_string()) return false;
          *out = it->get<std::string>();
          return true;
        };
        std::string at;
        if (!text("binary", &q.binary) || !text("binary_hash", &q.binary_hash) || !text("quarantined_at", &at)) {
          return decodeErr("an entry member is not a string");
        }
        if (auto p = e.find("pid"); p != e.end() && !p->is_null()) {
          // The unsigned test rejects negative numbers and fractions, and the range test keeps the
          // narrowing below exact: 4294967295 is the largest value accepted.
          if (!p->is_number_unsigned() || p->get<uint64_t>() > UINT32_MAX) return decodeErr("bad \"pid\"");
          q.pid = p->get<uint32_t>();
        }
        if (!at.empty()) {
          auto t = base::ParseRFC3339(at);
          if (!t) return decodeErr(t.error().message());
          q.quarantined_at = *t;
        }
        if (q.binary.empty() || q.binary_hash.empty()) continue;
        if (std::string why = systemProgram(q.binary); !why.empty()) {
          // An older file may name one; loading it would refuse that
          // program to every process of the host.
          log_.Warn("quarantine entry skipped: system program", {{"binary", q.binary}});
          // Skipped in memory only: the file still names it until the next save, which writes just
          // what binaries_ holds.
          continue;
        }
        // Entries with the same hash collapse into one, the later in the file winning.
        out[q.binary_hash] = std::move(q);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return decodeErr(e.what());
  }
  binaries_ = std::move(out);
  return base::Ok();
}

// The caller holds mu_ exclusively. The pointers collected below refer into binaries_, so the map
// must not change until the document is built.
base::Status Quarantine::saveLocked() {
  if (path_.empty()) return base::Ok();
  std::string dir = base::DirName(path_);
  if (auto st = base::MakeDirs(dir, 0700); !st) {
    return base::Wrap(st.error(), fmt::format("mkdir {}", base::Quote(dir)));
  }
  std::vector<const QuarantineEntry*> sorted;
  for (const auto& [h, e] : binaries_) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->binary < b->binary; });
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["entries"] = nlohmann::ordered_json::array();
  for (const auto* e : sorted) {
    nlohmann::ordered_json j;
    j["binary"] = e->binary;
    j["binary_hash"] = e->binary_hash;
    if (e->pid != 0) j["pid"] = e->pid;
    j["quarantined_at"] = base::FormatRFC3339Nano(e->quarantined_at);
    doc["entries"].push_back(std::move(j));
  }
  std::string data;
  try {
    // Linux paths may hold bytes that are not valid UTF-8, on which dump would throw by default;
    // replace writes a substitute character instead.
    data = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("marshal: {}", e.what()));
  }
  if (sealer_) {
    auto sealed = sealer_->Seal(data, kQuarantineLabel);
    if (!sealed) return base::Wrap(sealed.error(), "seal quarantine");
    data = std::move(*sealed);
  }
  // The new content goes to a separate file that is then renamed over the old one, so a failed
  // write leaves the previous list in place.
  auto fresh = base::WriteFreshBeside(path_, data, 0600);
  if (!fresh) return base::Wrap(fresh.error(), "write tmp");
  if (auto st = base::RenameFresh(*fresh, path_); !st) return base::Wrap(st.error(), "rename");
  return base::Ok();
}

// Returns the form of the path that matched, or "" for none. Both the given and the resolved path
// are tested, so a link in a home directory that leads to "/usr/bin/dash" counts as a system
// program.
std::string Quarantine::systemProgram(const std::string& path) const {
  std::string resolved = realPath(path);
  for (const std::string& p : {path, resolved}) {
    if (p.empty()) continue;
    for (const auto& root : hooks_.system_roots) {
      if (under(p, root)) return p;
    }
  }
  auto shells = readBounded(hooks_.shells_file, kMaxShells);
  if (!shells) return "";
  for (const auto& line : base::Split(*shells, "\n")) {
    std::string shell(base::TrimSpace(line));
    if (shell.empty() || shell[0] == '#') continue;
    std::string shell_real = realPath(shell);
    // A listed shell may itself be a link, so each form of the path is compared with both the
    // listed name and its target.
    for (const std::string& p : {path, resolved}) {
      if (!p.empty() && (p == shell || p == shell_real)) return p;
    }
  }
  return "";
}

// The refusals come first, before anything has an effect. The process is signalled last, so it is
// not killed for an entry that could not be recorded or saved.
base::Status Quarantine::Add(uint32_t pid, const std::string& binary) {
  static constexpr const char* kSelf = "refusing to quarantine the broker's own PID or binary";
  if (pid != 0 && static_cast<int64_t>(pid) == hooks_.broker_pid) return base::Fail(kSelf);
  if (binary.empty()) return base::Fail("quarantine requires a non-empty binary path");
  if (!broker_exe_.empty() && (binary == broker_exe_ || realPath(binary) == broker_exe_)) return base::Fail(kSelf);
  if (std::string why = systemProgram(binary); !why.empty()) {
    return base::Fail("refusing to quarantine a system program: " + binary);
  }
  QuarantineEntry e{binary, hashBinary(binary), pid, base::Now()};
  // On record before the list is saved and the process killed.
  if (audit_) {
    if (auto st = audit_->Quarantine(pid, binary, e.binary_hash, "operator", "passkey-quarantine"); !st) {
      return base::Wrap(st.error(), "audit log cannot be written; refusing to quarantine unrecorded");
    }
  }
  {
    std::unique_lock lock(mu_);
    // The same hash may be listed already. Keeping the earlier entry lets a failed save restore
    // it, where a plain erase would lift a quarantine that is still on disk.
    std::optional<QuarantineEntry> before;
    if (auto it = binaries_.find(e.binary_hash); it != binaries_.end()) before = it->second;
    binaries_[e.binary_hash] = e;
    if (auto st = saveLocked(); !st) {
      if (before) {
        binaries_[e.binary_hash] = *before;
      } else {
        binaries_.erase(e.binary_hash);
      }
      return base::Wrap(st.error(), "persist quarantine");
    }
  }
  // Failure here only warns: the entry is already saved, IsQuarantined answers from it, and New
  // tries the kernel map again at the next start.
  if (kernel_) {
    if (auto st = kernel_->AddQuarantineBinary(binary); !st) {
      log_.Warn("kernel quarantine map add failed (userspace deny still active)",
                {{"binary", binary}, base::ErrAttr(st.error())});
    }
  }
  // kill(2) reads values above INT_MAX as process groups; never signal those.
  if (pid > 0 && pid <= static_cast<uint32_t>(INT_MAX)) {
    // ESRCH means the process has already gone, which is as good as killed. Other errors are
    // logged and Add still succeeds.
    if (int err = hooks_.sigkill(static_cast<pid_t>(pid), SIGKILL); err != 0 && err != ESRCH) {
      log_.Warn("SIGKILL failed (quarantine map still updated)", {{"pid", pid}, {"err", base::ErrnoText(err)}});
    }
  }
  log_.Info("agent quarantined (persistent)",
            {{"pid", pid}, {"binary", binary}, {"binary_hash", short12(e.binary_hash)}});
  return base::Ok();
}

// The pid plays no part; the hash alone decides, so other processes running a listed binary match
// too.
bool Quarantine::IsQuarantined(uint32_t, const std::string& binary) const {
  if (binary.empty()) return false;
  std::string hash = hashBinary(binary);
  std::shared_lock lock(mu_);
  return binaries_.contains(hash);
}

// False covers three cases: an empty path, a binary not on the list, and a save that failed and
// was rolled back.
bool Quarantine::Remove(const std::string& binary) {
  if (binary.empty()) return false;
  std::string hash = hashBinary(binary);
  {
    std::unique_lock lock(mu_);
    auto it = binaries_.find(hash);
    if (it == binaries_.end()) return false;
    QuarantineEntry kept = it->second;
    binaries_.erase(it);
    if (auto st = saveLocked(); !st) {
      binaries_[hash] = std::move(kept);
      // Released by hand so that the lock is not held while logging.
      lock.unlock();
      log_.Error("persist quarantine after remove failed (rolled back)", {{"binary", binary}, base::ErrAttr(st.error())});
      return false;
    }
  }
  if (kernel_) {
    if (auto st = kernel_->RemoveQuarantineBinary(binary); !st) {
      log_.Warn("kernel quarantine map remove failed (entry removed from userspace state)",
                {{"binary", binary}, base::ErrAttr(st.error())});
    }
  }
  log_.Info("agent un-quarantined (persistent)", {{"binary", binary}, {"binary_hash", short12(hash)}});
  return true;
}

std::vector<QuarantineEntry> Quarantine::List() const {
  std::vector<QuarantineEntry> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [h, e] : binaries_) out.push_back(e);
  }
  // The map is ordered by hash, so the copy is sorted by path, after the lock has been released.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.binary < b.binary; });
  return out;
}

size_t Quarantine::Count() const {
  std::shared_lock lock(mu_);
  return binaries_.size();
}

std::function<base::Status(int64_t, const std::string&)> QuarantineHook(std::shared_ptr<Quarantine> q) {
  // The callable shares ownership of q, keeping it alive for as long as the hook exists. The
  // string argument is ignored; the path comes from the pid.
  return [q = std::move(q)](int64_t pid, const std::string&) -> base::Status {
    std::string binary = defaultResolveBinary(pid);
    if (binary.empty()) {
      return base::Fail(
          fmt::format("could not resolve binary for pid {} (persistent quarantine requires a binary path)", pid));
    }
    // Must precede the cast: 4294967296 would narrow to 0, which Add treats as no process at all.
    if (pid < 0 || pid > UINT32_MAX) return base::Fail(fmt::format("bad pid {}", pid));
    return q->Add(static_cast<uint32_t>(pid), binary);
  };
}

}  // namespace quorvance::broker
