#pragma once
// The tool server agents start over their standard input and output:
// JSON-RPC 2.0, one message per line, with the tools "declare_intent",
// "request_approval" and "query_policy" forwarded to a ToolInvoker.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "intent/intent.h"

namespace quorvance::intent {

// Longest input line; a longer one ends the server.
inline constexpr size_t kMaxLineBytes = 4 << 20;

struct Tool {
  std::string_view name;
  std::string_view description;
  std::string_view input_schema;  // compact JSON, sent as it is
};

const std::vector<Tool>& Tools();

// Answers one input line; empty when it gets no reply. The reply has no
// line feed.
std::string HandleLine(const base::Context& ctx, std::string_view line, ToolInvoker& inv);

// Serves until the end of input (no error), a read or write error, a line
// over kMaxLineBytes, or the end of ctx (noticed at the next line).
base::Status ServeStdio(const base::Context& ctx, int in_fd, int out_fd, ToolInvoker& inv);

}  // namespace quorvance::intent
