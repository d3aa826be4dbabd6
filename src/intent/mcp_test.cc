/*
 * Checks the tool server at two levels. The first tests pass single lines to HandleLine and
 * compare the reply text, with a FakeInvoker in place of the real tools. The later ones run
 * ServeStdio over pipes, where line splitting, the length limit and the end of input or of the
 * context matter. The serve helper feeds and drains the pipes from two threads while the server
 * runs on the calling one.
 */
#include "intent/mcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace quorvance::intent {
namespace {

// Answers without a broker. Declare echoes the action and resources so that a reply shows whether
// the arguments came through, and can be made to fail; the other two give fixed answers.
class FakeInvoker : public ToolInvoker {
 public:
  base::Result<Intent> Declare(const base::Context&, const DeclareIntentInput& in) override {
    if (fail) return base::Fail("broker /v0/intent: 404 Not Found");
    Intent rec{.id = "intent-1", .action = in.action, .resources = in.resources};
    // Zero or a negative number of seconds selects the default, which the replies show as 2m0s.
    rec.ttl = in.ttl_seconds > 0 ? base::Duration(std::chrono::seconds(in.ttl_seconds)) : kDefaultTTL;
    return rec;
  }
  base::Result<QueryPolicyOutput> QueryPolicy(const base::Context&) override {
    // The summary holds the characters that replies escape inside strings.
    return QueryPolicyOutput{.profile = "", .summary = "s <&>"};
  }
  base::Result<ApprovalResult> RequestApproval(const base::Context&, const RequestApprovalInput&) override {
    return ApprovalResult{false, {}, {}};
  }
  // Affects Declare alone.
  bool fail = false;
};

std::string handle(std::string_view line, FakeInvoker& inv) {
  return HandleLine(base::Context::Background(), line, inv);
}

// Compares whole replies, so member order and spacing count too; an empty want means that the line
// gets no reply.
TEST(ToolServer, RawLines) {
  FakeInvoker inv;
  struct Case {
    std::string line;
    std::string want;
  };
  const Case kCases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"x":1}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"quorvance-intent","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"garbage", ""},
      {R"({"method":5,"id":1})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: nope"}})"},
      {R"({"jsonrpc":"2.0","method":"nope"})", ""},
      {R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":7.0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a<b","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\u003cb","result":{}})"},
      {R"({"id" : { "k" : [1, "x y"] }, "method":"ping"})", R"({"jsonrpc":"2.0","id":{"k":[1,"x y"]},"result":{}})"},
      {R"({"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":1,"id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"query_policy"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"profile\":\"\",\"summary\":\"s \\u003c\\u0026\\u003e\"}","type":"text"}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"declare_intent"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"bad declare_intent arguments: unexpected end of JSON input","type":"text"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"declare_intent","arguments":{"action":["x"]}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"bad declare_intent arguments: action: expected a string, got array","type":"text"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"declare_intent","arguments":{"action":"write","resources":["/tmp/a"],"ttl_seconds":30}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"recorded intent intent-1 (write on [/tmp/a]), valid 30s","type":"text"}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"declare_intent","arguments":{"action":"read"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"recorded intent intent-1 (read on []), valid 2m0s","type":"text"}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"request_approval","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"not approved by operator — do NOT attempt these actions; report them as denied by the operator, not as failures","type":"text"}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"rm"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"unknown tool: rm","type":"text"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":{}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"bad tool call params: name: expected a string, got object","type":"text"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"bad tool call params: unexpected end of JSON input","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(handle(c.line, inv), c.want) << c.line;

  // Values nested far deeper than any recursive walk could follow.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The arguments are the nested array itself, so it is refused by its type without a walk through
  // its levels.
  EXPECT_EQ(handle(R"({"id":1,"method":"tools/call","params":{"name":"declare_intent","arguments":)" + deep + "}}", inv),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"bad declare_intent arguments: expected a JSON object, got array","type":"text"}],"isError":true}})");
  // Here the nesting sits one member down, where an integer is expected, and the message names
  // just the outer type.
  EXPECT_EQ(handle(R"({"id":1,"method":"tools/call","params":{"name":"declare_intent","arguments":{"ttl_seconds":)" + deep +
                       "}}}",
                   inv),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"bad declare_intent arguments: ttl_seconds: expected an integer, got array","type":"text"}],"isError":true}})");
  // The id has to be found and copied back, which works by counting brackets. Just the start is
  // compared, as the reply is some 400,000 bytes long.
  EXPECT_TRUE(handle(R"({"method":"ping","id":)" + deep + "}", inv).starts_with(R"({"jsonrpc":"2.0","id":[[[)"));

  // Set after the table has run, because the cases there need Declare to succeed.
  inv.fail = true;
  // The invoker's message becomes the tool's text as it is, with isError set, and not a JSON-RPC
  // error.
  EXPECT_EQ(
      handle(R"({"id":1,"method":"tools/call","params":{"name":"declare_intent","arguments":{"action":"read"}}})", inv),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"broker /v0/intent: 404 Not Found","type":"text"}],"isError":true}})");
}

