/*
 * Turns lines of JSON-RPC into calls on a ToolInvoker and writes the answers back. ServeStdio cuts
 * the input into lines, HandleLine parses one and picks the method, callTool converts the
 * arguments and runs the tool, and reply wraps the outcome with the caller's id. The id is cut
 * from the raw line and not taken from the parsed tree, so a number such as 7.0 goes back as it
 * was written. A failing tool gives a normal result marked isError; the JSON-RPC error form is
 * used for unknown methods. Nothing is remembered from one line to the next.
 */
#include "intent/mcp.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include "base/jsonlib.h"

#include "base/duration.h"
#include "base/json.h"
#include "intent/wire.h"

namespace quorvance::intent {

namespace {

using Json = nlohmann::json;

// The schemas go into the tools/list reply unescaped, so they have to be valid JSON without line
// feeds, or the one-line reply breaks. A test checks their exact sizes.
constexpr std::string_view kDeclareSchema =
    R"({"type":"object","required":["action","resources","rationale"],"properties":{"action":{"type":"string","enum":["read","write","delete","exec","network","credential_access","transaction"]},"resources":{"type":"array","items":{"type":"string"}},"rationale":{"type":"string"},"originating_instruction":{"type":"string"},"origin":{"type":"string","enum":["UserInstruction","ToolOutput","FileContent","Unspecified"]},"ttl_seconds":{"type":"integer","default":120}}})";
constexpr std::string_view kApprovalSchema =
    R"({"type":"object","required":["summary","action"],"properties":{"summary":{"type":"string"},"action":{"type":"string"},"resources":{"type":"array","items":{"type":"string"}},"reversible":{"type":"boolean"},"plan":{"type":"string","description":"short plan for the task"},"scopes":{"type":"array","description":"the ask set: one entry per resource, each with a short why tied to a plan step","items":{"type":"object","required":["resource","why"],"properties":{"resource":{"type":"string"},"action":{"type":"string"},"why":{"type":"string"}}}}}})";
constexpr std::string_view kQuerySchema = R"({"type":"object","properties":{}})";

// Skips white space from i.
size_t skipWS(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  // Equals s.size() when only white space is left, so test the bound before reading s[i] unless
  // more text is known to follow.
  return i;
}

// The end of the JSON string starting at s[i] (a quote).
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the JSON value starting at s[i]; the text is known to be valid.
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Counting depth instead of recursing keeps the stack flat for values nested hundreds of
    // thousands deep. One counter serves both bracket kinds because valid text has them paired.
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        // Brackets inside strings must not count. The -1 makes up for the ++i of the loop, which
        // then lands just after the closing quote.
        i = skipString(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // Numbers, true, false and null have no end mark of their own and stop at the next delimiter: in
  // "7.0,", i ends on the comma.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return i;
}

// The text of the top-level member "id" of a valid JSON object, as it was
// written (the last one when repeated).
std::optional<std::string_view> rawID(std::string_view s) {
  std::optional<std::string_view> out;
  size_t i = skipWS(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = skipWS(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t kend = skipString(s, i);
    Json key = Json::parse(s.substr(i, kend - i), nullptr, false);
    i = skipWS(s, kend);
    if (i >= s.size() || s[i] != ':') return out;
    i = skipWS(s, i + 1);
    size_t vend = skipValue(s, i);
    // The result is a view into s and is valid only as long as the line is.
    if (key.is_string() && key.get_ref<const std::string&>() == "id") out = s.substr(i, vend - i);
    i = skipWS(s, vend);
    // After the last member s[i] is '}', not a quote, so the loop ends.
    if (i < s.size() && s[i] == ',') i = skipWS(s, i + 1);
  }
  return out;
}

// Writes a received JSON value back: insignificant white space removed and
// "<", ">", "&", U+2028 and U+2029 escaped inside strings, as every other
// string of a reply is.
std::string compactRaw(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      if (c == '\\' && i + 1 < s.size()) {
        out += c;
        out += s[++i];
        continue;
      }
      // The closing quote matches none of the cases below, so the last branch still copies it.
      if (c == '"') in_str = false;
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        // In UTF-8 the two characters are E2 80 A8 and E2 80 A9; the loop's own ++i steps over the
        // third byte's position.
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_str = true;
    out += c;
  }
  return out;
}

// Wraps text as the content of a tool result. isError is written only when true, so a success has
// no such member.
std::string toolResult(std::string_view text, bool is_error) {
  base::JsonWriter w;
  w.BeginObject().Key("content").BeginArray().BeginObject().Member("text", text).Member("type", "text").EndObject();
  w.EndArray();
  if (is_error) w.Member("isError", true);
  w.EndObject();
  return w.Take();
}

// A null params means that the member was absent; a JSON null is present and is refused as not
// being an object. The pointers refer into the caller's parsed request, which must stay alive
// during the call.
std::string callTool(const base::Context& ctx, const Json* params, ToolInvoker& inv) {
  if (!params) return toolResult("bad tool call params: unexpected end of JSON input", true);
  if (!params->is_object()) {
    return toolResult(fmt::format("bad tool call params: expected an object, got {}", params->type_name()), true);
  }
  std::string name;
  // An absent or null name stays empty and ends up as an unknown tool.
  if (auto it = params->find("name"); it != params->end() && !it->is_null()) {
    if (!it->is_string()) {
      return toolResult(fmt::format("bad tool call params: name: expected a string, got {}", it->type_name()), true);
    }
    name = it->get<std::string>();
  }
  const Json* args = nullptr;
  if (auto it = params->find("arguments"); it != params->end()) args = &*it;
  // args tells absent arguments from bad ones: when absent, the parser was handed kNull, and its
  // complaint about that is replaced by the end-of-input text.
  auto badArgs = [&](const base::Error& e) {
    return toolResult(fmt::format("bad {} arguments: {}", name, args ? e.message() : "unexpected end of JSON input"),
                      true);
  };
  static const Json kNull;
  if (name == "declare_intent") {
    auto in = DeclareInputFromJson(args ? *args : kNull);
    if (!in) return badArgs(in.error());
    auto rec = inv.Declare(ctx, *in);
    if (!rec) return toolResult(rec.error().message(), true);
    return toolResult(fmt::format("recorded intent {} ({} on {}), valid {}", rec->id, rec->action,
                                  ListText(rec->resources), base::FormatDurationText(rec->ttl)),
                      false);
  }
  if (name == "request_approval") {
    auto in = ApprovalInputFromJson(args ? *args : kNull);
    if (!in) return badArgs(in.error());
    auto r = inv.RequestApproval(ctx, *in);
    if (!r) return toolResult(r.error().message(), true);
    // An operator's refusal is an answer, not a failure, so isError stays unset.
    return toolResult(r->AgentMessage(), false);
  }
  if (name == "query_policy") {
    auto o = inv.QueryPolicy(ctx);
    if (!o) return toolResult(o.error().message(), true);
    // The JSON is sent as a text string, so its quotes and backslashes are escaped once more.
    return toolResult(o->ToJSON(), false);
  }
  return toolResult("unknown tool: " + name, true);
}

// Built by hand because the id must keep its own spelling. When error_json is set, result_json is
// ignored; both must already be valid JSON. An absent id is written as null.
std::string reply(std::optional<std::string_view> id, std::string_view result_json, const std::string* error_json) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id ? compactRaw(*id) : "null";
  if (error_json) {
    out += R"(,"error":)" + *error_json;
  } else {
    out += R"(,"result":)";
    out += result_json;
  }
  out += '}';
  return out;
}

base::Status writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("write: {}", std::strerror(errno)));
    }
    // A pipe may take just part of the data, so the loop goes on with the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace

