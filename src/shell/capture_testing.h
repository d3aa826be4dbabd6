#pragma once
// Output a shell function writes to a FILE*, read back as text by tests.

#include <cstdio>
#include <cstdlib>
#include <string>

// (Not in a nested "testing" namespace: the tests live in quorvance::shell,
// where one would hide gtest's.)
namespace quorvance::shell {

class OutCapture {
 public:
  OutCapture() : f_(open_memstream(&buf_, &len_)) {}
  ~OutCapture() {
    std::fclose(f_);
    std::free(buf_);
  }
  OutCapture(const OutCapture&) = delete;
  OutCapture& operator=(const OutCapture&) = delete;
  std::FILE* f() { return f_; }
  std::string Text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

}  // namespace quorvance::shell
