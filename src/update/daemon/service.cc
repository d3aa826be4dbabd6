/*
 * Answers machine-info, update, rollback, artifact and peer-fetch requests on a link, and changes
 * the executable once the operator agrees. Checks and quick replies run in the handler itself,
 * while work that waits for a prompt or a dial goes through spawn to a task, so the caller is not
 * held up. Such a task asks through confirm on the requesting connection before it hands over to
 * the updater or to PullBinaryFromPeer, naming the requester by actorOf. Tasks share the updater,
 * the roster and one context, which Stop cancels before joining them. SetIdentity has to come
 * before a fetch that dials through the roster.
 */
#include "update/daemon/service.h"

#include "base/jsonlib.h"

#include <fmt/format.h>

#include "auth/auth.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "org/roster.h"
#include "transport/peers/peers.h"
#include "update/daemon/orgdial.h"

namespace quorvance::update::daemon {
namespace {

using transport::listener::Request;
using transport::mux::Op;

constexpr size_t kKeyBytes = 32;

// from_key holds the raw key bytes after Base64 decoding, not the text of the request.
struct PeerFetch {
  std::string sha256;
  std::string from_key;
};

// Checks form, not completeness: a missing member leaves its field empty, and handlePeerFetch then
// turns the request down by length. A null fromKey counts as missing, while a null sha256 fails
// the string conversion and gives "bad request". Nesting is limited on the raw text, before a tree
// is built from it.
base::Result<PeerFetch> decodePeerFetch(std::string_view payload) {
  if (!base::JsonNestingWithin(payload, 4)) return base::Fail("bad request");
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("bad request");
  PeerFetch f;
  try {
    if (auto* sha = base::FindMemberFold(j, "sha256")) f.sha256 = sha->get<std::string>();
    if (auto* from = base::FindMemberFold(j, "fromKey"); from && !from->is_null()) {
      auto k = base::Base64Decode(from->get<std::string>());
      if (!k) return base::Fail("bad request");
      f.from_key = std::move(*k);
    }
  } catch (const nlohmann::json::exception&) {
    return base::Fail("bad request");
  }
  return f;
}

std::string fetchReply(std::string stage, bool ok, std::string error = "") {
  return Encode(DaemonUpdateResult{.stage = std::move(stage), .ok = ok, .error = std::move(error)});
}

}  // namespace

// roster_ and updater_ are built from o_, not from the moved-out o, so o_ has to stay declared
// ahead of both in the class.
Service::Service(const base::Context& ctx, ServiceOptions o)
    : o_(std::move(o)),
      roster_(o_.roster_path),
      updater_(UpdaterOptions{.staging_dir = o_.staging_dir,
                              .exe_path = o_.exe_path,
                              .trial_timeout = o_.trial_timeout,
                              .audit = o_.audit,
                              .restart = o_.restart,
                              .log = o_.log}) {
  // ctx_ must be set before the first spawn, because a task reads it when it starts to run.
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  // The digest is ready before the first machine-info or artifact request
  // has to wait for it on a read loop.
  (void)spawn([](const base::Context& ctx) { (void)SelfBinSha(&ctx); });
}

Service::~Service() { Stop(); }

void Service::SetIdentity(const transport::noise::Identity& id) {
  std::lock_guard lock(id_mu_);
  identity_ = id;
}

// Closing first keeps new tasks out, cancelling then tells the running ones to give up, and
// joining comes last. Joining without the cancel could wait out a whole confirm_timeout or
// fetch_timeout. It has to bear a second call, since the destructor runs it again after an owner's
// own Stop.
void Service::Stop() {
  tasks_.Close();
  cancel_();
  tasks_.Join();
}

bool Service::spawn(std::function<void(const base::Context&)> fn) {
  return tasks_.Spawn([this, fn = std::move(fn)] { fn(ctx_); });
}

// Names the requester for the audit trail from what the roster knows of its key. Member "m1" on
// machine "desk" gives "m1:desk", and one of the two alone gives just that name. With neither, or
// with an unreadable roster, it is "console:" and the key's short fingerprint.
std::string Service::actorOf(const std::string& key) {
  std::string member, machine;
  if (auto v = roster_.Views()) {
    if (auto m = org::MemberByTransport(**v, key)) member = m->id;
    if (auto m = org::MachineByKey(**v, key)) machine = m->label;
  }
  if (member.empty() && machine.empty()) return "console:" + transport::peers::ShortFingerprint(key);
  if (member.empty()) return machine;
  if (machine.empty()) return member;
  return member + ":" + machine;
}

// Has three outcomes: an error when the operator could not be asked or the prompt failed, false
// when the answer was not an approval, and true when it was. Callers must test the result before
// its value, so that a failed prompt is not taken for an answer.
base::Result<bool> Service::confirm(const base::Context& ctx, const Request& r, std::string title,
                                    std::string detail) {
  if (!r.pusher) return base::Fail("no operator approval channel on this connection");
  auto [cctx, cancel] = base::WithTimeout(ctx, o_.confirm_timeout);
  auto out = r.pusher->IssuePrompt(
      cctx, auth::RemotePrompt{.kind = "admin", .title = std::move(title), .detail = std::move(detail)});
  cancel();
  if (!out) return base::Fail(out.error());
  return out->Approved();
}

base::Result<std::unique_ptr<transport::noise::Conn>> Service::dialOrg(const base::Context& ctx,
                                                                       std::string_view key) {
  if (o_.dial) return o_.dial(ctx, key);
  // The identity is copied under the lock and used outside it, so a slow dial does not block
  // SetIdentity.
  std::optional<transport::noise::Identity> id;
  {
    std::lock_guard lock(id_mu_);
    id = identity_;
  }
  if (!id) return base::Fail("no transport identity yet");
  return DialOrgMachine(ctx, &roster_, *id, key);
}

// Handlers capture this, so the service has to outlive the use of the table.
void Service::RegisterOps(transport::listener::OpTable& ops) {
  ops.Set(Op::kMachineInfo, [this](const Request& r) { r.Reply(MachineInfo(o_.version)); });
  ops.Set(Op::kDaemonUpdate, [this](const Request& r) { handleUpdate(r); });
  ops.Set(Op::kDaemonRollback, [this](const Request& r) { handleRollback(r); });
  ops.Set(Op::kArtifactPull, [](const Request& r) { r.Reply(HandleArtifactPull(r.frame.payload)); });
  ops.Set(Op::kPeerFetch, [this](const Request& r) { handlePeerFetch(r); });
}

void Service::handleUpdate(const Request& r) {
  // Changes to the executable come only as requests, which are answered.
  if (r.frame.stream_id == 0) return;
  auto u = DecodeUpdate(r.frame.payload);
  if (!u) {
    r.Reply(Encode(Failed("", "bad update frame")));
    return;
  }
  // Receive gives either a reply, which is sent at once, or a staged binary that still needs
  // approval. From there each path sends one reply, made by Install or by Drop.
  auto got = updater_.Receive(*u);
  if (got.reply) {
    r.Reply(Encode(*got.reply));
    return;
  }
  Updater::Staged staged = *got.staged;
  // The request and the staged record are copied into the task, because this handler returns while
  // the operator is still deciding.
  bool started = spawn([this, r, staged](const base::Context& ctx) {
    auto ok = confirm(ctx, r, "install pushed daemon binary",
                      fmt::format("sha256 {} size {}", staged.sha256, staged.size));
    if (!ok) {
      r.Reply(Encode(updater_.Drop(staged, "confirm: " + ok.error().message())));
      return;
    }
    if (!*ok) {
      r.Reply(Encode(updater_.Drop(staged, "operator declined approval")));
      return;
    }
    r.Reply(Encode(updater_.Install(ctx, staged, actorOf(r.peer.key),
                                    fmt::format("operator: install pushed daemon binary ({} bytes)", staged.size))));
  });
  if (!started) r.Reply(Encode(updater_.Drop(staged, "confirm: daemon is busy or stopping")));
}

void Service::handleRollback(const Request& r) {
  if (r.frame.stream_id == 0) return;
  bool started = spawn([this, r](const base::Context& ctx) {
    // Looked up before the prompt, so the operator is not asked when there is nothing to restore,
    // and can see the digest and size when there is.
    auto b = updater_.FindBackup();
    if (!b) {
      r.Reply(Encode(Failed("", b.error().message())));
      return;
    }
    auto ok = confirm(ctx, r, "roll back daemon binary", fmt::format("sha256 {} size {}", b->sha256, b->size));
    if (!ok) {
      r.Reply(Encode(Failed("", "confirm: " + ok.error().message())));
      return;
    }
    if (!*ok) {
      r.Reply(Encode(Failed("", "operator declined approval")));
      return;
    }
    r.Reply(Encode(updater_.Rollback(ctx, actorOf(r.peer.key))));
  });
  if (!started) r.Reply(Encode(Failed("", "daemon is busy or stopping")));
}

void Service::handlePeerFetch(const Request& r) {
  if (r.frame.stream_id == 0) return;
  auto f = decodePeerFetch(r.frame.payload);
  if (!f) {
    r.Reply(fetchReply("error", false, "bad request"));
    return;
  }
  // The key is measured after decoding: 44 Base64 characters with padding give 32 bytes and pass,
  // while a missing key gives 0 and is refused.
  if (!IsSha256Hex(f->sha256) || f->from_key.size() != kKeyBytes) {
    r.Reply(fetchReply("error", false, "sha256 and a 32-byte fromKey are required"));
    return;
  }
  std::string self = SelfBinSha();
  // With the wanted binary already running there is nothing to ask or dial. The digest is lowered
  // first because IsSha256Hex also lets upper-case digits through.
  if (!self.empty() && base::ToLower(f->sha256) == self) {
    r.Reply(fetchReply("done", true));
    return;
  }
  PeerFetch fetch = *f;
  bool started = spawn([this, r, fetch, self](const base::Context& ctx) {
    std::string from = transport::peers::ShortFingerprint(fetch.from_key);
    auto ok = confirm(ctx, r, "fetch daemon binary from peer", fmt::format("sha256 {} from {}", fetch.sha256, from));
    if (!ok) {
      r.Reply(fetchReply("error", false, "confirm: " + ok.error().message()));
      return;
    }
    if (!*ok) {
      r.Reply(fetchReply("error", false, "operator declined approval"));
      return;
    }
    // Sent before the pull begins, so the requester learns of the start alone; a later failure
    // goes to the log.
    r.Reply(fetchReply("started", true));
    // The pull outlives the asking connection, bounded on its own.
    auto [pctx, cancel] = base::WithTimeout(ctx, o_.fetch_timeout);
    auto st = PullBinaryFromPeer(pctx, updater_,
                                 PullOptions{.dial = [this](const base::Context& c,
                                                            std::string_view key) { return dialOrg(c, key); },
                                             .sha256 = base::ToLower(fetch.sha256),
                                             .from_key = fetch.from_key,
                                             .self_sha = self,
                                             .request_timeout = o_.request_timeout,
                                             .actor = actorOf(r.peer.key),
                                             .log = o_.log});
    cancel();
    if (!st) o_.log.Warn("peer fetch failed", {base::ErrAttr(st.error()), {"from", from}});
  });
  if (!started) r.Reply(fetchReply("error", false, "daemon is busy or stopping"));
}

}  // namespace quorvance::update::daemon