// Built on the first call and then shared. The entries are views of string constants, so they stay
// valid; their order is the order agents see.
const std::vector<Tool>& Tools() {
  static const std::vector<Tool> kTools = {
      {"declare_intent",
       "Declare an operation before performing it. Sensitive operations performed without a prior matching "
       "declaration will be denied or escalated.",
       kDeclareSchema},
      {"request_approval",
       "Request explicit human approval for an operation. Returns only after a hardware-key assertion or timeout. "
       "Does not by itself permit the action.",
       kApprovalSchema},
      {"query_policy",
       "Read what this session is allowed to do, to plan around denials before attempting them. Read-only.",
       kQuerySchema},
  };
  return kTools;
}

std::string HandleLine(const base::Context& ctx, std::string_view line, ToolInvoker& inv) {
  // Parsing without exceptions gives a discarded value for bad text, and such a line gets no
  // reply.
  Json req = Json::parse(line, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return "";
  std::string method;
  if (auto it = req.find("method"); it != req.end() && !it->is_null()) {
    if (!it->is_string()) return "";
    method = it->get<std::string>();
  }
  // The version may be absent or null, and its value is not compared, but a value that is not a
  // string drops the line.
  if (auto it = req.find("jsonrpc"); it != req.end() && !it->is_null() && !it->is_string()) return "";
  const Json* params = nullptr;
  if (auto it = req.find("params"); it != req.end()) params = &*it;
  // Runs after the parse because rawID relies on valid text.
  std::optional<std::string_view> id = rawID(line);

  if (method == "initialize") {
    return reply(id,
                 R"({"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"quorvance-intent","version":"0.1.0"}})",
                 nullptr);
  }
  if (method == "notifications/initialized") return "";
  if (method == "tools/list") {
    base::JsonWriter w;
    w.BeginObject().Key("tools").BeginArray();
    for (const auto& t : Tools()) {
      w.BeginObject().Member("name", t.name).Member("description", t.description).Key("inputSchema").Raw(t.input_schema);
      w.EndObject();
    }
    w.EndArray().EndObject();
    return reply(id, w.str(), nullptr);
  }
  if (method == "tools/call") return reply(id, callTool(ctx, params, inv), nullptr);
  if (method == "ping") return reply(id, "{}", nullptr);
  // An unknown method without an id is a notification, which JSON-RPC leaves unanswered. The known
  // requests above are answered even without one, with a null id.
  if (!id) return "";
  base::JsonWriter w;
  w.BeginObject().Member("code", int64_t{-32601}).Member("message", "method not found: " + method).EndObject();
  std::string err = w.Take();
  return reply(id, "", &err);
}

