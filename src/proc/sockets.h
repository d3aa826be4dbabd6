#pragma once
// Who holds the other end of a loopback TCP connection: the socket's owner
// and the processes holding it open, looked for among the likely holders
// first.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvance::proc {

// The owner of a TCP connection seen from the other end: the uid and socket
// inode of the socket whose local end is (peer_addr, peer_port) and remote end
// (our_addr, our_port), looked up in /proc/net/tcp and /proc/net/tcp6.
struct SocketOwner {
  uid_t uid = 0;
  uint64_t inode = 0;
};
std::optional<SocketOwner> findTCPSocket(const std::string& peer_addr, int peer_port, const std::string& our_addr,
                                         int our_port, const std::string& proc_root = "/proc");

// The owner of the socket at (peer_addr, peer_port) of a connection whose
// other end is (our_addr, our_port), also while the peer has not accepted
// it yet: a connection no process holds (half-open, or waiting in a
// listener's queue) belongs to the owner of the listener that takes
// connections to (peer_addr, peer_port), whatever uid the kernel reports
// for it. Empty when the table has no such connection, or when it has no
// process and the listeners that could have taken it are none or not all
// one user's.
std::optional<uid_t> tcpPeerSocketUID(const std::string& peer_addr, int peer_port, const std::string& our_addr,
                                      int our_port, const std::string& proc_root = "/proc");

// The TCP listener of this host that takes connections to (ip, port) (ip
// numeric): the one bound to that address, else one bound to the wildcard
// address of its family. Empty when none is listed.
std::optional<SocketOwner> tcpListener(const std::string& ip, int port, const std::string& proc_root = "/proc");

// ip is not an address literal.
inline constexpr base::Sentinel kErrNotIP{"not an IP address"};

// A TCP connection to (ip, port) (ip numeric) made within timeout_ms, as a
// descriptor the caller owns; -1 when nothing accepted it in time. Fails
// with kErrNotIP, or when no socket can be made.
base::Result<int> ConnectTCP(const std::string& ip, int port, int timeout_ms);

// The owner of the TCP listener at (ip, port) of this host (ip numeric),
// found by connecting to it and looking the connection up in the socket
// table. Empty when nothing listens there within the timeout or the table
// does not show it.
std::optional<uid_t> ListenerUID(const std::string& ip, int port, int timeout_ms = 1000,
                                 const std::string& proc_root = "/proc");

// Pids of every process holding the socket inode open.
std::vector<int64_t> pidsHoldingSocket(uint64_t inode, const std::string& proc_root = "/proc");

// Pids of the processes holding the socket inode open, looked for among the
// likely holders first: the processes in `near`, their tracers and their
// ancestors; then the processes owned by `uid` (the socket's owner); then
// all others. The search ends with the first of these groups in which a
// holder is found, so its cost follows the likely holders' open files
// rather than every socket on the host.
//
// With `decisive` given, the caller needs only the first holder and whether
// any holder is decisive: after the first holder, a process is looked at
// only when decisive(pid) holds, and the search ends at the first decisive
// holder. A process's open files are then read only where they could change
// that answer (the host's init, with its hundreds of descriptors, is an
// ancestor of everything).
//
// With `beyond` given, it is asked once when no holder is near: false ends
// the search there, with none (a caller whose named process has gone has
// nothing the rest of the host could tell).
std::vector<int64_t> pidsHoldingSocketNear(uint64_t inode, uid_t uid, const std::vector<int64_t>& near,
                                           const std::function<bool(int64_t)>& decisive = {},
                                           const std::string& proc_root = "/proc",
                                           const std::function<bool()>& beyond = {});

// The same search with a decisive test that must hold exactly: after the
// first holder, every process on the host for which decisive(pid) holds is
// looked at (and only those have their open files read), so an answer with
// no decisive holder means there is none. Its cost follows the number of
// processes on the host and the open files of the decisive ones, not the
// open files of all.
std::vector<int64_t> pidsHoldingSocketDecisive(uint64_t inode, uid_t uid, const std::vector<int64_t>& near,
                                               const std::function<bool(int64_t)>& decisive,
                                               const std::string& proc_root = "/proc");

// Whether pid holds the socket inode open.
bool holdsSocketInode(int64_t pid, uint64_t inode, const std::string& proc_root = "/proc");

// The first process of the host for which among(pid) holds that holds one
// of the socket inodes open (only those processes have their open files
// read); 0 when none does, empty when the processes cannot be listed.
std::optional<int64_t> socketHolderAmong(const std::vector<uint64_t>& inodes,
                                         const std::function<bool(int64_t)>& among,
                                         const std::string& proc_root = "/proc");

// Whether a connection with the same ends is still established; false once
// the peer has closed its side or the entry is gone.
bool tcpConnectionOpen(const std::string& peer_addr, int peer_port, const std::string& our_addr, int our_port,
                       const std::string& proc_root = "/proc");

}  // namespace quorvance::proc
