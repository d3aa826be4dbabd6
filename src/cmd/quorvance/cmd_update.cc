// `quorvance update`: lists releases relative to the running version and
// installs a chosen release whose signed checksums verify.

#include <cstdio>

#include "base/flags.h"
#include "base/strings.h"
#include "cmd/quorvance/commands.h"
#include "update/apply.h"
#include "update/releases.h"
#include "update/version.h"

namespace quorvance::cmd {
namespace {

using namespace std::chrono_literals;

// Goes to stdout with status 0 when help is asked for, and to stderr with status 2 when the
// command word is missing or unknown.
constexpr std::string_view kUpdateUsage =
    "quorvance update — check or apply a release\n"
    "\n"
    "USAGE:\n"
    "    quorvance update check                     list available releases relative to current\n"
    "    quorvance update --apply <version>         fetch and install a specific version\n"
    "\n"
    "EXAMPLES:\n"
    "    quorvance update check\n"
    "    quorvance update --apply v3.14.0           # upgrade\n"
    "    quorvance update --apply v3.13.0           # downgrade\n"
    "\n"
    "Behaviour by install method:\n"
    "  apt / dnf / rpm  : prints the package-manager command (we never fight the package DB)\n"
    "  tarball          : downloads, verifies the signed sha256 list, atomically replaces the binary\n";

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The message is formatted first and handed to Die as an argument, so braces inside an error text
// or a tag are not read as format fields. Because it does not return, callers may use a result
// right after checking it here.
template <class... T>
[[noreturn]] void fatal(fmt::format_string<T...> f, T&&... args) {
  Die("quorvance update: {}", fmt::format(f, std::forward<T>(args)...));
}

void printRelease(const update::Release& r) {
  out(fmt::format("  {}   ({})\n", update::SafeText(r.tag_name), update::ReleaseDate(r)));
}

// Splits the fetched releases by how they compare with the running version and prints each group,
// keeping the fetched order. A release equal to the running version lands in no group.
int runUpdateCheck(const Args& args) {
  base::FlagSet fs("quorvance update check");
  fs.ParseOrExit(args);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto rels = update::FetchReleases(ctx, update::Settings::FromEnv());
  // Called before the result is checked, because fatal would leave without reaching it.
  cancel();
  if (!rels) fatal("fetch releases: {}", rels.error().message());
  if (rels->empty()) fatal("no releases found");
  auto inst = update::DetectInstallMethod();
  // A failed detection does not stop the listing: the method becomes kUnknown and the path prints
  // empty. runUpdateApply, which has to replace a file, treats the same failure as fatal.
  update::InstallMethod method = inst ? inst->method : update::InstallMethod::kUnknown;

  // The first entry is taken as the newest, so this relies on the order FetchReleases returns. The
  // empty list was refused above.
  const auto& newest = rels->front();
  out(fmt::format("Current version : {}\n", kVersion));
  out(fmt::format("Newest release  : {}   (released {})\n", update::SafeText(newest.tag_name),
                  update::ReleaseDate(newest)));
  out(fmt::format("Install method  : {}   ({})\n\n", update::String(method), inst ? inst->path : ""));

  // A tag that is not a plain version is never ranked, recommended or put
  // into a command: it is only listed.
  std::vector<const update::Release*> newer, older, other;
  for (const auto& r : *rels) {
    if (!update::IsVersionTag(r.tag_name)) {
      other.push_back(&r);
      continue;
    }
    // The running version is the left operand, so a negative result means the tag is newer:
    // running v3.13.0 against tag v3.14.0 goes to `newer`.
    auto c = update::CompareVersions(kVersion, r.tag_name);
    if (!c) {
      other.push_back(&r);
    } else if (*c < 0) {
      newer.push_back(&r);
    } else if (*c > 0) {
      older.push_back(&r);
    }
  }
  if (!newer.empty()) {
    out(fmt::format("Newer ({}):\n", newer.size()));
    for (const auto* r : newer) printRelease(*r);
    // The tag is printed without SafeText because only tags that passed IsVersionTag reach this
    // list.
    out(fmt::format("\nTo upgrade to {}:\n  {}\n", newer.front()->tag_name,
                    update::UpgradeCommand(method, newer.front()->tag_name)));
  } else {
    out("You're on the newest release.\n");
  }
  if (!older.empty()) {
    out(fmt::format("\nOlder ({}) — available for downgrade:\n", older.size()));
    for (const auto* r : older) printRelease(*r);
  }
  if (!other.empty()) {
    out(fmt::format("\nOther tags ({}):\n", other.size()));
    for (const auto* r : other) printRelease(*r);
  }
  (void)update::WriteCache(update::Cache{.latest_tag = newest.tag_name, .checked_at = base::Now()});
  return 0;
}

// Checks the version fully before touching the system, then either prints the package manager's
// command or replaces the binary in place. Taken by value because a missing "v" is added to it.
int runUpdateApply(std::string version) {
  // Must come before the prefix step: "--yes" would otherwise become "v--yes" and be reported as a
  // bad version instead of a misplaced flag.
  if (version.starts_with('-')) {
    fatal("expected a version like {}, got a flag ({}).\n  Usage: quorvance update --apply <version>", kVersion,
          base::Quote(update::SafeText(version)));
  }
  // Both spellings work: "3.14.0" becomes "v3.14.0", while "v3.14.0" stays as it is.
  if (!version.starts_with('v')) version = "v" + version;
  // Comparing the version with itself serves as a parse check; the order is ignored and only the
  // error text is used.
  if (auto c = update::CompareVersions(version, version); !c) {
    fatal("invalid version {}: {}", base::Quote(update::SafeText(version)), update::SafeText(c.error().message()));
  }
  // The same test that `check` applies to tags, since this string goes into a printed command or
  // the download.
  if (!update::IsVersionTag(version)) {
    fatal("invalid version {}: not a release version", base::Quote(update::SafeText(version)));
  }
  auto inst = update::DetectInstallMethod();
  if (!inst) fatal("detect install method: {}", inst.error().message());
  out(fmt::format("Detected install method: {}\n", update::String(inst->method)));
  out(fmt::format("Binary path           : {}\n", inst->path));
  out(fmt::format("Target version        : {}\n\n", version));
  switch (inst->method) {
    case update::InstallMethod::kApt:
    case update::InstallMethod::kRpm:
    case update::InstallMethod::kHomebrew:
      out("This binary is managed by a package manager.\nRun:\n");
      out(fmt::format("  {}\n", update::UpgradeCommand(inst->method, version)));
      // Status 0 here means the command was shown; nothing has been installed.
      return 0;
    case update::InstallMethod::kTarball:
      break;
    default:
      fatal("unknown install method");
  }
  out(fmt::format("Downloading {}, verifying signed sha256 list, replacing {} …\n", version, inst->path));
  // Stdout may be buffered, so without the flush the progress line could stay hidden until the
  // download ends.
  std::fflush(stdout);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300s);
  auto st = update::ApplyTarball(ctx, update::Settings::FromEnv(), version, inst->path);
  cancel();
  // Whole: each part of an apply error is bounded where it is made, and a
  // cut would lose the computed digest of a mismatch.
  if (!st) fatal("apply: {}", update::SafeText(st.error().message(), 0));
  out("Done. Verify with: quorvance version\n");
  return 0;
}

}  // namespace

int RunUpdate(const Args& args) {
  if (args.empty()) {
    std::fwrite(kUpdateUsage.data(), 1, kUpdateUsage.size(), stderr);
    return 2;
  }
  const std::string& word = args[0];
  if (IsHelpWord(word)) {
    out(kUpdateUsage);
    return 0;
  }
  // Drops the word "check" itself, so the flag set parses just what follows it.
  if (word == "check") return runUpdateCheck(Args(args.begin() + 1, args.end()));
  if (word == "apply" || word == "--apply") {
    // Tested before runUpdateApply sees the argument, which would refuse a leading "-" as a
    // misplaced flag.
    if (args.size() >= 2 && IsHelpFlag(args[1])) {
      out(kUpdateUsage);
      return 0;
    }
    if (args.size() < 2) fatal("usage: quorvance update --apply <version>");
    return runUpdateApply(args[1]);
  }
  std::string msg = fmt::format("unknown subcommand: {}\n\n", update::SafeText(word));
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fwrite(kUpdateUsage.data(), 1, kUpdateUsage.size(), stderr);
  return 2;
}

}  // namespace quorvance::cmd
