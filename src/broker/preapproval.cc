/*
 * Holds short-lived permissions per session and target, and compares paths with where their
 * symbolic links lead. An added target waits in m_ until it expires; its first use moves it to
 * grace_ with a shorter expiry, and repeats are answered from there. One mutex covers both maps
 * and the clock, and the Locked helpers rely on the caller holding it. The path functions clean
 * the text first, then ask the filesystem, and both the prompt note and the trust test build on
 * that comparison.
 */
#include "broker/preapproval.h"

#include <climits>
#include <cstdlib>

#include "base/strings.h"

namespace quorvance::broker {

void PreApprovalStore::setClock(std::function<base::Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// Reads now_ without locking, so the caller must already hold mu_.
base::Time PreApprovalStore::now() const { return now_ ? now_() : base::Now(); }

void PreApprovalStore::sweepLocked(base::Time t) {
  // Dropping what has run out changes no answer: consume refuses it anyway.
  for (BySession* m : {&m_, &grace_}) {
    for (auto s = m->begin(); s != m->end();) {
      std::erase_if(s->second, [t](const auto& kv) { return t >= kv.second; });
      s = s->second.empty() ? m->erase(s) : std::next(s);
    }
  }
}

// Each pass drops the entry with the earliest expiry. keep, the target just written, is spared
// even if a clock set back makes it the earliest.
void PreApprovalStore::capLocked(Targets& targets, const std::string& keep) {
  while (targets.size() > cap_) {
    auto victim = targets.end();
    for (auto it = targets.begin(); it != targets.end(); ++it) {
      if (it->first == keep) continue;
      if (victim == targets.end() || it->second < victim->second) victim = it;
    }
    // Reached with a cap of 0, when keep alone is left; erasing end() would be undefined.
    if (victim == targets.end()) return;
    targets.erase(victim);
  }
}

void PreApprovalStore::add(const std::string& session, const std::string& target) {
  if (session.empty() || target.empty()) return;
  std::lock_guard lock(mu_);
  base::Time t = now();
  // Sweep before taking the reference below: it may erase this session's whole map.
  sweepLocked(t);
  Targets& targets = m_[session];
  targets[target] = t + kPreApprovalTTL;
  capLocked(targets, target);
}

bool PreApprovalStore::consume(const std::string& session, const std::string& target) {
  if (session.empty() || target.empty()) return false;
  std::lock_guard lock(mu_);
  base::Time t = now();
  if (auto s = m_.find(session); s != m_.end()) {
    if (auto it = s->second.find(target); it != s->second.end()) {
      base::Time expiry = it->second;
      // Erased before the expiry test, so a late attempt also clears the entry.
      s->second.erase(it);
      if (s->second.empty()) m_.erase(s);
      if (t >= expiry) return false;
      Targets& g = grace_[session];
      // Grace runs from the use, not from the add: added at 0 s and used at 119 s, the target
      // passes until just before 129 s. Repeats do not extend it.
      g[target] = t + kPreApprovalGrace;
      capLocked(g, target);
      return true;
    }
  }
  if (auto s = grace_.find(session); s != grace_.end()) {
    if (auto it = s->second.find(target); it != s->second.end()) {
      if (t < it->second) return true;
      s->second.erase(it);
      if (s->second.empty()) grace_.erase(s);
    }
  }
  return false;
}

size_t PreApprovalStore::sessionCount(const std::string& session) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  if (auto s = m_.find(session); s != m_.end()) n += s->second.size();
  if (auto s = grace_.find(session); s != grace_.end()) n += s->second.size();
  return n;
}

std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // For "a/../../b", the first ".." removes "a", the second has nothing to remove and is kept,
      // giving "../b". A rooted path drops it instead.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {

bool realPath(const std::string& p, std::string* out) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return false;
  *out = buf;
  return true;
}

}  // namespace

ResolvedPath resolvePath(const std::string& p) {
  if (p.empty() || p.front() != '/') return {p, p, false};
  std::string clean = cleanPath(p);
  std::string r;
  if (realPath(p, &r)) return {p, r, r != clean};
  size_t slash = clean.rfind('/');
  std::string dir = clean.substr(0, slash + 1);
  std::string name = clean.substr(slash + 1);
  if (realPath(dir, &r)) {
    // When the directory is "/", the join gives "//name"; cleaning makes it "/name" so the
    // comparison holds.
    std::string joined = cleanPath(r + "/" + name);
    return {p, joined, joined != clean};
  }
  return {p, p, false};
}

std::string divergenceNote(const std::vector<std::string>& targets) {
  std::string lines;
  for (const auto& t : targets) {
    ResolvedPath r = resolvePath(t);
    if (!r.differs) continue;
    if (!lines.empty()) lines += "\n";
    lines += "⚠ resolves elsewhere: " + base::TerminalText(t) + " → " + base::TerminalText(r.resolved);
  }
  return lines.empty() ? "" : "\n" + lines;
}

bool trustFastPathOK(const std::vector<std::string>& targets, const std::function<bool(const std::string&)>& trusted) {
  if (!trusted || targets.empty()) return false;
  for (const auto& t : targets) {
    ResolvedPath r = resolvePath(t);
    if (r.differs || !trusted(r.resolved)) return false;
  }
  return true;
}

}  // namespace quorvance::broker