TEST(ToolServer, ToolsListCarriesTheSchemas) {
  FakeInvoker inv;
  std::string out = handle(R"({"id":2,"method":"tools/list"})", inv);
  // Byte sizes of the schemas in the order of Tools(); a schema edit has to change its number
  // here.
  const size_t kSizes[] = {460, 543, 33};
  ASSERT_EQ(Tools().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Tools()[i].input_schema.size(), kSizes[i]) << Tools()[i].name;
    // Finding the schema unchanged in the reply shows that it was put in as JSON and not as an
    // escaped string.
    EXPECT_NE(out.find(std::string(Tools()[i].input_schema)), std::string::npos);
  }
  EXPECT_TRUE(out.starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"declare_intent","description":)"));
}

// Runs the server over pipes; returns its status and everything it wrote.
std::pair<base::Status, std::string> serve(const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  // Captures input and in by reference; the join below ends the thread before they go out of
  // scope.
  std::jthread feeder([&] {
    std::string_view s = input;
    while (!s.empty()) {
      ssize_t n = write(in[1], s.data(), s.size());
      if (n <= 0) break;
      s.remove_prefix(n);
    }
    // Closing the write end is what the server sees as the end of input.
    close(in[1]);
  });
  // Touched by the reader thread alone until it has been joined.
  std::string got;
  std::jthread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, n);
  });
  FakeInvoker inv;
  auto st = ServeStdio(base::Context::Background(), in[0], out[1], inv);
  // The reader's loop ends when no write end is open, so without this close its join would wait
  // forever.
  close(out[1]);
  // Unblock a feeder still writing after the server stopped reading.
  close(in[0]);
  feeder.join();
  reader.join();
  // Closed after the join, because the reader uses the descriptor until then.
  close(out[0]);
  return {st, got};
}

TEST(ToolServer, ServesLinesUntilEndOfInput) {
  // Mixes an empty line, a CRLF ending, a line that is not JSON and a last line without a line
  // feed. The two pings are answered and the rest is passed over in silence.
  auto [st, got] = serve("\n{\"id\":1,\"method\":\"ping\"}\r\nnot json\n\n{\"id\":2,\"method\":\"ping\"}");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
}

TEST(ToolServer, OverlongLineEndsTheServer) {
  // The middle line is 10 bytes over the limit, with a valid request on each side.
  std::string input = "{\"id\":1,\"method\":\"ping\"}\n" + std::string(kMaxLineBytes + 10, 'x') + "\n{\"id\":2,\"method\":\"ping\"}\n";
  auto [st, got] = serve(input);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("too long"), std::string::npos);
  // The request before the long line was already answered; the one after it is not reached.
  EXPECT_EQ(got, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  // A line just under the bound is read (and skipped as invalid JSON).
  auto [st2, got2] = serve(std::string(kMaxLineBytes - 1, 'x') + "\n{\"id\":3,\"method\":\"ping\"}\n");
  // The server went on after the long line, as the reply to id 3 shows.
  ASSERT_TRUE(st2);
  EXPECT_EQ(got2, "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
}

// The context is looked at once a line has been read, not while a read is waiting, so the test
// needs a line in the pipe for the server to notice.
TEST(ToolServer, EndedContextStopsAtTheNextLine) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // The request is 24 characters and a line feed. It fits in the pipe's buffer, so no feeder
  // thread is needed.
  ASSERT_EQ(write(in[1], "{\"id\":1,\"method\":\"ping\"}\n", 25), 25);
  close(in[1]);
  FakeInvoker inv;
  auto st = ServeStdio(ctx, in[0], out[1], inv);
  EXPECT_FALSE(st);
  // The write end in[1] is already closed, so it is not in the list.
  for (int fd : {in[0], out[0], out[1]}) close(fd);
}

}  // namespace
}  // namespace quorvance::intent
