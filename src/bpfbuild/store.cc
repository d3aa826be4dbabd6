// The saved-program store: a directory per program, nothing else.

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include "base/jsonlib.h"

#include "base/fs.h"
#include "bpfbuild/bpfbuild.h"

namespace quorvance::bpfbuild {
namespace {

// The owner may do everything, the group may list and enter, others nothing. Save sets it with
// chmod, whose result the umask does not trim.
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

// Reads the report leniently: one that is not an object gives an empty Report, and a program that
// is not an object or a reason that is not a string is passed over while its neighbours are kept.
bpfcap::Report decodeReport(const nlohmann::json& j) {
  bpfcap::Report r;
  if (!j.is_object()) return r;
  r.cls = j.value("class", "");
  if (auto it = j.find("programs"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      bpfcap::ProgReport pr{p.value("name", ""), p.value("section", ""), p.value("type", ""), p.value("class", ""), {}};
      if (auto rs = p.find("reasons"); rs != p.end() && rs->is_array()) {
        for (const auto& s : *rs) {
          if (s.is_string()) pr.reasons.push_back(s.get<std::string>());
        }
      }
      r.programs.push_back(std::move(pr));
    }
  }
  return r;
}

// Returns the string elements in order and skips others. An empty result has two causes, which
// was_null tells apart: for [] it is false, for null, a missing key or another type it is true.
std::vector<std::string> strings(const nlohmann::json& j, const char* key, bool* was_null = nullptr) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (was_null) *was_null = it == j.end() || !it->is_array();
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

}  // namespace

// Save, Get and Delete call this before joining the name to the root, since a separator or ".."
// would lead out of the program's own directory.
base::Status ValidName(const std::string& name) {
  if (name.empty()) return base::Fail("program name is empty");
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos || name.size() > kMaxNameBytes) {
    // The refused name goes into the message, so a long one is cut to 64 bytes and NUL bytes are
    // shown as question marks.
    std::string shown = name.size() > kMaxNameBytes ? name.substr(0, 64) + "…" : name;
    for (auto& c : shown) {
      if (c == '\0') c = '?';
    }
    return base::Fail(fmt::format("program name \"{}\" must be a single path segment", shown));
  }
  return base::Ok();
}

