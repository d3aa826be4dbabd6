// The intent commands: `intent-call` makes one tool call from a shell (or
// prints the agent guidance), `intent-mcp` serves the tools over standard
// input and output. Both act for their own process, by which the broker
// finds the agent's session.

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/strings.h"
#include "clicfg/addresses.h"
#include "cmd/quorvance/commands.h"
#include "intent/http_invoker.h"
#include "intent/mcp.h"
#include "intent/texts.h"

namespace quorvance::cmd {

namespace {

void writeOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

template <class... T>
[[noreturn]] void intentCallDie(fmt::format_string<T...> f, T&&... args) {
  Die("quorvance intent-call: {}", fmt::format(f, std::forward<T>(args)...));
}

// All of standard input, at most the tool server's line bound.
std::string readInput() {
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read failure keeps what came before it
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > intent::kMaxLineBytes) break;
  }
  return in;
}

// Help ends the command with the usage on standard output; a bad flag with
// the complaint and the usage on standard error and status 2.
void parseFlags(base::FlagSet& fs, const Args& args) { fs.ParseOrExit(args); }

constexpr const char* kIntentCallUsage =
    "usage: quorvance intent-call [--broker URL] <query_policy|declare_intent|request_approval|system-prompt> "
    "[json]\n";

}  // namespace

int RunIntentCall(const Args& args) {
  base::FlagSet fs("quorvance intent-call");
  std::string broker;
  fs.String(&broker, "broker", intent::kDefaultBrokerURL, "quorvance broker base URL");
  fs.SetUsage([&fs] {
    return std::string(kIntentCallUsage) + "\nflags:\n" + fs.Defaults();
  });
  parseFlags(fs, args);
  broker = clicfg::ClientBrokerURL(broker, fs.IsSet("broker"));
  const auto& rest = fs.Args();
  if (rest.empty()) {
    std::fputs(kIntentCallUsage, stderr);
    return 2;
  }
  const std::string& tool = rest[0];
  if (tool == "system-prompt") {
    writeOut(intent::GuidanceText());
    return 0;
  }
  intent::HTTPInvoker inv(broker, ::getpid());
  auto ctx = base::Context::Background();
  auto input = [&]() -> std::string {
    if (rest.size() > 1) return rest[1];
    return readInput();
  };
  if (tool == "declare_intent") {
    std::string text = input();
    if (text.size() > intent::kMaxLineBytes) intentCallDie("declare_intent: bad json: input larger than {} bytes", intent::kMaxLineBytes);
    auto in = intent::ParseDeclareInput(text);
    if (!in) intentCallDie("declare_intent: bad json: {}", in.error().message());
    auto rec = inv.Declare(ctx, *in);
    if (!rec) intentCallDie("{}: {}", tool, rec.error().message());
    writeOut(rec->ToJSON() + "\n");
    return 0;
  }
  if (tool == "request_approval") {
    std::string text = input();
    if (text.size() > intent::kMaxLineBytes) intentCallDie("request_approval: bad json: input larger than {} bytes", intent::kMaxLineBytes);
    auto in = intent::ParseApprovalInput(text);
    if (!in) intentCallDie("request_approval: bad json: {}", in.error().message());
    auto r = inv.RequestApproval(ctx, *in);
    if (!r) intentCallDie("request_approval: {}", r.error().message());
    writeOut(r->AgentMessage() + "\n");
    return 0;
  }
  if (tool == "query_policy") {
    auto o = inv.QueryPolicy(ctx);
    if (!o) intentCallDie("{}: {}", tool, o.error().message());
    writeOut(o->ToJSON() + "\n");
    return 0;
  }
  intentCallDie("unknown tool {}", base::Quote(tool));
}

int RunIntentMCP(const Args& args) {
  base::FlagSet fs("quorvance intent-mcp");
  std::string broker;
  bool print_config = false;
  fs.String(&broker, "broker", intent::kDefaultBrokerURL, "quorvance broker base URL");
  fs.Bool(&print_config, "print-config", false, "print an MCP client config snippet and exit");
  parseFlags(fs, args);
  broker = clicfg::ClientBrokerURL(broker, fs.IsSet("broker"));
  if (print_config) {
    writeOut(
        "{\n"
        "  \"mcpServers\": {\n"
        "    \"quorvance-intent\": {\n"
        "      \"command\": \"quorvance\",\n"
        "      \"args\": [\"intent-mcp\"]\n"
        "    }\n"
        "  }\n"
        "}\n");
    return 0;
  }
  intent::HTTPInvoker inv(broker, ::getpid());
  auto st = intent::ServeStdio(base::Context::Background(), STDIN_FILENO, STDOUT_FILENO, inv);
  if (!st) {
    std::string msg = "quorvance intent-mcp: " + st.error().message() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace quorvance::cmd
