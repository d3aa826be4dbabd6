/*
 * Turns trust, quarantine and profile requests into edits of the configuration document, and
 * builds lists that pair each target with its sources. A target is checked and normalized before
 * it is looked up, so lookups compare the same spelling that gets stored. Removal first asks a
 * snapshot whether the target is in force, then edits inside Mutate: the document's own entry is
 * dropped, or a negative entry is written when the target comes from elsewhere. The edit callbacks
 * return their errors before they touch the document.
 */
#include "admin/core/policy.h"

#include <algorithm>
#include <map>

namespace quorvance::admin::core {
namespace {

// Compares whole strings, so an entry "/a" does not cover "/a/b".
bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Erases every equal entry, so a duplicate cannot keep a value in force. The view s must not point
// into v, because erasing moves the strings it is compared with.
void dropAll(std::vector<std::string>& v, std::string_view s) {
  std::erase_if(v, [&](const std::string& x) { return x == s; });
}

// Control characters in a target would reach logs, prompts and the kernel
// maps verbatim; no real path, URL or host name needs them.
bool hasControl(std::string_view s) {
  // The bytes must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fall under the 0x20 test.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A network host:port pair with a non-empty host, split the way network
// addresses are ("[v6]:port" or "host:port" with exactly one colon).
bool hostPortWithHost(std::string_view t) {
  if (t.starts_with('[')) {
    // For "[::1]:8080" the bracket closes at index 4, index 5 must be the colon, and the search
    // for another colon starts at 6, so those inside the brackets do not count. "[]:80" closes at
    // 1 and fails the last test.
    size_t close = t.find(']');
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') return false;
    if (t.find(':', close + 2) != std::string_view::npos) return false;
    if (t.substr(1, close - 1).find_first_of("[]") != std::string_view::npos) return false;
    return close > 1;
  }
  // Splitting at the last colon leaves any extra one in the host, so a bare "::1" gives the host
  // ":" and is refused.
  size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = t.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return false;  // too many colons
  if (t.find_first_of("[]") != std::string_view::npos) return false;
  return !host.empty();
}

// A dotted name must be made of non-empty labels: "..", ".x" and "x." name
// no host and would only be matched by accident.
bool plausibleHostName(std::string_view t) {
  // A bare word such as "git" has no dot and is refused. The dot also proves the view non-empty,
  // which front() and back() below rely on.
  if (t.find('.') == std::string_view::npos) return false;
  if (t.find_first_of("/ \\\t") != std::string_view::npos) return false;
  if (t.front() == '.' || t.back() == '.') return false;
  return t.find("..") == std::string_view::npos;
}

}  // namespace

// Keeps a stack of path elements: "/a/b/../c" pushes a and b, pops b, pushes c and gives "/a/c". A
// relative path would gain a leading slash, so callers test for the slash first.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      // With nothing left to pop, ".." is ignored, which turns "/../../etc" into "/etc".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (auto el : parts) out.append("/").append(el);
  return out.empty() ? "/" : out;
}

bool ValidTrustTarget(std::string_view t) {
  // These limits hold for every form, so they are tested before any form can accept the target.
  if (t.empty() || t.size() > kMaxTargetBytes || hasControl(t)) return false;
  if (t.starts_with('/')) return true;
  if (t.find("://") != std::string_view::npos) return true;
  if (hostPortWithHost(t)) return true;
  return plausibleHostName(t);
}

std::string NormalizeTrustTarget(std::string_view t) {
  // Only paths are rewritten; a URL containing "/../" keeps its spelling, so two spellings of one
  // URL are separate entries.
  if (t.starts_with('/')) return CleanPath(t);
  return std::string(t);
}

base::Result<std::string> CheckTrustTarget(std::string_view t) {
  // The length limit is tested on the raw input. Cleaning an absolute path never lengthens it, so
  // the stored form stays within the limit too.
  if (!ValidTrustTarget(t)) return base::Fail(kErrTrustInvalid);
  return NormalizeTrustTarget(t);
}

base::Result<std::string> CheckQuarantinePath(std::string_view p) {
  if (p.empty() || !p.starts_with('/') || p.size() > kMaxTargetBytes || hasControl(p)) {
    return base::Fail(kErrQuarantineNotAbsolute);
  }
  return CleanPath(p);
}

std::vector<TrustEntry> Trust::List(const base::Context&) const {
  // The ordered map yields each target once, sorted by name, and gathers all its sources. Without
  // a store the view stays empty and just the flag targets are listed.
  std::map<std::string, std::vector<std::string>> by_target;
  config::Store::View view;
  if (store) view = store->Snapshot();
  for (const auto& t : view.resolved.TrustPaths) {
    auto it = view.resolved.Provenance.find(t);
    by_target[t] = it == view.resolved.Provenance.end() ? std::vector<std::string>{} : it->second;
  }
  for (const auto& t : cli_trust) {
    // Flag targets are merged in after the resolved set, so the untrust list has to be applied to
    // them here.
    if (contains(view.resolved.Untrust, t)) continue;
    by_target[t].push_back("cli-flag");
  }
  std::vector<TrustEntry> out;
  out.reserve(by_target.size());
  for (auto& [t, s] : by_target) out.push_back({t, std::move(s)});
  return out;
}

base::Status Trust::Add(const base::Context&, std::string_view target) const {
  auto t = CheckTrustTarget(target);
  if (!t) return base::Fail(t.error());
  return store->Mutate([&](config::Config& c) -> base::Status {
    // Looks at the document's own list alone, so a target trusted through a profile can still be
    // added explicitly.
    if (contains(c.Trust, *t)) return base::Fail(kErrTrustPresent);
    c.Trust.push_back(*t);
    // Clearing the untrust entry in the same edit keeps the target from standing in both lists.
    dropAll(c.Untrust, *t);
    return base::Ok();
  });
}

base::Status Trust::Remove(const base::Context&, std::string_view target) const {
  auto t = CheckTrustTarget(target);
  if (!t) return base::Fail(t.error());
  auto view = store->Snapshot();
  if (!contains(view.resolved.TrustPaths, *t) && !contains(cli_trust, *t)) return base::Fail(kErrTrustAbsent);
  return store->Mutate([&](config::Config& c) -> base::Status {
    // Dropping the document's entry does not untrust a target that a profile also lists; a second
    // Remove then takes the other branch and records it in Untrust.
    if (contains(c.Trust, *t)) {
      dropAll(c.Trust, *t);
    } else if (!contains(c.Untrust, *t)) {
      c.Untrust.push_back(*t);
    }
    return base::Ok();
  });
}

std::vector<QuarantinePathEntry> QuarantinePaths::List(const base::Context&) const {
  std::vector<QuarantinePathEntry> out;
  if (!store) return out;
  auto view = store->Snapshot();
  std::vector<std::string> paths = view.resolved.QuarantinePaths;
  std::sort(paths.begin(), paths.end());
  for (auto& p : paths) {
    auto it = view.resolved.QuarantineProvenance.find(p);
    out.push_back({p, it == view.resolved.QuarantineProvenance.end() ? std::vector<std::string>{} : it->second});
  }
  return out;
}

base::Status QuarantinePaths::Add(const base::Context&, std::string_view path) const {
  auto p = CheckQuarantinePath(path);
  if (!p) return base::Fail(p.error());
  return store->Mutate([&](config::Config& c) -> base::Status {
    if (contains(c.Quarantine, *p)) return base::Fail(kErrQuarantinePresent);
    c.Quarantine.push_back(*p);
    // As with trust, adding a path cancels an earlier removal that was recorded for it.
    dropAll(c.Unquarantine, *p);
    return base::Ok();
  });
}

base::Status QuarantinePaths::Remove(const base::Context&, std::string_view path) const {
  auto p = CheckQuarantinePath(path);
  if (!p) return base::Fail(p.error());
  auto view = store->Snapshot();
  if (!contains(view.resolved.QuarantinePaths, *p)) return base::Fail(kErrQuarantineAbsent);
  return store->Mutate([&](config::Config& c) -> base::Status {
    // A path that comes from a profile has no entry here to drop, so it is masked through
    // Unquarantine instead, at most once.
    if (contains(c.Quarantine, *p)) {
      dropAll(c.Quarantine, *p);
    } else if (!contains(c.Unquarantine, *p)) {
      c.Unquarantine.push_back(*p);
    }
    return base::Ok();
  });
}

ProfilesList Profiles::List(const base::Context&) const {
  ProfilesList l;
  for (const auto& [name, _] : builtin) {
    l.all.push_back(name);
    l.all_meta.push_back({name, "trust"});
  }
  for (const auto& [name, _] : builtin_quarantine) {
    l.all.push_back(name);
    l.all_meta.push_back({name, "quarantine"});
  }
  std::sort(l.all.begin(), l.all.end());
  // The stable sort keeps a name found in both tables as "trust" first, then "quarantine", and
  // keeps all_meta in step with all, index by index.
  std::stable_sort(l.all_meta.begin(), l.all_meta.end(),
                   [](const ProfileMeta& a, const ProfileMeta& b) { return a.name < b.name; });
  if (store) {
    auto view = store->Snapshot();
    // The snapshot may hold no document, in which case nothing is loaded. Loaded names keep
    // document order, trust profiles first.
    if (view.config) {
      for (const auto& n : view.config->Profiles) {
        l.loaded.push_back(n);
        l.loaded_meta.push_back({n, "trust"});
      }
      for (const auto& n : view.config->QuarantineProfiles) {
        l.loaded.push_back(n);
        l.loaded_meta.push_back({n, "quarantine"});
      }
    }
  }
  return l;
}

base::Status Profiles::Add(const base::Context&, const std::string& name) const {
  // The quarantine table wins for a name in both tables; Remove makes the same choice so that it
  // edits the list Add wrote to.
  bool quarantine = builtin_quarantine.contains(name);
  if (!quarantine && !builtin.contains(name)) return base::Fail(kErrProfileUnknown);
  return store->Mutate([&](config::Config& c) -> base::Status {
    auto& list = quarantine ? c.QuarantineProfiles : c.Profiles;
    if (contains(list, name)) return base::Fail(kErrProfileLoaded);
    list.push_back(name);
    return base::Ok();
  });
}

base::Status Profiles::Remove(const base::Context&, const std::string& name) const {
  // A name in neither table is looked for among the trust profiles, so an entry whose profile is
  // no longer built in can still be removed.
  bool quarantine = builtin_quarantine.contains(name);
  return store->Mutate([&](config::Config& c) -> base::Status {
    auto& list = quarantine ? c.QuarantineProfiles : c.Profiles;
    if (!contains(list, name)) return base::Fail(kErrProfileNotLoaded);
    dropAll(list, name);
    return base::Ok();
  });
}

base::Status PolicyFleet::Sync(const base::Context&, const std::vector<std::string>& trust,
                               const std::vector<std::string>& quarantine) const {
  if (!store) return base::Fail("PolicyFleet: config store not wired");
  auto t = config::SplitPolicyValues(trust);
  auto q = config::SplitPolicyValues(quarantine);
  return store->Mutate([&](config::Config& c) -> base::Status {
    // Each sync replaces the whole baseline, so values missing from the new lists disappear and
    // empty lists clear it.
    c.FleetTrust = t.paths;
    c.FleetQuarantine = q.paths;
    // With no hosts on either side the network policy is removed altogether rather than stored
    // with empty lists.
    if (t.hosts.empty() && q.hosts.empty()) {
      c.FleetNetwork.reset();
    } else {
      config::NetworkPolicy n;
      n.Allow = t.hosts;
      n.Deny = q.hosts;
      c.FleetNetwork = std::move(n);
    }
    return base::Ok();
  });
}

}  // namespace quorvance::admin::core
