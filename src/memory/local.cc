/*
 * Keeps memory entries in a JSON file and answers queries from a copy held in memory. A change
 * takes the mutex, then the file lock, reloads the file, edits the vector and writes the whole
 * array back. Recall and List read just the copy, so another process's writes show up after this
 * store's next Save or Forget. With an empty path nothing touches the disk and the vector is the
 * whole store.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "memory/memory.h"

namespace quorvance::memory {

// Writes the shortest digits that read back as the same float, so 0.1f becomes 0.1 and not its
// longer double expansion.
void AppendFloat(std::string& out, float f) {
  if (!std::isfinite(f)) {
    // JSON has no spelling for these; a zero keeps the file readable.
    out.push_back('0');
    return;
  }
  // Fixed form stays short enough for this buffer because values from 1e21 up go to exponent form.
  char buf[64];
  float a = std::fabs(f);
  // Zero is below 1e-6 too, so it is excluded by name to print as 0 and not 0e+0.
  bool exp = a != 0 && (a < 1e-6f || a >= 1e21f);
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7", as the usual encoders print exponents.
    auto e = s.find('e');
    // The two extra characters are the 'e' and the sign, which to_chars writes for positive
    // exponents as well: 1e+21 splits into "1e+" and "21".
    out.append(s.substr(0, e + 2));
    auto digits = s.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  out.append(s);
}

namespace {

// Empty scope, kind and origin are left out; textMember reads a missing member as "", so the entry
// survives the round trip.
void appendEntry(std::string& out, const Entry& e) {
  out += "{\"id\":";
  base::AppendJsonString(out, e.id);
  out += ",\"agent_id\":";
  base::AppendJsonString(out, e.agent_id);
  if (!e.scope.empty()) {
    out += ",\"scope\":";
    base::AppendJsonString(out, e.scope);
  }
  if (!e.kind.empty()) {
    out += ",\"kind\":";
    base::AppendJsonString(out, e.kind);
  }
  out += ",\"created_at\":";
  out += std::to_string(e.created_at);
  if (!e.origin.empty()) {
    out += ",\"origin\":";
    base::AppendJsonString(out, e.origin);
  }
  out += ",\"vector\":[";
  for (size_t i = 0; i < e.vector.size(); ++i) {
    if (i) out.push_back(',');
    AppendFloat(out, e.vector[i]);
  }
  out += "],\"sealed\":\"";
  // The Base64 alphabet has nothing JSON must escape, so the text goes between the quotes as it
  // is.
  out += base::Base64Encode(e.sealed);
  out += "\"}";
}

// Missing and null both give "". Another type throws, which DecodeEntries catches and turns into a
// failed result.
std::string textMember(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

}  // namespace

std::string EncodeEntries(const std::vector<Entry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    appendEntry(out, entries[i]);
  }
  out.push_back(']');
  return out;
}

// All or nothing: one malformed entry fails the whole decode. Empty input and a JSON null give an
// empty list. Unknown members are ignored, so they vanish when the entries are next encoded.
base::Result<std::vector<Entry>> DecodeEntries(std::string_view json) {
  std::vector<Entry> out;
  if (json.empty()) return out;
  // Checked before the parse builds a tree. An entry needs three levels: the array, the object and
  // its vector.
  if (!base::JsonNestingWithin(json, 8)) return base::Fail("nesting too deep");
  try {
    auto j = nlohmann::json::parse(json);
    if (j.is_null()) return out;
    if (!j.is_array()) return base::Fail("not a JSON array of entries");
    out.reserve(j.size());
    for (const auto& o : j) {
      if (!o.is_object()) return base::Fail("entry is not an object");
      Entry e;
      e.id = textMember(o, "id");
      e.agent_id = textMember(o, "agent_id");
      e.scope = textMember(o, "scope");
      e.kind = textMember(o, "kind");
      e.origin = textMember(o, "origin");
      if (auto it = o.find("created_at"); it != o.end() && !it->is_null()) {
        // A number written with a fraction, such as 5.0, is refused even when it is whole.
        if (!it->is_number_integer()) return base::Fail("\"created_at\" is not an integer");
        e.created_at = it->get<int64_t>();
      }
      if (auto it = o.find("vector"); it != o.end() && !it->is_null()) {
        if (!it->is_array()) return base::Fail("\"vector\" is not a list");
        e.vector.reserve(it->size());
        for (const auto& x : *it) {
          if (!x.is_number()) return base::Fail("\"vector\" holds a non-number");
          e.vector.push_back(x.get<float>());
        }
      }
      std::string b64 = textMember(o, "sealed");
      auto raw = base::Base64Decode(b64);
      if (!raw) return base::Fail("\"sealed\": " + raw.error().message());
      e.sealed = std::move(*raw);
      out.push_back(std::move(e));
    }
  } catch (const std::exception& ex) {
    return base::Fail(ex.what());
  }
  return out;
}

namespace {

base::Result<std::vector<Entry>> readStoreFile(const std::string& path) {
  auto fd = base::OpenNoFollow(path, O_RDONLY);
  if (!fd) {
    // No file yet means an empty store, which lets the first Save create it; other open errors are
    // passed on.
    if (fd.error().Is(base::kNotExist)) return std::vector<Entry>{};
    return base::Wrap(fd.error(), "memory: read store");
  }
  base::UniqueFd guard(*fd);
  auto data = base::ReadAll(*fd, "read " + path);
  if (!data) return base::Wrap(data.error(), "memory: read store");
  auto entries = DecodeEntries(*data);
  if (!entries) return base::Wrap(entries.error(), "memory: parse store");
  return entries;
}

// Holds an exclusive lock on "<path>.lock" from re-reading the file to the
// rename, so two processes saving to one agent's file (two commands, or a
// command and the daemon's end-of-session clean-up) never drop each other's
// entries.
class FileLock {
 public:
  // The lock sits on a separate file because a save replaces the store file: a lock on the
  // replaced file would not stop a process that opens the new one.
  static base::Result<FileLock> Take(const std::string& path) {
    auto fd = base::OpenNoFollow(path + ".lock", O_RDWR | O_CREAT, 0600);
    if (!fd) return base::Wrap(fd.error(), "memory: lock store");
    while (::flock(*fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(*fd);
      return base::ErrnoError("memory: lock store", e);
    }
    return FileLock(*fd);
  }
  // The source gives up its descriptor; otherwise its destructor would close it and release the
  // lock while the new owner relies on it.
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

class LocalStore : public Store, public Lister {
 public:
  explicit LocalStore(std::string path) : path_(std::move(path)) {}

  // Takes no lock: OpenLocal calls it before anyone else can reach the store.
  base::Status Load() {
    if (path_.empty()) return base::Ok();
    auto e = readStoreFile(path_);
    if (!e) return base::Fail(e.error());
    entries_ = std::move(*e);
    return base::Ok();
  }

  // Nothing is buffered, as Save and Forget write before they return.
  base::Status Close() override { return base::Ok(); }

  // Replaces the entry with the same id in place, or appends. The match is on id alone, whatever
  // the agent.
  base::Status Save(const base::Context&, const Entry& e) override {
    if (e.agent_id.empty()) return base::Fail("memory: entry has no agent id");
    if (e.id.empty()) return base::Fail("memory: entry has no id");
    std::lock_guard lk(mu_);
    // Declared outside lockAndReload's scope so the file lock lasts through write().
    std::optional<FileLock> lock;
    if (auto st = lockAndReload(lock); !st) return st;
    bool replaced = false;
    for (auto& cur : entries_) {
      if (cur.id == e.id) {
        cur = e;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries_.push_back(e);
    return write();
  }

  base::Result<int64_t> Forget(const base::Context&, std::string_view agent_id, std::string_view scope) override {
    std::lock_guard lk(mu_);
    std::optional<FileLock> lock;
    if (auto st = lockAndReload(lock); !st) return base::Fail(st.error());
    bool all = scope == kAllScopes;
    size_t before = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) { return e.agent_id == agent_id && (all || e.scope == scope); });
    int64_t removed = static_cast<int64_t>(before - entries_.size());
    // Nothing matched, so the file is not rewritten.
    if (removed == 0) return int64_t{0};
    if (auto st = write(); !st) return base::Fail(st.error());
    return removed;
  }

  // Copies the matches under the mutex and scores them after releasing it, so scoring doesn't hold
  // up a Save. An empty scope marks a long-lived entry: a query for "s1" with include_long_lived
  // sees "s1" and "" but not "s2".
  base::Result<std::vector<Hit>> Recall(const base::Context&, const Query& q) override {
    std::vector<Hit> hits;
    {
      std::lock_guard lk(mu_);
      for (const auto& e : entries_) {
        if (e.agent_id != q.agent_id) continue;
        if (e.scope == q.scope || (q.include_long_lived && e.scope.empty())) hits.push_back(Hit{e, 0});
      }
    }
    for (auto& h : hits) h.score = Cosine(q.vector, h.entry.vector);
    RankHits(hits, q.k);
    return hits;
  }

  // Matches the scope exactly; unlike Forget, it gives kAllScopes no special meaning.
  base::Result<std::vector<Entry>> List(const base::Context&, std::string_view agent_id,
                                        std::string_view scope) override {
    std::lock_guard lk(mu_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.agent_id == agent_id && e.scope == scope) out.push_back(e);
    }
    return out;
  }

 private:
  // Takes the file lock and picks up what other processes wrote since the
  // open; a file that no longer parses stops the change untouched.
  base::Status lockAndReload(std::optional<FileLock>& lock) {
    if (path_.empty()) return base::Ok();
    // The directory has to exist before the lock file can be created in it.
    if (auto st = base::MakeDirs(base::DirName(path_), 0700, false, 0700); !st) return st;
    auto l = FileLock::Take(path_);
    if (!l) return base::Fail(l.error());
    lock.emplace(std::move(*l));
    auto e = readStoreFile(path_);
    if (!e) return base::Fail(e.error());
    entries_ = std::move(*e);
    return base::Ok();
  }

  // Call with mu_ held and after lockAndReload, or entries another process saved would be
  // overwritten.
  base::Status write() {
    if (path_.empty()) return base::Ok();
    if (auto st = base::MakeDirs(base::DirName(path_), 0700, false, 0700); !st) return st;
    return base::WriteFileAtomic(path_, EncodeEntries(entries_), 0600);
  }

  std::mutex mu_;
  std::string path_;
  // Guarded by mu_ once the store is open.
  std::vector<Entry> entries_;
};

}  // namespace

// A file that exists but doesn't parse fails the open instead of starting empty.
base::Result<std::unique_ptr<Store>> OpenLocal(const std::string& path) {
  auto s = std::make_unique<LocalStore>(path);
  if (auto st = s->Load(); !st) return base::Fail(st.error());
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace quorvance::memory
