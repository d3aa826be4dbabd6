#include "config/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/syncfile.h"
#include "config/sealed.h"
#include "crypto/crypto.h"
#include "seal/envelope.h"

namespace quorvance::config {
namespace {

const ProfileTable kProfiles = {{"claude-code", {"/bin/sh", "/usr/bin/git"}}};
const ProfileTable kQuarantine = {{"dev-quarantine", {"/nonexistent-qv/*"}}};

std::shared_ptr<const seal::Keychain> keychain(char fill) {
  return std::make_shared<const seal::Keychain>(*seal::Derive(std::string(32, fill)));
}

mode_t modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string read(const std::string& p) { return *base::ReadFile(p); }
void write(const std::string& p, std::string_view data) { ASSERT_TRUE(base::WriteFileAtomic(p, data)); }

Config docWith(std::string trust) { return Config{.Trust = {std::move(trust)}}; }

TEST(Sealed, RoundTripAndModes) {
  base::TempDir tmp;
  const std::string p = tmp.Join("state/config.yaml");
  auto kc = keychain('a');
  EXPECT_FALSE(SealedExists(p));
  Config doc{.Profiles = {"claude-code"}, .Trust = {"/x"}, .Network = NetworkPolicy{"deny", {"a.com"}, {}}};
  ASSERT_TRUE(SealedSave(doc, p, kc.get()));
  EXPECT_TRUE(SealedExists(p));
  EXPECT_EQ(modeOf(SealedPath(p)), 0600u);
  EXPECT_EQ(modeOf(SealedSigPath(p)), 0600u);
  EXPECT_EQ(modeOf(SealedPubPath(p)), 0644u);
  EXPECT_EQ(read(SealedPubPath(p)), kc->ConfigSignPublic());
  EXPECT_EQ(read(SealedSigPath(p)).size(), 64u);
  auto back = SealedLoad(p, kc.get());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, doc);
  // The plaintext never reaches the disk.
  EXPECT_EQ(read(SealedPath(p)).find("claude-code"), std::string::npos);
}

TEST(Sealed, LoadRefusals) {
  base::TempDir tmp;
  const std::string p = tmp.Join("config.yaml");
  auto kc = keychain('a');
  auto other = keychain('b');
  const std::string sealed = SealedPath(p);

  struct Case {
    const char* name;
    std::function<void()> damage;
    const seal::Keychain* kc;
    std::string want;
    bool no_bundle = false;
  } cases[] = {
      {"flipped byte", [&] {
         std::string e = read(sealed);
         e[e.size() / 2] ^= 1;
         write(sealed, e);
       }, kc.get(), "signature mismatch on " + sealed + " \u2014 tampering or wrong daemon identity"},
      {"foreign signature", [&] {
         write(SealedSigPath(p), *crypto::Ed25519Sign(other->ConfigSign, read(sealed)));
       }, kc.get(), "signature mismatch on " + sealed + " \u2014 tampering or wrong daemon identity"},
      {"foreign bundle", [&] { ASSERT_TRUE(SealedSave(Config{}, p, other.get())); }, kc.get(),
       "pub key does not match keychain \u2014 daemon identity / passkey mismatch"},
      {"foreign keychain", [] {}, other.get(),
       "pub key does not match keychain \u2014 daemon identity / passkey mismatch"},
      {"foreign envelope kind", [&] {
         std::string env = *seal::Seal(kc->ConfigKEK, "trust: [/x]\n", "quorvance:quarantine");
         write(sealed, env);
         write(SealedSigPath(p), *crypto::Ed25519Sign(kc->ConfigSign, env));
       }, kc.get(), "unexpected sealed AD \"quorvance:quarantine\" (want \"quorvance:config.yaml\") \u2014 wrong file?"},
      {"short pub", [&] { write(SealedPubPath(p), std::string(31, 'p')); }, kc.get(), "pub key wrong size: 31"},
      {"wrong kek", [] {}, nullptr, "SealedLoad: nil or incomplete keychain"},
      {"missing pub", [&] { ASSERT_EQ(::unlink(SealedPubPath(p).c_str()), 0); }, kc.get(),
       "no sealed config bundle on disk", true},
      {"missing sig", [&] { ASSERT_EQ(::unlink(SealedSigPath(p).c_str()), 0); }, kc.get(),
       "no sealed config bundle on disk", true},
      {"bad yaml", [&] {
         std::string env = *seal::Seal(kc->ConfigKEK, "trust: [", "quorvance:config.yaml");
         write(sealed, env);
         write(SealedSigPath(p), *crypto::Ed25519Sign(kc->ConfigSign, env));
       }, kc.get(), "unmarshal: yaml: line"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::RemoveIfExists(sealed));
    ASSERT_TRUE(base::RemoveIfExists(SealedSigPath(p)));
    ASSERT_TRUE(base::RemoveIfExists(SealedPubPath(p)));
    ASSERT_TRUE(SealedSave(docWith("/x"), p, kc.get()));
    c.damage();
    auto r = SealedLoad(p, c.kc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().Is(kErrNoSealedConfig), c.no_bundle) << c.name;
    if (c.no_bundle) {
      EXPECT_FALSE(SealedExists(p)) << c.name;
    }
  }
  // A second save keeps the first pair, yet a tampered envelope is still
  // refused rather than quietly replaced by the kept one.
  ASSERT_TRUE(SealedSave(docWith("/1"), p, kc.get()));
  ASSERT_TRUE(SealedSave(docWith("/2"), p, kc.get()));
  std::string e = read(sealed);
  e[20] ^= 1;
  write(sealed, e);
  EXPECT_FALSE(SealedLoad(p, kc.get()));
  seal::Keychain incomplete;
  EXPECT_EQ(SealedSave(Config{}, p, &incomplete).error().message(), "SealedSave: nil or incomplete keychain");
}

// A kill after any file step of a save leaves a bundle that loads, holding
// either the old or the new document.
TEST(Sealed, CrashAtEveryStepLeavesLoadableBundle) {
  auto kc = keychain('a');
  std::vector<std::string> steps;
  {
    base::TempDir tmp;
    const std::string p = tmp.Join("config.yaml");
    ASSERT_TRUE(SealedSave(docWith("/old"), p, kc.get()));
    ASSERT_TRUE(detail::SealedSaveWithHook(docWith("/new"), p, kc.get(), [&](std::string_view s) {
      steps.emplace_back(s);
      return true;
    }));
  }
  ASSERT_GE(steps.size(), 7u);
  for (int saves_before : {1, 2, 3}) {
    for (size_t kill_at = 0; kill_at < steps.size(); ++kill_at) {
      base::TempDir tmp;
      const std::string p = tmp.Join("config.yaml");
      for (int i = 0; i < saves_before; ++i) ASSERT_TRUE(SealedSave(docWith("/old"), p, kc.get()));
      size_t n = 0;
      auto st = detail::SealedSaveWithHook(docWith("/new"), p, kc.get(), [&](std::string_view) {
        return n++ < kill_at;
      });
      ASSERT_FALSE(st);
      auto r = SealedLoad(p, kc.get());
      ASSERT_TRUE(r) << "killed after " << steps[kill_at] << ": " << r.error().message();
      EXPECT_TRUE(r->Trust == std::vector<std::string>{"/old"} || r->Trust == std::vector<std::string>{"/new"});
      // The next save repairs whatever the crash left.
      ASSERT_TRUE(SealedSave(docWith("/next"), p, kc.get()));
      EXPECT_EQ(SealedLoad(p, kc.get())->Trust, std::vector<std::string>{"/next"});
    }
  }
}

TEST(Store, PlainModeLifecycle) {
  base::TempDir tmp;
  const std::string p = tmp.Join("config.yaml");
  auto store = Store::New(p, kProfiles, kQuarantine);
  ASSERT_TRUE(store) << store.error().message();
  auto& s = **store;
  EXPECT_FALSE(s.Snapshot().config);
  EXPECT_TRUE(s.Snapshot().resolved.TrustPaths.empty());

  std::vector<std::string> calls;
  s.OnChange([&](const Resolved& r) {
    calls.push_back("a:" + std::to_string(r.TrustPaths.size()));
    return base::Ok();
  });
  s.OnChange([&](const Resolved&) {
    calls.push_back("b");
    return base::Ok();
  });

  ASSERT_TRUE(s.Mutate([](Config& c) {
    c.Trust.push_back("/usr/bin/x");
    return base::Ok();
  }));
  EXPECT_EQ(calls, (std::vector<std::string>{"a:1", "b"}));
  EXPECT_EQ(modeOf(p), 0600u);

  // Only sink settings changed: saved, but no callbacks.
  ASSERT_TRUE(s.Mutate([](Config& c) {
    c.AuditSinks = AuditSinks{.Webhook = WebhookSinkSettings{true, "https://h", {}}};
    return base::Ok();
  }));
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE((**Load(p)).AuditSinks);

  // A failing edit changes nothing, even what it did to its copy.
  const std::string before = read(p);
  auto st = s.Mutate([](Config& c) {
    c.Trust.clear();
    c.AuditSinks->Webhook->URL = "changed";
    return base::Status(base::Fail("edit refused"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "edit refused");
  EXPECT_EQ(read(p), before);
  EXPECT_EQ(s.Snapshot().config->Trust, std::vector<std::string>{"/usr/bin/x"});
  EXPECT_EQ(s.Snapshot().config->AuditSinks->Webhook->URL, "https://h");

  // Snapshots are copies.
  auto view = s.Snapshot();
  view.config->Trust.clear();
  view.resolved.TrustPaths.clear();
  EXPECT_EQ(s.Snapshot().resolved.TrustPaths, std::vector<std::string>{"/usr/bin/x"});

  // A callback error comes back, but the document is saved.
  s.OnChange([](const Resolved&) { return base::Status(base::Fail("apply failed")); });
  st = s.Mutate([](Config& c) {
    c.Trust.push_back("/usr/bin/y");
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "onChange callback: apply failed");
  EXPECT_EQ((**Load(p)).Trust.size(), 2u);

  // An unresolvable document fails the reload and keeps the old state.
  write(p, "profiles: [nope]\n");
  st = s.Reload();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "resolve config: unknown profile \"nope\" (available: [claude-code])");
  EXPECT_EQ(s.Snapshot().config->Trust.size(), 2u);
  auto bad = Store::New(p, kProfiles, kQuarantine);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), st.error().message());
}

TEST(Store, SealedMode) {
  base::TempDir tmp;
  const std::string p = tmp.Join("config.yaml");
  ASSERT_TRUE(Save(Config{.Profiles = {"claude-code"}}, p));
  auto s = std::move(*Store::New(p, kProfiles, kQuarantine));
  EXPECT_FALSE(s->Keychain());
  EXPECT_EQ(s->AttachKeychain(nullptr).error().message(), "AttachKeychain: nil keychain");

  auto kc = keychain('a');
  ASSERT_TRUE(s->AttachKeychain(kc));
  EXPECT_EQ(s->Keychain(), kc);
  EXPECT_FALSE(base::FileExists(p));
  EXPECT_TRUE(SealedExists(p));
  EXPECT_EQ(s->Snapshot().config->Profiles, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(s->AttachKeychain(keychain('b')).error().message(), "keychain already attached");

  ASSERT_TRUE(s->Mutate([](Config& c) {
    c.Trust = {"/sealed"};
    return base::Ok();
  }));
  EXPECT_FALSE(base::FileExists(p));
  EXPECT_EQ(SealedLoad(p, kc.get())->Trust, std::vector<std::string>{"/sealed"});

  // A planted plain file is never read in sealed mode; a missing bundle file
  // is an error, not a fallback.
  write(p, "trust: [/planted]\n");
  ASSERT_TRUE(s->Reload());
  EXPECT_EQ(s->Snapshot().config->Trust, std::vector<std::string>{"/sealed"});
  ASSERT_EQ(::unlink(SealedSigPath(p).c_str()), 0);
  auto st = s->Reload();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sealed load: no sealed config bundle on disk");
  EXPECT_EQ(s->Snapshot().config->Trust, std::vector<std::string>{"/sealed"});

  // A restart on the damaged bundle refuses too, instead of sealing the
  // planted plain file over it... unless the plain file is the unfinished
  // migration marker, which only a fresh host has.
  ::unlink(p.c_str());
  auto s2 = std::move(*Store::New(p, kProfiles, kQuarantine));
  st = s2->AttachKeychain(kc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sealed load: no sealed config bundle on disk");

  // A keychain from another secret refuses the bundle.
  ASSERT_TRUE(SealedSave(docWith("/v"), p, kc.get()));
  auto s3 = std::move(*Store::New(p, kProfiles, kQuarantine));
  st = s3->AttachKeychain(keychain('b'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sealed load: pub key does not match keychain \u2014 daemon identity / passkey mismatch");
}

// A crash during the very first seal leaves the plain file in place, so the
// next start seals again instead of failing.
TEST(Store, InterruptedFirstSealRecovers) {
  auto kc = keychain('a');
  for (bool with_plain : {true, false}) {
    for (size_t kill_at = 0; kill_at < 5; ++kill_at) {
      base::TempDir tmp;
      const std::string p = tmp.Join("config.yaml");
      if (with_plain) {
        ASSERT_TRUE(Save(docWith("/plain"), p));
      }
      {
        auto s = std::move(*Store::New(p, kProfiles, kQuarantine));
        // What AttachKeychain does, stopped partway through the seal.
        if (!with_plain) {
          ASSERT_TRUE(Save(Config{}, p));
        }
        size_t n = 0;
        ASSERT_FALSE(detail::SealedSaveWithHook(**Load(p), p, kc.get(), [&](std::string_view) {
          return n++ < kill_at;
        }));
      }
      auto s = std::move(*Store::New(p, kProfiles, kQuarantine));
      auto st = s->AttachKeychain(kc);
      ASSERT_TRUE(st) << kill_at << ": " << st.error().message();
      EXPECT_FALSE(base::FileExists(p));
      EXPECT_EQ(s->Snapshot().config->Trust,
                with_plain ? std::vector<std::string>{"/plain"} : std::vector<std::string>{});
    }
  }
  base::TempDir tmp;
  auto s = std::move(*Store::New(tmp.Join("config.yaml"), kProfiles, kQuarantine));
  ASSERT_TRUE(s->AttachKeychain(kc));
  EXPECT_TRUE(SealedExists(tmp.Join("config.yaml")));
  EXPECT_EQ(s->Snapshot().config, Config{});
}

TEST(Store, ConcurrentMutationsAreNotLost) {
  base::TempDir tmp;
  const std::string p = tmp.Join("config.yaml");
  auto s = std::move(*Store::New(p, kProfiles, kQuarantine));
  ASSERT_TRUE(s->AttachKeychain(keychain('c')));
  std::atomic<int> callbacks{0};
  std::atomic<size_t> last_seen{0};
  std::atomic<bool> regressed{false};
  s->OnChange([&](const Resolved& r) {
    // Callbacks see resolutions in order: the trust list only grows.
    if (r.TrustPaths.size() < last_seen.exchange(r.TrustPaths.size())) regressed = true;
    ++callbacks;
    return base::Ok();
  });
  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto st = s->Mutate([&](Config& c) {
          c.Trust.push_back("/t" + std::to_string(t) + "/" + std::to_string(i));
          return base::Ok();
        });
        EXPECT_TRUE(st);
        (void)s->Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->Snapshot().resolved.TrustPaths.size(), size_t{kThreads * kEach});
  EXPECT_EQ(SealedLoad(p, s->Keychain().get())->Trust.size(), size_t{kThreads * kEach});
  EXPECT_EQ(callbacks.load(), kThreads * kEach);
  EXPECT_FALSE(regressed);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The operator's file as the README shows it: comments above and inside
// sections, their own order, a key this build does not read.
constexpr std::string_view kCommented = R"(# quorvance policy, edited by hand and by the admin page
# operator: keep this header

# Programs that never ask.
trust:
  - /usr/local/bin/tool   # the build tool
  # - /opt/disabled

policy:
# Rules first: they decide before the lists below.
- name: no-curl
  kind: exec
  target_glob: /opt/curl/bin/curl
  action: deny
  tier: high

# Kept off this host for good.
quarantine:
  - /opt/evil/bin/x

site_note: kept by hand   # not read by the daemon
network:
  default: allow   # open by default
)";

TEST(Store, EditsKeepTheOperatorsText) {
  const std::vector<std::string> all = {"trust", "policy", "quarantine", "site_note", "network"};
  struct Case {
    const char* name;
    Store::EditFn edit;
    std::vector<std::string_view> added;  // lines the edit wrote
    std::vector<std::string_view> gone;   // lines of the operator's that went
    std::vector<std::string> order;       // top-level keys, in order
  } cases[] = {
      {"trust add",
       [](Config& c) {
         c.Trust.push_back("/usr/bin/new");
         return base::Ok();
       },
       {"  - /usr/bin/new"},
       {},
       all},
      {"quarantine add",
       [](Config& c) {
         c.Quarantine.push_back("/opt/worse/bin/y");
         return base::Ok();
       },
       {"  - /opt/worse/bin/y"},
       {},
       all},
      {"quarantine remove",
       [](Config& c) {
         c.Quarantine.clear();
         return base::Ok();
       },
       {},
       {"  - /opt/evil/bin/x"},
       all},
      {"trust remove and add",
       [](Config& c) {
         c.Trust = {"/usr/bin/odd name: with colon"};
         return base::Ok();
       },
       {"  - \"/usr/bin/odd name: with colon\""},
       {"  - /usr/local/bin/tool   # the build tool"},
       all},
      {"rule add",
       [](Config& c) {
         c.Policy.push_back(PolicyRule{"ask-wget", "exec", "/opt/wget/bin/wget", "require-auth", "medium"});
         return base::Ok();
       },
       {"- name: ask-wget", "  target_glob: /opt/wget/bin/wget"},
       {},
       all},
      {"new section after its neighbour",
       [](Config& c) {
         c.Untrust.push_back("/usr/bin/python3");
         return base::Ok();
       },
       {"untrust:", "  - /usr/bin/python3"},
       {},
       {"trust", "untrust", "policy", "quarantine", "site_note", "network"}},
      {"a map section rewritten",
       [](Config& c) {
         c.Network->Deny.push_back("evil.example");
         return base::Ok();
       },
       {"  deny:"},
       {"  default: allow   # open by default"},
       all},
  };
  const auto operatorLines = lines(kCommented);
  for (const auto& c : cases) {
    base::TempDir tmp;
    const std::string p = tmp.Join("config.yaml");
    write(p, kCommented);
    auto store = Store::New(p, kProfiles, kQuarantine);
    ASSERT_TRUE(store) << c.name << ": " << store.error().message();
    Config want = *(*store)->Snapshot().config;
    ASSERT_TRUE(c.edit(want));
    ASSERT_TRUE((*store)->Mutate(c.edit)) << c.name;

    const std::string text = read(p);
    auto has = [&](std::string_view line) { return text.find(std::string(line) + "\n") != std::string::npos; };
    // Every line of the operator's stays unless the edit took it away.
    for (auto line : operatorLines) {
      bool went = std::find(c.gone.begin(), c.gone.end(), line) != c.gone.end();
      EXPECT_EQ(has(line), !went) << c.name << ": " << line << "\n" << text;
    }
    for (auto line : c.added) EXPECT_TRUE(has(line)) << c.name << ": no " << line << "\n" << text;
    std::vector<std::string> order;
    YAML::Node root = YAML::Load(text);
    for (const auto& kv : root) order.push_back(kv.first.Scalar());
    EXPECT_EQ(order, c.order) << c.name << "\n" << text;
    // The file says exactly what the store holds, and nothing was set aside.
    EXPECT_EQ(**Load(p), want) << c.name;
    EXPECT_EQ(*(*store)->Snapshot().config, want) << c.name;
    EXPECT_FALSE(base::FileExists(PreviousPath(p))) << c.name;
  }
}

// A layout the edit cannot keep is written whole, and the operator's text
// is kept beside it, until sealing makes a plain copy unwelcome.
TEST(Store, UneditableTextIsKeptBeside) {
  struct Case {
    const char* name;
    std::string_view text;
  } cases[] = {
      {"flow style document", "{trust: [/a], quarantine: [/b]}  # one line\n"},
      {"document marker", "# head\n---\ntrust:\n  - /a\n"},
      {"anchor shared between sections", "trust: &t\n  - /a\nuntrust: *t\n"},
      {"carriage returns", "# dos\r\ntrust:\r\n  - /a\r\n"},
  };
  for (const auto& c : cases) {
    base::TempDir tmp;
    const std::string p = tmp.Join("config.yaml");
    write(p, c.text);
    auto store = Store::New(p, kProfiles, kQuarantine);
    ASSERT_TRUE(store) << c.name << ": " << store.error().message();
    ASSERT_TRUE((*store)->Mutate([](Config& d) {
      d.Trust.push_back("/new");
      return base::Ok();
    })) << c.name;
    EXPECT_EQ(read(PreviousPath(p)), c.text) << c.name;
    EXPECT_EQ(modeOf(PreviousPath(p)), 0600u) << c.name;
    EXPECT_EQ((**Load(p)).Trust.back(), "/new") << c.name;
    // Written again by hand and then emptied, the file holds the daemon's
    // own "{}" where it could not be edited, which the next edit cannot
    // edit in place either: the kept text stays the operator's.
    write(p, c.text);
    ASSERT_TRUE((*store)->Mutate([](Config& d) {
      d = Config{};
      return base::Ok();
    })) << c.name;
    ASSERT_TRUE((*store)->Mutate([](Config& d) {
      d.Trust.push_back("/after");
      return base::Ok();
    })) << c.name;
    EXPECT_EQ(read(PreviousPath(p)), c.text) << c.name;
    EXPECT_EQ(read(p), "trust:\n  - /after\n") << c.name;
    ASSERT_TRUE((*store)->AttachKeychain(keychain('a'))) << c.name;
    EXPECT_FALSE(base::FileExists(PreviousPath(p))) << c.name;
    EXPECT_FALSE(base::FileExists(p)) << c.name;
  }
}

// What the operator writes into the file while the daemon runs reaches the
// next edit made through the store, or stops it when it cannot be read.
TEST(Store, HandEditsReachTheNextEdit) {
  constexpr std::string_view kStart = "# by hand\ntrust:\n  - /usr/bin/git\n";
  struct Case {
    const char* name;
    std::string hand;  // the file after the operator's edit
    bool refused;
    std::vector<std::string> trust, quarantine;  // in force after the edit
  } cases[] = {
      {"additions kept",
       std::string(kStart) + "quarantine:\n  - /srv/secret-keys\npolicy:\n  - name: no-nc\n    kind: exec\n"
                             "    target_glob: /usr/bin/nc\n    action: deny\n    tier: high\n",
       false, {"/usr/bin/git", "/opt/new"}, {"/srv/secret-keys"}},
      {"removal kept", "# emptied by hand\n", false, {"/opt/new"}, {}},
      {"file deleted", "", false, {"/opt/new"}, {}},
      {"no longer parses", std::string(kStart) + "quarantine: [/srv/secret-keys\n", true, {"/usr/bin/git"}, {}},
      {"unknown profile", std::string(kStart) + "profiles: [nope]\n", true, {"/usr/bin/git"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir tmp;
    const std::string p = tmp.Join("config.yaml");
    write(p, kStart);
    auto s = std::move(*Store::New(p, kProfiles, kQuarantine));
    std::vector<std::vector<std::string>> applied;  // the quarantine each callback saw
    s->OnChange([&](const Resolved& r) {
      applied.push_back(r.QuarantinePaths);
      return base::Ok();
    });
    if (c.name == std::string("file deleted")) {
      ASSERT_EQ(::unlink(p.c_str()), 0);
    } else {
      write(p, c.hand);
    }
    auto st = s->Mutate([](Config& d) {
      d.Trust.push_back("/opt/new");
      return base::Ok();
    });
    EXPECT_EQ(s->Snapshot().resolved.TrustPaths.size(), c.trust.size());
    EXPECT_EQ(s->Snapshot().config->Trust, c.trust);
    EXPECT_EQ(s->Snapshot().resolved.QuarantinePaths, c.quarantine);
    EXPECT_FALSE(base::FileExists(PreviousPath(p)));
    if (c.refused) {
      ASSERT_FALSE(st);
      // Why it cannot be taken in, and what to do.
      EXPECT_TRUE(st.error().message().starts_with(
          "config.yaml changed on disk since the daemon read it and cannot be taken in ("))
          << st.error().message();
      EXPECT_TRUE(st.error().message().ends_with("): mend the file, then reload it")) << st.error().message();
      EXPECT_TRUE(st.error().Is(kErrChangedOnDisk));
      EXPECT_EQ(read(p), c.hand);
      EXPECT_TRUE(applied.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    const std::string text = read(p);
    // The operator's own lines are still there, the edit's beside them.
    for (auto line : lines(c.hand)) EXPECT_NE(text.find(std::string(line)), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("  - /opt/new\n"), std::string::npos) << text;
    EXPECT_EQ((**Load(p)).Trust, c.trust);
    EXPECT_EQ((**Load(p)).Quarantine, c.quarantine);
    // The hand edit reached the callbacks as at a reload.
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.front(), c.quarantine);
  }
}

// Sealed mode never deletes a plain file the operator may have written: at
// the seal, at a later attach that finds one beside the bundle and at a
// save, it is moved aside under a new name, owner-only.
TEST(Store, PlainFileIsSetAsideNotDeleted) {
  base::TempDir tmp;
  const std::string p = tmp.Join("config.yaml");
  auto kc = keychain('a');
  std::vector<std::string> events;
  auto watch = [&](Store& s) {
    s.OnSetAside({[&](const std::string& to) {
                    // Told before the move: the name is not taken yet.
                    events.push_back("guard:" + std::to_string(base::FileExists(p)) +
                                     std::to_string(base::FileExists(to)));
                    return base::Ok();
                  },
                  [&](const Store::SetAside& a) { events.push_back(a.to); }});
  };
  std::vector<std::string> texts;  // what each set-aside file must hold
  auto plant = [&](std::string text) {
    write(p, text);
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    texts.push_back(std::move(text));
  };

  plant("# sealed at the first start\ntrust:\n  - /opt/first\n");
  auto s = std::move(*Store::New(p, kProfiles, kQuarantine));
  watch(*s);
  ASSERT_TRUE(s->AttachKeychain(kc));
  plant("trust:\n  - /opt/while-sealed\n");
  ASSERT_TRUE(s->Mutate([](Config& c) {
    c.Quarantine = {"/srv/q"};
    return base::Ok();
  }));
  plant("# a new file, as for plain mode\ntrust: [/opt/later]\n");
  auto s2 = std::move(*Store::New(p, kProfiles, kQuarantine));
  watch(*s2);
  ASSERT_TRUE(s2->AttachKeychain(kc));

  // The document in force is the sealed one; no plain file is left.
  EXPECT_EQ(s2->Snapshot().config->Trust, std::vector<std::string>{"/opt/first"});
  EXPECT_EQ(s2->Snapshot().config->Quarantine, std::vector<std::string>{"/srv/q"});
  EXPECT_FALSE(base::FileExists(p));
  auto aside = SetAsidePaths(p);
  ASSERT_EQ(aside.size(), 3u);
  ASSERT_EQ(events.size(), 6u);
  for (size_t i = 0; i < aside.size(); i++) {
    EXPECT_EQ(events[2 * i], "guard:10");
    const std::string& to = events[2 * i + 1];
    EXPECT_TRUE(to.starts_with(p + ".unsealed-")) << to;
    // p.unsealed-YYYYMMDDTHHMMSSZ, with a count when the second is taken.
    std::string stamp = to.substr(p.size() + 10, 16);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), 8u) << to;
    EXPECT_EQ(stamp.substr(8, 1) + stamp.substr(15), "TZ") << to;
    EXPECT_NE(std::find(aside.begin(), aside.end(), to), aside.end()) << to;
    EXPECT_EQ(read(to), texts[i]) << to;
    EXPECT_EQ(modeOf(to), 0600u) << to;
  }

  // A fresh host's first seal leaves nothing aside: the only plain file
  // there was the daemon's own empty one.
  base::TempDir fresh;
  auto s3 = std::move(*Store::New(fresh.Join("config.yaml"), kProfiles, kQuarantine));
  events.clear();
  watch(*s3);
  ASSERT_TRUE(s3->AttachKeychain(kc));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(base::FileExists(fresh.Join("config.yaml")));
  EXPECT_TRUE(SetAsidePaths(fresh.Join("config.yaml")).empty());

  // A guard that cannot protect the new name keeps the file where it is.
  base::TempDir refused;
  const std::string rp = refused.Join("config.yaml");
  write(rp, "trust: [/opt/kept]\n");
  auto s4 = std::move(*Store::New(rp, kProfiles, kQuarantine));
  s4->OnSetAside({[](const std::string&) { return base::Status(base::Fail("quarantine map full")); }, nullptr});
  ASSERT_TRUE(s4->AttachKeychain(kc));
  EXPECT_EQ(read(rp), "trust: [/opt/kept]\n");
  EXPECT_TRUE(SetAsidePaths(rp).empty());
}

// Files in dir other than the ones named: what a save left behind.
std::vector<std::string> strays(const std::string& dir, std::vector<std::string> known) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An operator's editor saves by writing a temporary and renaming it over
// config.yaml. A save that lands while an admin edit is being written is
// never lost: before the edit's last compare, the edit is refused; between
// that compare and the edit's rename, the editor's file is kept beside.
TEST(Store, EditorSavesDuringAnEditAreKept) {
  constexpr std::string_view kStart = "# by hand\ntrust:\n  - /usr/bin/git\n";
  const std::string editor = "# the editor's save\ntrust:\n  - /usr/bin/git\n  - /opt/editor\n";
  struct Case {
    const char* name;
    bool file_at_start;
    detail::SaveStep at;
    bool refused;  // else: the edit is in force and the editor's file kept beside
  } cases[] = {
      {"before the last compare", true, detail::SaveStep::kWritten, true},
      {"between the compare and the rename", true, detail::SaveStep::kCompared, false},
      {"created between the compare and the rename", false, detail::SaveStep::kCompared, true},
      // The editor's file is in force, and the edit says it is not.
      {"after the rename", true, detail::SaveStep::kReplaced, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir tmp;
    const std::string p = tmp.Join("config.yaml");
    if (c.file_at_start) write(p, kStart);
    auto s = std::move(*Store::New(p, kProfiles, kQuarantine));
    std::vector<std::string> displaced;
    s->OnDisplaced([&](const std::string& to) { displaced.push_back(to); });
    int saves = 0;
    s->SetSaveStepForTesting([&](detail::SaveStep step) {
      if (step == c.at && saves++ == 0) write(p, editor);
    });
    auto st = s->Mutate([](Config& d) {
      d.Trust.push_back("/opt/admin");
      return base::Ok();
    });
    ASSERT_EQ(saves, 1);
    if (c.refused) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(c.at == detail::SaveStep::kReplaced ? kErrReplacedAfterSave : kErrChangedOnDisk))
          << st.error().message();
      EXPECT_EQ(read(p), editor);
      EXPECT_TRUE(displaced.empty());
      EXPECT_EQ(strays(tmp.path(), {"config.yaml"}), std::vector<std::string>{});
      // The next edit starts from the editor's file.
      ASSERT_TRUE(s->Mutate([](Config& d) {
        d.Trust.push_back("/opt/admin");
        return base::Ok();
      }));
      EXPECT_EQ((**Load(p)).Trust, (std::vector<std::string>{"/usr/bin/git", "/opt/editor", "/opt/admin"}));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ((**Load(p)).Trust, (std::vector<std::string>{"/usr/bin/git", "/opt/admin"}));
    EXPECT_EQ(s->Snapshot().config->Trust, (std::vector<std::string>{"/usr/bin/git", "/opt/admin"}));
    ASSERT_EQ(displaced.size(), 1u);
    EXPECT_TRUE(displaced[0].starts_with(p + std::string(kDisplacedInfix))) << displaced[0];
    EXPECT_EQ(read(displaced[0]), editor);
    EXPECT_EQ(strays(tmp.path(), {"config.yaml", base::BaseName(displaced[0])}), std::vector<std::string>{});
  }
}

// A config.yaml that is a symbolic link stays one: the file it names gets
// every edit, and the operator's later edits there are read.
TEST(Store, SymlinkedConfigIsEditedAtItsTarget) {
  base::TempDir tmp;
  ASSERT_TRUE(base::MakeDirs(tmp.Join("state"), 0700));
  ASSERT_TRUE(base::MakeDirs(tmp.Join("etc"), 0700));
  const std::string p = tmp.Join("state/config.yaml"), target = tmp.Join("etc/quorvance.yaml");
  write(target, "# kept in /etc\ntrust:\n  - /usr/bin/git\n");
  ASSERT_EQ(::symlink("../etc/quorvance.yaml", p.c_str()), 0);
  auto s = std::move(*Store::New(p, kProfiles, kQuarantine));
  auto isLink = [&] {
    struct stat st{};
    char buf[256] = {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::readlink(p.c_str(), buf, sizeof buf - 1) > 0 &&
           std::string(buf) == "../etc/quorvance.yaml";
  };
  ASSERT_TRUE(s->CheckEditable());
  ASSERT_TRUE(s->Mutate([](Config& d) {
    d.Trust.push_back("/opt/first");
    return base::Ok();
  }));
  EXPECT_TRUE(isLink());
  EXPECT_EQ(read(target), "# kept in /etc\ntrust:\n  - /usr/bin/git\n  - /opt/first\n");
  // Edited by hand at the target, then through the store again.
  write(target, read(target) + "quarantine:\n  - /srv/keys\n");
  ASSERT_TRUE(s->Mutate([](Config& d) {
    d.Trust.push_back("/opt/second");
    return base::Ok();
  }));
  EXPECT_TRUE(isLink());
  EXPECT_EQ((**Load(target)).Trust, (std::vector<std::string>{"/usr/bin/git", "/opt/first", "/opt/second"}));
  EXPECT_EQ(s->Snapshot().resolved.QuarantinePaths, std::vector<std::string>{"/srv/keys"});
  EXPECT_EQ(strays(tmp.Join("state"), {"config.yaml"}), std::vector<std::string>{});
  EXPECT_EQ(strays(tmp.Join("etc"), {"quorvance.yaml"}), std::vector<std::string>{});

  // A link to nothing is refused with what to do, before and at the edit.
  ASSERT_EQ(::unlink(target.c_str()), 0);
  ASSERT_TRUE(s->Reload());
  const std::string want = p + " is a symbolic link to a file that does not exist: create that file, or remove the link";
  auto checked = s->CheckEditable();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), want);
  auto st = s->Mutate([](Config& d) {
    d.Trust.push_back("/opt/third");
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), want);
  EXPECT_TRUE(isLink());
  EXPECT_FALSE(base::FileExists(target));
}

// The check before an operator is asked to confirm an edit: it refuses what
// the edit would refuse, says why, and changes nothing.
TEST(Store, CheckEditableRefusesWhatTheEditWould) {
  constexpr std::string_view kStart = "trust:\n  - /usr/bin/git\n";
  struct Case {
    const char* name;
    std::string hand;  // empty: the file is left as read
    std::string why;   // empty: editable
  } cases[] = {
      {"unchanged", "", ""},
      {"changed by hand, loads", "trust:\n  - /opt/by-hand\n", ""},
      {"no longer parses", "quarantine: [/srv/keys\n", "load config: parse "},
      {"unknown profile", "profiles: [nope]\n", "resolve config: unknown profile \"nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir tmp;
    const std::string p = tmp.Join("config.yaml");
    write(p, kStart);
    auto s = std::move(*Store::New(p, kProfiles, kQuarantine));
    int callbacks = 0;
    s->OnChange([&](const Resolved&) {
      ++callbacks;
      return base::Ok();
    });
    if (!c.hand.empty()) write(p, c.hand);
    auto st = s->CheckEditable();
    // Nothing is taken in or written by the check.
    EXPECT_EQ(s->Snapshot().config->Trust, std::vector<std::string>{"/usr/bin/git"});
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(read(p), c.hand.empty() ? std::string(kStart) : c.hand);
    if (c.why.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrChangedOnDisk));
    EXPECT_TRUE(st.error().message().starts_with(
        "config.yaml changed on disk since the daemon read it and cannot be taken in (" + c.why))
        << st.error().message();
    EXPECT_TRUE(st.error().message().ends_with("): mend the file, then reload it")) << st.error().message();
    // The edit itself refuses with the same words.
    auto edit = s->Mutate([](Config& d) {
      d.Trust.push_back("/opt/new");
      return base::Ok();
    });
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error().message(), st.error().message());
  }
  // Sealed mode edits the bundle, whatever config.yaml holds.
  base::TempDir tmp;
  const std::string p = tmp.Join("config.yaml");
  auto s = std::move(*Store::New(p, kProfiles, kQuarantine));
  ASSERT_TRUE(s->AttachKeychain(keychain('a')));
  write(p, "quarantine: [/srv/keys\n");
  EXPECT_TRUE(s->CheckEditable());
}

// A reload on a sealed host treats a plain config.yaml as a start does: it
// is set aside, owner-only, and the result says whether it held anything
// the sealed configuration does not.
TEST(Store, SealedReloadSetsAPlainFileAside) {
  base::TempDir tmp;
  const std::string p = tmp.Join("config.yaml");
  write(p, "# sealed at the first start\ntrust:\n  - /opt/first\n");
  auto s = std::move(*Store::New(p, kProfiles, kQuarantine));
  std::vector<Store::SetAside> told;
  s->OnSetAside({nullptr, [&](const Store::SetAside& a) { told.push_back(a); }});
  ASSERT_TRUE(s->AttachKeychain(keychain('a')));
  // The first seal's file is what was sealed.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].sealed);
  told.clear();

  using What = Store::SetAside::What;
  struct Case {
    const char* name;
    std::optional<std::string> plain;  // nullopt: none
    What what;
    bool sealed;
  } cases[] = {
      {"hand-written", "trust:\n  - /opt/by-hand\n", What::kMoved, false},
      {"none", std::nullopt, What::kNone, false},
      {"a copy of the sealed document", "trust: [/opt/first]\n", What::kMoved, true},
      {"no longer parses", "trust: [/opt\n", What::kMoved, false},
      {"the daemon's own empty document", MarshalYAML(Config{}), What::kRemoved, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    if (c.plain) {
      write(p, *c.plain);
      ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    }
    const size_t before = SetAsidePaths(p).size();
    auto r = s->ReloadFromDisk();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->sealed);
    EXPECT_EQ(r->aside.what, c.what);
    EXPECT_EQ(r->aside.sealed, c.sealed);
    EXPECT_FALSE(base::FileExists(p));
    EXPECT_EQ(s->Snapshot().config->Trust, std::vector<std::string>{"/opt/first"});
    if (c.what != What::kMoved) {
      EXPECT_EQ(SetAsidePaths(p).size(), before);
      EXPECT_TRUE(told.empty());
      continue;
    }
    EXPECT_EQ(SetAsidePaths(p).size(), before + 1);
    EXPECT_EQ(read(r->aside.to), *c.plain);
    EXPECT_EQ(modeOf(r->aside.to), 0600u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].to, r->aside.to);
  }
  // A plain store's reload reads the file and sets nothing aside.
  base::TempDir plain_dir;
  write(plain_dir.Join("config.yaml"), "trust: [/opt/plain]\n");
  auto plain = std::move(*Store::New(plain_dir.Join("config.yaml"), kProfiles, kQuarantine));
  auto r = plain->ReloadFromDisk();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->sealed);
  EXPECT_EQ(r->aside.what, What::kNone);
  EXPECT_TRUE(base::FileExists(plain_dir.Join("config.yaml")));
}

}  // namespace
}  // namespace quorvance::config
