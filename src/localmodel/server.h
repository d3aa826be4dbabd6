#pragma once
// Where the local model server is reached, and whether what answers there is
// the server. It is dialled at an address literal of the family it listens
// on: a name like localhost may resolve to the other family first, where
// any user can listen. And a socket there counts as the server only when
// root, this process's own user or the server's service user owns it: any
// user may bind the port while the server is down.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace quorvance::localmodel {

inline constexpr const char* kServerHost = "127.0.0.1";
inline constexpr int kServerPort = 11434;
// What the daemon and the agents it starts dial; messages keep naming the
// server as "http://localhost:11434" (kOllamaURL).
inline constexpr const char* kServerDialURL = "http://127.0.0.1:11434";
// The user the server's service runs as.
inline constexpr const char* kServiceUser = "ollama";
// How long a probe waits for its connection.
inline constexpr base::Duration kProbeTimeout = std::chrono::seconds(5);

// Whether the owner of the server's end of a connection (server_ip,
// server_port) <-> (local_ip, local_port) may serve models: root, this
// process's user or service_user. An error says who holds it.
base::Status CheckServerEnd(const std::string& server_ip, int server_port, const std::string& local_ip,
                            int local_port, std::string_view service_user);

// The same for a connected socket.
base::Status CheckServerSocket(int fd, std::string_view service_user);

// CheckServerEnd in the form of net::HttpRequest::before_send.
std::function<base::Status(const std::string&, int, const std::string&, int)> ServerOwnerCheck(
    std::string service_user);

// For launching an agent that talks to the server itself: connects to the
// address literal host:port, checks the owner and closes. A port where
// nothing listens passes (the agent finds nothing there either); a socket
// of another user fails.
base::Status ProbeServer(const std::string& host, int port, std::string_view service_user,
                         base::Duration timeout = kProbeTimeout);

}  // namespace quorvance::localmodel