base::Status ServeStdio(const base::Context& ctx, int in_fd, int out_fd, ToolInvoker& inv) {
  std::string buf;  // unread input from `start`
  buf.reserve(64 * 1024);
  // Unread input runs from start to the end of buf; no line feed lies between start and scanned,
  // so a long line arriving in pieces is not searched again.
  size_t start = 0, scanned = 0;
  bool eof = false;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      scanned = buf.size();
      // Checked before more is read, so a line without an end can outgrow the limit by no more
      // than one chunk.
      if (buf.size() - start > kMaxLineBytes) return base::Fail("read: token too long");
      if (eof) {
        if (buf.size() == start) return base::Ok();
        // Bytes left at the end of input form a last line without a line feed.
        nl = buf.size();
      } else {
        if (start > 0) {
          // Used input is removed just before a read, not after each line, so many lines in one
          // chunk cost a single move.
          buf.erase(0, start);
          scanned -= start;
          start = 0;
        }
        ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Fail(fmt::format("read: {}", std::strerror(errno)));
        }
        if (n == 0) {
          eof = true;
        } else {
          buf.append(chunk.data(), static_cast<size_t>(n));
        }
        continue;
      }
    }
    // Needed as well as the test above: the chunk that brings the line feed may also push the line
    // over the limit.
    if (nl - start > kMaxLineBytes) return base::Fail("read: token too long");
    std::string_view line(buf.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    if (!line.empty()) {
      std::string out = HandleLine(ctx, line, inv);
      if (!out.empty()) {
        out += '\n';
        if (auto st = writeAll(out_fd, out); !st) return st;
      }
    }
    // For a last line without a line feed nl is buf.size(), so nl + 1 would point past the end.
    start = std::min(buf.size(), nl + 1);
    scanned = start;
  }
}

}  // namespace quorvance::intent
