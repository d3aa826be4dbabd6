/*
 * Takes a classified manifest through approval, kubectl and the audit log in that order. Execute
 * fills a record from the plan, prompts the approver if an object mutates, then gives the runner
 * the same bytes it hashed, and stores the record just before it returns. A refusal returns before
 * the runner is reached, so kubectl has not been started by then. The runner, sink and cluster
 * reader are passed in, so the decision itself does not depend on a real kubectl or file.
 */
#include "k8s/gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "crypto/crypto.h"

namespace quorvance::k8s {
namespace {

// kubectl's output is kept in memory only up to this; the record keeps less.
constexpr size_t kMaxKubectlOutput = size_t{1} << 20;

// Cut at a character boundary so the record stays valid UTF-8.
std::string capDetail(std::string_view s) {
  if (s.size() <= kMaxDetailBytes) return std::string(s);
  // The early return makes s[cut] a valid index. With a three-byte character starting at byte
  // 65535, s[65536] is a continuation byte, so cut steps back to 65535 and the character is
  // dropped whole; a 70000-byte text then reports 4465 bytes cut. The note comes on top, so the
  // result can slightly exceed the limit.
  size_t cut = kMaxDetailBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  return fmt::format("{} … ({} bytes cut)", s.substr(0, cut), s.size() - cut);
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

std::vector<std::string> Plan::ObjectRefs() const {
  std::vector<std::string> out;
  out.reserve(objects.size());
  for (const auto& o : objects) {
    out.push_back(o.Namespace.empty() ? fmt::format("{}/{}", o.Kind, o.Name)
                                      : fmt::format("{}/{}/{}", o.Kind, o.Namespace, o.Name));
  }
  return out;
}

std::vector<std::string> Plan::Reasons() const {
  std::set<std::string> all;
  // The set both removes repeats and sorts, so the prompt and the record list reasons the same way
  // whatever the order of the objects.
  for (const auto& o : objects) all.insert(o.Reasons.begin(), o.Reasons.end());
  return {all.begin(), all.end()};
}

bool Plan::Mutates() const {
  return std::any_of(objects.begin(), objects.end(), [](const Object& o) { return o.Mutate; });
}

std::string Record::ToJSON() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("at", base::FormatRFC3339Nano(At));
  w.Member("kind", Kind);
  w.Member("action", Action);
  w.Member("outcome", Outcome);
  w.Member("manifest_path", ManifestPath);
  w.Member("manifest_hash", ManifestHash);
  if (!Cluster.empty()) w.Member("cluster", Cluster);
  w.Member("mutate", Mutate);
  // Empty lists are left out entirely, while manifest_hash and mutate are written even when empty
  // or false.
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
  };
  list("objects", Objects);
  list("reasons", Reasons);
  if (!AuthKind.empty()) w.Member("auth_kind", AuthKind);
  if (!Detail.empty()) w.Member("detail", Detail);
  w.EndObject();
  return w.Take();
}

base::Result<std::unique_ptr<FileSink>> FileSink::New(const std::string& path) {
  if (auto st = base::MakeDirs(base::DirName(path), 0700); !st) return std::unexpected(st.error());
  // The constructor is private, which std::make_unique cannot reach. The file itself is first
  // opened by Put, so a bad file shows up there and not here.
  return std::unique_ptr<FileSink>(new FileSink(path));
}

base::Status FileSink::Put(const Record& r) {
  std::string line = r.ToJSON();
  line += '\n';
  std::lock_guard lock(mu_);
  auto fd = base::OpenNoFollow(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return std::unexpected(fd.error());
  base::UniqueFd guard(*fd);
  // One write: with O_APPEND the line lands whole after any other writer's.
  ssize_t n;
  // An interrupted write returns -1 only if nothing was written, so repeating it cannot duplicate
  // part of a line.
  do {
    n = ::write(*fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::ErrnoError("write " + path_, errno);
  // Writing the rest in a second call could let another process's line land in between, so a
  // partial write is reported instead.
  if (static_cast<size_t>(n) != line.size()) return base::Fail("write " + path_ + ": short write");
  return base::Ok();
}

base::Result<auth::Assertion> DenyTap::Prompt(const base::Context&, const auth::PromptRequest&) {
  return base::Fail(std::string(kDenyTapError));
}

RunOutput KubectlRunner(const base::Context& ctx, const std::string& action, const std::string& path,
                        const std::string& bytes) {
  (void)path;
  base::RunOptions opts{.argv = {"kubectl", action, "-f", "-"},
                        .stdin_data = bytes,
                        .merge_output = true,
                        .max_output = kMaxKubectlOutput};
  auto r = base::RunProcess(ctx, opts);
  // No output exists when the process could not be run, so the message ends with an empty output
  // part after the last colon.
  if (!r) return {"", base::Fail(fmt::format("kubectl {}: {}: ", action, r.error().message()))};
  std::string out = std::move(r->out);
  if (r->ok()) return {std::move(out), base::Ok()};
  std::string why = r->exit_code >= 0 ? fmt::format("exit status {}", r->exit_code)
                                      : fmt::format("signal: {}", strsignal(r->signal));
  // `out` is copied here, not moved: the braces are evaluated left to right, and the message still
  // needs its text.
  return {out, base::Fail(fmt::format("kubectl {}: {}: {}", action, why, base::TrimSpace(out)))};
}

std::string KubectlCurrentContext(const base::Context& ctx) {
  base::RunOptions opts{.argv = {"kubectl", "config", "current-context"}, .max_output = 64 << 10};
  auto r = base::RunProcess(ctx, opts);
  if (!r || !r->ok()) return "";
  return std::string(base::TrimSpace(r->out));
}

std::string TapDetail(std::string_view verb, std::string_view path, const Plan& plan) {
  std::string out = fmt::format("{} of {} steers the kernel on every node it selects:\n", verb, path);
  for (const auto& r : plan.Reasons()) out += fmt::format("  - {}\n", r);
  out += "approve only if you intend this cluster-wide enforcement change.";
  return out;
}

ExecuteResult Execute(const base::Context& ctx, const Plan& plan, const std::string& action,
                      auth::Authenticator* approver, const Runner& runner, Sink* sink, const ContextReader& cluster) {
  // Declared at function level so that the pointer to it stays valid through the prompt.
  DenyTap deny;
  if (!approver) approver = &deny;
  // Used for people: "delete" reads as "revoke" in prompts and refusals, while the record and
  // kubectl keep the original action.
  std::string verb = action == "delete" ? "revoke" : "apply";

  Record rec;
  rec.At = base::Now();
  std::string digest = plan.bytes ? crypto::Sha256(*plan.bytes) : "";
  rec.ManifestHash = hex(digest);
  // Read before the prompt, so a refused attempt also records which cluster it was aimed at.
  if (cluster) rec.Cluster = cluster(ctx);
  rec.Action = action;
  rec.ManifestPath = plan.path;
  rec.Mutate = plan.Mutates();
  rec.Objects = plan.ObjectRefs();
  rec.Reasons = plan.Reasons();

  // Captures the record by reference, so Kind, Outcome and Detail must be set before the call.
  auto put = [&]() {
    if (sink) (void)sink->Put(rec);  // the gate goes on without its record
  };

  if (rec.Mutate) {
    auth::PromptRequest req;
    req.title = fmt::format("quorvance k8s {}: mutate-class cluster policy", verb);
    req.detail = TapDetail(verb, plan.path, plan);
    req.scope = "k8s:" + action;
    // The raw digest ties the prompt to these manifest bytes; the record holds the same digest in
    // hex.
    req.nonce = digest;
    auto a = approver->Prompt(ctx, req);
    if (!a) {
      rec.Kind = "k8s.refuse";
      rec.Outcome = "refused";
      rec.Detail = capDetail(a.error().message());
      put();
      return {rec, base::Fail(fmt::format("{} refused (fail-closed): {}", verb, a.error().message()))};
    }
    rec.AuthKind = a->authenticator_kind;
  }

  // Without the bytes there is nothing classified to send.
  RunOutput out = plan.bytes ? runner(ctx, action, plan.path, *plan.bytes)
                             : RunOutput{"", base::Fail(fmt::format("kubectl {}: manifest not read", action))};
  if (!out.status) {
    rec.Kind = "k8s.error";
    rec.Outcome = "error";
    // KubectlRunner already puts kubectl's output into its error message, so out.output is not
    // added again.
    rec.Detail = capDetail(out.status.error().message());
    put();
    return {rec, out.status};
  }
  if (action == "delete") {
    rec.Kind = "k8s.revoke";
    rec.Outcome = "revoked";
  } else {
    rec.Kind = rec.Mutate ? "k8s.apply.mutate" : "k8s.apply.observe";
    rec.Outcome = "applied";
  }
  rec.Detail = capDetail(base::TrimSpace(out.output));
  put();
  return {rec, base::Ok()};
}

}  // namespace quorvance::k8s
