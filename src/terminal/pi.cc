/*
 * Turns a request for a coding-agent terminal into a Launch: a shell line, an environment, a
 * session id and the steps that release what was set up. openPi first checks who may resume the
 * session, then settles the agent's keys, the provider, the model server and the API key, and only
 * after that records the session's owner and catalog entry. Ollama and endpoint models reach the
 * agent through a model entry of this terminal's own, cloud ones through a key variable. Keys and
 * prompt text stay out of the shell line.
 */
#include "terminal/pi.h"

#include <unistd.h>

#include "base/strings.h"
#include "localmodel/model_file.h"
#include "localmodel/name.h"
#include "localmodel/prompt_file.h"
#include "memory/runenv.h"
#include "terminal/pty_shell.h"

namespace quorvance::terminal {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// One row maps an exactly matching requested name to the name passed to `pi` and the variable that
// carries the key. "gemini" and "google" both become "google" there, while the vault and the
// catalog are given the requested name.
struct CloudProvider {
  const char* requested;
  const char* agent;
  const char* key_var;
};
constexpr CloudProvider kClouds[] = {{"gemini", "google", "GEMINI_API_KEY"},
                                     {"google", "google", "GEMINI_API_KEY"},
                                     {"openai", "openai", "OPENAI_API_KEY"},
                                     {"anthropic", "anthropic", "ANTHROPIC_API_KEY"}};

// Releases what an open made so far when it fails.
class Undo {
 public:
  ~Undo() {
    if (!kept_) Run();
  }
  void Add(std::function<void()> f) { steps_.push_back(std::move(f)); }
  // Hands the steps to the caller and stops the destructor from running them, so the caller
  // decides when the resources go.
  std::vector<std::function<void()>> Keep() {
    kept_ = true;
    return std::move(steps_);
  }

