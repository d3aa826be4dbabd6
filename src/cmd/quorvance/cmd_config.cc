// `quorvance config show`: the resolved launch configurations and the files
// they were read from.

#include <yaml-cpp/yaml.h>

#include <iostream>

#include "base/flags.h"
#include "base/strings.h"
#include "clicfg/clicfg.h"
#include "cmd/quorvance/commands.h"

namespace quorvance::cmd {
namespace {

// Loads the bridge and serve launch configurations and prints them as YAML, each headed by comment
// lines that name the section and its source file. The show handler picks sections by scope; each
// printer fills a config struct through its clicfg loader, then an emitter function turns that
// struct into text. A load failure ends the process with status 1 from inside the printer, while
// usage errors return 2 up the call chain. Errors go through one helper that flushes stdout first,
// so sections already printed come before the message.
const std::string& configUsage() {
  static const std::string u =
      "quorvance config — inspect operator-facing launch configs\n"
      "\n"
      "USAGE:\n"
      "    quorvance config show          show resolved bridge + serve configs and their source files\n"
      "\n"
      "Config file lookup order:\n"
      "    bridge:  $QUORVANCE_BRIDGE_CONFIG   →   $XDG_CONFIG_HOME/quorvance/bridge.yaml\n"
      "    serve:   $QUORVANCE_SERVE_CONFIG    →   $XDG_CONFIG_HOME/quorvance/serve.yaml   →   "
      "/etc/quorvance/config.yaml\n"
      "\n"
      "Missing file = built-in defaults.";
  return u;
}

// Flushing stdout before writing keeps the two streams in order when they share a terminal or
// file.
void writeErr(std::string_view s) {
  std::cout.flush();
  std::cerr << s;
  std::cerr.flush();
}

// Writes one key with its sequence, inside a map the caller has already begun. Entries go one to a
// line in block style.
void list(YAML::Emitter& y, const char* key, const std::vector<std::string>& v) {
  y << YAML::Key << key << YAML::Value;
  if (v.empty()) {
    // Flow style shows an empty list as [], so the key still has a visible value.
    y << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  y << YAML::BeginSeq;
  for (const auto& s : v) y << s;
  y << YAML::EndSeq;
}

// Keys appear in the order they are emitted here, and settings left at their defaults are printed
// too, so the output is the full resolved state and not just what a file sets. A new field has to
// be added by hand to show up.
std::string serveYAML(const clicfg::ServeConfig& c) {
  YAML::Emitter y;
  y << YAML::BeginMap;
  y << YAML::Key << "enforcer" << YAML::Value << c.Enforcer;
  list(y, "profile", c.Profiles);
  y << YAML::Key << "broker_addr" << YAML::Value << c.BrokerAddr;
  y << YAML::Key << "auth_addr" << YAML::Value << c.AuthAddr;
  y << YAML::Key << "bridge_addr" << YAML::Value << c.BridgeAddr;
  y << YAML::Key << "log_level" << YAML::Value << c.LogLevel;
  y << YAML::Key << "no_seal" << YAML::Value << c.NoSeal;
  y << YAML::Key << "stop_protect" << YAML::Value << c.StopProtect;
  y << YAML::Key << "noise_listen" << YAML::Value << c.NoiseListen;
  y << YAML::Key << "passway_relay" << YAML::Value << c.PasswayRelay;
  y << YAML::Key << "deferral_sync_window" << YAML::Value << c.DeferralSyncWindow;
  y << YAML::Key << "deferral_max_pending_ttl" << YAML::Value << c.DeferralMaxPendingTTL;
  list(y, "deferral_scopes", c.DeferralScopes);
  y << YAML::Key << "ambient_agent_watch" << YAML::Value << c.AmbientAgentWatch;
  list(y, "agent_binaries", c.AgentBinaries);
  y << YAML::Key << "ambient_sweep_interval" << YAML::Value << c.AmbientSweepInterval;
  y << YAML::Key << "ambient_adopt_ttyless" << YAML::Value << c.AmbientAdoptTTYless;
  y << YAML::Key << "enforcement_level" << YAML::Value << c.EnforcementLevel;
  y << YAML::Key << "ssh_blocked" << YAML::Value << c.SSHBlocked;
  y << YAML::EndMap;
  // c_str() points into the emitter, so the text is copied into a string before y is destroyed.
  // The newline is added because the emitter does not end the document with one.
  return std::string(y.c_str()) + "\n";
}

std::string bridgeYAML(const clicfg::BridgeConfig& c) {
  YAML::Emitter y;
  y << YAML::BeginMap;
  y << YAML::Key << "admin_listen" << YAML::Value << c.AdminListen;
  y << YAML::Key << "listen_tcp" << YAML::Value << c.ListenTCP;
  list(y, "connect", c.Connect);
  y << YAML::Key << "notifications" << YAML::Value << c.Notifications;
  y << YAML::Key << "log_level" << YAML::Value << c.LogLevel;
  y << YAML::EndMap;
  return std::string(y.c_str()) + "\n";
}

// The leading # makes this line a YAML comment, so it can stand above the emitted map without
// becoming part of it.
void printSource(const std::string& path) {
  if (path.empty())
    std::cout << "# source: (no file found — defaults only)\n";
  else
    std::cout << "# source: " << path << "\n";
}

// Both end the process with status 1 when the file cannot be loaded.
void printBridge() {
  clicfg::BridgeConfig c;
  // The loader fills c and reports the file it used; an empty path means c holds only built-in
  // defaults.
  auto r = clicfg::LoadBridge(&c);
  if (!r.status) {
    writeErr("quorvance config show: bridge config: " + r.status.error().message() + "\n");
    std::exit(1);
  }
  std::cout << "# bridge\n";
  printSource(r.path);
  std::cout << bridgeYAML(c);
}

void printServe() {
  clicfg::ServeConfig c;
  auto r = clicfg::LoadServe(&c);
  if (!r.status) {
    writeErr("quorvance config show: serve config: " + r.status.error().message() + "\n");
    // With scope "all" the bridge section has been printed by now, so a bad serve file still
    // leaves that half on stdout, with status 1.
    std::exit(1);
  }
  std::cout << "# serve\n";
  printSource(r.path);
  std::cout << serveYAML(c);
}

int runConfigShow(const Args& args) {
  base::FlagSet fs("quorvance config show");
  std::string scope;
  fs.String(&scope, "scope", "all", "which config to show: bridge | serve | all");
  fs.ParseOrExit(args);
  // Lets "Serve" or "ALL" match; the error below quotes the word as it was typed.
  std::string s = base::ToLower(scope);
  // An explicitly empty scope counts as "all", the same as leaving the flag out.
  if (s == "all" || s.empty()) {
    printBridge();
    std::cout << "\n";
    printServe();
  } else if (s == "serve") {
    printServe();
  } else if (s == "bridge") {
    printBridge();
  } else {
    writeErr("quorvance config show: unknown scope " + base::Quote(scope) + " (want: bridge | serve | all)\n");
    return 2;
  }
  std::cout.flush();
  return 0;
}

}  // namespace

// Requested help goes to stdout with status 0; the same text goes to stderr with status 2 when the
// subcommand is missing or unknown.
int RunConfig(const Args& args) {
  if (args.empty()) {
    writeErr(configUsage() + "\n");
    return 2;
  }
  const std::string& sub = args[0];
  if (IsHelpWord(sub)) {
    std::cout << configUsage() << "\n" << std::flush;
    return 0;
  }
  if (sub == "show") return runConfigShow(Args(args.begin() + 1, args.end()));
  writeErr("quorvance config: unknown subcommand " + base::Quote(sub) + "\n\n" + configUsage() + "\n");
  return 2;
}

}  // namespace quorvance::cmd
