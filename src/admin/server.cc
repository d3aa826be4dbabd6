/*
 * Serves the admin page and its JSON API. Admit judges a request by its head before the body is
 * read; Handle repeats the host, origin and token checks, looks the route up in the table made by
 * buildRoutes and runs it. Changes pass through gated, which decodes the body and, for a route
 * with a gate title, asks the operator, puts the approval on record and only then runs the change.
 * The collaborators sit in a Deps object that setters copy and swap under mu_, so a request keeps
 * the set it started with.
 */
#include "admin/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include "base/jsonlib.h"
#include <set>

#include "admin/core/policy.h"
#include "admin/internal.h"
#include "audit/log.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace quorvance::admin {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// How long a change may wait for the operator before it is dropped.
constexpr base::Duration kGateTimeout = 120s;

// The members a change body may carry, all text.
struct BodySpec {
  // Views, not copies: the names must outlive the spec, as string literals do. A listed name may
  // be present but need not be; handlers check for what they require.
  std::vector<std::string_view> allowed;
  // An empty body or "{}" is accepted (the change takes no parameters).
  bool may_be_empty = false;
};

// get gives empty text for an absent member, so callers cannot tell it from one sent as "".
struct Body {
  std::map<std::string, std::string> m;
  std::string get(const std::string& k) const {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  }
};

