/*
 * Translates event kinds, file accesses and decisions into their words, reads scope words back
 * into accesses, and identifies a file by what stat reports. The functions share no state and can
 * be called in any order.
 */
#include "enforcer/enforcer.h"

#include <sys/stat.h>

namespace quorvance::enforcer {

std::string_view String(EventKind k) {
  switch (k) {
    case EventKind::kExec: return "exec";
    case EventKind::kFileOpen: return "file.open";
    case EventKind::kFileWrite: return "file.write";
    case EventKind::kFileDelete: return "file.delete";
    case EventKind::kNetConnect: return "net.connect";
    case EventKind::kSignal: return "signal";
    case EventKind::kPtrace: return "ptrace";
    case EventKind::kSocketCreate: return "socket.create";
    case EventKind::kFdPass: return "fd.pass";
    case EventKind::kBpf: return "bpf";
    case EventKind::kProtect: return "protect";
  }
  // There is no default case above, so a value outside the enumeration, such as 11, ends up here.
  return "unknown";
}

std::string_view ScopeWord(FileAccess a) {
  switch (a) {
    case FileAccess::kRead: return "file.read";
    case FileAccess::kWrite: return "file.write";
    case FileAccess::kCreate: return "file.create";
    case FileAccess::kDelete: return "file.delete";
    case FileAccess::kAttr: return "file.attr";
    case FileAccess::kNone: break;
  }
  return "";
}

FileAccess AccessOfScope(std::string_view scope) {
  // More words are read than ScopeWord writes: "file.open" becomes kRead, which is written back as
  // "file.read".
  if (scope == "file.open" || scope == "file.read") return FileAccess::kRead;
  if (scope == "file.write") return FileAccess::kWrite;
  if (scope == "file.create") return FileAccess::kCreate;
  if (scope == "file.delete" || scope == "file.unlink") return FileAccess::kDelete;
  if (scope == "file.attr") return FileAccess::kAttr;
  return FileAccess::kNone;
}

FileAccess AccessOf(EventKind k, FileAccess named) {
  // A named access wins over the kind: kFileOpen with kWrite gives kWrite, and only kNone falls
  // back to the kind.
  if (named != FileAccess::kNone) return named;
  switch (k) {
    case EventKind::kFileOpen: return FileAccess::kRead;
    case EventKind::kFileWrite: return FileAccess::kWrite;
    case EventKind::kFileDelete: return FileAccess::kDelete;
    default: return FileAccess::kNone;
  }
}

std::optional<FileId> FileIdOf(const std::string& path) {
  struct stat st{};
  // An empty path and a failed stat give the same answer. The change time below is one number of
  // nanoseconds: 5 s and 7 ns give 5000000007. FileId's == also compares dev, so this result with
  // device 0 never equals an id that carries a device.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The device a stat reports is not always the file system's own (a btrfs
  // subvolume, an overlay): the file is known by inode and change time.
  return FileId{0, st.st_ino,
                static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ULL + static_cast<uint64_t>(st.st_ctim.tv_nsec)};
}

std::string_view String(Decision d) {
  switch (d) {
    case Decision::kAllow: return "allow";
    case Decision::kDeny: return "deny";
    default: return "undecided";
  }
}

}  // namespace quorvance::enforcer
