#include "enforcer/enforcer.h"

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
  return "unknown";
}

std::string_view String(Decision d) {
  switch (d) {
    case Decision::kAllow: return "allow";
    case Decision::kDeny: return "deny";
    default: return "undecided";
  }
}

}  // namespace quorvance::enforcer
