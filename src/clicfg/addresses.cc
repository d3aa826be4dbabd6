#include "clicfg/addresses.h"

#include "base/fs.h"
#include "base/jsonlib.h"
#include "paths/paths.h"

namespace quorvance::clicfg {

namespace {
constexpr size_t kMaxFile = 4096;
}

base::Status WriteDaemonAddresses(const std::string& path, const DaemonAddresses& a) {
  nlohmann::json j = {{"broker", a.broker}, {"auth", a.auth}};
  // Readable by the operator's own commands; nothing secret in it.
  return base::WriteFileAtomic(path, j.dump() + "\n", 0644);
}

std::optional<DaemonAddresses> ReadDaemonAddresses(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data || data->size() > kMaxFile) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(*data);
    if (!j.is_object()) return std::nullopt;
    DaemonAddresses a;
    if (auto it = j.find("broker"); it != j.end() && it->is_string()) a.broker = it->get<std::string>();
    if (auto it = j.find("auth"); it != j.end() && it->is_string()) a.auth = it->get<std::string>();
    return a;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string ClientAuthAddr(const std::string& flag_value, bool flag_set) {
  if (flag_set) return flag_value;
  if (auto a = ReadDaemonAddresses(paths::File(kAddressesFile)); a && !a->auth.empty()) return a->auth;
  return flag_value;
}

std::string ClientBrokerAddr(const std::string& flag_value, bool flag_set) {
  if (flag_set) return flag_value;
  if (auto a = ReadDaemonAddresses(paths::File(kAddressesFile)); a && !a->broker.empty()) return a->broker;
  return flag_value;
}

std::string ClientBrokerURL(const std::string& flag_value, bool flag_set) {
  if (flag_set) return flag_value;
  std::string recorded = ClientBrokerAddr("", false);
  return recorded.empty() ? flag_value : "http://" + recorded;
}

}  // namespace quorvance::clicfg
