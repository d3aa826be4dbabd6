#pragma once
// The bridge's links to its daemons: one Noise channel with a mux router per
// pinned daemon, keyed by the daemon's full fingerprint. Requests and pushes
// address a daemon by its fingerprint or a prefix of it; every frame a
// daemon sends unasked goes to one handler.

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "transport/mux/router.h"
#include "transport/noise/noise.h"
#include "transport/peers/peers.h"

namespace quorvance::bridge {

inline constexpr base::Sentinel kErrManagerClosed{"bridge: manager closed"};
inline constexpr base::Sentinel kErrAlreadyConnected{"bridge: already connected to that peer"};
inline constexpr base::Sentinel kErrNoConnection{"bridge: no active connection to that peer"};

// Runs on a link's read loop, one frame at a time per link; links run it
// concurrently.
using IncomingHandler = std::function<void(const std::string& fingerprint, transport::mux::Frame frame)>;

// The limit a failed dial of a daemon ran out of, started at started,
// when it ran out once the daemon's address had answered: the path is too
// slow for it. nullopt for any other failure.
std::optional<base::Duration> SlowPathLimit(const base::Context& ctx, const base::Error& e,
                                            base::Clock::time_point started);
// What Connect's error says of such a dial, after the limit.
inline constexpr std::string_view kSlowPathNote = "the path to it is too slow";
// Whether Connect failed so.
bool SlowPath(const base::Error& e);

class Manager {
 public:
  Manager(transport::noise::Identity local, IncomingHandler on_incoming, base::Logger log);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Dials the pinned daemon at addr; ctx bounds the TCP connect and the
  // handshake.
  base::Status Connect(const base::Context& ctx, const transport::peers::Peer& peer, const std::string& addr);
  base::Result<transport::mux::Frame> Request(const base::Context& ctx, const std::string& fp,
                                              transport::mux::Op op, std::string_view payload);
  base::Status Push(const std::string& fp, transport::mux::Op op, std::string_view payload);
  std::vector<std::string> Connected() const;
  std::string FirstConnected() const;
  const std::string& LocalPubkey() const { return local_.public_key; }
  // Ends every link; final.
  base::Status Close();

 private:
  struct Conn {
    transport::peers::Peer peer;
    std::string addr;
    std::unique_ptr<transport::mux::Router> router;
  };
  struct Watch {
    std::atomic<bool> finished{false};
    std::jthread thread;
  };

  base::Status adopt(std::unique_ptr<transport::noise::Conn> nc, const std::string& addr,
                     const transport::peers::Peer& peer);
  base::Result<std::shared_ptr<Conn>> lookup(const std::string& q) const;
  // Joins the watchers whose link has ended.
  void reapLocked();

  const transport::noise::Identity local_;
  const IncomingHandler on_incoming_;
  const base::Logger log_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> conns_;  // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
  std::list<Watch> watches_;                            // guarded by mu_
};

}  // namespace quorvance::bridge
