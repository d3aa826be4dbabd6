/*
 * Pops items off a stack: a directory is read, closed and replaced by its sorted children, while
 * anything else goes straight to the callback.
 */
#include "config/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/fs.h"

namespace quorvance::config {

void WalkFiles(const std::string& base, const std::function<void(const std::string&)>& fn) {
  struct Item {
    std::string path;
    bool is_dir;
  };
  struct stat st;
  // lstat makes a base that is itself a symbolic link count as a non-directory, so it is reported,
  // not entered. A missing base yields no calls.
  if (::lstat(base.c_str(), &st) != 0) return;
  // An explicit stack keeps deep trees off the call stack; children are
  // pushed in reverse so they come off in name order.
  std::vector<Item> stack{{base, S_ISDIR(st.st_mode)}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (!item.is_dir) {
      fn(item.path);
      continue;
    }
    DIR* d = ::opendir(item.path.c_str());
    if (!d) continue;
    std::vector<Item> children;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = base::JoinPath(item.path, name);
      bool is_dir = e->d_type == DT_DIR;
      // Not every filesystem fills in d_type, so the type is looked up here. If lstat fails, the
      // entry counts as a non-directory and still reaches fn.
      if (e->d_type == DT_UNKNOWN) is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      children.push_back({std::move(path), is_dir});
    }
    ::closedir(d);
    std::sort(children.begin(), children.end(), [](const Item& a, const Item& b) { return a.path > b.path; });
    for (auto& c : children) stack.push_back(std::move(c));
  }
}

}  // namespace quorvance::config
