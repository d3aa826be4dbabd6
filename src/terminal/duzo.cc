/*
 * Turns a request to open a duzo terminal into a Launch: a shell command line run as user duzo,
 * its environment and any cleanup. A request with neither program nor bundle gets an interactive
 * console; otherwise the line runs a named program or a staged bundle. DuzoOpener wraps openDuzo,
 * which validates the name, logs in if a key is called for, files the session under the peer and
 * then builds the line. The login comes before the session is recorded, so a refused key leaves no
 * entry.
 */
#include "terminal/duzo.h"

#include "base/strings.h"
#include "base/subprocess.h"
#include "duzo/bundle.h"
#include "terminal/pty_shell.h"
#include "transport/listener/member_rules.h"

namespace quorvance::terminal {
namespace {

// The name is pasted unquoted into a shell line, so the allowed set holds no space, quote, slash
// or other shell character.
bool validProgram(std::string_view p) {
  if (p.empty() || p.size() > 64) return false;
  for (char c : p) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

base::Result<Launch> openDuzo(const DuzoDeps& d, const base::Context& ctx, const PtyOpen& req, const PeerView& peer) {
  // Trimmed once here, so that the category lookup, the validity check and the catalog label all
  // see the same text.
  const std::string program(base::TrimSpace(req.program));
  const bool console = program.empty() && req.bundle.empty();
  // A bundle is the operator's own code: under a program's name it would
  // pass for that program (its catalog label, its category's grant).
  if (!req.bundle.empty() && !transport::listener::DuzoCategory(program).empty()) {
    return base::Fail("duzo bundle: \"" + program +
                      "\" is the name of a duzo program; give the bundle a name of its own");
  }
  // The user's login profile, whatever follows.
  (void)duzo::EnsureDuzoSeedProfile();
  // A bundle without a name is not a console, so it fails here on the empty program.
  if (!console && !validProgram(program)) return base::Fail("invalid duzo program");
  const std::string home = duzo::DuzoUserHome(duzo::kUser);
  // Other programs start without a login unless the request brings a key of its own.
  if (!console && (program == "httpwatch" || !base::TrimSpace(req.api_key).empty())) {
    auto hooks = d.hooks ? d.hooks() : keybroker::CurrentHooks();
    DuzoKeyFetch fetch;
    // Without a provider hook fetch stays empty, and SelectDuzoKey can then use only the key in
    // the request.
    if (hooks && hooks->provider_key) {
      fetch = [hooks, admin = peer.admin](const base::Context& c, std::string_view key) {
        return hooks->provider_key(c, "duzo", key, admin);
      };
    }
    auto key = SelectDuzoKey(ctx, req.api_key, peer.key, fetch);
    if (!key) return base::Fail("duzo " + program + ": " + key.error().message());
    if (auto st = EnsureDuzoLogin(ctx, *key, home); !st) return base::Fail("duzo login failed: " + st.error().message());
  }
  Launch l;
  l.session_id = transport::listener::NewSessionID();
  if (d.owners && !l.session_id.empty()) d.owners->Record(l.session_id, peer.key);
  // For httpwatch the label is "duzo:httpwatch" and the name "httpwatch"; a console gets
  // "duzo:cli" and "cli".
  if (d.catalog && !l.session_id.empty()) {
    d.catalog->UpsertForAgent(l.session_id, console ? "duzo:cli" : "duzo:" + program, console ? "cli" : program,
                              OwnerHex(peer.key), "");
  }
  if (console) {
    l.line = DuzoConsoleLine(home);
  } else {
    std::string target = std::string(kDuzoProgramPrefix) + program;
    if (!req.bundle.empty()) {
      std::vector<duzo::BundleFile> files;
      for (const auto& f : req.bundle) files.push_back(duzo::BundleFile{.name = f.name, .content = f.content});
      auto staged = duzo::StageDuzoBundle(files);
      if (!staged) return base::Fail("stage duzo bundle: " + staged.error().message());
      // The staged directory replaces the catalog target, so a bundle's name serves only for the
      // label and messages.
      target = staged->dir;
      // The cleanup travels with the Launch because the directory must still exist when the line
      // runs, after this function has returned.
      l.release.push_back(staged->cleanup);
    }
    // The target stands inside single quotes, so a single quote in it would end the bash script
    // early; home stands outside them, where a space would split it.
    l.line = "runuser -u duzo -- env HOME=" + home + " BPFTOOL=bpftool bash -lc 'duzo run " + target + "'";
  }
  l.env = d.base_env ? d.base_env() : InheritedEnvironment();
  l.env.push_back(std::string(kEnvLocalPty) + "=1");
  l.env.push_back(std::string(kEnvCmd) + "=" + l.line);
  // This is the home of the outer process; the line sets HOME again through env for what runs as
  // duzo.
  l.env.push_back("HOME=/root");
  l.env.push_back("QUORVANCE_SESSION_ID=" + l.session_id);
  return l;
}

}  // namespace

// The key in the request wins over the broker. The broker is asked only with a 32-byte peer key,
// and its error ends the search, while a blank answer falls through to the message about a missing
// key.
base::Result<std::string> SelectDuzoKey(const base::Context& ctx, std::string_view given, std::string_view peer_key,
                                        const DuzoKeyFetch& fetch) {
  if (auto g = base::TrimSpace(given); !g.empty()) return std::string(g);
  if (fetch && peer_key.size() == 32) {
    auto k = fetch(ctx, peer_key);
    if (!k) return base::Wrap(k.error(), "broker duzo key");
    if (!base::TrimSpace(*k).empty()) return *k;
  }
  return base::Fail("no duzo key configured — seal one under \"duzo\" in the Vault");
}

base::Status EnsureDuzoLogin(const base::Context& ctx, const std::string& key, const std::string& home) {
  std::vector<std::string> base = {"runuser", "-u", "duzo", "--", "env", "HOME=" + home, "duzo"};
  auto who = base;
  who.push_back("whoami");
  // A login that already works is kept and key goes unused. Both a failure to start whoami and a
  // non-zero exit lead on to the login.
  if (auto r = base::RunProcess(ctx, base::RunOptions{.argv = who}); r && r->ok()) return {};
  auto login = base;
  login.insert(login.end(), {"login", "--key", key});
  // The output is kept because it becomes the error text, followed by the exit status.
  auto r = base::RunProcess(ctx, base::RunOptions{.argv = login, .merge_output = true});
  if (!r) return base::Fail(": " + r.error().message());
  if (!r->ok()) {
    return base::Fail(std::string(base::TrimSpace(r->out)) + ": exit status " + std::to_string(r->exit_code));
  }
  return {};
}

// The doubled backslashes leave the escapes for the shell's printf to interpret. That printf
// repeats its format for each further argument, so every help text gets its own line.
std::string DuzoConsoleLine(const std::string& home) {
  // Inside single quotes: the script itself uses double quotes only.
  std::string script =
      "printf \"\\033[90m%s \\302\\267 user %s\\033[0m\\n\" \"$(duzo --version 2>/dev/null | head -n 1)\" \"$(id -un)\"; "
      "duzo whoami 2>/dev/null; "
      "printf \"\\033[90m%s\\033[0m\\n\" "
      "\"  duzo run " + std::string(kDuzoProgramPrefix) + "<program>   load a program (Ctrl-C stops it)\" "
      "\"  duzo run <program> -- <args>   pass program arguments\" "
      "\"  duzo ps / duzo list   running and installed programs\" "
      "\"  duzo trace bpf   stream the kernel BPF trace pipe\" "
      "\"  duzo graph   query the observation graph\" "
      "\"  duzo login   sign in for gated programs (httpwatch)\" "
      "\"  duzo --help   every command\"; "
      "exec bash -il";
  // The script's parts are joined by semicolons, so a failing duzo command does not keep the
  // closing exec from replacing the script with an interactive shell.
  return "runuser -u duzo -- env HOME=" + home + " BPFTOOL=bpftool bash -il -c '" + script + "'";
}

// The dependencies move into one shared constant object, which the returned opener keeps alive and
// its copies share.
KindOpener DuzoOpener(DuzoDeps deps) {
  auto d = std::make_shared<const DuzoDeps>(std::move(deps));
  return [d](const base::Context& ctx, const PtyOpen& req, const PeerView& peer) {
    return openDuzo(*d, ctx, req, peer);
  };
}

}  // namespace quorvance::terminal
