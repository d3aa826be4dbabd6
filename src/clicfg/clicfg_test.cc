/*
 * Exercises loading and saving of the launch settings, and the rules for taking a daemon's address
 * record, against real files in temporary folders. The LaunchConfig fixture redirects the
 * environment and the system-wide path, so its tests write files with put(), call the loaders or
 * savers, then read the disk back. Environment variables and the system path are process-wide
 * state, which is why the fixture restores them after each test. The DaemonRecord test stands
 * apart: it builds its own folders, sets modes and owners on them, and needs to run as root.
 */
#include "clicfg/clicfg.h"
#include "clicfg/addresses.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "base/fs.h"

namespace quorvance::clicfg {
namespace {

// Yields 0 when stat fails, so a file that was not created fails a mode comparison instead of
// crashing. The mask 07777 keeps the setuid, setgid and sticky bits, so an unexpected special bit
// fails the comparison too.
mode_t modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Points the configuration home and the system candidate into a temp dir.
class LaunchConfig : public ::testing::Test {
 protected:
  // Each variable is saved before it is cleared, so values from the developer's own session
  // neither steer a test nor get lost. Only XDG_CONFIG_HOME is then set again; HOME stays unset,
  // which lets a test remove the configuration home altogether.
  void SetUp() override {
    for (const char* v : {"XDG_CONFIG_HOME", "HOME", "QUORVANCE_SERVE_CONFIG", "QUORVANCE_BRIDGE_CONFIG"}) {
      const char* old = getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
    setenv("XDG_CONFIG_HOME", tmp_.Join("xdg").c_str(), 1);
    detail::SetSystemServePath(tmp_.Join("etc/quorvance/config.yaml"));
  }
  void TearDown() override {
    // An empty optional means the variable was not set at all, which differs from set but empty,
    // so that case is unset again rather than set to an empty text.
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    detail::SetSystemServePath("/etc/quorvance/config.yaml");
  }
  // The path is relative to the temporary folder, and missing parent folders are made first. A
  // failed ASSERT here returns from this helper only; the calling test carries on with the failure
  // recorded.
  void put(const std::string& rel, std::string_view data) {
    ASSERT_TRUE(base::MakeDirs(base::DirName(tmp_.Join(rel)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join(rel), data, 0644));
  }
  base::TempDir tmp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LaunchConfig, ServeSearchOrderAndDefaults) {
  const std::string user = tmp_.Join("xdg/quorvance/serve.yaml"), sys = tmp_.Join("etc/quorvance/config.yaml");
  // One row per search outcome. want_err is only the start of the message, and an empty one means
  // the load must succeed. want_path and broker are checked after failures as well, because a
  // failed load still has a defined path and a defined state of the settings.
  struct Case {
    const char* name;
    const char* user;  // null: absent; "<dir>": a directory
    const char* sys;
    const char* env;   // relative name for QUORVANCE_SERVE_CONFIG
    std::string want_path, want_err, broker;
  } cases[] = {
      {"none", nullptr, nullptr, nullptr, "", "", "127.0.0.1:7421"},
      {"user wins", "broker_addr: 1.1.1.1:1\n", "broker_addr: 2.2.2.2:2\n", nullptr, user, "", "1.1.1.1:1"},
      {"system only", nullptr, "broker_addr: 2.2.2.2:2\n", nullptr, sys, "", "2.2.2.2:2"},
      {"empty value defaulted", "broker_addr: \"\"\n", nullptr, nullptr, user, "", "127.0.0.1:7421"},
      {"unreadable stops the search", "<dir>", "broker_addr: 2.2.2.2:2\n", nullptr, "", "read " + user + ": ",
       "127.0.0.1:7421"},
      {"env override missing", nullptr, "broker_addr: 2.2.2.2:2\n", "missing.yaml", "",
       "read " + tmp_.Join("missing.yaml") + " (from env override): ", "127.0.0.1:7421"},
      {"parse error keeps path, no defaults", "enforcer: linux\nprofile: 3: 4\n", nullptr, nullptr, user,
       "parse " + user + ": yaml: line", ""},
  };
  // The rows share the same two paths, so leftovers of the previous row go first. The user path
  // may be a file or a directory, hence both unlink and rmdir; whichever does not fit simply fails
  // and is ignored.
  for (const auto& c : cases) {
    ::unlink(user.c_str());
    ::rmdir(user.c_str());
    ::unlink(sys.c_str());
    if (c.user && std::string_view(c.user) == "<dir>") {
      // A directory in the file's place makes reading fail even for root, which a file without
      // read permission would not.
      ASSERT_TRUE(base::MakeDirs(user, 0755));
    } else if (c.user) {
      put("xdg/quorvance/serve.yaml", c.user);
    }
    if (c.sys) put("etc/quorvance/config.yaml", c.sys);
    if (c.env) {
      setenv("QUORVANCE_SERVE_CONFIG", tmp_.Join(c.env).c_str(), 1);
    } else {
      // The override has to go again for rows without one, since while it is set the two usual
      // candidates are not searched.
      unsetenv("QUORVANCE_SERVE_CONFIG");
    }
    // A fresh object for each row: the empty broker expected after a parse error shows that the
    // defaults were not filled in, and a reused object would hide that.
    ServeConfig cfg;
    auto r = LoadServe(&cfg);
    EXPECT_EQ(r.path, c.want_path) << c.name;
    if (c.want_err.empty()) {
      EXPECT_TRUE(r.status) << c.name << ": " << r.status.error().message();
    } else {
      ASSERT_FALSE(r.status) << c.name;
      // rfind with position 0 tests for a prefix. The rest of the message comes from the system or
      // the YAML parser, so it is left open.
      EXPECT_EQ(r.status.error().message().rfind(c.want_err, 0), 0u) << c.name << ": " << r.status.error().message();
    }
    EXPECT_EQ(cfg.BrokerAddr, c.broker) << c.name;
  }
  unsetenv("QUORVANCE_SERVE_CONFIG");
  ::rmdir(user.c_str());

  // Replaces the malformed file of the last row. This one mixes plain keys with edge cases: "yes"
  // counts as true, an empty noise_listen takes its default, and a key the loader does not know is
  // no error.
  put("xdg/quorvance/serve.yaml",
      "enforcer: noop\nprofile: [pi, duzo]\nno_seal: true\nstop_protect: yes\nnoise_listen: ''\n"
      "deferral_scopes: [exec]\nambient_sweep_interval: 10s\nenforcement_level: Machine\nssh_blocked: true\n"
      "unknown_key: 1\n");
  ServeConfig cfg;
  ASSERT_TRUE(LoadServe(&cfg).status);
  EXPECT_EQ(cfg.Enforcer, "noop");
  EXPECT_EQ(cfg.Profiles, (std::vector<std::string>{"pi", "duzo"}));
  EXPECT_TRUE(cfg.NoSeal && cfg.StopProtect && cfg.SSHBlocked);
  EXPECT_EQ(cfg.NoiseListen, "0.0.0.0:7424");
  EXPECT_EQ(cfg.AuthAddr, "localhost:7425");
  EXPECT_EQ(cfg.LogLevel, "info");
  EXPECT_EQ(cfg.AmbientSweepInterval, "10s");
  // The text comes back with its capital letter: loading does not normalise the level.
  EXPECT_EQ(cfg.EnforcementLevel, "Machine");
}

TEST_F(LaunchConfig, BridgeLoadAndSave) {
  BridgeConfig cfg;
  // With no file there is no error and no path, yet the defaults are filled in.
  auto r = LoadBridge(&cfg);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(cfg.AdminListen, "127.0.0.1:7422");

  // The empty admin_listen and the empty connect list are deliberate: they show below that empty
  // values are written out, and that the default is applied on load rather than on save.
  auto w = SaveBridge("", "0.0.0.0:9", {}, true, "debug");
  ASSERT_TRUE(w.status) << w.status.error().message();
  EXPECT_EQ(w.path, tmp_.Join("xdg/quorvance/bridge.yaml"));
  // The file is for its owner only, and so is the folder that the save had to create.
  EXPECT_EQ(modeOf(w.path), 0600u);
  EXPECT_EQ(modeOf(tmp_.Join("xdg/quorvance")), 0700u);
  std::string text = *base::ReadFile(w.path);
  // Every key, in order, even when empty.
  EXPECT_LT(text.find("admin_listen:"), text.find("listen_tcp:"));
  EXPECT_LT(text.find("listen_tcp:"), text.find("connect:"));
  EXPECT_LT(text.find("connect:"), text.find("notifications:"));
  EXPECT_LT(text.find("notifications:"), text.find("log_level:"));

  BridgeConfig back;
  r = LoadBridge(&back);
  EXPECT_EQ(r.path, w.path);
  EXPECT_EQ(back.AdminListen, "127.0.0.1:7422");  // empty on disk, default on load
  EXPECT_EQ(back.ListenTCP, "0.0.0.0:9");
  EXPECT_TRUE(back.Connect.empty());
  EXPECT_TRUE(back.Notifications);
  EXPECT_EQ(back.LogLevel, "debug");

  // The override redirects saving as well as loading. The folder "elsewhere" does not exist yet,
  // so the save must create it.
  setenv("QUORVANCE_BRIDGE_CONFIG", tmp_.Join("elsewhere/b.yaml").c_str(), 1);
  w = SaveBridge("a:1", "", {"d1:7424", "d2:7424"}, false, "info");
  ASSERT_TRUE(w.status);
  EXPECT_EQ(w.path, tmp_.Join("elsewhere/b.yaml"));
  BridgeConfig env_cfg;
  EXPECT_EQ(LoadBridge(&env_cfg).path, w.path);
  EXPECT_EQ(env_cfg.Connect, (std::vector<std::string>{"d1:7424", "d2:7424"}));
}

TEST_F(LaunchConfig, SingleKeyRewrites) {
  const std::string path = tmp_.Join("xdg/quorvance/serve.yaml");
  // No file: created with just the key.
  auto r = SaveEnforcementLevel("", "machine");
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(*base::ReadFile(path), "enforcement_level: machine\n");
  EXPECT_EQ(modeOf(path), 0644u);

  // Keys are given out of order and with a comment on top. The rewrite returns them sorted, with
  // ssh_blocked added and the comment gone, while the values, the [pi] list style included, stay
  // as they were.
  const std::string other = tmp_.Join("custom.yaml");
  put("custom.yaml",
      "# comment\nenforcer: linux\nprofile: [pi]\nbroker_addr: 1.2.3.4:5\nno_seal: true\nlog_level: debug\n");
  r = SaveSSHBlocked(other, true);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(*base::ReadFile(other),
            "broker_addr: 1.2.3.4:5\nenforcer: linux\nlog_level: debug\nno_seal: true\nprofile: [pi]\n"
            "ssh_blocked: true\n");
  // No temporary file may remain beside the target after a successful rewrite.
  EXPECT_FALSE(base::FileExists(other + ".tmp"));
  setenv("QUORVANCE_SERVE_CONFIG", other.c_str(), 1);
  ServeConfig cfg;
  ASSERT_TRUE(LoadServe(&cfg).status);
  EXPECT_TRUE(cfg.SSHBlocked && cfg.NoSeal);
  EXPECT_EQ(cfg.Profiles, std::vector<std::string>{"pi"});

  // A file that does not parse must be refused and left byte for byte, since rewriting it would
  // lose the operator's other keys.
  put("broken.yaml", "a: [\n");
  r = SaveSSHBlocked(tmp_.Join("broken.yaml"), false);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message().rfind("parse " + tmp_.Join("broken.yaml") + ": ", 0), 0u);
  EXPECT_EQ(*base::ReadFile(tmp_.Join("broken.yaml")), "a: [\n");

  // With both variables gone there is no per-user file to fall back on, so an empty path becomes
  // an error. Each saver words it for its own setting.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_EQ(SaveEnforcementLevel("", "agents").status.error().message(),
            "no config home to persist enforcement level");
  EXPECT_EQ(SaveSSHBlocked("", true).status.error().message(), "no config home to persist ssh toggle");
}

}  // namespace
}  // namespace quorvance::clicfg

