/*
 * Fetches the list of published releases and tells the user when the running version is older than
 * the first of them, with an upgrade command that suits the installation. MaybeWarn drives this:
 * it uses the tag cached on disk if that is at most a day old, and otherwise goes through
 * FetchLatest, FetchReleases and HttpGet and caches what it learns. Addresses and keys come from
 * Settings::FromEnv, where environment variables are combined with values set at build time.
 */
#include "update/releases.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include "base/jsonlib.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "crypto/crypto.h"
#include "net/http_client.h"
#include "update/internal.h"
#include "update/version.h"

#ifndef QV_RELEASES_URL
// Applies only when the build defines no address; a non-empty environment variable overrides
// either one in FromEnv.
#define QV_RELEASES_URL ""
#endif
#ifndef QV_DOWNLOAD_URL
#define QV_DOWNLOAD_URL ""
#endif
#ifndef QV_RELEASE_KEY
// Unlike the addresses, a key set at build time is not replaced by the environment: FromEnv adds
// the keys listed there to it.
#define QV_RELEASE_KEY ""
#endif

namespace quorvance::update {
namespace {

using namespace std::chrono_literals;

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Text that does not decode, or decodes to the wrong length, is skipped without an error, so one
// mistyped key does not disable the others. Duplicates are compared as decoded bytes.
void addKey(std::vector<std::string>& keys, std::string_view b64) {
  auto k = base::Base64Decode(base::TrimSpace(b64));
  if (k && k->size() == crypto::kEd25519PublicKeySize &&
      std::find(keys.begin(), keys.end(), *k) == keys.end()) {
    keys.push_back(std::move(*k));
  }
}

// Absent, null and wrongly typed members all give "". decodeReleases rules out wrong types with
// checkType first; ReadCache relies on the leniency.
std::string stringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Type errors decode as an error rather than a guessed value.
base::Status checkType(const nlohmann::json& j, const char* key, nlohmann::json::value_t want) {
  // Null passes as absent, so "name": null is accepted, while "draft": "yes" is an error. Without
  // this check boolMember would read that draft as false and list it.
  auto it = j.find(key);
  if (it == j.end() || it->is_null() || it->type() == want) return base::Ok();
  return base::Fail(fmt::format("field {}: wrong type", key));
}

// One malformed entry fails the whole list. Entries keep the order in which they were served,
// which FetchLatest depends on.
base::Result<std::vector<Release>> decodeReleases(std::string_view body) {
  if (!base::JsonNestingWithin(body, 16)) return base::Fail("nesting too deep");
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail("not JSON");
  if (!j.is_array()) return base::Fail("not an array of releases");
  std::vector<Release> out;
  for (const auto& r : j) {
    if (!r.is_object()) return base::Fail("release is not an object");
    using T = nlohmann::json::value_t;
    for (auto [k, t] : {std::pair{"tag_name", T::string}, {"name", T::string}, {"html_url", T::string},
                        {"published_at", T::string}, {"draft", T::boolean}, {"prerelease", T::boolean}}) {
      if (auto st = checkType(r, k, t); !st) return base::Fail(st.error());
    }
    Release rel{.tag_name = stringMember(r, "tag_name"),
                .name = stringMember(r, "name"),
                .draft = boolMember(r, "draft"),
                .prerelease = boolMember(r, "prerelease"),
                .html_url = stringMember(r, "html_url"),
                .published_at = stringMember(r, "published_at")};
    if (!rel.published_at.empty() && !base::ParseRFC3339(rel.published_at)) {
      return base::Fail("published_at: not an RFC 3339 time");
    }
    // Drafts and prereleases are dropped only after their fields were checked, so a malformed
    // draft still fails the list.
    if (!rel.draft && !rel.prerelease) out.push_back(std::move(rel));
  }
  return out;
}

// XDG_CACHE_HOME comes first, then .cache under HOME; with neither set there is no cache and both
// ReadCache and WriteCache fail.
base::Result<std::string> cachePath() {
  std::string dir = envOr("XDG_CACHE_HOME", "");
  if (dir.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return base::Fail("no user cache directory");
    dir = base::JoinPath(home, ".cache");
  }
  return base::JoinPath(base::JoinPath(dir, "quorvance"), "update-check.json");
}

void printWarn(std::FILE* out, std::string_view current, std::string_view latest) {
  auto inst = DetectInstallMethod();
  // If detection fails, the unknown method selects the default command in UpgradeCommand.
  InstallMethod m = inst ? inst->method : InstallMethod::kUnknown;
  std::string text = fmt::format("\nUpdate available: {} → {}\nRun: {}\n", SafeText(current), SafeText(latest),
                                 UpgradeCommand(m, latest));
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Whether the running version is older than a tag that may be recommended.
bool olderThan(std::string_view current, std::string_view tag) {
  // The tag ends up in a command the user is told to run, so one that IsVersionTag refuses is
  // never recommended. Versions that cannot be compared count as not older.
  if (!IsVersionTag(tag)) return false;
  auto c = CompareVersions(current, tag);
  return c && *c < 0;
}

}  // namespace

namespace detail {

base::Result<std::string> HttpGet(const base::Context& ctx, const Settings& s, const std::string& url,
                                  size_t max_bytes, base::Duration limit,
                                  const std::map<std::string, std::string>& headers) {
  if (url.empty()) return base::Fail("no address configured");
  // The request gets the shorter of limit and the time left in ctx: under MaybeWarn's 2 s context
  // the 30 s of FetchReleases shrink to 2 s at most. An expired deadline fails before any request
  // is made.
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<base::Duration>(*d - base::Clock::now());
    if (left <= base::Duration::zero()) return base::Fail(ctx.Err());
    limit = std::min(limit, left);
  }
  net::HttpRequest req{.url = url, .headers = headers, .timeout = limit};
  if (!req.headers.contains("User-Agent")) req.headers["User-Agent"] = "quorvance-update";
  // Lets a cancelled ctx end the transfer before the timeout. ctx is captured by reference, so req
  // must not outlive this call.
  req.cancelled = [&ctx] { return ctx.Done(); };
  req.max_response_bytes = max_bytes;
  req.ca_file = s.ca_file;
  req.follow_redirects = true;
  auto r = net::Do(req);
  if (!r) return base::Fail(r.error());
  // FetchReleases recognises status failures by the "HTTP " at the start of this message; keep the
  // two in step.
  if (r->status != 200) return base::Fail(fmt::format("HTTP {}", r->status));
  return std::move(r->body);
}

}  // namespace detail

Settings Settings::FromEnv() {
  Settings s{.releases_url = envOr("QUORVANCE_RELEASES_URL", QV_RELEASES_URL),
             .download_url = envOr("QUORVANCE_DOWNLOAD_URL", QV_DOWNLOAD_URL),
             .ca_file = envOr("QUORVANCE_RELEASE_CA", "")};
  while (s.download_url.ends_with('/')) s.download_url.pop_back();
  // The built-in key goes in first, then those from the comma-separated variable; addKey drops
  // repeats between them.
  addKey(s.keys, QV_RELEASE_KEY);
  for (const auto& k : base::Split(envOr("QUORVANCE_RELEASE_KEYS", ""), ",")) addKey(s.keys, k);
  return s;
}

base::Result<std::vector<Release>> FetchReleases(const base::Context& ctx, const Settings& s) {
  std::string url = s.releases_url;
  // An address that already has a query gets "&per_page=50", another "?per_page=50". An empty one
  // stays empty so that HttpGet can report the missing address. No further pages are requested.
  if (!url.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("per_page=50");
  auto body = detail::HttpGet(ctx, s, url, kMaxReleasesBytes, 30s,
                              {{"Accept", "application/vnd.github+json"}, {"User-Agent", "quorvance-update-check"}});
  if (!body) {
    if (body.error().message().starts_with("HTTP ")) return base::Fail("releases API: " + body.error().message());
    return base::Wrap(body.error(), "releases API");
  }
  auto rels = decodeReleases(*body);
  if (!rels) return base::Wrap(rels.error(), "decode releases");
  return rels;
}

// Takes the first entry as served, without comparing versions. "no releases found" is also the
// answer when the list held nothing but drafts and prereleases.
base::Result<Release> FetchLatest(const base::Context& ctx, const Settings& s) {
  auto rels = FetchReleases(ctx, s);
  if (!rels) return base::Fail(rels.error());
  if (rels->empty()) return base::Fail("no releases found");
  return rels->front();
}

std::string_view String(InstallMethod m) {
  switch (m) {
    case InstallMethod::kApt:
      return "apt";
    case InstallMethod::kRpm:
      return "dnf/rpm";
    case InstallMethod::kHomebrew:
      return "homebrew";
    case InstallMethod::kTarball:
      return "tarball";
    default:
      return "unknown";
  }
}

base::Result<Installed> DetectInstallMethod() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Fail("cannot find the running executable");
  // readlink does not terminate the buffer, so the length it returned bounds the string.
  std::string path(buf, static_cast<size_t>(n));
  auto owns = [&](const char* prog, const char* flag) {
    if (base::LookPath(prog).empty()) return false;
    // Ownership is judged by the exit status alone. A missing tool, a failed start or a timeout
    // counts as not owned, and a path that neither package manager claims is taken for a tarball
    // install.
    auto r = base::RunProcess(
        base::RunOptions{.argv = {prog, flag, path}, .timeout = 10s, .max_output = 64 << 10});
    return r && r->ok();
  };
  if (owns("dpkg", "-S")) return Installed{InstallMethod::kApt, path};
  if (owns("rpm", "-qf")) return Installed{InstallMethod::kRpm, path};
  return Installed{InstallMethod::kTarball, path};
}

std::string UpgradeCommand(InstallMethod m, std::string_view version) {
  // Package managers get the version without its prefix, so "v1.4.0" becomes "quorvance=1.4.0" for
  // apt; the default command keeps the tag as given.
  std::string_view bare = version.starts_with('v') ? version.substr(1) : version;
  switch (m) {
    case InstallMethod::kApt:
      return fmt::format("sudo apt update && sudo apt install --only-upgrade quorvance={}", bare);
    case InstallMethod::kRpm:
      return fmt::format("sudo dnf install quorvance-{}", bare);
    case InstallMethod::kHomebrew:
      return "brew upgrade quorvance   # brew doesn't pin to a specific tag";
    default:
      return fmt::format("quorvance update --apply {}", version);
  }
}

// Fails only when there is no cache location. A missing, oversized, malformed or outdated file
// gives an empty optional, so callers have to test both levels.
base::Result<std::optional<Cache>> ReadCache() {
  auto p = cachePath();
  if (!p) return base::Fail(p.error());
  auto text = base::ReadFile(*p);
  if (!text || text->size() > (64 << 10)) return std::optional<Cache>{};
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::optional<Cache>{};
  auto at = base::ParseRFC3339(stringMember(j, "checked_at"));
  if (!at) return std::optional<Cache>{};
  auto age = base::Now() - *at;
  if (age > std::chrono::hours(24)) return std::optional<Cache>{};
  return std::optional<Cache>{Cache{.latest_tag = stringMember(j, "latest_tag"), .checked_at = *at}};
}

base::Status WriteCache(const Cache& c) {
  auto p = cachePath();
  if (!p) return base::Fail(p.error());
  if (auto st = base::MakeDirs(base::DirName(*p), 0755); !st) return st;
  nlohmann::json j{{"latest_tag", c.latest_tag}, {"checked_at", base::FormatRFC3339Nano(c.checked_at)}};
  // The atomic write keeps another process from reading a half-written cache.
  return base::WriteFileAtomic(*p, j.dump(2) + "\n", 0644);
}

void MaybeWarn(std::FILE* out, std::string_view current) {
  const char* off = std::getenv("QUORVANCE_NO_UPDATE_CHECK");
  if ((off && std::string_view(off) == "1") || current.empty() || current == "dev") return;
  // A fresh cached tag settles the matter even if it is not newer, so with a working cache the
  // network is asked about once a day.
  if (auto c = ReadCache(); c && *c && !(*c)->latest_tag.empty()) {
    if (olderThan(current, (*c)->latest_tag)) printWarn(out, current, (*c)->latest_tag);
    return;
  }
  // Limits how long a command can be held up by the lookup. A failed lookup is silent and is not
  // cached, so the next run tries again.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  auto latest = FetchLatest(ctx, Settings::FromEnv());
  cancel();
  if (!latest) return;
  (void)WriteCache(Cache{.latest_tag = latest->tag_name, .checked_at = base::Now()});
  if (olderThan(current, latest->tag_name)) printWarn(out, current, latest->tag_name);
}

std::string ReleaseDate(const Release& r) {
  // The first ten characters of an RFC 3339 time are its date; anything shorter, such as a missing
  // time, is returned whole.
  if (r.published_at.size() < 10) return SafeText(r.published_at);
  return SafeText(std::string_view(r.published_at).substr(0, 10));
}

}  // namespace quorvance::update
