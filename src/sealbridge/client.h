#pragma once
// Client of the hardware-key helper program: one JSON request and one JSON
// answer per connection, over a Unix socket or a loopback TCP port.
//
// The helper proves a key touch and receives the PIN, so the client only
// talks to a helper it can vouch for: on a Unix socket the peer must be root
// or the owner of the socket's directory, and that directory must not be
// writable by group or others; a TCP address must be a loopback address (a
// helper on another machine is reached through an SSH forward to a local
// port).

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quorvance::sealbridge {

// Largest answer read from the helper.
inline constexpr size_t kMaxResponse = 64 * 1024;

struct DeviceInfo {
  std::string path;
  std::string manufacturer;
  std::string product;
};

struct Request {
  std::string op;  // "ping", "list", "register", "hmac-secret"
  std::string rp_id;
  std::string user_name;
  std::string pin;
  std::string credential_id;  // unpadded base64url
  std::string salt;           // unpadded base64url
};

struct Response {
  std::string error;
  std::string credential_id;
  std::string hmac_secret;
  std::vector<DeviceInfo> devices;
  std::string version;
};

// <home>/.config/quorvance/fido-bridge.sock, home as paths::UserHomeDir
// names it ($HOME, else the password database): never relative.
std::string SocketPath();

class Client {
 public:
  // "unix:<path>", "tcp:<host>:<port>" (loopback only) or a bare socket path.
  static base::Result<Client> New(std::string_view addr);

  const std::string& Network() const { return network_; }
  const std::string& Address() const { return address_; }
  const std::string& RawAddr() const { return raw_addr_; }
  // Limit of one exchange when the caller's context has no deadline.
  base::Duration Timeout() const { return timeout_; }

  base::Result<std::string> Ping(const base::Context& ctx) const;
  base::Result<std::vector<DeviceInfo>> List(const base::Context& ctx) const;
  // The new credential's id (bytes).
  base::Result<std::string> Register(const base::Context& ctx, const std::string& rp_id,
                                     const std::string& user_name, const std::string& pin) const;
  // The credential's 32-byte hmac-secret output over a 32-byte salt.
  base::Result<std::string> HMACSecret(const base::Context& ctx, const std::string& rp_id,
                                       std::string_view credential_id, std::string_view salt,
                                       const std::string& pin) const;
  // Whether the helper answers a ping within 2 s; a Unix socket that does not
  // exist is false without connecting.
  bool Available(const base::Context& ctx) const;

  // One exchange; the helper's "error" text fails the call unchanged.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

 private:
  Client() = default;
  std::string network_;
  std::string address_;
  std::string raw_addr_;
  base::Duration timeout_ = std::chrono::seconds(90);
};

}  // namespace quorvance::sealbridge
