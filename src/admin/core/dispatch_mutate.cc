// The mutation methods and the operator confirmation around them.

#include <fmt/format.h>

#include <map>

#include "admin/core/bpf_methods.h"
#include "admin/core/codec.h"
#include "admin/core/core.h"
#include "admin/core/internal.h"

namespace quorvance::admin::core {
namespace {

using detail::Request;
using RunFn = std::function<base::Status(const base::Context&)>;

// Success reply: an empty JSON object. It is a string_view, so callers that return std::string
// have to copy it explicitly.
constexpr std::string_view kOK = "{}";

// For parameters that would not decode: the code is fixed at bad_request whatever the error says.
std::string badParams(const base::Error& e) { return ReplyError("bad_request", "decode params: " + e.message()); }
// For refusals and failed runs: CodeForError picks the code from the error, so an error's identity
// matters here as well as its text.
std::string failure(const base::Error& e) { return ReplyError(CodeForError(e), e.message()); }

// Decodes a parameter object that the method requires.
base::Status requireParams(const Request& r) {
  // A request without params stops here with kNoParams, before RequireObject looks at r.params.
  if (!r.has_params) return base::Fail(std::string(detail::kNoParams));
  return detail::RequireObject(r.params);
}

// A change waiting for approval. The title does double duty: it is the prompt's heading, and
// DispatchMutate passes it to polKindForTitle to choose the audit kind, so rewording a title can
// change what is logged. The detail is shown in the prompt and becomes the audit target.
struct Mutation {
  std::string title, detail;
  // Runs after the preparing function has returned, so decoded parameters must be captured by
  // value. The Service may be captured by reference because DispatchMutate, a member of that
  // Service, calls run before it returns.
  RunFn run;
  // An edit of the configuration file: checked against the file before the
  // operator is asked.
  bool edits_config = false;
};

// A mutation the method table turned into a confirmed change, or a reply
// given before any prompt (bad parameters, a refused target).
struct Prepared {
  // Empty means that reply is the final answer. When it is set, DispatchMutate ignores reply.
  std::optional<Mutation> m;
  std::string reply;
};

Prepared replyNow(std::string reply) { return Prepared{std::nullopt, std::move(reply)}; }
// Leaves edits_config false, so DispatchMutate goes to the prompt without asking the store whether
// it can be edited.
Prepared confirm(std::string title, std::string detail, RunFn run) {
  return Prepared{Mutation{std::move(title), std::move(detail), std::move(run)}, {}};
}
// The trailing true lands in edits_config by position, so the order of Mutation's fields matters
// here.
Prepared confirmEdit(std::string title, std::string detail, RunFn run) {
  return Prepared{Mutation{std::move(title), std::move(detail), std::move(run), true}, {}};
}

// The store the policy services edit.
std::shared_ptr<config::Store> configStore(const Service& s) {
  // The reloader's store wins, and the trust service's store is the fallback. A null result makes
  // DispatchMutate skip the CheckEditable step.
  if (s.reloader && s.reloader->store) return s.reloader->store;
  if (s.trust) return s.trust->store;
  return nullptr;
}

// The wiring checks that use this sit inside the run functions, so a missing service is reported
// after approval: it is logged as admin.failed and answered through failure().
base::Status notWiredErr(std::string_view text) { return base::Fail(std::string(text)); }

// Which service checks a path before the change: the operator must see,
// and the audit log must record, the form the store will keep.
enum class PathCheck { kTrust, kQuarantine, kTrustThenQuarantine };

// Shared by the single-path methods: decodes "path", has the chosen service check it, and builds a
// config edit. The checked form p is both the prompt's detail and the argument to run, so the
// operator approves exactly the string that is applied.
Prepared pathMutation(const Request& r, const char* title, PathCheck check,
                      std::function<base::Status(const base::Context&, const std::string&)> run) {
  std::string path;
  base::Status st = requireParams(r);
  if (st) st = detail::GetString(r.params, "path", path);
  if (!st) return replyNow(badParams(st.error()));
  // Starts out holding the raw path only so that the switch can overwrite it with a checker's
  // result, which is either a cleaned path or an error.
  base::Result<std::string> cleaned = path;
  switch (check) {
    case PathCheck::kTrust:
      cleaned = CheckTrustTarget(path);
      break;
    case PathCheck::kQuarantine:
      cleaned = CheckQuarantinePath(path);
      break;
    case PathCheck::kTrustThenQuarantine:
      cleaned = CheckTrustTarget(path);
      // The second check gets the output of the first, so the final path has passed both. If the
      // trust check fails, its error stands and the quarantine check is skipped.
      if (cleaned) cleaned = CheckQuarantinePath(*cleaned);
      break;
  }
  // A refused target is answered without a prompt and without an audit entry, since no Mutation is
  // returned.
  if (!cleaned) return replyNow(failure(cleaned.error()));
  std::string p = *cleaned;
  return confirmEdit(title, p, [run, p](const base::Context& ctx) { return run(ctx, p); });
}

Prepared trustAdd(const Service& s, const Request& r) {
  return pathMutation(r, "add trust path", PathCheck::kTrust, [&s](const base::Context& ctx, const std::string& p) {
    if (!s.trust) return notWiredErr("Trust service not wired");
    return s.trust->Add(ctx, p);
  });
}

Prepared trustRemove(const Service& s, const Request& r) {
  return pathMutation(r, "remove trust path", PathCheck::kTrust, [&s](const base::Context& ctx, const std::string& p) {
    if (!s.trust) return notWiredErr("Trust service not wired");
    return s.trust->Remove(ctx, p);
  });
}

Prepared trustMove(const Service& s, const Request& r) {
  return pathMutation(r, "move to quarantine", PathCheck::kQuarantine,
                      [&s](const base::Context& ctx, const std::string& p) -> base::Status {
                        if (!s.trust || !s.quarantine_paths)
                          return notWiredErr("Trust/QuarantinePaths service not wired");
                        // Quarantine comes first: if this Add fails, the path keeps its trust
                        // entry and the move ends with that error. Removing first could leave the
                        // path on neither list.
                        if (auto st = s.quarantine_paths->Add(ctx, p); !st) return st;
                        return s.trust->Remove(ctx, p);
                      });
}

Prepared quarantineAdd(const Service& s, const Request& r) {
  return pathMutation(r, "add quarantine path", PathCheck::kQuarantine,
                      [&s](const base::Context& ctx, const std::string& p) {
                        if (!s.quarantine_paths) return notWiredErr("QuarantinePaths service not wired");
                        return s.quarantine_paths->Add(ctx, p);
                      });
}

Prepared quarantineRemove(const Service& s, const Request& r) {
  return pathMutation(r, "remove quarantine path", PathCheck::kQuarantine,
                      [&s](const base::Context& ctx, const std::string& p) {
                        if (!s.quarantine_paths) return notWiredErr("QuarantinePaths service not wired");
                        return s.quarantine_paths->Remove(ctx, p);
                      });
}

Prepared quarantineMove(const Service& s, const Request& r) {
  return pathMutation(r, "move to trust", PathCheck::kTrustThenQuarantine,
                      [&s](const base::Context& ctx, const std::string& p) -> base::Status {
                        if (!s.trust || !s.quarantine_paths)
                          return notWiredErr("Trust/QuarantinePaths service not wired");
                        // The same order as in trustMove, mirrored: the new entry is added before
                        // the old one goes, so a failed Add leaves the quarantine entry in place.
                        if (auto st = s.trust->Add(ctx, p); !st) return st;
                        return s.quarantine_paths->Remove(ctx, p);
                      });
}

Prepared quarantineBinaryRemove(const Service& s, const Request& r) {
  std::string binary;
  base::Status st = requireParams(r);
  if (st) st = detail::GetString(r.params, "binary", binary);
  if (!st) return replyNow(badParams(st.error()));
  // Decoding can succeed and still leave the name empty, so that case is refused here, before the
  // operator is bothered.
  if (binary.empty()) return replyNow(ReplyError("bad_request", "binary required"));
  return confirm("un-quarantine binary", binary, [&s, binary](const base::Context&) -> base::Status {
    if (!s.quarantine_binaries) return notWiredErr("Quarantine binary service not wired");
    // Remove reports a missing entry as false, not as an error. Turning it into one makes the run
    // count as failed, so the operator gets an error reply and the log an admin.failed entry.
    if (!s.quarantine_binaries->Remove(binary)) return base::Fail("binary not in quarantine list");
    return base::Ok();
  });
}

// One body for adding and removing. The flag picks the title, and is captured by the lambda so
// that the service call made later matches what the title said.
Prepared profileMutation(const Service& s, const Request& r, bool add) {
  std::string name;
  base::Status st = requireParams(r);
  if (st) st = detail::GetString(r.params, "name", name);
  if (!st) return replyNow(badParams(st.error()));
  return confirmEdit(add ? "add profile" : "remove profile", name,
                 [&s, name, add](const base::Context& ctx) -> base::Status {
                   if (!s.profiles) return notWiredErr("Profiles service not wired");
                   return add ? s.profiles->Add(ctx, name) : s.profiles->Remove(ctx, name);
                 });
}

Prepared deferralSet(const Service& s, const Request& r) {
  DeferralConfigJSON d;
  base::Status st = requireParams(r);
  // In these chains each getter runs only while st is still good, so the first bad field ends the
  // decoding and its error is the one reported.
  if (st) st = detail::GetInt(r.params, "syncWindowSec", d.sync_window_sec);
  if (st) st = detail::GetInt(r.params, "maxPendingTtlSec", d.max_pending_ttl_sec);
  if (st) st = detail::GetStrings(r.params, "deferScopes", d.defer_scopes);
  if (st) st = detail::GetBool(r.params, "inherit", d.inherit);
  if (!st) return replyNow(badParams(st.error()));
  std::string scopes;
  // The joined text is for the prompt and the log only; SetDeferral gets the decoded struct. With
  // a window of 30, a TTL of 600 and scopes "a" and "b", the detail reads "sync=30s
  // maxPending=600s scopes=[a b]".
  for (size_t i = 0; i < d.defer_scopes.size(); ++i) {
    if (i > 0) scopes += ' ';
    scopes += d.defer_scopes[i];
  }
  std::string detail =
      fmt::format("sync={}s maxPending={}s scopes=[{}]", d.sync_window_sec, d.max_pending_ttl_sec, scopes);
  return confirm("set deferred-decision tuning", detail, [&s, d](const base::Context&) -> base::Status {
    if (!s.deferral) return notWiredErr("deferred-decision tuning not wired");
    return s.deferral->SetDeferral(d);
  });
}

// The request is unnamed because its parameters are ignored; a call without any is fine. It uses
// confirm because a reload reads the file and does not edit it, so the editability check does not
// apply.
Prepared configReload(const Service& s, const Request&) {
  return confirm("reload config", "(re-read YAML from disk)", [&s](const base::Context&) -> base::Status {
    // Looks only at the reloader's store. The fallback to the trust service's store in configStore
    // does not apply to a reload.
    if (!s.reloader || !s.reloader->store) return notWiredErr("Reloader service not wired");
    return s.reloader->store->Reload();
  });
}

base::Status decodeS3(const nlohmann::json& p, config::S3SinkSettings& s) {
  base::Status st = detail::GetBool(p, "enabled", s.Enabled);
  if (st) st = detail::GetString(p, "endpoint", s.Endpoint);
  if (st) st = detail::GetString(p, "region", s.Region);
  if (st) st = detail::GetString(p, "bucket", s.Bucket);
  if (st) st = detail::GetString(p, "prefix", s.Prefix);
  if (st) st = detail::GetInt(p, "retention_days", s.RetentionDays);
  if (st) st = detail::GetString(p, "object_lock_mode", s.ObjectLockMode);
  // An absent or null use_path_style leaves the setting untouched, so "not given" is not turned
  // into an explicit false. The temporary b keeps a failed decode from changing it too.
  if (st && p.is_object() && p.contains("use_path_style") && !p["use_path_style"].is_null()) {
    bool b = false;
    st = detail::GetBool(p, "use_path_style", b);
    if (st) s.UsePathStyle = b;
  }
  if (st) st = detail::GetString(p, "access_key_id", s.AccessKeyID);
  if (st) st = detail::GetString(p, "secret_access_key", s.SecretAccessKey);
  return st;
}

Prepared sinkS3(const Service& s, const Request& r) {
  config::S3SinkSettings set;
  base::Status st = requireParams(r);
  if (st) st = decodeS3(r.params, set);
  if (!st) return replyNow(badParams(st.error()));
  // Only the bucket becomes the detail, and with it the prompt text and the audit target. The
  // access keys travel in the captured settings alone.
  std::string bucket = set.Bucket;
  return confirmEdit("configure S3 audit sink", bucket, [&s, set](const base::Context& ctx) -> base::Status {
    if (!s.audit_sink) return notWiredErr("AuditSink service not wired");
    return s.audit_sink->SetS3(ctx, set);
  });
}

Prepared sinkOTLP(const Service& s, const Request& r) {
  config::OTLPSinkSettings set;
  base::Status st = requireParams(r);
  if (st) st = detail::GetBool(r.params, "enabled", set.Enabled);
  if (st) st = detail::GetString(r.params, "endpoint", set.Endpoint);
  if (st) st = detail::GetStrings(r.params, "kinds", set.Kinds);
  if (st) st = detail::GetBool(r.params, "insecure", set.Insecure);
  if (st) st = detail::GetString(r.params, "token", set.Token);
  if (!st) return replyNow(badParams(st.error()));
  // As with S3, one field stands for the whole change in the detail; the token stays in the
  // captured settings.
  std::string endpoint = set.Endpoint;
  return confirmEdit("configure OTLP audit sink", endpoint, [&s, set](const base::Context& ctx) -> base::Status {
    if (!s.audit_sink) return notWiredErr("AuditSink service not wired");
    return s.audit_sink->SetOTLP(ctx, set);
  });
}

Prepared sinkWebhook(const Service& s, const Request& r) {
  config::WebhookSinkSettings set;
  base::Status st = requireParams(r);
  if (st) st = detail::GetBool(r.params, "enabled", set.Enabled);
  if (st) st = detail::GetString(r.params, "url", set.URL);
  if (st) st = detail::GetStrings(r.params, "kinds", set.Kinds);
  if (!st) return replyNow(badParams(st.error()));
  std::string url = set.URL;
  return confirmEdit("configure webhook audit sink", url, [&s, set](const base::Context& ctx) -> base::Status {
    if (!s.audit_sink) return notWiredErr("AuditSink service not wired");
    return s.audit_sink->SetWebhook(ctx, set);
  });
}

Prepared sinkEnabled(const Service& s, const Request& r) {
  std::string which;
  bool enabled = false;
  base::Status st = requireParams(r);
  if (st) st = detail::GetString(r.params, "which", which);
  if (st) st = detail::GetBool(r.params, "enabled", enabled);
  if (!st) return replyNow(badParams(st.error()));
  // The flag is part of the title, giving "enable audit sink" or "disable audit sink", while the
  // sink's name is the detail.
  return confirmEdit(std::string(enabled ? "enable" : "disable") + " audit sink", which,
                 [&s, which, enabled](const base::Context& ctx) -> base::Status {
                   if (!s.audit_sink) return notWiredErr("AuditSink service not wired");
                   return s.audit_sink->SetEnabled(ctx, which, enabled);
                 });
}

// The host doctor rows read their parameters only for the title and hand
// them on as sent; they change the machine (a reboot, lifting stop
// protection), so the operator confirms them like any policy change.
Prepared machineFix(const Service& s, const Request& r) {
  std::string action;
  // Parameters are optional here. If they are missing, not an object, or hold an undecodable
  // action, the title falls back to "fix: " with nothing after it, and no bad_request reply is
  // sent.
  if (r.has_params && detail::RequireObject(r.params)) {
    if (!detail::GetString(r.params, "action", action)) action.clear();
  }
  std::string raw = r.params_raw;
  // The detail is empty, so audit entries for this change have an empty target; the action shows
  // up in their reason, which includes the title. Fix gets the raw text and has to parse it
  // itself.
  return confirm("fix: " + action, "", [&s, raw](const base::Context& ctx) -> base::Status {
    if (!s.doctor) return notWiredErr("Doctor service not wired");
    return s.doctor->Fix(ctx, raw);
  });
}

Prepared machineUninstall(const Service& s, const Request& r) {
  std::string mode;
  if (r.has_params && detail::RequireObject(r.params)) {
    // Clearing discards whatever a failed decode may have left behind, so the title does not show
    // a half-read mode.
    if (!detail::GetString(r.params, "mode", mode)) mode.clear();
  }
  std::string raw = r.params_raw;
  return confirm("uninstall: " + mode, "", [&s, raw](const base::Context& ctx) -> base::Status {
    if (!s.doctor) return notWiredErr("Doctor service not wired");
    return s.doctor->Teardown(ctx, raw);
  });
}

Prepared levelSet(const Service& s, const Request& r) {
  EnforcementLevelJSON l;
  base::Status st = requireParams(r);
  if (st) st = detail::GetString(r.params, "level", l.level);
  if (st) st = detail::GetBool(r.params, "sshBlocked", l.ssh_blocked);
  if (!st) return replyNow(badParams(st.error()));
  // The level's text is not checked here; the status from SetLevel decides whether the approved
  // change succeeds.
  return confirm("set enforcement level", l.level, [&s, l](const base::Context&) -> base::Status {
    if (!s.enforcement_level) return notWiredErr("enforcement level not wired");
    return s.enforcement_level->SetLevel(l);
  });
}

// Fills both output lists from one parameter object. A bad "trust" list stops the decoding before
// "quarantine" is read, so callers must not use the lists when this fails.
base::Status decodeBatch(const Request& r, std::vector<std::string>& trust, std::vector<std::string>& quarantine) {
  base::Status st = requireParams(r);
  if (st) st = detail::GetStrings(r.params, "trust", trust);
  if (st) st = detail::GetStrings(r.params, "quarantine", quarantine);
  return st;
}

Prepared syncFleet(const Service& s, const Request& r) {
  std::vector<std::string> trust, quarantine;
  if (auto st = decodeBatch(r, trust, quarantine); !st) return replyNow(badParams(st.error()));
  // Unlike applyBatch, this has no shortcut for an empty batch: two empty lists still go to the
  // prompt and then to Sync.
  return confirmEdit("sync fleet policy baseline", summarizePolicyBatch(trust, quarantine),
                 [&s, trust, quarantine](const base::Context& ctx) -> base::Status {
                   if (!s.policy_fleet) return notWiredErr("PolicyFleet service not wired");
                   return s.policy_fleet->Sync(ctx, trust, quarantine);
                 });
}

// A batch adds trust the way Trust.Add would, so its entries are checked and
// cleaned before the operator sees them; one bad entry refuses the batch
// before anything is applied.
Prepared applyBatch(const Service& s, const Request& r) {
  std::vector<std::string> trust, quarantine;
  if (auto st = decodeBatch(r, trust, quarantine); !st) return replyNow(badParams(st.error()));
  // Nothing to apply counts as success at once: no editability check, no prompt and no audit
  // entry.
  if (trust.empty() && quarantine.empty()) return replyNow(std::string(kOK));
  for (auto& t : trust) {
    auto c = CheckTrustTarget(t);
    if (!c) return replyNow(failure(c.error()));
    // Cleaned in place, so that the summary below and the lambda's copies both use the checked
    // form.
    t = *c;
  }
  for (auto& q : quarantine) {
    auto c = CheckQuarantinePath(q);
    if (!c) return replyNow(failure(c.error()));
    q = *c;
  }
  return confirmEdit("apply policy baseline", summarizePolicyBatch(trust, quarantine),
                 [&s, trust, quarantine](const base::Context& ctx) -> base::Status {
                   if (!s.trust || !s.quarantine_paths) return notWiredErr("Trust/QuarantinePaths service not wired");
                   // Entries that are already present are skipped, so a batch can be sent again.
                   // Any other error ends the run, and earlier entries are not undone. With trust
                   // a, b, c where a is present and b fails, c is not tried and nothing is
                   // quarantined.
                   for (const auto& t : trust) {
                     if (auto st = s.trust->Add(ctx, t); !st && !st.error().Is(kErrTrustPresent)) return st;
                   }
                   for (const auto& q : quarantine) {
                     if (auto st = s.quarantine_paths->Add(ctx, q); !st && !st.error().Is(kErrQuarantinePresent)) {
                       return st;
                     }
                   }
                   return base::Ok();
                 });
}

using PrepareFn = Prepared (*)(const Service&, const Request&);

// The table holds plain function pointers, which cannot carry the extra flag, so these two
// wrappers fix it for profileMutation.
Prepared profilesAdd(const Service& s, const Request& r) { return profileMutation(s, r, true); }
Prepared profilesRemove(const Service& s, const Request& r) { return profileMutation(s, r, false); }

// A method listed here is prepared, confirmed by the operator and logged. The map is built once,
// on first use, and only read afterwards.
const std::map<std::string, PrepareFn, std::less<>>& confirmedTable() {
  static const std::map<std::string, PrepareFn, std::less<>> kTable = {
      {"Trust.Add", &trustAdd},
      {"Trust.Remove", &trustRemove},
      {"Trust.Move", &trustMove},
      {"QuarantinePaths.Add", &quarantineAdd},
      {"QuarantinePaths.Remove", &quarantineRemove},
      {"QuarantinePaths.Move", &quarantineMove},
      {"Quarantine.Remove", &quarantineBinaryRemove},
      {"Profiles.Add", &profilesAdd},
      {"Profiles.Remove", &profilesRemove},
      {"Deferral.Set", &deferralSet},
      {"Config.Reload", &configReload},
      {"AuditSink.SetS3", &sinkS3},
      {"AuditSink.SetOTLP", &sinkOTLP},
      {"AuditSink.SetWebhook", &sinkWebhook},
      {"AuditSink.SetEnabled", &sinkEnabled},
      {"Machine.Fix", &machineFix},
      {"Machine.Uninstall", &machineUninstall},
      {"EnforcementLevel.Set", &levelSet},
      {"Policy.SyncFleet", &syncFleet},
      {"Policy.ApplyBatch", &applyBatch},
  };
  return kTable;
}

// Plain rows: no confirmation and no audit entry here.
std::string sessionEnd(const Service& s, const base::Context&, const Request& r) {
  std::string id;
  base::Status st = requireParams(r);
  if (st) st = detail::GetString(r.params, "session_id", id);
  if (!st) return badParams(st.error());
  if (id.empty()) return ReplyError("bad_request", "session_id required");
  if (!s.session_end) return ReplyError("not_implemented", "session end not wired");
  // A false result means that no session has this id, which is reported as the caller's mistake.
  if (!s.session_end->EndSession(id)) return ReplyError("bad_request", "unknown session: " + id);
  return std::string(kOK);
}

std::string monitorEnable(const Service& s, const base::Context&, const Request& r) {
  if (!s.host_stats) return ReplyError("not_implemented", "host stats not wired on this daemon");
  bool enabled = false;
  if (r.has_params && detail::RequireObject(r.params)) {
    // Only a properly decoded true switches monitoring on. Missing parameters, a non-object or a
    // bad value all end up as a request to disable, not as an error.
    if (!detail::GetBool(r.params, "enabled", enabled)) enabled = false;
  }
  if (auto st = s.host_stats->SetEnabled(enabled); !st) return ReplyError("internal_error", st.error().message());
  return std::string(kOK);
}

std::string duzoWatch(const Service& s, const base::Context&, const Request& r) {
  // Checked before the parameters, so a daemon without this service answers not_implemented even
  // to a malformed request. sessionEnd does it the other way round.
  if (!s.duzo_data) return ReplyError("not_implemented", "duzo data not wired on this daemon");
  std::string program;
  bool enabled = false;
  base::Status st = requireParams(r);
  if (st) st = detail::GetString(r.params, "program", program);
  if (st) st = detail::GetBool(r.params, "enabled", enabled);
  if (!st) return badParams(st.error());
  if (auto w = s.duzo_data->SetWatch(program, enabled); !w) return ReplyError("bad_request", w.error().message());
  return std::string(kOK);
}

using RunnerWrite = base::Status (AgentRunner::*)(const base::Context&, std::string_view);

// Taking the member function as a template argument makes each instantiation an ordinary function
// that fits PlainFn, so the AgentRunner methods need no wrappers of their own.
template <RunnerWrite fn>
std::string runnerWrite(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.agent_runner) return ReplyError("not_implemented", "agent runner not wired");
  // The standard smart pointers have no ->* operator, hence the get(). The parameters are passed
  // on as raw text and are not decoded here.
  if (auto st = (s.agent_runner.get()->*fn)(ctx, r.params_raw); !st) return failure(st.error());
  return std::string(kOK);
}

using PlainFn = std::string (*)(const Service&, const base::Context&, const Request&);

// DispatchMutate searches this table first, so a method listed in both tables would run without a
// prompt. Agent.Provision and Duzo.Provision share one handler.
const std::map<std::string, PlainFn, std::less<>>& plainTable() {
  static const std::map<std::string, PlainFn, std::less<>> kTable = {
      {"Session.End", &sessionEnd},
      {"Monitor.Enable", &monitorEnable},
      {"Monitor.DuzoWatch", &duzoWatch},
      {"Agent.Run", &runnerWrite<&AgentRunner::RunAgent>},
      {"Agent.Provision", &runnerWrite<&AgentRunner::ProvisionAgent>},
      {"Duzo.Provision", &runnerWrite<&AgentRunner::ProvisionAgent>},
      {"Ollama.Pull", &runnerWrite<&AgentRunner::PullOllamaModel>},
      {"Ollama.Bench", &runnerWrite<&AgentRunner::RunOllamaBench>},
      {"Ollama.Remove", &runnerWrite<&AgentRunner::RemoveOllamaModel>},
      {"Ollama.Uninstall", &runnerWrite<&AgentRunner::UninstallOllama>},
      // Operators' eBPF programs.
      {"Bpf.Build", &bpfmethods::Build},
      {"Bpf.Save", &bpfmethods::Save},
      {"Bpf.Load", &bpfmethods::Load},
      {"Bpf.Delete", &bpfmethods::Delete},
      {"Bpf.Detach", &bpfmethods::Detach},
  };
  return kTable;
}

}  // namespace

