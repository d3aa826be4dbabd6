#pragma once
// A fixture machine for tests: a temporary tree that stands in for /, filled
// with the /proc, /sys, /dev and /boot files a case needs.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/fs.h"
#include "posture/host.h"

namespace quorvance::posture::testing {

class FixtureRoot {
 public:
  // Writes a file at an absolute fixture path, creating its directories.
  FixtureRoot& File(std::string_view abs, std::string_view content) {
    std::string p = dir_.path() + std::string(abs);
    (void)base::MakeDirs(base::DirName(p), 0755);
    (void)base::WriteFileAtomic(p, content, 0644);
    return *this;
  }
  FixtureRoot& Dir(std::string_view abs) {
    (void)base::MakeDirs(dir_.path() + std::string(abs), 0755);
    return *this;
  }
  // A character device without mknod: a link to /dev/null.
  FixtureRoot& CharDevice(std::string_view abs) {
    std::string p = dir_.path() + std::string(abs);
    (void)base::MakeDirs(base::DirName(p), 0755);
    (void)::symlink("/dev/null", p.c_str());
    return *this;
  }
  std::string Path(std::string_view abs) const { return dir_.path() + std::string(abs); }
  const std::string& root() const { return dir_.path(); }
  Host host() const { return Host::Under(dir_.path()); }

 private:
  base::TempDir dir_;
};

}  // namespace quorvance::posture::testing