 private:
  void Run() {
    // Steps run in the order they were added, not in reverse, so the adding code decides what goes
    // first.
    for (auto& f : steps_) {
      if (f) f();
    }
  }
  std::vector<std::function<void()>> steps_;
  bool kept_ = false;
};

base::Result<Launch> openPi(const PiDeps& d, const base::Context& ctx, const PtyOpen& req, const PeerView& peer) {
  if (!d.broker_down.empty()) return base::Fail(d.broker_down);
  auto hooks = d.hooks ? d.hooks() : keybroker::CurrentHooks();
  Undo undo;
  const std::string resume = trimmed(req.session_id);
  if (!resume.empty()) {
    // The id is checked here, before it serves as a catalog key or enters the shell line.
    if (!ValidSessionID(resume)) return base::Fail("invalid session id");
  }
  std::optional<broker::CatalogEntry> resumed;
  if (!resume.empty() && d.catalog) resumed = d.catalog->Get(resume);
  // Only an admin operator resumes whatever it names; anyone else only the
  // sessions the catalog records as its own.
  if (!resume.empty() && !peer.admin) {
    std::string mine = OwnerHex(peer.key);
    // A session missing from the catalog, or a null catalog, counts as not owned. The test for an
    // empty owner text keeps such a peer from matching an entry recorded without an owner.
    if (!resumed || mine.empty() || resumed->owner != mine) return base::Fail("session belongs to another operator");
  }

  // 1. The durable agent, its key and its memory pools' keys.
  std::optional<org::Agent> agent;
  std::string agent_key;
  std::vector<std::string> memory_keys;
  if (!trimmed(req.run_as_agent).empty()) {
    if (!hooks || !hooks->bind_agent || !hooks->agent_key) {
      return base::Fail("durable-agent runs are unavailable on this daemon");
    }
    auto a = hooks->bind_agent(req.run_as_agent, peer.key, peer.admin);
    if (!a) return base::Fail("bind agent: " + a.error().message());
    auto k = hooks->agent_key(ctx, a->id, peer.key, peer.admin);
    if (!k) return base::Fail("broker agent key: " + k.error().message());
    agent = *a;
    agent_key = *k;
    // Only whether memory is on matters here: a new session has no id before step 8, so BindMode
    // gets "" and is asked again in step 11. A pool whose key is refused or blank is left out and
    // the open goes on, whereas a failure of the agent's own key ends it.
    if (hooks->memory_pools && hooks->memory_key && memory::BindMode(req.memory_mode, "").on &&
        !agent->memory.empty()) {
      for (const auto& pool : hooks->memory_pools(peer.key, peer.admin, *agent)) {
        auto mk = hooks->memory_key(ctx, agent->id, pool, peer.key, peer.admin);
        if (mk && !trimmed(*mk).empty()) memory_keys.push_back(*mk);
      }
    }
  }

  // 2. A resumed session keeps its provider and source unless the request names them.
  std::string provider = req.provider;
  std::string source = trimmed(req.inference_source);
  if (resumed) {
    if (provider.empty()) provider = resumed->provider;
    if (source.empty()) source = trimmed(resumed->source);
  }

  // 3. The provider's class.
  const bool ollama = provider == "ollama" || provider.starts_with("ollama/");
  const bool endpoint = provider == "endpoint" || provider.starts_with("endpoint/");
  const CloudProvider* cloud = nullptr;
  for (const auto& c : kClouds) {
    if (provider == c.requested) cloud = &c;
  }
  if (!ollama && !endpoint && !cloud) return base::Fail("unsupported provider: " + provider);
  // What this terminal alone names its model entry and prompt file by.
  const std::string terminal_id = transport::listener::NewSessionID();
  if (terminal_id.empty()) return base::Fail("new terminal id: random source failed");
  std::string agent_provider = cloud ? cloud->agent : OllamaSessionProvider(terminal_id);
  std::string model, base_url, catalog_provider = provider;
  if (endpoint) {
    // 4. An OpenAI-compatible endpoint behind a local shim holding its key.
    model = provider.starts_with("endpoint/") ? provider.substr(9) : trimmed(req.model);
    if (model.empty()) return base::Fail("missing model for endpoint");
    std::string url = trimmed(req.endpoint_url);
    // The URL is not put in the catalog, so a resumed session gets back its provider and model but
    // not its address.
    if (url.empty()) return base::Fail("missing endpoint URL (re-provide it on resume)");
    auto shim = inference::StartEndpointShim(url, req.api_key, inference::ShimOptions{.log = d.log});
    if (!shim) return base::Fail("start endpoint shim: " + shim.error().message());
    std::shared_ptr<inference::Shim> s = std::move(*shim);
    undo.Add([s] { s->Close(); });
    base_url = s->BaseURL();
    catalog_provider = "endpoint/" + model;
  } else if (ollama) {
    // 5. Ollama here, or another machine's through a shim.
    model = provider.starts_with("ollama/") ? provider.substr(7) : req.model;
    model = trimmed(model);
    if (!localmodel::IsOllamaModel(model)) return base::Fail("invalid or missing Ollama model");
    catalog_provider = "ollama/" + model;
    if (source.empty()) {
      // The agent talks to the server itself: only when it is the server.
      if (auto st = localmodel::ProbeServer(d.local_server_host, d.local_server_port, d.local_server_user); !st) {
        return base::Fail(st.error().message());
      }
      base_url = std::string(kLocalOllamaURL);
    } else {
      inference::StreamDialFn dial;
      if (source == "operator") {
        // The operator's own model server, over this terminal's link.
        dial = peer.dial_inference;
        if (!dial) {
          // A peer without a bridge still gets its terminal: the shim starts, and each dial
          // through it fails with this message.
          dial = [](const base::Context&) -> base::Result<std::shared_ptr<transport::mux::Stream>> {
            return base::Fail(std::string(transport::listener::kNoInferenceBridge));
          };
        }
      } else {
        if (!d.open_machine) return base::Fail("split inference to a machine is unavailable on this daemon");
        auto client = d.open_machine(ctx, source, model);
        if (!client) return base::Fail("reach inference host: " + client.error().message());
        std::shared_ptr<inference::InferenceClient> c = std::move(*client);
        undo.Add([c] { c->Close(); });
        dial = [c](const base::Context& dctx) { return c->Dial(dctx); };
      }
      auto shim = inference::StartInferenceShim(std::move(dial), inference::ShimOptions{.log = d.log});
      if (!shim) return base::Fail("start inference shim: " + shim.error().message());
      std::shared_ptr<inference::Shim> s = std::move(*shim);
      // The shim goes before the client it dials through.
      std::vector<std::function<void()>> steps = undo.Keep();
      undo.Add([s] { s->Close(); });
      for (auto& f : steps) undo.Add(std::move(f));
      base_url = s->BaseURL();
    }
  }
  if (ollama || endpoint) {
    // 6. The agent's model file names this terminal's server.
    if (auto st = localmodel::WriteOllamaModelsJSONAt(d.home, agent_provider, model, base_url); !st) {
      return base::Fail("prepare model: " + st.error().message());
    }
    // The step captures copies because it may run long after openPi has returned.
    undo.Add([home = d.home, agent_provider] { localmodel::RemoveOllamaProvider(home, agent_provider); });
  }
  // 7. A cloud provider's key from the request or the vault.
  std::string api_key = req.api_key;
  if (cloud && trimmed(api_key).empty()) {
    // A key in the request wins and needs no hooks. Otherwise the vault is asked under the
    // requested provider name, for an admin or a peer with a 32-byte key.
    if (!hooks || !hooks->provider_key || (peer.key.size() != 32 && !peer.admin)) {
      return base::Fail("no API key and no Vault broker available");
    }
    auto k = hooks->provider_key(ctx, provider, peer.key, peer.admin);
    if (!k) return base::Fail("broker provider key: " + k.error().message());
    api_key = *k;
  }
  // The first prompt reaches the agent as a file it reads ("@path"): the
  // text may hold a password and stays off every command line.
  std::string prompt_file;
  // A resumed session gets no first prompt: req.prompt is then ignored.
  if (resume.empty() && !trimmed(req.prompt).empty()) {
    auto path = localmodel::WritePromptFile(d.prompt_dir, terminal_id, req.prompt);
    if (!path) return base::Fail("prepare prompt: " + path.error().message());
    prompt_file = *path;
    undo.Add([prompt_file] { (void)::unlink(prompt_file.c_str()); });
  }
  // 8. The session, new or resumed, owned by the opening key.
  Launch l;
  // A new session's id is drawn separately from terminal_id, which names only the model entry and
  // the prompt file.
  l.session_id = resume.empty() ? transport::listener::NewSessionID() : resume;
  if (d.owners && !l.session_id.empty()) d.owners->Record(l.session_id, peer.key);
  // 9. The shell line.
  l.line = "quorvance run" + RunBrokerFlag(d.broker_addr) + " --label pi pi --provider " + agent_provider;
  if (ollama || endpoint) l.line += " --model " + ShellQuote(model);
  if (!l.session_id.empty()) l.line += " --session-id " + ShellQuote(l.session_id);
  if (!prompt_file.empty()) l.line += " " + ShellQuote("@" + prompt_file);
  // 10. The catalog.
  if (d.catalog && !l.session_id.empty()) {
    // The requested form is stored, "gemini" rather than "google", because step 2 reads it back as
    // if a request had named it. The source is kept for Ollama only, where an empty one means this
    // machine.
    d.catalog->UpsertForAgent(l.session_id, "pi", catalog_provider, OwnerHex(peer.key), agent ? agent->id : "");
    if (ollama) d.catalog->SetSource(l.session_id, source);
  }
  // 11. The environment.
  l.env = d.base_env ? d.base_env() : InheritedEnvironment();
  l.env.push_back(std::string(kEnvLocalPty) + "=1");
  l.env.push_back(std::string(kEnvCmd) + "=" + l.line);
  l.env.push_back("HOME=" + d.home);
  l.env.push_back("QUORVANCE_SESSION_ID=" + l.session_id);
  if (cloud) l.env.push_back(std::string(cloud->key_var) + "=" + api_key);
  if (agent) {
    l.env.push_back("QUORVANCE_AGENT_ID=" + agent->id);
    l.env.push_back("QUORVANCE_AGENT_NAME=" + agent->name);
    l.env.push_back("QUORVANCE_AGENT_KEY=" + agent_key);
    if (!memory_keys.empty() && memory::StorePath(agent->id)) {
      // With the session id known, the mode is bound again for its scope. The same variables are
      // registered under that id and added to the environment, so both views agree. If no pool
      // gave a key, or the agent has no store path, the terminal starts without them.
      auto mode = memory::BindMode(req.memory_mode, l.session_id);
      auto menv = memory::BuildRunEnv(agent->id, memory_keys, mode.scope, l.session_id);
      memory::RegisterRunEnv(l.session_id, menv);
      l.env.insert(l.env.end(), menv.begin(), menv.end());
    }
  }
  l.exempt = Launch::Exempt::kWrapper;
  l.release = undo.Keep();
  return l;
}

}  // namespace

std::string OllamaSessionProvider(std::string_view terminal_id) {
  std::string out = "ollama-";
  for (char c : terminal_id) {
    // Other characters are dropped, not replaced: "ab_1-2" gives "ollama-ab1-2".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out;
}

bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

KindOpener PiOpener(PiDeps deps) {
  // One const set of dependencies is shared by all copies of the opener and lives as long as the
  // last of them.
  auto d = std::make_shared<const PiDeps>(std::move(deps));
  return [d](const base::Context& ctx, const PtyOpen& req, const PeerView& peer) { return openPi(*d, ctx, req, peer); };
}

}  // namespace quorvance::terminal