// Handles one MUTATE request. A plain method runs straight away. A confirmed one is prepared,
// checked against the config store if it edits the file, put to the operator, logged as approved,
// run, and logged again if it failed or has an audit kind of its own. Each early return leaves the
// change unmade, except the one after run itself fails.
std::string Service::DispatchMutate(const base::Context& ctx, PromptIssuer* issuer, std::string_view request) const {
  auto req = detail::DecodeRequest(request);
  if (!req) return ReplyError("bad_request", "decode request: " + req.error().message());
  // Comes before both table lookups, so without an issuer even the plain methods, which do not
  // prompt, are turned away.
  if (!issuer) {
    return ReplyError("not_implemented", "daemon has no operator approval channel wired for Noise mutations");
  }
  if (auto it = plainTable().find(req->method); it != plainTable().end()) {
    return FinishReply(it->second(*this, ctx, *req));
  }
  auto it = confirmedTable().find(req->method);
  if (it == confirmedTable().end()) return ReplyError("method_not_found", "no MUTATE method: " + req->method);
  // Only decodes and checks; the change itself waits inside p.m. The record lambda below reads p
  // by reference, so p must stay intact until the last entry is written.
  Prepared p = it->second(*this, *req);
  if (!p.m) return FinishReply(std::move(p.reply));

  // A change the file would refuse is refused before the operator is asked.
  if (auto store = configStore(*this); store && p.m->edits_config) {
    // A refusal here leaves no audit entry, because the operator has not been asked yet.
    if (auto st = store->CheckEditable(); !st) return FinishReply(failure(st.error()));
  }
  // Every answered confirmation leaves an entry, as on the admin page: a
  // refused or failed change is one the operator asked for and did not get.
  auto record = [&](std::string kind, std::string reason) {
    // With no writer configured, record reports success, so the check on the admin.approved entry
    // below does not block the change.
    if (!audit_writer) return true;
    audit::Entry e;
    e.kind = std::move(kind);
    e.target = p.m->detail;
    // The actor stays empty when no lookup function is set.
    e.actor = actor_from_ctx ? actor_from_ctx(ctx) : std::string();
    e.reason = std::move(reason);
    // The result matters only for admin.approved, which has to be written before the change. The
    // other entries describe something already settled, so their callers drop it.
    return audit_writer->Append(std::move(e)).has_value();
  };
  auto outcome = issuer->IssuePrompt(ctx, "admin", p.m->title, p.m->detail);
  // A prompt that could not be completed is not an answer, so it is reported to the caller but not
  // logged as a denial.
  if (!outcome) return FinishReply(ReplyError("internal_error", "prompt: " + outcome.error().message()));
  if (!outcome->Approved()) {
    (void)record("admin.denied", "operator declined: " + p.m->title);
    return ReplyError("operator_denied", "operator declined approval");
  }
  // The approval, with its approver, is on record before the change is
  // made, as the admin page records it; the change itself once made, under
  // its own kind, and one that failed as failed.
  if (!record("admin.approved", "operator: " + p.m->title)) {
    return ReplyError("internal_error", "audit log cannot be written; refusing changes unrecorded");
  }
  // The status gives both the logged reason, as "title: message", and the error reply, so the log
  // and the caller see the same message.
  if (auto st = p.m->run(ctx); !st) {
    (void)record("admin.failed", p.m->title + ": " + st.error().message());
    return FinishReply(failure(st.error()));
  }
  // The admin.approved entry is already in the log, so a title that maps to that same kind is not
  // logged twice. A successful change therefore leaves two entries if its title has its own kind,
  // and one if not.
  if (std::string kind = polKindForTitle(p.m->title); kind != "admin.approved") {
    (void)record(std::move(kind), "operator: " + p.m->title);
  }
  return std::string(kOK);
}

}  // namespace quorvance::admin::core
