#pragma once
// The view of the machine that the probes, checks and fixers work on: every
// file under /proc, /sys, /dev, /boot and /etc is reached through `root`, and
// the few facts that do not come from files (uname, euid, running outside
// programs) are replaceable, so the whole package runs against fixture trees.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::posture {

struct Host {
  // Prefix of every absolute path; empty for the real machine.
  std::string root;
  // The release field of the kernel's uname record.
  std::function<base::Result<std::string>()> uname_release;
  std::function<uid_t()> euid;
  // Runs an outside program with this process's standard output and error;
  // a non-zero exit is an error ("exit status N").
  std::function<base::Status(const std::vector<std::string>& argv)> run;

  // The machine this process runs on.
  static Host Real();
  // A fixture tree: uname's release is read from <root>/proc/sys/kernel/osrelease,
  // euid is 0 and running a program fails.
  static Host Under(std::string root);

  std::string Path(std::string_view abs) const { return root + std::string(abs); }

  // File helpers whose errors name the logical path, not the prefixed one:
  // "open /proc/mounts: No such file or directory".
  base::Result<std::string> Read(std::string_view abs) const;
  // stat(2) of the path (symlinks followed).
  base::Result<struct ::stat> Stat(std::string_view abs) const;
  bool Exists(std::string_view abs) const;
};

// Runs argv with inherited standard streams and waits for it.
base::Status RunInherit(const std::vector<std::string>& argv);

}  // namespace quorvance::posture