// One JSON object whose members are all known, all text, none repeated.
base::Result<Body> decodeStrict(std::string_view text, const BodySpec& spec) {
  // A body of blanks alone counts as empty.
  if (base::TrimSpace(text).empty()) {
    if (spec.may_be_empty) return Body{};
    return base::Fail("empty body");
  }
  // Checked on the raw text before parsing, so a deeply nested value is never built.
  if (!base::JsonNestingWithin(text, 8)) return base::Fail("decode JSON: nested too deeply");
  // One set of member names for each object still open, innermost last; the callback pushes on
  // object start and pops on object end.
  std::vector<std::set<std::string>> seen;
  std::string dup;
  Json j;
  try {
    // The parsed object holds one value per name, so a repeated member would vanish without trace.
    // It has to be caught while the text is being read.
    j = Json::parse(text, [&](int depth, Json::parse_event_t ev, Json& parsed) {
      if (ev == Json::parse_event_t::object_start) seen.emplace_back();
      if (ev == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
      // Depth 1 means the members of the outermost object. Nested objects need no check, since a
      // value that is not text is refused below. With {"path":"/a","path":"/b"} the second insert
      // fails and dup becomes "path".
      if (ev == Json::parse_event_t::key && depth == 1 && !seen.empty()) {
        std::string k = parsed.get<std::string>();
        if (!seen.back().insert(k).second && dup.empty()) dup = k;
      }
      return true;
    });
  } catch (const std::exception& e) {
    return base::Fail(std::string("decode JSON: ") + e.what());
  }
  if (!dup.empty()) return base::Fail("decode JSON: duplicate field " + base::Quote(dup));
  // Valid JSON of another shape, such as [] or "x", parses without error and is turned away here.
  if (!j.is_object()) return base::Fail("decode JSON: body must be a JSON object");
  Body b;
  for (auto& [k, v] : j.items()) {
    if (std::find(spec.allowed.begin(), spec.allowed.end(), k) == spec.allowed.end()) {
      return base::Fail("decode JSON: unknown field " + base::Quote(k));
    }
    if (!v.is_string()) return base::Fail("decode JSON: field " + base::Quote(k) + " must be a string");
    b.m[k] = v.get<std::string>();
  }
  return b;
}

// Takes the first of these members that is not empty: "add trust path" with path /opt/x gives "add
// trust path: /opt/x". The result is both the detail the operator sees and the text of the audit
// entries in gated.
std::string summarize(std::string_view title, const Body& b) {
  for (const char* k : {"path", "name", "label", "binary"}) {
    if (auto v = b.get(k); !v.empty()) return fmt::format("{}: {}", title, v);
  }
  return std::string(title);
}

// Drops the port: "localhost:8080" gives "localhost", "[::1]:8080" gives "[::1]". The brackets
// stay because admit compares with them. An IPv6 address has colons of its own, so the bracketed
// form is handled first; one with no closing bracket comes back whole.
std::string hostOnly(std::string_view host) {
  if (host.starts_with("[")) {
    auto end = host.find(']');
    return std::string(end == std::string_view::npos ? host : host.substr(0, end + 1));
  }
  auto colon = host.rfind(':');
  return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescape: "%xx" and "+" for a blank.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must be there: "%4" at the end of the text is refused, while "%41" gives 4 *
      // 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // The loop's own step passes the last digit.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

void WriteJSON(httplib::Response& res, int status, std::string json) {
  res.status = status;
  // Every JSON answer ends in a newline, which the list functions for other callers leave out.
  json.push_back('\n');
  res.set_content(std::move(json), "application/json");
}

// The "error" member is more than a message for the client: gated reads it back from the reply to
// record why a change failed.
void WriteError(httplib::Response& res, int status, std::string_view text) {
  WriteJSON(res, status, base::JsonWriter().BeginObject().Member("error", text).EndObject().Take());
}

void WriteText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// Absent and unreadable text both give no bound, so a mistyped time widens the range instead of
// failing the request.
std::optional<base::Time> ParseBound(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string t(text);
  // Text that does not unescape, such as one ending in a bare %, is tried as it stands.
  if (auto u = queryUnescape(t)) t = *u;
  auto parsed = base::ParseRFC3339(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// 32 random bytes make a token of 64 hex digits. The file is readable by its owner only and holds
// a final newline that the returned token lacks. A failed write returns the error instead, so the
// caller never holds a token that is not on disk.
base::Result<std::string> WriteAdminToken(const std::string& path) {
  std::string token = base::HexEncode(crypto::RandomBytes(32));
  if (auto st = base::WriteFileAtomic(path, token + "\n", 0600); !st) return base::Wrap(st.error(), "admin token");
  return token;
}

// One row of the routing table. Handle compares method and path exactly, with HEAD looked up as
// GET, so there are no patterns and the order of rows does not decide between different paths.
struct Server::Route {
  std::string method, path;
  std::string gate;  // title of the change; empty: not gated
  BodySpec body;
  // An edit of the configuration file: checked against the file before
  // the operator is asked.
  bool edits_config = false;
  // Runs with the decoded body of a change (empty for reads).
  std::function<void(const Deps&, const httplib::Request&, httplib::Response&, const Body&)> run;
};

Server::Server(Options o)
    : opt_(std::move(o)),
      log_(opt_.log.value_or(base::Logger()).Component("admin-http")),
      deps_(std::make_shared<Deps>()),
      heartbeat_ns_(std::chrono::nanoseconds(25s).count()) {
  // The handlers capture this, so the server must stay at one address. They read life_ when they
  // run, not when they are made, which is why it can be set afterwards.
  buildRoutes();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  life_ = ctx;
  end_life_ = cancel;
}

Server::~Server() { Shutdown(); }

// Cancels life_, the parent of each passkey prompt's context and the context given to the core
// calls. The destructor calls this again after an explicit Shutdown, so end_life_ must bear a
// second call.
void Server::Shutdown() { end_life_(); }

// The lock covers only the copying of the pointer. The caller then works without it, and its copy
// keeps the old collaborators alive even if a setter swaps them meanwhile.
std::shared_ptr<const Server::Deps> Server::deps() const {
  std::lock_guard lock(mu_);
  return deps_;
}

// Each setter copies the current Deps, changes one field of the copy and swaps it in. Writing to
// the shared object in place would change it under requests that read it without the lock.
#define QV_SETTER(Name, field, Type)                  \
  void Server::Name(std::shared_ptr<Type> v) {        \
    std::lock_guard lock(mu_);                        \
    auto d = std::make_shared<Deps>(*deps_);          \
    d->field = std::move(v);                          \
    deps_ = std::move(d);                             \
  }
QV_SETTER(SetApprover, approver, Approver)
QV_SETTER(SetAudit, audit, audit::Appender)
QV_SETTER(SetPending, pending, PendingProvider)
QV_SETTER(SetEvents, events, events::EventBus)
QV_SETTER(SetBlock, block, BlockManager)
QV_SETTER(SetQuarantine, quarantine, QuarantineManager)
QV_SETTER(SetSessions, sessions, SessionLister)
#undef QV_SETTER

std::shared_ptr<events::EventBus> Server::Events() const { return deps()->events; }

namespace {

// A failed append is counted and logged by the log, and shows as a
// degraded audit; changes are refused while it lasts (gated).
// False when the entry could not be written.
bool auditAction(const Server::Deps& d, std::string_view kind, std::string_view reason) {
  // Without an audit log there is nothing to fail, so this counts as recorded and changes stay
  // possible.
  if (!d.audit) return true;
  audit::Entry e;
  e.kind = kind;
  e.reason = reason;
  return d.audit->Append(std::move(e)).has_value();
}

constexpr std::string_view kUnrecordedChange = "audit log cannot be written; refusing changes unrecorded";

// Asks the log for its state and writes nothing; a server without an audit log is not failing.
bool auditFailing(const Server::Deps& d) { return d.audit && d.audit->Health().unrecorded > 0; }

// Optional members are left out when empty, and owned appears only when true, so a client must
// read absence as none or false. The pending route and PendingListJSON share this function and so
// give the same rows.
void pendingJSON(base::JsonWriter& w, const PendingPrompt& p) {
  w.BeginObject()
      .Member("id", p.id)
      .Member("kind", p.kind)
      .Member("title", p.title)
      .Member("detail", p.detail)
      .Member("url", p.url)
      .Member("created_at", p.created_at);
  if (!p.session_id.empty()) w.Member("session_id", p.session_id);
  if (!p.session_label.empty()) w.Member("session_label", p.session_label);
  if (p.owned) w.Member("owned", true);
  if (!p.accepted_methods.empty()) {
    w.Key("accepted_methods").BeginArray();
    for (const auto& m : p.accepted_methods) w.String(m);
    w.EndArray();
  }
  w.EndObject();
}

// Builds {"total":2,"prompts":[...]} with each writing one row. With no rows the member is null,
// not [], and clients have to accept that.
template <class Row, class F>
std::string rowsJSON(const char* member, const std::vector<Row>& rows, F each) {
  base::JsonWriter w;
  w.BeginObject().Member("total", static_cast<uint64_t>(rows.size())).Key(member);
  if (rows.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : rows) each(w, r);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

template <class Row, class F>
void rowsReply(httplib::Response& res, const char* member, const std::vector<Row>& rows, F each) {
  WriteJSON(res, 200, rowsJSON(member, rows, each));
}

void quarantineRowJSON(base::JsonWriter& w, const QuarantineRow& r) {
  w.BeginObject().Member("binary", r.binary).Member("binary_hash", r.binary_hash);
  // A pid of 0 stands for none and is left out.
  if (r.pid) w.Member("pid", r.pid);
  w.Member("quarantined_at", r.quarantined_at).EndObject();
}

// {"total","paths":[{"path","sources"}]}: the trust list and the quarantine
// paths alike.
std::string pathListJSON(const std::vector<core::TrustEntry>& list) {
  // Here an empty list is written as [], unlike rowsJSON, which writes null.
  base::JsonWriter w;
  w.BeginObject().Member("total", static_cast<uint64_t>(list.size())).Key("paths").BeginArray();
  for (const auto& e : list) {
    w.BeginObject().Member("path", e.path).Key("sources").BeginArray();
    for (const auto& s : e.sources) w.String(s);
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// The file on disk stood in the way: a conflict the operator can mend.
void writeStoreError(httplib::Response& res, const base::Error& e) {
  bool conflict = e.Is(config::kErrChangedOnDisk) || e.Is(config::kErrReplacedAfterSave);
  WriteError(res, conflict ? 409 : 500, e.message());
}

// Errors of the trust list itself are matched first; what remains comes from the store and is left
// to writeStoreError. The two functions after this one work the same way with their own errors.
void writeTrustError(httplib::Response& res, const base::Error& e) {
  if (e.Is(core::kErrTrustInvalid)) return WriteError(res, 400, e.message());
  if (e.Is(core::kErrTrustPresent)) return WriteError(res, 409, "path already in trust list");
  if (e.Is(core::kErrTrustAbsent)) return WriteError(res, 404, "path not in current trust set");
  writeStoreError(res, e);
}

void writeQuarantinePathError(httplib::Response& res, const base::Error& e) {
  if (e.Is(core::kErrQuarantineNotAbsolute)) return WriteError(res, 400, e.message());
  if (e.Is(core::kErrQuarantinePresent)) return WriteError(res, 409, "path already in quarantine list");
  if (e.Is(core::kErrQuarantineAbsent)) return WriteError(res, 404, "path not in current quarantine set");
  writeStoreError(res, e);
}

void writeProfileError(httplib::Response& res, const base::Error& e) {
  if (e.Is(core::kErrProfileUnknown)) return WriteError(res, 404, "unknown profile name");
  if (e.Is(core::kErrProfileLoaded)) return WriteError(res, 409, "profile already loaded");
  if (e.Is(core::kErrProfileNotLoaded)) return WriteError(res, 404, "profile not loaded");
  writeStoreError(res, e);
}

}  // namespace

namespace {

// The whole text must be a number that fits an int: "", "12x" and an overflowing value all give 0.
// A negative number passes through as it is.
int parseLimit(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Trust and quarantine-path changes.
const BodySpec kPathBody{{"path", "reason"}};
const BodySpec kProfileBody{{"name"}};
const BodySpec kBinaryBody{{"binary"}};
// With no allowed names any member is an unknown field, so only an empty body or {} passes.
const BodySpec kNoBody{{}, true};

}  // namespace

// Fills routes_ through three helpers: get for reads without a gate, change for changes, and edit
// for changes to the configuration file, which gated checks against the file before asking the
// operator. A new route that edits the file must use edit, or that early check is skipped.
void Server::buildRoutes() {
  auto get = [this](std::string path, auto fn) {
    routes_.push_back(Route{"GET", std::move(path), "", {}, false, std::move(fn)});
  };
  auto change = [this](std::string method, std::string path, std::string gate, BodySpec spec, auto fn) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(gate), std::move(spec), false, std::move(fn)});
  };
  auto edit = [this](std::string method, std::string path, std::string gate, BodySpec spec, auto fn) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(gate), std::move(spec), true, std::move(fn)});
  };
  // These three make a fresh core object for each call, so a handler keeps no state between
  // requests.
  auto trust = [this] { return core::Trust{opt_.store, opt_.cli_trust}; };
  auto quarantine_paths = [this] { return core::QuarantinePaths{opt_.store}; };
  auto profiles = [this] {
    return core::Profiles{opt_.store, opt_.builtin_profiles, opt_.builtin_quarantine_profiles};
  };

  get("/admin", [this](const Deps&, auto& req, auto& res, const Body&) { page(req, res); });
  get("/admin/", [this](const Deps&, auto& req, auto& res, const Body&) { page(req, res); });
  get("/admin/api/config", [this](const Deps&, auto&, auto& res, const Body&) {
    if (!opt_.config_json) return WriteError(res, 503, "config provider not configured");
    auto j = opt_.config_json->JSON(life_);
    if (!j) return WriteError(res, 500, j.error().message());
    WriteJSON(res, 200, std::move(*j));
  });
  get("/admin/api/trust", [this, trust](const Deps&, auto&, auto& res, const Body&) {
    WriteJSON(res, 200, pathListJSON(trust().List(life_)));
  });
  get("/admin/api/quarantine-paths", [this, quarantine_paths](const Deps&, auto&, auto& res, const Body&) {
    WriteJSON(res, 200, pathListJSON(quarantine_paths().List(life_)));
  });
  get("/admin/api/audit", [this](const Deps& d, const httplib::Request& req, auto& res, const Body&) {
    core::Audit a{opt_.audit_log_path};
    auto got = a.Read(life_, ParseBound(req.get_param_value("from")), ParseBound(req.get_param_value("to")),
                      req.get_param_value("kind"), parseLimit(req.get_param_value("limit")),
                      req.get_param_value("session_id"));
    if (!got) return WriteError(res, 500, "read audit log: " + got.error().message());
    // Put together by hand because EncodeEntry already returns JSON text; the doubled brace is
    // fmt's way to write a single one. The object stays open until after the optional degraded
    // member below.
    std::string out = fmt::format("{{\"total\":{},\"entries\":", got->size());
    if (got->empty()) {
      out += "null";
    } else {
      out += "[";
      for (size_t i = 0; i < got->size(); ++i) {
        if (i) out += ",";
        out += audit::EncodeEntry((*got)[i]);
      }
      out += "]";
    }
    // A log that cannot be written is said beside what it holds.
    if (const audit::AppendHealth h = d.audit ? d.audit->Health() : audit::AppendHealth{}; h.unrecorded > 0) {
      // Appears only while entries are unrecorded. It tells a reader that the list above, though
      // read without error, may lack recent actions.
      base::JsonWriter w;
      w.BeginObject()
          .Member("unrecorded", h.unrecorded)
          .Member("since", base::FormatRFC3339(h.since))
          .Member("error", h.error)
          .Member("path", h.path)
          .Member("filesystem", h.filesystem)
          .EndObject();
      out += ",\"degraded\":" + w.Take();
    }
    out += "}";
    WriteJSON(res, 200, std::move(out));
  });
  get("/admin/api/profiles", [this, profiles](const Deps&, auto&, auto& res, const Body&) {
    auto l = profiles().List(life_);
    base::JsonWriter w;
    auto list = [&](const char* k, const std::vector<std::string>& v) {
      w.Key(k).BeginArray();
      for (const auto& s : v) w.String(s);
      w.EndArray();
    };
    w.BeginObject();
    list("loaded", l.loaded);
    list("all", l.all);
    w.EndObject();
    WriteJSON(res, 200, w.Take());
  });
  get("/admin/api/profile/preview", [this](const Deps&, const httplib::Request& req, auto& res, const Body&) {
    std::string name = req.get_param_value("name");
    if (name.empty()) return WriteError(res, 400, "missing ?name=<profile>");
    std::string kind;
    std::vector<std::string> paths;
    if (auto it = opt_.builtin_profiles.find(name); it != opt_.builtin_profiles.end()) {
      kind = "trust";
      paths = it->second;
    }
    // A name can be in both tables. Then the kind becomes "trust+quarantine" and the list holds
    // the trust paths first, followed by the quarantine paths.
    if (auto it = opt_.builtin_quarantine_profiles.find(name); it != opt_.builtin_quarantine_profiles.end()) {
      kind = kind.empty() ? "quarantine" : "trust+quarantine";
      paths.insert(paths.end(), it->second.begin(), it->second.end());
    }
    if (kind.empty()) return WriteError(res, 404, "no built-in profile named " + name);
    base::JsonWriter w;
    w.BeginObject().Member("name", name).Member("kind", kind).Key("paths").BeginArray();
    for (const auto& p : paths) w.String(p);
    w.EndArray().EndObject();
    WriteJSON(res, 200, w.Take());
  });
  get("/admin/api/pending", [](const Deps& d, auto&, auto& res, const Body&) {
    // Without a provider the answer is an empty list with status 200, as for the block and
    // quarantine lists; the sessions route answers 503 instead.
    std::vector<PendingPrompt> rows;
    if (d.pending) rows = d.pending->Pending();
    rowsReply(res, "prompts", rows, pendingJSON);
  });
  get("/admin/api/events", [this](const Deps& d, const httplib::Request& req, auto& res, const Body&) {
    events(d, req, res);
  });
  get("/admin/api/audit/report", [this](const Deps&, const httplib::Request& req, auto& res, const Body&) {
    report(req, res);
  });
  get("/admin/api/block", [](const Deps& d, auto&, auto& res, const Body&) {
    std::vector<BlockRow> rows;
    if (d.block) rows = d.block->List();
    rowsReply(res, "entries", rows, [](base::JsonWriter& w, const BlockRow& r) {
      w.BeginObject().Member("binary", r.binary).Member("binary_hash", r.binary_hash);
      if (r.pid) w.Member("pid", r.pid);
      w.Member("blocked_at", r.blocked_at).EndObject();
    });
  });
  get("/admin/api/quarantine", [](const Deps& d, auto&, auto& res, const Body&) {
    std::vector<QuarantineRow> rows;
    if (d.quarantine) rows = d.quarantine->List();
    rowsReply(res, "entries", rows, quarantineRowJSON);
  });
  get("/admin/api/sessions", [](const Deps& d, const httplib::Request& req, auto& res, const Body&) {
    if (!d.sessions) return WriteError(res, 503, "sessions provider not configured");
    // Only the exact text "true" brings in the recent sessions; "1" or "TRUE" gives the plain
    // list.
    auto rows = req.get_param_value("include_closed") == "true" ? d.sessions->ListRecent() : d.sessions->List();
    base::JsonWriter w;
    w.BeginObject().Member("total", static_cast<uint64_t>(rows.size())).Key("sessions").BeginArray();
    for (const auto& r : rows) {
      w.BeginObject().Member("id", r.id).Member("label", r.label).Member("root_pid", r.root_pid);
      w.Member("started_at", r.started_at);
      if (!r.closed_at.empty()) w.Member("closed_at", r.closed_at);
      w.Member("state", r.state).EndObject();
    }
    w.EndArray().EndObject();
    WriteJSON(res, 200, w.Take());
  });

  // The edits below answer 204 on success. The status matters beyond the client: gated takes any
  // 2xx as done and records everything else as a failed change.
  edit("POST", "/admin/api/trust", "add trust path", kPathBody,
       [this, trust](const Deps&, auto&, auto& res, const Body& b) {
         if (auto st = trust().Add(life_, b.get("path")); !st) return writeTrustError(res, st.error());
         res.status = 204;
       });
  edit("DELETE", "/admin/api/trust", "remove trust path", kPathBody,
       [this, trust](const Deps&, auto&, auto& res, const Body& b) {
         if (auto st = trust().Remove(life_, b.get("path")); !st) return writeTrustError(res, st.error());
         res.status = 204;
       });
  edit("POST", "/admin/api/quarantine-path", "add quarantine path", kPathBody,
       [this, quarantine_paths](const Deps&, auto&, auto& res, const Body& b) {
         if (auto st = quarantine_paths().Add(life_, b.get("path")); !st) {
           return writeQuarantinePathError(res, st.error());
         }
         res.status = 204;
       });
  edit("DELETE", "/admin/api/quarantine-path", "remove quarantine path", kPathBody,
       [this, quarantine_paths](const Deps&, auto&, auto& res, const Body& b) {
         if (auto st = quarantine_paths().Remove(life_, b.get("path")); !st) {
           return writeQuarantinePathError(res, st.error());
         }
         res.status = 204;
       });
  edit("POST", "/admin/api/profile", "add profile", kProfileBody,
       [this, profiles](const Deps&, auto&, auto& res, const Body& b) {
         if (auto st = profiles().Add(life_, b.get("name")); !st) return writeProfileError(res, st.error());
         res.status = 204;
       });
  edit("DELETE", "/admin/api/profile", "remove profile", kProfileBody,
       [this, profiles](const Deps&, auto&, auto& res, const Body& b) {
         if (auto st = profiles().Remove(life_, b.get("name")); !st) return writeProfileError(res, st.error());
         res.status = 204;
       });
  change("POST", "/admin/api/unlock", "unlock daemon stop", kNoBody, [this](const Deps&, auto&, auto& res, const Body&) {
    if (!opt_.unlock) {
      return WriteError(res, 503,
                        "daemon stop isn't gated on this host (root-proof mode off, or no kernel enforcement)");
    }
    // The length passed to the callback and the one in the reply come from the same constant, so
    // the client is told what was asked for.
    if (auto st = opt_.unlock(std::chrono::seconds(kUnlockSeconds)); !st) {
      return WriteError(res, 500, "unlock: " + st.error().message());
    }
    WriteJSON(res, 200, fmt::format("{{\"unlocked_for_seconds\":{}}}", kUnlockSeconds));
  });
  change("DELETE", "/admin/api/block", "un-block binary", kBinaryBody, [](const Deps& d, auto&, auto& res, const Body& b) {
    // The operator has already approved when this runs. A refusal from here on is no 2xx, so gated
    // adds a failed entry after the approved one.
    if (!d.block) return WriteError(res, 503, "block manager unavailable");
    if (b.get("binary").empty()) return WriteError(res, 400, "binary required");
    if (!d.block->Remove(b.get("binary"))) return WriteError(res, 404, "binary not in block list");
    res.status = 204;
  });
  change("DELETE", "/admin/api/quarantine", "un-quarantine binary", kBinaryBody,
         [](const Deps& d, auto&, auto& res, const Body& b) {
           if (!d.quarantine) return WriteError(res, 503, "quarantine manager unavailable");
           if (b.get("binary").empty()) return WriteError(res, 400, "binary required");
           if (!d.quarantine->Remove(b.get("binary"))) return WriteError(res, 404, "binary not in quarantine list");
           res.status = 204;
         });
  // The empty gate means no passkey prompt, but as a POST it still goes through gated for the
  // strict body check. Since gated then writes no entry for it, the handler keeps its own record.
  change("POST", "/admin/api/reload", "", kNoBody, [this](const Deps& d, auto&, auto& res, const Body&) {
    if (!opt_.store) return WriteError(res, 500, "no configuration store");
    // The reload is on record before what it reads takes effect, and is
    // not made when it cannot be recorded; one that then fails is recorded
    // again as failed.
    using What = config::Store::SetAside::What;
    // Filled in by the callback and read after ReloadFromDisk returns, which is why they live
    // outside it and are captured by reference.
    std::string message, reason;
    bool recorded = false;
    auto r = opt_.store->ReloadFromDisk([&](const config::Store::Reloaded& pre) -> base::Status {
      // Without a seal, message and reason stay empty: the entry has no reason and the reply is a
      // bare 204.
      if (pre.sealed) {
        // A sealed host reads no config.yaml: the reply says what became of one.
        auto& a = pre.aside;
        message = "Reloaded the sealed configuration.";
        reason = "sealed";
        // The cases differ in what the operator must know: the file held the same settings and was
        // moved, it was moved and is not in force, it could not be moved, or there was nothing to
        // set aside. Only the last leaves the audit reason at plain "sealed".
        if (a.what == What::kMoved && a.sealed) {
          message += " config.yaml, which held the same settings, was set aside as " + a.to + ".";
          reason = "sealed; config.yaml set aside as " + a.to;
        } else if (a.what == What::kMoved) {
          message += " config.yaml was set aside as " + a.to +
                     ": it is not in force, as a sealed configuration is changed on this page or from a paired "
                     "console.";
          reason = "sealed; config.yaml set aside as " + a.to;
        } else if (a.what == What::kLeft) {
          message += " config.yaml could not be set aside (see the daemon's log); it is not in force.";
          reason = "sealed; config.yaml left in place";
        } else {
          message += " A sealed host does not read config.yaml.";
        }
      }
      // Returning an error here is how the callback stops the reload, so this must stay the last
      // thing that can fail in it.
      if (!auditAction(d, "admin.reload", reason)) return base::Fail(std::string(kUnrecordedChange));
      recorded = true;
      return {};
    });
    if (!r) {
      // recorded turns true only once the entry is written. A failure after that is the reload's
      // own and gets a second entry with its message.
      if (!recorded) return WriteError(res, 503, std::string(kUnrecordedChange));
      auditAction(d, "admin.failed", "reload: " + r.error().message());
      return WriteError(res, 500, r.error().message());
    }
    if (!r->sealed) {
      res.status = 204;
      return;
    }
    auto& a = r->aside;
    base::JsonWriter w;
    w.BeginObject().Member("sealed", true).Key("set_aside");
    // set_aside carries the new name of the file only if it was moved; otherwise it is null and
    // the message tells the rest.
    if (a.what == What::kMoved) {
      w.String(a.to);
    } else {
      w.Null();
    }
    w.Member("message", message).EndObject();
    WriteJSON(res, 200, w.Take());
  });
}

// Gives the same text as the pending route, less the final newline, from a snapshot of its own.
std::string Server::PendingListJSON() const {
  auto d = deps();
  std::vector<PendingPrompt> rows;
  if (d->pending) rows = d->pending->Pending();
  return rowsJSON("prompts", rows, pendingJSON);
}

std::string Server::QuarantineListJSON() const {
  auto d = deps();
  std::vector<QuarantineRow> rows;
  if (d->quarantine) rows = d->quarantine->List();
  return rowsJSON("entries", rows, quarantineRowJSON);
}

// Runs the checks in order, host, origin and then token, and writes the refusal itself; on false
// the caller must leave res alone apart from headers. A read of the page or of the trust list
// needs no token, but still has to pass the first two.
bool Server::admit(const httplib::Request& req, httplib::Response& res, const std::string& path) {
  std::string host = req.get_header_value("Host");
  std::string name = base::ToLower(hostOnly(host));
  // A foreign name made to resolve to this machine is still sent in Host, so comparing names keeps
  // such pages out (DNS rebinding). Ports are ignored here.
  bool host_ok = name == "localhost" || name == "127.0.0.1" || name == "[::1]";
  for (const auto& h : opt_.extra_hosts) host_ok = host_ok || name == base::ToLower(h);
  if (!host_ok) {
    WriteError(res, 403, "forbidden host");
    return false;
  }
  if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
    WriteError(res, 403, "cross-origin request refused");
    return false;
  }
  bool reading = req.method == "GET" || req.method == "HEAD";
  if (!path.starts_with("/admin/api/") || (path == "/admin/api/trust" && reading)) return true;
  // Only a header carries the token: a cookie for this host would also go
  // to every other server on it, whatever its port.
  std::string given;
  std::string authz = req.get_header_value("Authorization");
  if (authz.starts_with("Bearer ")) given = std::string(base::TrimSpace(std::string_view(authz).substr(7)));
  // The empty check comes first because without it a server with no token set would accept a
  // request that gives none. The comparison takes the same time wherever the texts differ.
  if (opt_.token.empty() || !crypto::ConstantTimeEqual(given, opt_.token)) {
    WriteError(res, 401, "admin token required");
    return false;
  }
  return true;
}

// Takes a change from body to result: decode, check the file, check that approval and audit are
// available, ask, record, run. What can be refused without the operator comes before the prompt,
// and nothing runs before the approval is on record.
void Server::gated(const Route& r, const Deps& d, const httplib::Request& req, httplib::Response& res) {
  auto body = decodeStrict(req.body, r.body);
  if (!body) return WriteError(res, 400, body.error().message());
  // Only the prompt and its records are skipped for such a route; its body has been decoded
  // strictly all the same.
  if (r.gate.empty()) return r.run(d, req, res, *body);
  std::string summary = summarize(r.gate, *body);
  // A change the file would refuse is refused before the operator confirms
  // it, not after.
  if (r.edits_config && opt_.store) {
    if (auto st = opt_.store->CheckEditable(); !st) {
      auditAction(d, "admin.failed", summary + ": " + st.error().message());
      return WriteError(res, 409, st.error().message());
    }
  }
  if (!d.approver) {
    auditAction(d, "admin.denied", summary);
    return WriteError(res, 503, "passkey approval unavailable");
  }
  // No change is made that could not be recorded.
  if (auditFailing(d)) {
    // This write also tries the log again. If the log has recovered by the check below, the change
    // goes on to the prompt; if not, it is refused.
    auditAction(d, "admin.denied", summary + ": audit log cannot be written");
    if (auditFailing(d)) return WriteError(res, 503, std::string(kUnrecordedChange));
  }
  // The wait ends after 120 seconds or when Shutdown cancels life_, whichever comes first.
  auto [ctx, cancel] = base::WithTimeout(life_, kGateTimeout);
  auto got = d.approver->Prompt(ctx, auth::PromptRequest{.title = std::string(kAdminTitlePrefix) + r.gate,
                                                         .detail = summary});
  cancel();
  if (!got) {
    auditAction(d, "admin.denied", summary);
    return WriteError(res, 401, "passkey approval failed: " + got.error().message());
  }
  // A prompt can come back without error and still not be an approval, so the outcome is checked
  // apart from the failure above. Both are recorded as denied and answer 401.
  if (!core::PromptOutcome{.policy = got->policy}.Approved()) {
    auditAction(d, "admin.denied", summary);
    return WriteError(res, 401, "passkey approval failed: operator declined approval");
  }
  // The approval is on record before the change is made; a change that
  // then fails is recorded again as failed.
  if (!auditAction(d, "admin.approved", summary)) {
    return WriteError(res, 503, std::string(kUnrecordedChange));
  }
  r.run(d, req, res, *body);
  // The handler speaks only through res. One that forgets to set a 2xx status is recorded as
  // failed even if its change was made.
  if (res.status >= 200 && res.status < 300) return;
  // The fallback for a reply that is not JSON or has no error text. Otherwise the entry reads like
  // "add trust path: /opt/x: path already in trust list".
  std::string why = "HTTP " + std::to_string(res.status);
  try {
    auto j = Json::parse(res.body);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) why = j["error"].get<std::string>();
  } catch (const std::exception&) {
  }
  auditAction(d, "admin.failed", summary + ": " + why);
}

