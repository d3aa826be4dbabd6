// Command words whose work has not been built yet. Each entry moves to its
// own file when that command is built.

#include "cmd/quorvance/commands.h"

namespace quorvance::cmd {
namespace {

[[maybe_unused]] int notBuilt(std::string_view word) {
  std::string msg = fmt::format("quorvance {}: not built yet\n", word);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  return 1;
}

}  // namespace

}  // namespace quorvance::cmd
