#include "seal/sealcred.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "base/syncfile.h"
#include "paths/paths.h"

namespace quorvance::seal {
namespace {

constexpr size_t kMaxSealCred = 64 * 1024;

std::string nowLocalRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // "+0100" -> "+01:00", "+0000" -> "Z".
  std::string off = s.substr(s.size() - 5);
  s.resize(s.size() - 5);
  if (off == "+0000") return s + "Z";
  return s + off.substr(0, 3) + ":" + off.substr(3);
}

}  // namespace

base::Result<std::string> SealCred::DecodedCredentialID() const {
  return base::Base64Decode(credential_id, base::Base64::kRawUrl);
}

std::string SealCredPath() { return paths::UserFile("seal-cred.json"); }

base::Result<SealCred> LoadSealCred(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  if (data->size() > kMaxSealCred) {
    return base::Fail(fmt::format("decode {}: larger than {} bytes", path, kMaxSealCred));
  }
  SealCred c;
  try {
    auto j = nlohmann::json::parse(*data);
    if (!j.is_object()) return base::Fail(fmt::format("decode {}: not a JSON object", path));
    for (auto [k, out] : {std::pair{"credential_id", &c.credential_id}, {"rp_id", &c.rp_id},
                          {"user_name", &c.user_name}, {"created_at", &c.created_at}}) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) return base::Fail(fmt::format("decode {}: \"{}\" is not a string", path, k));
      *out = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("decode {}: {}", path, e.what()));
  }
  if (c.credential_id.empty() || c.rp_id.empty()) return base::Fail("seal-cred.json is missing credential_id or rp_id");
  return c;
}

base::Status SaveSealCred(const std::string& path, SealCred c) {
  if (c.created_at.empty()) c.created_at = nowLocalRFC3339();
  if (auto st = base::MakeDirs(base::DirName(path), 0700); !st) return base::Wrap(st.error(), "mkdir parent");
  nlohmann::ordered_json j;
  j["credential_id"] = c.credential_id;
  j["rp_id"] = c.rp_id;
  j["user_name"] = c.user_name;
  j["created_at"] = c.created_at;
  std::string data;
  try {
    data = j.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("encode: {}", e.what()));
  }
  std::string tmp = path + ".tmp";
  if (auto st = base::WriteFileSynced(tmp, data, 0600); !st) return base::Wrap(st.error(), "write temp");
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::remove(tmp.c_str());
    return base::Wrap(base::ErrnoError("rename " + tmp, err).error(), "rename");
  }
  (void)base::SyncDir(base::DirName(path));
  return base::Ok();
}

bool SealCredExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace quorvance::seal
