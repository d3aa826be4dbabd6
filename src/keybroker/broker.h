#pragma once
// The key broker: hands secrets kept in the organisation's password vault
// (model-provider API keys, durable agents' private keys, memory-pool keys)
// to the organisation's machines on behalf of their members, after checking
// the roster. It holds the credentials of two vault accounts (read, and
// agent keys) in "passway-broker.json", logs into the vault for every
// request and reads, or for agent keys writes, one named item.
//
// Seven peer ops reach it: broker.config (0x38), broker.recover (0x3b) and
// broker.config-agent-keys (0x44) from admin consoles; broker.release
// (0x39), broker.release-agent (0x3f) and broker.release-memory (0x45) from
// organisation machines; broker.seal-agent (0x43) from members. The
// listener's gate has decided who may send each op before a handler runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audit/entry.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "org/store/store.h"
#include "seal/sealer.h"
#include "transport/listener/dispatch.h"

namespace quorvance::keybroker {

inline constexpr std::string_view kConfigFile = "passway-broker.json";
// The label the configuration file is sealed under.
inline constexpr std::string_view kConfigLabel = "passway-broker";
// Vault requests in flight at once; one more is answered kBusyReply.
inline constexpr size_t kMaxInFlight = 4;
inline constexpr std::string_view kBusyReply = R"({"error":"broker busy"})";
// The whole of one request to the vault (login and item calls together).
inline constexpr base::Duration kRequestBudget = std::chrono::seconds(20);
// Requests larger than this are not decoded.
inline constexpr size_t kMaxRequestBytes = 64 << 10;

// The broker's configuration, also the content of the configuration file.
struct Config {
  std::string vault_url;     // "vaultUrl"
  std::string read_email;    // "readEmail"
  std::string read_master;   // "readMaster"
  std::string agent_col_id;  // "agentColID" (left out when empty)
  std::string agent_email;   // "agentEmail" (left out when empty)
  std::string agent_master;  // "agentMaster" (left out when empty)
  // PEM certificates trusted for this vault only ("caCert", left out when
  // empty); without them the system's roots.
  std::string ca_cert;

  std::string ToJSON() const;  // indented by two spaces
  static base::Result<Config> FromJSON(std::string_view text);
};

struct Deps {
  std::string path;                                // the configuration file
  std::shared_ptr<seal::Sealer> sealer;            // null: the file is written plain
  std::shared_ptr<org::store::RosterStore> roster; // null: every release answers "roster unavailable"
  std::shared_ptr<audit::Appender> audit;          // null: nothing is audited
  base::Logger log;
  std::function<int64_t()> now;                    // Unix seconds; null: the system clock
  base::Duration request_budget = kRequestBudget;
};

class Broker {
 public:
  // root bounds every vault exchange; the configuration file is read here.
  Broker(const base::Context& root, Deps d);
  ~Broker() { Stop(); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Sets the handlers of the seven ops in t. The four that reach the vault
  // run on the broker's own tasks, never on the connection's read loop.
  void Register(transport::listener::OpTable& t);
  // Ends the tasks and waits for them. Idempotent.
  void Stop();

  std::shared_ptr<const Config> Snapshot() const;
  base::Status Configure(std::string_view url, std::string_view email, std::string_view master,
                         std::string_view ca_cert);
  base::Status ConfigureAgentKeys(std::string_view url, std::string_view col_id, std::string_view email,
                                  std::string_view master);

  // The value of item name through the read credential.
  base::Result<std::string> ReleaseItem(const base::Context& ctx, std::string_view name) const;
  // Through the agent-key credential; a missing item is an empty value.
  base::Result<std::string> ReleaseAgentItem(const base::Context& ctx, std::string_view name) const;
  // Writes through the agent-key credential and reads the item back.
  base::Status SealAgentItem(const base::Context& ctx, std::string_view name, std::string_view value) const;

  // The op handlers: each takes the request and returns the reply payload.
  // peer_key is the requesting peer's 32-byte static key; peer_admin whether
  // this host counts that peer as an admin peer.
  std::string HandleConfig(std::string_view payload);
  std::string HandleConfigAgentKeys(std::string_view payload);
  std::string HandleRecover(std::string_view peer_key) const;
  std::string HandleRelease(const base::Context& ctx, std::string_view payload, std::string_view peer_key) const;
  std::string HandleReleaseAgent(const base::Context& ctx, std::string_view payload, std::string_view peer_key) const;
  std::string HandleReleaseMemory(const base::Context& ctx, std::string_view payload, std::string_view peer_key) const;
  std::string HandleSeal(const base::Context& ctx, std::string_view payload, std::string_view peer_key,
                         bool peer_admin) const;

 private:
  base::Status install(Config next);
  int64_t now() const;
  // False when the entry could not be written (true without a log).
  bool audit(audit::Entry e) const;
  void spawn(const transport::listener::Request& r,
             std::function<std::string(const base::Context&, const transport::listener::Request&)> fn);

  const Deps d_;
  base::Context root_;
  base::CancelFunc cancel_;

  mutable std::mutex mu_;                // guards cfg_ and writes of the file
  std::shared_ptr<const Config> cfg_;    // guarded by mu_; replaced whole, never changed
  base::TaskGroup tasks_{kMaxInFlight};
};

}  // namespace quorvance::keybroker
