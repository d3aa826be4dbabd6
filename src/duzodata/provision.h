#pragma once
// Making a duzo data program runnable: the user duzo, its work directory,
// the seed profile and, for programs with an eBPF object, the object built
// for the running kernel from a pinned commit with its kernel marker; and
// the validity test saying whether a program can run now.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvance::duzodata {

// Where a program's sources come from: a git repository and the commit to
// build from it. Settings, read from the daemon's environment as
// QUORVANCE_DUZO_<NAME>_REPO and QUORVANCE_DUZO_<NAME>_COMMIT (<NAME> the
// program's name in capitals).
struct SourcePin {
  std::string repo;
  std::string commit;
};
SourcePin SourcePinFor(std::string_view program);

// The object's path below the work directory; empty for a name outside the
// table or a program without an object.
std::string DuzoObjectPathFor(std::string_view program);

// "<kernel release> <first 16 hex digits of the SHA-256 of the kernel's
// BTF>", computed once per process.
std::string CurrentKernelMarker();

// The environment of everything run as duzo (runs, ps, kill, builds):
// PATH, HOME, LANG, TERM and BPFTOOL only, as "NAME=value".
std::vector<std::string> DuzoEnv(const std::string& home);

// runuser from the search path, else /usr/sbin/runuser when present, else
// the bare name.
std::string RunuserPath();

// (true, "") when the program can run now, else false and the reason.
std::pair<bool, std::string> DuzoObjectValidFor(std::string_view program);

// Makes the user, the seed profile and the work directory; for a program
// with an object, builds it and writes its kernel marker. One provisioning
// runs at a time in the process; builds are bound by ctx only.
base::Status ProvisionDuzoObjectFor(const base::Context& ctx, std::string_view program);

// Builds the program's object with its build script, as duzo.
base::Status BuildDuzoObjectFor(const base::Context& ctx, std::string_view program);

}  // namespace quorvance::duzodata
