#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fs.h"
#include "supervisor/supervisor.h"

namespace quorvance::supervisor {
namespace {

constexpr size_t kMaxUnitCredentials = 32;
constexpr size_t kMaxUnitCredentialBytes = 64 << 10;

bool envName(std::string_view n) {
  if (n.empty() || n.size() > 128 || (n[0] >= '0' && n[0] <= '9')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

size_t ExportUnitCredentials() {
  const char* dir = ::getenv("CREDENTIALS_DIRECTORY");
  if (!dir || !*dir) return 0;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (envName(e->d_name) && names.size() < kMaxUnitCredentials) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  size_t exported = 0;
  for (const auto& n : names) {
    std::string path = base::JoinPath(dir, n);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    base::UniqueFd own(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxUnitCredentialBytes) {
      continue;
    }
    auto value = base::ReadAll(fd);
    if (!value || value->find('\0') != std::string::npos) continue;
    if (::setenv(n.c_str(), value->c_str(), 1) == 0) ++exported;
  }
  return exported;
}

}  // namespace quorvance::supervisor
