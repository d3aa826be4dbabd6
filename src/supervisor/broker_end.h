#pragma once
// The broker a run takes its lists, verdicts and registrations from must be
// the daemon's: while the daemon is down any local user may listen on its
// port and answer in its name.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/duration.h"
#include "net/http_client.h"

namespace quorvance::supervisor {

// The broker's port is held by a user other than root or this process's own.
inline constexpr base::Sentinel kErrForeignBroker{"broker port held by another user"};

// Whose listener the broker must be, for the rest of this process: the
// owner of the daemon's record the address came from, or root for an
// address taken from the launch file unasked. None (the default): root or
// this process's user, for an address named by hand (a daemon not run by
// root is its operator's own).
void ExpectBrokerOwner(std::optional<uid_t> uid);

// Checks a connection to the broker (its end and this one) in the host's
// socket table: its listener must belong to the owner ExpectBrokerOwner set.
// Otherwise "refusing the broker at ADDR: its port is held by uid N"
// (kErrForeignBroker).
base::Status CheckBrokerEnd(const std::string& server_ip, int server_port, const std::string& local_ip,
                            int local_port);

// The same check for another of the daemon's listeners, named `what` in
// its refusal ("refusing the WHAT at ADDR: its port is held by uid N"): its
// port must belong to owner (none: root or this process's user). In the
// form of net::HttpRequest::before_send, so nothing is sent to another's.
std::function<base::Status(const std::string& server_ip, int server_port, const std::string& local_ip,
                           int local_port)>
ListenerEndCheck(std::string what, std::optional<uid_t> owner);

// The same check before any connection, for what a browser will be sent to:
// every listener the host:port addr reaches on this host (a wildcard or
// "localhost" host on both loopback addresses) must be owner's. Nothing
// listening passes: there is no one to send to.
base::Status CheckListenerOwner(const std::string& what, const std::string& addr, std::optional<uid_t> owner);

// POSTs a JSON body to route of the broker at broker_addr, its end checked
// with CheckBrokerEnd first. cancelled and cancel_fd as net::HttpRequest's.
base::Result<net::HttpResponse> PostToBroker(const std::string& broker_addr, const std::string& route,
                                             std::string body, base::Duration timeout,
                                             std::function<bool()> cancelled = {}, int cancel_fd = -1);

}  // namespace quorvance::supervisor
