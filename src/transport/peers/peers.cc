#include "transport/peers/peers.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace quorvance::transport::peers {

std::string Fingerprint(std::string_view pubkey) { return crypto::Sha256Hex(pubkey); }
std::string ShortFingerprint(std::string_view pubkey) { return Fingerprint(pubkey).substr(0, 16); }

namespace {

base::Result<Peer> readPeer(const YAML::Node& n) {
  Peer p;
  if (!n.IsMap()) return base::Fail("peer entry is not a mapping");
  if (n["kind"]) p.kind = n["kind"].as<std::string>();
  if (n["label"]) p.label = n["label"].as<std::string>();
  if (n["host_hint"]) p.host_hint = n["host_hint"].as<std::string>();
  if (n["added_at"]) {
    auto t = base::ParseRFC3339(n["added_at"].as<std::string>());
    if (!t) return base::Fail(t.error());
    p.added_at = *t;
  }
  std::string b64 = n["pubkey"] ? n["pubkey"].as<std::string>() : "";
  auto key = base::Base64Decode(b64);
  if (!key) return base::Wrap(key.error(), "decode pubkey");
  if (key->size() != 32) return base::Fail("pubkey wrong length: " + std::to_string(key->size()));
  p.pubkey = *key;
  return p;
}

std::string marshal(const std::vector<Peer>& peers) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "version" << YAML::Value << 1;
  out << YAML::Key << "peers" << YAML::Value << YAML::BeginSeq;
  for (const auto& p : peers) {
    out << YAML::BeginMap;
    out << YAML::Key << "kind" << YAML::Value << p.kind;
    out << YAML::Key << "label" << YAML::Value << p.label;
    out << YAML::Key << "pubkey" << YAML::Value << base::Base64Encode(p.pubkey);
    out << YAML::Key << "added_at" << YAML::Value << base::FormatRFC3339Nano(p.added_at);
    if (!p.host_hint.empty()) out << YAML::Key << "host_hint" << YAML::Value << p.host_hint;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

bool hasFingerprintPrefix(const Peer& p, std::string_view prefix) {
  return p.Fingerprint().starts_with(prefix);
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::string dir = base::DirName(path);
  if (!base::IsDir(dir)) {
    if (auto st = base::MakeDirs(dir, 0700); !st) return base::Wrap(st.error(), "peers: mkdir");
  }
  std::unique_ptr<Store> s(new Store(path));
  if (!base::FileExists(path)) return s;
  auto data = base::ReadFile(path);
  if (!data) return base::Wrap(data.error(), "peers: read " + path);
  int version = 0;
  try {
    YAML::Node root = YAML::Load(*data);
    if (root.IsMap()) {
      if (root["version"]) version = root["version"].as<int>();
      if (auto list = root["peers"]; list && !list.IsNull()) {
        if (!list.IsSequence()) return base::Fail("peers: parse " + path + ": peers is not a sequence");
        for (const auto& n : list) {
          auto p = readPeer(n);
          if (!p) return base::Wrap(p.error(), "peers: parse " + path);
          s->peers_.push_back(std::move(*p));
        }
      }
    } else if (!root.IsNull()) {
      return base::Fail("peers: parse " + path + ": not a mapping");
    }
  } catch (const YAML::Exception& e) {
    return base::Fail("peers: parse " + path + ": " + e.what());
  }
  if (version != 0 && version != 1) {
    return base::Fail("peers: unsupported file version " + std::to_string(version) +
                      " (this binary supports 1)");
  }
  return s;
}

base::Status Store::saveLocked(const std::vector<Peer>& peers) const {
  std::string data;
  try {
    data = marshal(peers);
  } catch (const YAML::Exception& e) {
    return base::Fail(std::string("peers: marshal: ") + e.what());
  }
  if (auto st = base::WriteFileAtomic(path_, data, 0600); !st) return base::Wrap(st.error(), "peers: write tmp");
  return {};
}

base::Status Store::Add(Peer p) {
  if (p.pubkey == std::string(32, '\0')) return base::Fail("peers: refusing to add zero pubkey");
  if (p.pubkey.size() != 32) return base::Fail("peers: pubkey wrong length: " + std::to_string(p.pubkey.size()));
  if (p.kind != kKindBridge && p.kind != kKindDaemon) return base::Fail("peers: unknown kind " + base::Quote(p.kind));
  if (p.added_at == base::Time{}) p.added_at = base::Now();
  std::lock_guard lock(mu_);
  for (const auto& q : peers_) {
    if (q.pubkey == p.pubkey) {
      return base::Fail(base::Error(std::string(kErrAlreadyPinned.text) + " (label=" + base::Quote(q.label) +
                                        ", fingerprint=" + q.ShortFingerprint() + ")",
                                    kErrAlreadyPinned));
    }
  }
  // The change takes effect only once it is on disk: a pin reported as
  // failed must not admit the peer.
  std::vector<Peer> next = peers_;
  next.push_back(std::move(p));
  if (auto st = saveLocked(next); !st) return st;
  peers_ = std::move(next);
  return {};
}

base::Status Store::RemoveByFingerprint(std::string_view prefix) {
  if (prefix.empty()) return base::Fail("peers: empty fingerprint prefix");
  std::lock_guard lock(mu_);
  std::optional<size_t> match;
  for (size_t i = 0; i < peers_.size(); i++) {
    if (!hasFingerprintPrefix(peers_[i], prefix)) continue;
    if (match) {
      return base::Fail("peers: fingerprint prefix " + base::Quote(prefix) +
                        " matches multiple peers — be more specific");
    }
    match = i;
  }
  if (!match) return base::Fail("peers: no peer with fingerprint prefix " + base::Quote(prefix));
  // A revoke reported as failed must not look done now and come back later.
  std::vector<Peer> next = peers_;
  next.erase(next.begin() + static_cast<long>(*match));
  if (auto st = saveLocked(next); !st) return st;
  peers_ = std::move(next);
  return {};
}

std::vector<Peer> Store::List() const {
  std::vector<Peer> out;
  {
    std::lock_guard lock(mu_);
    out = peers_;
  }
  std::stable_sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) { return a.added_at < b.added_at; });
  return out;
}

std::optional<Peer> Store::FindByPubkey(std::string_view pubkey) const {
  std::lock_guard lock(mu_);
  for (const auto& p : peers_) {
    if (p.pubkey == pubkey) return p;
  }
  return std::nullopt;
}

std::vector<std::string> Store::AllowedPubkeys(std::string_view kind) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& p : peers_) {
    if (p.kind == kind) out.push_back(p.pubkey);
  }
  return out;
}

}  // namespace quorvance::transport::peers
