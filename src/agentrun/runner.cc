/*
 * Carries out the daemon's agent requests: it launches agent runs, installs the agents' tools and
 * passes local model and benchmark calls on to two helpers. Requests arrive as JSON text. Runs and
 * tool installs go through systemd-run, so they continue as units of their own after the call
 * returns, and success means the unit started, not that its work is done. RunAgent first settles
 * the identity, provider and key, then stages secrets and prompt in files, and only then starts
 * the unit. Guard objects remove those files on each early return.
 */
#include "agentrun/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/jsonlib.h"

#include "admin/core/codec.h"
#include "admin/core/requester.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/task_group.h"
#include "crypto/crypto.h"
#include "fmt/format.h"
#include "keybroker/hooks.h"
#include "localmodel/model_file.h"
#include "localmodel/name.h"
#include "localmodel/server.h"
#include "transport/listener/owners.h"

namespace quorvance::agentrun {
namespace {

// The "kind" of a kind request; an undecodable payload counts as no kind.
std::string kindOf(std::string_view params) {
  // Parsing with exceptions off gives a discarded value for bad input. So {"kind":"duzo"} yields
  // "duzo", while [1] or broken text yields "", which the callers here treat as "pi".
  auto j = nlohmann::json::parse(params, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  std::string kind;
  (void)admin::core::detail::GetString(j, "kind", kind);
  return kind;
}

// Request members are matched without regard to letter case (an exact
// match first); absent and null members stay empty.
base::Status decodeRunRequest(std::string_view params,
                              std::initializer_list<std::pair<const char*, std::string*>> fields) {
  auto j = nlohmann::json::parse(params, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  if (auto st = admin::core::detail::RequireObject(j); !st) return st;
  // A null payload counts as a request without members, so the fields keep their values.
  if (j.is_null()) return {};
  for (auto [name, out] : fields) {
    const nlohmann::json* v = nullptr;
    if (auto it = j.find(name); it != j.end()) {
      v = &*it;
    } else {
      // Only the request's key is lowered, so the names passed in must be lower case already. Keys
      // are visited in sorted order and the first match wins: with {"Kind":"a","KIND":"b"} the
      // value is "b", since "KIND" sorts first.
      for (auto it2 = j.begin(); it2 != j.end() && !v; ++it2) {
        if (base::ToLower(it2.key()) == name) v = &it2.value();
      }
    }
    // An exact member that is null ends the search as well: {"kind":null,"Kind":"pi"} leaves the
    // field empty.
    if (!v || v->is_null()) continue;
    // Fields earlier in the list may already be filled when this fails, so the caller must drop
    // the whole request.
    if (!v->is_string()) return base::Fail(fmt::format("member {} is not a text", base::Quote(name)));
    *out = v->get<std::string>();
  }
  return {};
}

std::string findQuorvance() {
  std::string p = base::LookPath("quorvance");
  // Without a match the bare name is used, which leaves the lookup to systemd-run.
  return p.empty() ? "quorvance" : p;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// One word for the shell, whatever it holds.
std::string shWord(std::string_view s) {
  // Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
  // becomes 'it'\''s'. An empty value becomes '', which keeps its place as an argument, so a
  // missing digest still reaches fetch_verified as an empty $2 and is refused there.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Three cases: the process could not be run, it exited with a status, or a negative exit_code
// shows that a signal ended it.
std::string failText(const base::Result<base::RunResult>& r) {
  if (!r) return r.error().message();
  if (r->exit_code >= 0) return fmt::format("exit status {}", r->exit_code);
  return fmt::format("signal {}", r->signal);
}

// Runs systemd-run; on failure "<step>: <trimmed output>: <error>".
base::Status systemdRun(std::vector<std::string> args, std::string_view step) {
  args.insert(args.begin(), "systemd-run");
  // Error output is merged in so that the reason systemd-run gives ends up in the message. No wait
  // option is passed by the callers, so this returns once the unit is started.
  auto r = base::RunProcess(base::RunOptions{.argv = std::move(args), .merge_output = true});
  if (r && r->ok()) return {};
  return base::Fail(fmt::format("{}: {}: {}", step, base::TrimSpace(r ? r->out : ""), failText(r)));
}

// Fetches a vendor script over HTTPS and runs it with the named shell only
// when its SHA-256 digest is the configured one.
constexpr std::string_view kFetchVerified = R"(fetch_verified() {
  qv_tmp=$(mktemp)
  trap 'rm -f "$qv_tmp"' EXIT
  curl -fsSL --proto '=https' "$1" -o "$qv_tmp"
  if [ -z "$2" ] || ! echo "$2  $qv_tmp" | sha256sum -c - >/dev/null 2>&1; then
    echo "refusing $1: its SHA-256 digest is not the configured one" >&2
    exit 1
  fi
  "$3" "$qv_tmp"
  rm -f "$qv_tmp"
}
)";

// Secret files for one systemd-run call, removed once it returns: systemd
// has copied them into the unit's credentials by then.
class CredentialFiles {
 public:
  CredentialFiles() = default;
  // Not copyable: a copy's destructor would unlink files that the other object still needs.
  CredentialFiles(const CredentialFiles&) = delete;
  CredentialFiles& operator=(const CredentialFiles&) = delete;
  ~CredentialFiles() {
    // The object must outlive the systemd-run call, because the unit's properties name these
    // files. Failed unlinks are ignored.
    for (const auto& p : paths_) ::unlink(p.c_str());
  }

  // "-p", "LoadCredential=<name>:<file>" for a fresh 0600 file holding value.
  base::Status Add(std::vector<std::string>& args, std::string_view name, std::string_view value) {
    if (auto st = base::MakeDirs(kCredentialDir, 0700); !st) return base::Wrap(st.error(), "stage credential");
    // The 12 random bytes give 24 hex digits, so runs that use the same credential name at once
    // get separate files.
    std::string path = fmt::format("{}/{}-{}", kCredentialDir, name, base::HexEncode(crypto::RandomBytes(12)));
    // O_EXCL makes the open fail if the path already exists, so an existing file is neither reused
    // nor overwritten.
    auto fd = base::OpenNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return base::Wrap(fd.error(), "stage credential");
    // Noted before the value is written, so a file left half written by an error below is removed
    // too.
    paths_.push_back(path);
    base::UniqueFd own(*fd);
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    if (::fchmod(own.get(), 0600) != 0) return base::Wrap(base::ErrnoError("chmod", errno).error(), "stage credential");
    std::string_view left = value;
    while (!left.empty()) {
      // A write may take only part of the value, so the loop goes on with the rest and repeats a
      // call that a signal interrupted.
      ssize_t n = ::write(own.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Wrap(base::ErrnoError("write", errno).error(), "stage credential");
      left.remove_prefix(static_cast<size_t>(n));
    }
    // The arguments grow only after the whole value is written, so a failure leaves args as it
    // was. They carry the file's path, not the secret.
    args.push_back("-p");
    args.push_back(fmt::format("LoadCredential={}:{}", name, path));
    return {};
  }

 private:
  std::vector<std::string> paths_;
};

// A run's prompt file, removed again unless the unit that removes it when
// it stops was started.
class PromptFile {
 public:
  PromptFile() = default;
  PromptFile(const PromptFile&) = delete;
  PromptFile& operator=(const PromptFile&) = delete;
  ~PromptFile() {
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }

  base::Result<std::string> Stage(const std::string& dir, std::string_view prompt) {
    // The path goes on the unit's removal line as one word, with nothing
    // systemd would expand.
    for (char c : dir) {
      // A space would split the path into two words and % starts a systemd specifier, so "/run/my
      // dir" and "/run/%n" are both refused. Letters outside ASCII are refused as well.
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                   c == '.' || c == '_' || c == '-';
      if (!plain) {
        return base::Fail(fmt::format("prompt folder {} has characters a unit cannot name", base::Quote(dir)));
      }
    }
    std::string id = transport::listener::NewSessionID();
    if (id.empty()) return base::Fail("new prompt id: random source failed");
    auto p = localmodel::WritePromptFile(dir, id, prompt);
    if (!p) return p;
    // Set only after the write succeeded, so after a failed Stage the destructor has nothing to
    // unlink.
    path_ = *p;
    return path_;
  }
  // Call this only once the unit has started. From then on its ExecStopPost line owns the removal;
  // earlier, a failed launch would leave the prompt on disk.
  void Keep() { kept_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Maps the provider name in a request to the name the agent takes and the credential that holds
// its key. For example, "gemini" and "google" both run the agent with "google" and GEMINI_API_KEY.
struct CloudProvider {
  const char* requested;
  const char* agent;
  const char* key_var;
};
constexpr CloudProvider kCloudProviders[] = {
    {"gemini", "google", "GEMINI_API_KEY"},
    {"google", "google", "GEMINI_API_KEY"},
    {"openai", "openai", "OPENAI_API_KEY"},
    {"anthropic", "anthropic", "ANTHROPIC_API_KEY"},
};

constexpr const char* kPrewarmPrograms[] = {"morvix"};
// Counts tries, not waits: a task that fails all 20 waits 19 times, as nothing follows the last
// try.
constexpr int kPrewarmAttempts = 20;

}  // namespace

InstallSettings DefaultInstallSettings() {
  // The values are fixed when the daemon is built. An empty digest does not turn the check off:
  // the scripts refuse to run what they fetched, and the installers below refuse earlier where
  // they can tell.
  return InstallSettings{.node_deb_setup_url = QV_NODE_DEB_SETUP_URL,
                         .node_deb_setup_sha256 = QV_NODE_DEB_SETUP_SHA256,
                         .node_rpm_setup_url = QV_NODE_RPM_SETUP_URL,
                         .node_rpm_setup_sha256 = QV_NODE_RPM_SETUP_SHA256,
                         .pi_version = QV_PI_VERSION,
                         .duzo_install_url = QV_DUZO_INSTALL_URL,
                         .duzo_install_sha256 = QV_DUZO_INSTALL_SHA256};
}

// Builds the script that installs Node.js where it is missing, the search tools and then pi
// through npm. With set -e the first failing step outside a condition ends it. On apt systems the
// package lists are refreshed only after a first install attempt has failed.
std::string PiInstallScript(const InstallSettings& s) {
  // Goes into the script unquoted on purpose, since the shell must split it into two package
  // names. The configured values go through shWord instead.
  std::string pkgs = "fd-find ripgrep";
  // fetch_verified is passed in as argument {0} because its own braces would be read as format
  // fields if it stood in this template. A literal brace added here must be doubled.
  return fmt::format(R"(set -e
{0}if command -v apt-get >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  if ! command -v node >/dev/null 2>&1; then
    fetch_verified {1} {2} bash
    apt-get install -y nodejs
  fi
  if ! apt-get install -y {5}; then
    apt-get update
    apt-get install -y {5}
  fi
elif command -v dnf >/dev/null 2>&1; then
  if ! command -v node >/dev/null 2>&1; then
    fetch_verified {3} {4} bash
    dnf install -y nodejs
  fi
  dnf install -y {5}
elif command -v yum >/dev/null 2>&1; then
  if ! command -v node >/dev/null 2>&1; then
    fetch_verified {3} {4} bash
    yum install -y nodejs
  fi
  yum install -y {5}
else
  echo "no supported package manager (apt-get/dnf/yum) for the pi toolchain" >&2
  exit 1
fi
npm i -g {6}
)",
                     kFetchVerified, shWord(s.node_deb_setup_url), shWord(s.node_deb_setup_sha256),
                     shWord(s.node_rpm_setup_url), shWord(s.node_rpm_setup_sha256), pkgs,
                     shWord(s.pi_package + "@" + s.pi_version));
}

// Installs the build tools first and runs the vendor script last, because that script needs them.
// set -e stops it before the fetch if the packages cannot be installed.
std::string DuzoInstallScript(const InstallSettings& s) {
  return fmt::format(R"(set -e
{0}if command -v apt-get >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y make clang libbpf-dev bpftool git; then
    apt-get update
    apt-get install -y make clang libbpf-dev bpftool git
  fi
elif command -v dnf >/dev/null 2>&1; then
  dnf install -y make clang libbpf-devel bpftool git
elif command -v yum >/dev/null 2>&1; then
  yum install -y make clang libbpf-devel bpftool git
else
  echo "no supported package manager (apt-get/dnf/yum) found for the duzo build toolchain" >&2
  exit 1
fi
fetch_verified {1} {2} sh
)",
                     kFetchVerified, shWord(s.duzo_install_url), shWord(s.duzo_install_sha256));
}

// The pre-warm tasks, ended and joined with the last copy of the runner.
struct Runner::Prewarm {
  base::Context ctx;
  base::CancelFunc cancel;
  base::TaskGroup tasks{8};
  ~Prewarm() {
    // Cancel must precede the join: it wakes tasks that wait between tries, which would otherwise
    // hold up the join for the rest of their retries.
    cancel();
    tasks.Join();
  }
};

Runner::Runner(Options o)
    : o_(std::move(o)),
      quorvance_bin_(findQuorvance()),
      models_(std::make_shared<localmodel::Models>(o_.models)),
      bench_(std::make_shared<localmodel::Bench>(o_.models.server, o_.models.service_user)),
      prewarm_(std::make_shared<Prewarm>()) {
  // Both halves are set here, before any task can be spawned, since the tasks copy ctx and the
  // destructor calls cancel.
  std::tie(prewarm_->ctx, prewarm_->cancel) = base::WithCancel(base::Context::Background());
}

Runner::~Runner() = default;

base::Result<std::string> Runner::AgentInstalled(const base::Context&, std::string_view params) {
  std::string kind = kindOf(params);
  // No kind means "pi", and "llamacpp" is looked up under its program name, llama-server. The
  // answer rests only on whether PATH holds the program; it is not started.
  std::string cmd = kind.empty() || kind == "pi" ? "pi"
                    : kind == "duzo"             ? "duzo"
                    : kind == "ollama"           ? "ollama"
                    : kind == "llamacpp"         ? "llama-server"
                                                 : "";
  if (cmd.empty()) return base::Fail(fmt::format("unsupported agent kind: {}", kind));
  return std::string(base::LookPath(cmd).empty() ? R"({"installed":false})" : R"({"installed":true})");
}

base::Result<std::string> Runner::InspectRemoteGGUF(const base::Context& ctx, std::string_view params) {
  return models_->Inspect(ctx, params);
}

base::Result<std::string> Runner::OllamaBenchStatus(const base::Context&, std::string_view params) {
  return bench_->Status(params);
}

base::Result<std::string> Runner::OllamaHostInfo(const base::Context&, std::string_view) { return models_->HostInfo(); }

base::Result<std::string> Runner::OllamaPullStatus(const base::Context&, std::string_view params) {
  return models_->PullStatus(params);
}

base::Result<std::string> Runner::OllamaShow(const base::Context&, std::string_view params) {
  return models_->Show(params);
}

// Takes fewer kinds than AgentInstalled: "llamacpp" can be asked about there but is refused here.
// The ollama work is left to models_, while the other two start an install unit if the tool is
// missing.
base::Status Runner::ProvisionAgent(const base::Context& ctx, std::string_view params) {
  std::string kind = kindOf(params);
  if (kind == "ollama") return models_->Provision(ctx);
  if (kind == "duzo") return provisionDuzo();
  if (kind.empty() || kind == "pi") return installPi();
  return base::Fail(fmt::format("unsupported agent kind: {}", kind));
}

base::Status Runner::installPi() {
  // Runs before the check for an installed pi, so it also happens when there is nothing to
  // install.
  if (o_.ensure_floor) o_.ensure_floor();
  if (!base::LookPath("pi").empty()) return {};
  // The Node.js setup script the unit would fetch (by the package manager
  // it would use) must have a pinned digest, else the unit can only fail
  // after the caller heard "started".
  if (base::LookPath("node").empty()) {
    // Follows the order of the script: apt-get first, then dnf or yum. A host with both apt-get
    // and dnf counts as deb, so only the Debian digest matters there. With node on the PATH the
    // script fetches nothing and no digest is needed.
    bool deb = !base::LookPath("apt-get").empty();
    bool rpm = !deb && (!base::LookPath("dnf").empty() || !base::LookPath("yum").empty());
    if (deb && o_.install.node_deb_setup_sha256.empty()) {
      return base::Fail(
          "start pi install: this build pins no SHA-256 digest for the Node.js setup script for Debian packages "
          "(build setting QV_NODE_DEB_SETUP_SHA256)");
    }
    if (rpm && o_.install.node_rpm_setup_sha256.empty()) {
      return base::Fail(
          "start pi install: this build pins no SHA-256 digest for the Node.js setup script for RPM packages "
          "(build setting QV_NODE_RPM_SETUP_SHA256)");
    }
  }
  return systemdRun({"--collect", "/bin/sh", "-c", PiInstallScript(o_.install)}, "start pi install");
}

base::Status Runner::provisionDuzo() {
  // Without the install script's location and digest the unit can only
  // fail: refuse before anything starts, naming the settings.
  if (base::LookPath("duzo").empty() &&
      (o_.install.duzo_install_url.empty() || o_.install.duzo_install_sha256.empty())) {
    return base::Fail(
        "start duzo install: this build pins no location and SHA-256 digest for the duzo tool's install script "
        "(build settings QV_DUZO_INSTALL_URL and QV_DUZO_INSTALL_SHA256)");
  }
  // Runs even if duzo is installed already, and before the install below has begun. Early tries
  // may therefore fail, which the retries allow for.
  prewarmDuzoObjects();
  if (!base::LookPath("duzo").empty()) return {};
  // The unit does not inherit the daemon's environment, so HOME is given explicitly.
  return systemdRun({"--collect", "--setenv=HOME=/root", "/bin/sh", "-c", DuzoInstallScript(o_.install)},
                    "start duzo install");
}

void Runner::prewarmDuzoObjects() {
  // Needs both callbacks: one tells whether the object is already good, the other builds it.
  if (!o_.duzo_valid || !o_.duzo_provision) return;
  for (const char* program : kPrewarmPrograms) {
    auto log = o_.log.Component("duzo-prewarm").With("program", program);
    (void)prewarm_->tasks.Spawn([log, program, valid = o_.duzo_valid, provision = o_.duzo_provision,
                                 wait = o_.prewarm_wait, ctx = prewarm_->ctx] {
      for (int attempt = 1; attempt <= kPrewarmAttempts; ++attempt) {
        // Looked at before each try, because the object may have become valid in the meantime. A
        // later ProvisionAgent call spawns tasks again, and this check ends them without building.
        // Success at the first look is not logged.
        if (valid(program)) {
          if (attempt > 1) log.Info("pre-provision complete");
          return;
        }
        auto st = provision(ctx, program);
        if (st) {
          log.Info("pre-provisioned duzo object ahead of first watch");
          return;
        }
        log.Info("pre-provision attempt failed; will retry", {{"attempt", attempt}, base::ErrAttr(st.error())});
        // A true result from WaitFor means the context ended, so the task stops without the final
        // warning. On the last try the wait is skipped and the warning follows at once.
        if (attempt < kPrewarmAttempts && ctx.WaitFor(wait)) return;
      }
      log.Warn("pre-provision gave up; first watch will build on demand");
    });
  }
}

base::Status Runner::PullOllamaModel(const base::Context&, std::string_view params) { return models_->Pull(params); }

base::Status Runner::RemoveOllamaModel(const base::Context&, std::string_view params) {
  return models_->Remove(params);
}

// Starts one pi run as a detached unit. Everything that can be refused is checked before
// systemd-run, and the argument list grows in a fixed order: unit options first, then the
// quorvance command, then pi's own arguments.
base::Status Runner::RunAgent(const base::Context& ctx, std::string_view params) {
  // A non-empty text says why the broker is unavailable and is returned as the error, before the
  // request is even decoded.
  if (!o_.broker_down.empty()) return base::Fail(o_.broker_down);
  struct {
    std::string kind, provider, api_key, prompt, model, run_as_agent;
  } req;
  if (auto st = decodeRunRequest(params, {{"kind", &req.kind},
                                          {"provider", &req.provider},
                                          {"api_key", &req.api_key},
                                          {"prompt", &req.prompt},
                                          {"model", &req.model},
                                          {"run_as_agent", &req.run_as_agent}});
      !st) {
    return base::Wrap(st.error(), "decode agent-run params");
  }
  if (!req.kind.empty() && req.kind != "pi") return base::Fail(fmt::format("unsupported agent kind: {}", req.kind));
  if (o_.ensure_floor) o_.ensure_floor();

  // The identity comes from the current request's context, not from params, so no JSON member can
  // change whom the hooks below act for.
  const admin::core::Requester& who = admin::core::CurrentRequester();
  auto hooks = keybroker::CurrentHooks();
  // Declared at this level so that the files last until the function returns, which is after
  // systemd-run has finished.
  CredentialFiles creds;
  std::vector<std::string> agent_env;  // a durable run's variables; its key goes as a credential
  std::string agent_key;
  if (!blank(req.run_as_agent)) {
    if (!hooks->bind_agent || !hooks->agent_key) return base::Fail("durable-agent runs are unavailable on this daemon");
    // Binds first, since the key is then asked for by the id that the binding returns, not by the
    // name in the request.
    auto agent = hooks->bind_agent(req.run_as_agent, who.key, who.admin);
    if (!agent) return base::Wrap(agent.error(), "bind agent");
    auto key = hooks->agent_key(ctx, agent->id, who.key, who.admin);
    if (!key) return base::Wrap(key.error(), "broker agent key");
    agent_key = std::move(*key);
    std::string session_id = transport::listener::NewSessionID();
    if (session_id.empty()) return base::Fail("new session id: random source failed");
    agent_env = {"--setenv=QUORVANCE_SESSION_ID=" + session_id, "--setenv=QUORVANCE_AGENT_ID=" + agent->id,
                 "--setenv=QUORVANCE_AGENT_NAME=" + agent->name};
    if (o_.record_session) {
      // Recorded before the launch, so the entry exists by the time the run can use its session
      // id. The owner is 64 hex digits for a key of 32 bytes and empty for any other length.
      o_.record_session(RunSession{.id = session_id,
                                   .provider = req.provider,
                                   .owner = who.key.size() == 32 ? base::HexEncode(who.key) : "",
                                   .agent_id = agent->id,
                                   .requester_key = who.key});
    }
  }

  std::vector<std::string> args = {"--collect", "--setenv=HOME=/root"};
  std::string agent_provider, model;
  if (req.provider == localmodel::kSharedProvider) {
    model = std::string(base::TrimSpace(req.model));
    // Checked after trimming, and the trimmed name is what goes into the model file and the
    // command line.
    if (!localmodel::IsOllamaModel(model)) return base::Fail("invalid or missing Ollama model");
    // The agent talks to the server itself: not to another user's socket
    // on its port, nor to whichever family localhost resolves to first.
    if (auto st = localmodel::ProbeServer(localmodel::kServerHost, localmodel::kServerPort, o_.models.service_user);
        !st) {
      return st;
    }
    // Written under /root because the unit runs with HOME=/root and the agent looks for its
    // settings there.
    if (auto st = localmodel::WriteOllamaModelsJSONAt("/root", localmodel::kSharedProvider, model,
                                                      std::string(localmodel::kServerDialURL) + "/v1");
        !st) {
      return base::Wrap(st.error(), "prepare Ollama model");
    }
    agent_provider = localmodel::kSharedProvider;
  } else {
    const CloudProvider* cloud = nullptr;
    for (const auto& p : kCloudProviders) {
      if (req.provider == p.requested) cloud = &p;
    }
    if (!cloud) return base::Fail(fmt::format("unsupported provider: {}", req.provider));
    // A key in the request wins. Only a blank one leads to the hook, which also needs a requester
    // key of exactly 32 bytes.
    std::string key = req.api_key;
    if (blank(key)) {
      if (who.key.size() != 32 || !hooks->provider_key) {
        return base::Fail("no API key provided and no Vault broker available");
      }
      // Asks by the name from the request, so "gemini" is sent as "gemini" although the agent is
      // later given "google".
      auto got = hooks->provider_key(ctx, req.provider, who.key, who.admin);
      if (!got) return base::Wrap(got.error(), "broker provider key");
      key = std::move(*got);
    }
    // The credential is named after the variable, and the key itself goes into a file, not onto
    // the command line.
    if (auto st = creds.Add(args, cloud->key_var, key); !st) return st;
    agent_provider = cloud->agent;
  }
  args.insert(args.end(), agent_env.begin(), agent_env.end());
  // agent_env is filled only for a durable run, so it also tells whether there is an agent key to
  // hand over.
  if (!agent_env.empty()) {
    if (auto st = creds.Add(args, "QUORVANCE_AGENT_KEY", agent_key); !st) return st;
  }
  // The run registers with this daemon's broker, wherever it listens.
  if (!o_.broker_addr.empty()) args.push_back("--setenv=QUORVANCE_BROKER=http://" + o_.broker_addr);
  // The prompt may hold a password: the agent reads it from a file of
  // root's alone ("@<path>"), never from a command line, which every user
  // may read. The unit removes the file when it stops, however it ends; the
  // daemon does not see a detached run end.
  PromptFile prompt;
  // A blank prompt stages no file, so both the removal line and the "@" argument are left out.
  if (!blank(req.prompt)) {
    auto staged = prompt.Stage(o_.prompt_dir, req.prompt);
    if (!staged) return base::Wrap(staged.error(), "prepare prompt");
    // This -p is systemd-run's and sets a unit property, unlike the -p further down, which is
    // pi's. Stage has limited the folder's characters so that the path stays one word here.
    args.insert(args.end(), {"-p", "ExecStopPost=/bin/rm -f -- " + *staged});
  }
  // What comes before this are systemd-run's options, so further unit settings must be added
  // above. For provider "gemini" with a prompt, the rest reads: quorvance run --broker-addr <addr>
  // --label pi pi --provider google -p @<path>.
  args.insert(args.end(), {quorvance_bin_, "run"});
  if (!o_.broker_addr.empty()) args.insert(args.end(), {"--broker-addr", o_.broker_addr});
  args.insert(args.end(), {"--label", "pi", "pi", "--provider", agent_provider});
  if (!model.empty()) args.insert(args.end(), {"--model", model});
  if (!prompt.path().empty()) args.insert(args.end(), {"-p", "@" + prompt.path()});
  // On failure the destructors remove the prompt and the credential files, since no unit exists to
  // do it.
  if (auto st = systemdRun(std::move(args), "launch pi"); !st) return st;
  prompt.Keep();
  return {};
}

base::Status Runner::RunOllamaBench(const base::Context&, std::string_view params) { return bench_->Run(params); }

base::Status Runner::UninstallOllama(const base::Context& ctx, std::string_view) { return models_->Uninstall(ctx); }

base::Result<std::vector<std::string>> Runner::ListLocalModels(const base::Context& ctx) { return models_->List(ctx); }

}  // namespace quorvance::agentrun