namespace quorvance::clicfg {
namespace {

// A record is taken only where nobody but root or its owner can change it.
TEST(DaemonRecord, TakenOnlyFromFoldersNoOtherUserWrites) {
  base::TempDir tmp;
  const std::string rec = R"({"broker":"127.0.0.1:9","auth":"127.0.0.1:10"})";
  struct Case {
    const char* name;
    // Builds the row's files under the given folder, which does not exist yet.
    std::function<std::string(const std::string& dir)> make;  // returns the record's path
    bool taken;
  };
  auto plain = [&](const std::string& d, mode_t dir_mode, mode_t file_mode) {
    EXPECT_TRUE(base::MakeDirs(d, 0755));
    // The mode is set by chmod because the one given at creation is cut by the umask, and because
    // the folder may exist already, as sys does further down.
    EXPECT_EQ(::chmod(d.c_str(), dir_mode), 0);
    std::string f = d + "/addresses.json";
    EXPECT_TRUE(base::WriteFileAtomic(f, rec, file_mode));
    return f;
  };
  const Case cases[] = {
      {"root's, in root's folders", [&](const std::string& d) { return plain(d, 0755, 0644); }, true},
      {"in a folder all may write", [&](const std::string& d) { return plain(d, 0777, 0644); }, false},
      {"in a sticky folder all may write", [&](const std::string& d) { return plain(d, 01777, 0644); }, true},
      {"writable by its group", [&](const std::string& d) { return plain(d, 0755, 0664); }, false},
      {"another user's",
       [&](const std::string& d) {
         std::string f = plain(d, 0755, 0644);
         // Giving a file away needs root, as does the owner 0 expected below. Only the file
         // changes hands here; the next row changes only the folder.
         EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         return f;
       },
       false},
      {"in another user's folder",
       [&](const std::string& d) {
         std::string f = plain(d, 0755, 0644);
         EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         return f;
       },
       false},
      {"a link to root's record",
       [&](const std::string& d) {
         // The target would be accepted by itself, as in the first row, and the link's folder has
         // the same mode, so the link alone is the reason for the refusal.
         std::string f = plain(d + "-real", 0755, 0644);
         EXPECT_TRUE(base::MakeDirs(d, 0755));
         EXPECT_EQ(::symlink(f.c_str(), (d + "/addresses.json").c_str()), 0);
         return d + "/addresses.json";
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a folder of its own, c0, c1 and so on, so modes and owners set by one cannot
    // affect the next.
    std::string path = c.make(tmp.Join("c" + std::to_string(n++)));
    std::string why;
    auto r = detail::ReadRecord(path, true, &why);
    EXPECT_EQ(r.has_value(), c.taken) << why;
    if (r) {
      EXPECT_EQ(r->owner, 0u);
      EXPECT_EQ(r->addrs.broker, "127.0.0.1:9");
    } else {
      // A refusal has to name the path it concerns, so that an operator can tell which file to
      // look at.
      EXPECT_NE(why.find(path), std::string::npos) << why;
    }
  }

  // Without a state directory named, the system directory's record and then
  // the published copy; nothing else.
  const std::string sys = tmp.Join("sys"), pub_dir = tmp.Join("pub");
  // The system folder exists but holds no record yet, so the search must go on to the published
  // copy.
  ASSERT_TRUE(base::MakeDirs(sys, 0750));
  const std::string pub = plain(pub_dir, 0755, 0644);
  auto r = detail::FindIn("", sys, pub, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, pub);
  // Now both places hold a record, and the system folder's must win.
  plain(sys, 0750, 0644);
  r = detail::FindIn("", sys, pub, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, sys + "/addresses.json");
  std::string why;
  // A named state directory is searched alone: nothing is found in it, although sys and pub both
  // hold good records by now.
  EXPECT_FALSE(detail::FindIn(tmp.Join("empty"), sys, pub, &why).has_value());
  EXPECT_NE(why.find("no record at " + tmp.Join("empty") + "/addresses.json"), std::string::npos) << why;
}

}  // namespace
}  // namespace quorvance::clicfg