// The ordered JSON type keeps keys in the order they are set here. An empty entry or compile log
// is left out, which DecodeMeta reads back as an empty string.
std::string EncodeMeta(const Meta& m) {
  nlohmann::ordered_json j;
  j["name"] = m.name;
  if (!m.entry.empty()) j["entry"] = m.entry;
  // Null is written only while the list is still empty, so units filled in after a record with
  // null was decoded are stored as an array.
  if (m.units_null && m.units.empty()) {
    j["units"] = nullptr;
  } else {
    j["units"] = m.units;
  }
  j["files"] = m.files;
  j["summary"] = m.summary;
  j["class"] = m.cls;
  j["decision"] = m.decision;
  j["report"] = bpfcap::ToJSON(m.report);
  if (!m.compile_log.empty()) j["compileLog"] = m.compile_log;
  j["builtAt"] = m.built_at ? base::FormatRFC3339Nano(*m.built_at) : "0001-01-01T00:00:00Z";
  // The replace handler turns bytes that are not valid UTF-8, as a compile log may hold, into the
  // replacement character; the default handler would throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Parsing runs with exceptions off, so bad JSON comes back as a discarded value. Only text that is
// no JSON object is refused here; a string field that is missing or of another type reads as
// empty.
base::Result<Meta> DecodeMeta(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  if (!j.is_object()) return base::Fail("meta: want a JSON object");
  Meta m;
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.name = str("name");
  m.entry = str("entry");
  m.units = strings(j, "units", &m.units_null);
  m.files = strings(j, "files");
  m.summary = str("summary");
  m.cls = str("class");
  m.decision = str("decision");
  if (auto it = j.find("report"); it != j.end()) m.report = decodeReport(*it);
  m.compile_log = str("compileLog");
  // A time that does not parse leaves built_at unset and does not fail the record.
  if (auto t = base::ParseRFC3339(str("builtAt")); t) m.built_at = *t;
  return m;
}

base::Status Store::Save(const std::string& name, const std::vector<SourceFile>& files,
                         const std::string& object_path, Meta meta) const {
  if (auto v = ValidName(name); !v) return v;
  std::string dir = root_ + "/" + name;
  std::error_code ec;
  // Directories made on the way to the root get the program directories' mode.
  std::string parent = base::DirName(root_);
  // These three questions must come before create_directories, after which all the paths exist.
  // Only directories made by this call get the mode below; a root that was already there keeps its
  // own.
  bool made_parent = !std::filesystem::exists(parent, ec);
  bool made_root = !std::filesystem::exists(root_, ec);
  bool made_dir = !std::filesystem::exists(dir, ec);
  std::filesystem::create_directories(dir + "/src", ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", dir + "/src", ec.message()));
  if (made_parent) (void)chmod(parent.c_str(), kDirMode);
  if (made_root) (void)chmod(root_.c_str(), kDirMode);
  if (made_dir) (void)chmod(dir.c_str(), kDirMode);
  (void)chmod((dir + "/src").c_str(), kDirMode);
  // The list is rebuilt from the files written below, whatever the caller put in it, because Get
  // reads exactly the names it holds.
  meta.files.clear();
  for (const auto& f : files) {
    if (f.name.empty() || f.name == "." || f.name == ".." || f.name.find('/') != std::string::npos ||
        f.name.find('\0') != std::string::npos) {
      return base::Fail(fmt::format("source file \"{}\" must be a bare base name", f.name));
    }
    if (auto w = base::WriteFileAtomic(dir + "/src/" + f.name, f.data, kFileMode); !w) return w;
    meta.files.push_back(f.name);
  }
  if (!object_path.empty()) {
    auto obj = base::ReadFile(object_path);
    if (!obj) return base::Wrap(obj.error(), "read built object");
    if (auto w = base::WriteFileAtomic(dir + "/program.bpf.o", *obj, kFileMode); !w) return w;
  }
  meta.name = name;
  // A build time set by the caller is kept; only a missing one becomes the time of saving.
  if (!meta.built_at) meta.built_at = base::Now();
  // Last, so that the program appears (or changes) only once all else is in place.
  return base::WriteFileAtomic(dir + "/meta.json", EncodeMeta(meta), kFileMode);
}

// Does not check the name itself: Get validates it first, and List passes names taken from
// directory entries.
base::Result<Meta> Store::readMeta(const std::string& name) const {
  auto data = base::ReadFile(root_ + "/" + name + "/meta.json");
  if (!data) return std::unexpected(data.error());
  return DecodeMeta(*data);
}

base::Result<std::vector<Meta>> Store::List() const {
  std::vector<Meta> out;
  DIR* d = opendir(root_.c_str());
  if (!d) {
    // A root that does not exist yet is an empty store, not an error.
    if (errno == ENOENT) return out;
    return base::ErrnoError("open " + root_, errno);
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    // lstat does not follow links, so a symbolic link to a directory is not listed as a program.
    if (lstat((root_ + "/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(n);
  }
  closedir(d);
  for (const auto& n : names) {
    // A directory whose meta.json is missing or unreadable, such as one whose first Save has not
    // finished, is left out without failing the list.
    if (auto m = readMeta(n)) out.push_back(std::move(*m));
  }
  std::sort(out.begin(), out.end(), [](const Meta& a, const Meta& b) { return a.name < b.name; });
  return out;
}

// All or nothing: one listed source that cannot be read fails the whole call.
base::Result<std::pair<Meta, std::vector<SourceFile>>> Store::Get(const std::string& name) const {
  if (auto v = ValidName(name); !v) return std::unexpected(v.error());
  auto m = readMeta(name);
  if (!m) return std::unexpected(m.error());
  std::vector<SourceFile> files;
  for (const auto& f : m->files) {
    // These names come from the stored record, not through Save's check, so they are checked again
    // before being joined to the path.
    if (f.empty() || f == "." || f == ".." || f.find('/') != std::string::npos) {
      return base::Fail(fmt::format("source file \"{}\" must be a bare base name", f));
    }
    auto data = base::ReadFile(root_ + "/" + name + "/src/" + f);
    if (!data) return std::unexpected(data.error());
    files.push_back(SourceFile{f, std::move(*data)});
  }
  return std::make_pair(std::move(*m), std::move(files));
}

base::Status Store::Delete(const std::string& name) const {
  if (auto v = ValidName(name); !v) return v;
  std::error_code ec;
  // remove_all reports no error for a path that does not exist, so deleting an absent program
  // succeeds.
  std::filesystem::remove_all(root_ + "/" + name, ec);
  if (ec) return base::Fail(fmt::format("remove {}: {}", root_ + "/" + name, ec.message()));
  return base::Ok();
}

}  // namespace quorvance::bpfbuild