// True lets the request go on to have its body read and then to Handle. False means res already
// holds the whole answer.
bool Server::Admit(const httplib::Request& req, httplib::Response& res) {
  if (admit(req, res, req.path)) {
    // Only the API's changes take a body, and only with the token (admit
    // asks for it). Any other request is answered from its head, its body
    // unread: the page's routes answer the same whatever it would hold.
    const bool reading = req.method == "GET" || req.method == "HEAD";
    // admit has checked the token for these paths, so only a caller that holds it gets a body
    // read.
    if (req.path.starts_with("/admin/api/") && !reading) return true;
    if (!reading) {
      // Changes exist only under /admin/api/, so this finds no change to run and gives the 405 or
      // 404 from the head alone.
      Handle(req, res);
    } else if (req.has_header("Transfer-Encoding") ||
               std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > 0) {
      WriteError(res, 400, "unexpected request body");
    } else {
      return true;
    }
  }
  // The body may still be on its way unread; on a connection kept open its bytes would be taken
  // for the next request.
  res.set_header("Connection", "close");
  return false;
}

void Server::Handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  // Checked again because Handle can be called without Admit before it, and must not rely on it.
  if (!admit(req, res, path)) return;
  if (req.body.size() > kMaxBodyBytes) return WriteError(res, 413, "request body too large");
  // HEAD finds the GET route, while the handler still sees HEAD in req and can leave out costly
  // work, as report does.
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  // One snapshot serves the whole request, so a setter called during a passkey prompt does not
  // change what the approved change acts on.
  auto d = deps();

  // The token link serves the page, which keeps the token in the tab's
  // session storage (this origin only), sends it as a header and takes it
  // out of the address bar. A wrong token is refused here already.
  if (path == "/admin" && method == "GET" && req.has_param("token")) {
    if (opt_.token.empty() || !crypto::ConstantTimeEqual(req.get_param_value("token"), opt_.token)) {
      return WriteError(res, 401, "admin token required");
    }
    return page(req, res);
  }

  // Gathers the methods of the routes that match the path but not the method. Empty after the
  // loop, the path is unknown; otherwise the answer is 405.
  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    // Both conditions are needed: reload has an empty gate too, but as a POST it must go through
    // gated to have its body decoded.
    if (r.method == method) return r.gate.empty() && r.method == "GET" ? r.run(*d, req, res, Body{}) : gated(r, *d, req, res);
    allowed.insert(r.method);
  }
  // A client of the API (the page included) must not take the page's HTML
  // for an answer.
  if (allowed.empty() && path.starts_with("/admin/api/")) return WriteError(res, 404, "no such admin API route");
  if (allowed.empty() && path.starts_with("/admin/")) {
    // Any other path under /admin/ gets the page itself, so a deeper address opened in a browser
    // works; other methods fall through to 405.
    if (method == "GET") return page(req, res);
    allowed.insert("GET");
  }
  if (allowed.empty()) return WriteText(res, 404, "404 page not found");
  if (allowed.contains("GET")) allowed.insert("HEAD");
  // The set is sorted, so the header has a fixed order: PUT on /admin/api/trust answers "DELETE,
  // GET, HEAD, POST".
  std::vector<std::string> list(allowed.begin(), allowed.end());
  res.set_header("Allow", base::Join(list, ", "));
  WriteText(res, 405, "Method Not Allowed");
}

// The same page answers every page path. Its address may carry the token in the query, so
// no-referrer keeps that address from being passed on and no-store keeps the page out of caches;
// DENY stops other pages from framing it.
void Server::page(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_content(std::string(PageHTML()), "text/html; charset=utf-8");
}

}  // namespace quorvance::admin
