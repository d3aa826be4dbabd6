// `config show` through the real binary.

#include <gtest/gtest.h>

#include <map>

#include "audit/log.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "runner.h"
#include "crypto/crypto.h"

namespace quorvance::it_config_show {
namespace {

using testing::kBinary;
using testing::Runner;

// Places one config where the environment variable points and the other under the home directory,
// then checks that each section's source line names the file its values came from.
TEST(ConfigCommand, ShowNamesTheSourceOfEachConfig) {
  Runner run;
  // Only QUORVANCE_SERVE_CONFIG, passed to each run that needs it, leads to this file. The bridge
  // config below gets no such variable and has to be found at its path under home.
  const std::string serve = run.home.Join("serve-custom.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(serve, "broker_addr: 127.0.0.1:9999\nenforcer: noop\nprofile: [dev]\n"));
  const std::string userBridge = run.home.Join(".config/quorvance/bridge.yaml");
  ASSERT_TRUE(base::MakeDirs(base::DirName(userBridge), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(userBridge, "admin_listen: 127.0.0.1:8000\nconnect:\n  - host-a:7424\n"));

  auto all = run({"config", "show"}, {{"QUORVANCE_SERVE_CONFIG", serve}});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // Matching from the first byte also fixes the order: the bridge section leads, and the serve
  // section follows after one blank line.
  EXPECT_TRUE(all.out.starts_with("# bridge\n# source: " + userBridge + "\n")) << all.out;
  EXPECT_NE(all.out.find("admin_listen: 127.0.0.1:8000\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("host-a:7424"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("\n\n# serve\n# source: " + serve + "\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("broker_addr: 127.0.0.1:9999\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("auth_addr: localhost:7425\n"), std::string::npos) << all.out;  // default filled
  EXPECT_NE(all.out.find("enforcer: noop\n"), std::string::npos) << all.out;

  // The scope is given in upper case on purpose: it must be accepted, while the section header
  // still prints in lower case.
  auto serveOnly = run({"config", "show", "--scope", "SERVE"}, {{"QUORVANCE_SERVE_CONFIG", serve}});
  EXPECT_EQ(serveOnly.exit_code, 0);
  EXPECT_TRUE(serveOnly.out.starts_with("# serve\n")) << serveOnly.out;
  EXPECT_EQ(serveOnly.out.find("# bridge"), std::string::npos);

  // No file for the bridge: defaults only.
  Runner bare;
  // This form, one dash and an equals sign, must work like the two-word --scope above. The fresh
  // Runner matters, since the first one's home holds a bridge.yaml that would give port 8000
  // instead of the default 7422.
  auto defaults = bare({"config", "show", "-scope=bridge"});
  EXPECT_EQ(defaults.exit_code, 0) << defaults.err;
  EXPECT_TRUE(defaults.out.starts_with("# bridge\n# source: (no file found — defaults only)\n"
                                       "admin_listen: 127.0.0.1:7422\n"))
      << defaults.out;
}

// Exit statuses tell the failures apart: 2 for a wrong command line, 1 for a config that cannot be
// loaded. Help that was asked for exits 0 and goes to standard output, whereas a bare `config`
// prints its usage on standard error with 2.
TEST(ConfigCommand, UsageAndErrors) {
  Runner run;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    // Compared as prefixes, so wording after them, such as the reason following "serve config: ",
    // may change freely.
    std::string out_prefix, err_prefix;
  } cases[] = {
      {{"config"}, {}, 2, "", "quorvance config — inspect operator-facing launch configs\n\nUSAGE:\n"},
      {{"config", "help"}, {}, 0, "quorvance config — inspect operator-facing launch configs\n", ""},
      {{"config", "--help"}, {}, 0, "quorvance config — inspect operator-facing launch configs\n", ""},
      {{"config", "list"}, {}, 2, "", "quorvance config: unknown subcommand \"list\"\n\nquorvance config — "},
      {{"config", "show", "--scope", "Everything"}, {}, 2, "",
       "quorvance config show: unknown scope \"Everything\" (want: bridge | serve | all)\n"},
      {{"config", "show", "--scope", "serve"}, {{"QUORVANCE_SERVE_CONFIG", "/nonexistent/serve.yaml"}}, 1, "",
       "quorvance config show: serve config: "},
  };
  // Failure messages name a case by its last argument, so every row needs at least one.
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.status) << c.args.back() << "\n" << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << c.args.back() << "\n" << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << c.args.back() << "\n" << r.err;
  }
  // The table checks only how the help begins; this pins its last line, so text cut short would
  // fail.
  auto help = run({"config", "help"});
  EXPECT_TRUE(help.out.ends_with("Missing file = built-in defaults.\n"))
      << help.out;
}



}  // namespace
}  // namespace quorvance::it_config_show
