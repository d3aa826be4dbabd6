// `quorvance request`: a demonstration agent that asks the broker for a
// permission over the agent permission protocol and prints the verdict.

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "aauth/client/client.h"
#include "base/encoding.h"
#include "base/flags.h"
#include "base/strings.h"
#include "clicfg/addresses.h"
#include "cmd/quorvance/commands.h"
#include "cmd/quorvance/request.h"

namespace quorvance::cmd {

// Builds an agent identity, sends one permission request with it and turns the answer into a line
// of text and an exit status. RunRequest settles the broker address, gets the identity from
// RunAgentIdentity and moves it into the client that makes the call. AAuthSafeName cleans the name
// parts taken from the environment, so they cannot add another '@' to the `name@host` id. An
// approval exits with 0 and a denial with 2, while a failed call goes to Die.
std::string AAuthSafeName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '+' || c == '@' || c == ' ') c = '-';
  }
  return out;
}

// Uses the environment key only when id and key are both set, the key decodes to the full
// private-key size and its seed yields a pair; any miss falls through without an error to a
// generated key and the plain `name`. With id `a+1`, display name `My Bot` and host `box`, the
// result is `My-Bot-a-1@box`.
base::Result<aauth::AgentIdentity> RunAgentIdentity(const std::string& broker, const std::string& name) {
  // The call gets one byte less than the zeroed buffer, so a truncated name is still terminated.
  // On failure the host is empty and the id ends in '@'.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(base::TrimSpace(v ? v : ""));
  };
  aauth::AgentIdentity id;
  id.person_server = broker;
  std::string agent_name = name;
  bool have_key = false;
  if (std::string agent_id = env("QUORVANCE_AGENT_ID"); !agent_id.empty()) {
    if (std::string key = env("QUORVANCE_AGENT_KEY"); !key.empty()) {
      auto raw = base::Base64Decode(key, base::Base64::kRawUrl);
      // The exact size check also guarantees that the substr below yields a whole seed.
      if (raw && raw->size() == crypto::kEd25519PrivateKeySize) {
        // The public half is derived from the seed, never taken on trust.
        auto kp = crypto::Ed25519FromSeed(raw->substr(0, crypto::kEd25519SeedSize));
        if (kp) {
          std::string display = env("QUORVANCE_AGENT_NAME");
          if (display.empty()) display = agent_id;
          // Replaced only once the pair exists, so an environment name is not combined with a
          // generated key.
          agent_name = AAuthSafeName(display) + "-" + AAuthSafeName(agent_id);
          id.key = std::move(*kp);
          have_key = true;
        }
      }
    }
  }
  if (!have_key) {
    auto kp = crypto::Ed25519GenerateChecked();
    if (!kp) return std::unexpected(kp.error());
    id.key = std::move(*kp);
  }
  id.id = agent_name + "@" + host;
  return id;
}

int RunRequest(const Args& args) {
  base::FlagSet fs("quorvance request");
  std::string broker, agent, scope, target, why;
  int64_t pid = 0;
  bool verbose = false;
  fs.String(&broker, "broker", "http://127.0.0.1:7421", "broker address");
  fs.String(&agent, "agent", "demo-cli", "agent name (becomes part of agent ID)");
  fs.String(&scope, "scope", "file.write", "scope (file.write, exec, net.connect, ...)");
  fs.String(&target, "target", "/tmp/demo.txt", "target (path, host:port, ...)");
  fs.String(&why, "why", "demoing quorvance", "justification (markdown)");
  fs.Int(&pid, "pid", 0,
         "pid to bind the pre-auth to (default: this process). For demos: --pid $$ targets the parent shell.");
  fs.Bool(&verbose, "v", false, "verbose output (the broker's public key)");
  fs.ParseOrExit(args);
  broker = clicfg::ClientBrokerURL(broker, fs.IsSet("broker"));

  auto id = RunAgentIdentity(broker, agent);
  if (!id) Die("agent init: {}", id.error().message());
  aauth::client::Client client(broker, std::move(*id), std::chrono::seconds(300));
  // One 300 s budget covers the request and the verbose key fetch, which gets only the time left
  // over.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
  if (pid == 0) pid = ::getpid();
  auto r = client.RequestPermission(ctx, scope, target, why, pid);
  if (!r) Die("request failed: {}", r.error().message());
  // A denial is a successful call whose result has `approved` false, so it is printed on stdout
  // and does not go through Die.
  if (!r->approved) {
    std::cout << fmt::format("DENIED    error={} reason={} status={}\n", r->error, r->reason, r->status_code);
    std::cout.flush();
    return 2;
  }
  std::cout << fmt::format("APPROVED  scope={} target={} expires_in={}\n", r->scope, target,
                           base::FormatDurationText(r->expires_in));
  if (verbose) {
    // A failed key fetch is only reported; the permission was granted, so the status stays 0.
    auto key = client.PSPublicKey(ctx);
    if (!key) {
      std::cerr << "(could not fetch PS pub key: " << key.error().message() << " )\n";
    } else {
      std::cout << "PS pub key (jwk.x): " << *key << "\n";
    }
  }
  std::cout.flush();
  return 0;
}

}  // namespace quorvance::cmd
