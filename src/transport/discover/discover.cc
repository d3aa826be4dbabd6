#include "transport/discover/discover.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "base/channel.h"

namespace quorvance::transport::discover {
namespace {

const std::string kType(kServiceType);

std::string avahiError(int code) { return avahi_strerror(code); }

// One registration, answered by its own poll thread until Stop.
class AvahiAdvertisement final : public Advertisement {
 public:
  AvahiAdvertisement(std::string name, int port, std::string txt)
      : name_(std::move(name)), port_(port), txt_(std::move(txt)) {}
  ~AvahiAdvertisement() override { Stop(); }

  base::Status Start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return base::Fail("out of memory");
    int err = 0;
    // The callback runs once inside avahi_client_new with the first state.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &onClient, this, &err);
    if (!client_) return base::Fail(avahiError(err));
    if (!first_error_.empty()) return base::Fail(first_error_);
    if (avahi_threaded_poll_start(poll_) < 0) return base::Fail("start poll thread");
    started_ = true;
    return {};
  }

  void Stop() override {
    std::call_once(stop_once_, [this] {
      if (poll_ && started_) avahi_threaded_poll_stop(poll_);
      // Freeing the client frees the group, which withdraws the records.
      if (client_) avahi_client_free(client_);
      if (poll_) avahi_threaded_poll_free(poll_);
      client_ = nullptr;
      group_ = nullptr;
      poll_ = nullptr;
    });
  }

 private:
  // Adds the service to an empty group and commits it; the error text or "".
  std::string add(AvahiClient* c) {
    if (!group_) {
      group_ = avahi_entry_group_new(c, &onGroup, this);
      if (!group_) return avahiError(avahi_client_errno(c));
    }
    if (!avahi_entry_group_is_empty(group_)) return "";
    int r = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                          name_.c_str(), kType.c_str(), nullptr, nullptr,
                                          static_cast<uint16_t>(port_), txt_.c_str(), nullptr);
    if (r == AVAHI_ERR_COLLISION) return rename(c);
    if (r < 0) return avahiError(r);
    if (r = avahi_entry_group_commit(group_); r < 0) return avahiError(r);
    return "";
  }

  // Another host holds the name on this network: take the next free one.
  std::string rename(AvahiClient* c) {
    char* alt = avahi_alternative_service_name(name_.c_str());
    if (!alt) return "out of memory";
    name_ = alt;
    avahi_free(alt);
    avahi_entry_group_reset(group_);
    return add(c);
  }

  static void onClient(AvahiClient* c, AvahiClientState state, void* self_ptr) {
    auto* self = static_cast<AvahiAdvertisement*>(self_ptr);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (std::string e = self->add(c); !e.empty() && self->first_error_.empty() && !self->started_) {
          self->first_error_ = e;
        }
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The responder renames its host; the records are put back once it runs.
        if (self->group_) avahi_entry_group_reset(self->group_);
        break;
      default:
        break;
    }
  }

  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self_ptr) {
    auto* self = static_cast<AvahiAdvertisement*>(self_ptr);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      self->group_ = g;
      (void)self->rename(avahi_entry_group_get_client(g));
    }
  }

  // Touched by the creating thread before the poll starts, then only by the
  // poll thread (whose callbacks run under its lock), then by Stop after it
  // has stopped.
  std::string name_;
  const int port_;
  const std::string txt_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::string first_error_;
  bool started_ = false;
  std::once_flag stop_once_;
};

// One service instance on one interface, resolved for both address families.
struct Pending {
  Entry entry;
  int outstanding = 0;  // resolvers not yet answered
  bool sent = false;
};

// State of one browse; touched only on the poll thread until it stops.
struct ResolveCookie;

struct BrowseState {
  base::Context ctx;
  base::Channel<Entry>* queue = nullptr;
  std::map<std::tuple<AvahiIfIndex, std::string, std::string>, Pending> services;
  // One per resolver; kept here because a resolver freed with the client
  // never calls back.
  std::vector<std::unique_ptr<ResolveCookie>> cookies;
  std::string error;

  void send(Pending& p) {
    if (p.sent) return;
    p.sent = true;
    // Waits for room while the caller still takes entries; gives up when the
    // browse ends, so a flood of answers never holds the poll thread.
    (void)queue->Send(ctx, p.entry);
  }
};

struct ResolveCookie {
  BrowseState* state;
  std::tuple<AvahiIfIndex, std::string, std::string> key;
};

std::string addressText(const AvahiAddress* a, AvahiIfIndex iface) {
  char buf[AVAHI_ADDRESS_STR_MAX];
  avahi_address_snprint(buf, sizeof buf, a);
  std::string text = buf;
  // A link-local address is only usable with its interface (as a numeric
  // zone, which the resolver of the dialler accepts).
  if (a->proto == AVAHI_PROTO_INET6 && a->data.ipv6.address[0] == 0xfe && (a->data.ipv6.address[1] & 0xc0) == 0x80 &&
      iface > 0) {
    text += "%" + std::to_string(iface);
  }
  return text;
}

void onResolve(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
               const char* name, const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
               AvahiStringList* txt, AvahiLookupResultFlags, void* cookie_ptr) {
  auto* cookie = static_cast<ResolveCookie*>(cookie_ptr);
  avahi_service_resolver_free(r);
  auto it = cookie->state->services.find(cookie->key);
  if (it == cookie->state->services.end()) return;
  Pending& p = it->second;
  p.outstanding--;
  bool v4 = false;
  if (event == AVAHI_RESOLVER_FOUND && address) {
    p.entry.instance = name ? name : "";
    p.entry.port = port;
    p.entry.txt.clear();
    for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
      p.entry.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                               avahi_string_list_get_size(l));
    }
    v4 = address->proto == AVAHI_PROTO_INET;
    (v4 ? p.entry.ipv4 : p.entry.ipv6).push_back(addressText(address, iface));
  }
  // An IPv4 answer is what the entry yields: send it at once. An IPv6 one
  // waits for the IPv4 resolution to end, or for the browse to end.
  bool any = !p.entry.ipv4.empty() || !p.entry.ipv6.empty();
  if (v4 || (p.outstanding == 0 && any)) cookie->state->send(p);
}

void onBrowse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol, AvahiBrowserEvent event, const char* name,
              const char* type, const char* domain, AvahiLookupResultFlags, void* state_ptr) {
  auto* state = static_cast<BrowseState*>(state_ptr);
  if (event == AVAHI_BROWSER_FAILURE) {
    state->error = avahiError(avahi_client_errno(avahi_service_browser_get_client(b)));
    state->queue->Close();
    return;
  }
  if (event != AVAHI_BROWSER_NEW) return;
  auto key = std::make_tuple(iface, std::string(name), std::string(domain));
  // One instance is seen over IPv4 and IPv6 transport; resolve it once.
  auto [it, inserted] = state->services.try_emplace(key);
  if (!inserted) return;
  AvahiClient* c = avahi_service_browser_get_client(b);
  // Each family is asked over its own transport: responders do not answer
  // for IPv4 addresses over IPv6 unless told to.
  for (AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
    auto cookie = std::make_unique<ResolveCookie>(state, key);
    if (avahi_service_resolver_new(c, iface, family, name, type, domain, family, AvahiLookupFlags(0),
                                   &onResolve, cookie.get())) {
      it->second.outstanding++;
      state->cookies.push_back(std::move(cookie));
    }
  }
}

}  // namespace

Found EntryToFound(const Entry& e) {
  Found f{.label = e.instance};
  for (const auto& t : e.txt) {
    if (t.size() >= 3 && t.starts_with("fp=")) f.fingerprint_short = t.substr(3);
  }
  if (!e.ipv4.empty()) {
    f.addr = fmt::format("{}:{}", e.ipv4.front(), e.port);
  } else if (!e.ipv6.empty()) {
    f.addr = fmt::format("[{}]:{}", e.ipv6.front(), e.port);
  }
  return f;
}

base::Result<std::unique_ptr<Advertisement>> Advertise(std::string_view label, int port, std::string_view fp_short) {
  std::string name = label.empty() ? std::string(kDefaultInstance) : std::string(label);
  if (port <= 0 || port > 65535) return base::Fail(fmt::format("zeroconf register: port {} out of range", port));
  auto ad = std::make_unique<AvahiAdvertisement>(std::move(name), port, "fp=" + std::string(fp_short));
  if (auto st = ad->Start(); !st) return base::Wrap(st.error(), "zeroconf register");
  return std::unique_ptr<Advertisement>(std::move(ad));
}

base::Result<std::vector<Found>> Browse(const base::Context& ctx, base::Duration span) {
  auto [bctx, cancel] = base::WithTimeout(ctx, span);
  base::Channel<Entry> queue(kQueueSize);
  BrowseState state{.ctx = bctx, .queue = &queue};

  AvahiThreadedPoll* poll = avahi_threaded_poll_new();
  if (!poll) return base::Fail("zeroconf resolver: out of memory");
  int err = 0;
  AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &err);
  if (!client) {
    avahi_threaded_poll_free(poll);
    return base::Fail("zeroconf resolver: " + avahiError(err));
  }
  auto release = [&] {
    avahi_client_free(client);  // frees the browser and open resolvers
    avahi_threaded_poll_free(poll);
  };
  AvahiServiceBrowser* browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kType.c_str(),
                                                           nullptr, AvahiLookupFlags(0), &onBrowse, &state);
  if (!browser) {
    std::string why = avahiError(avahi_client_errno(client));
    release();
    return base::Fail("zeroconf browse: " + why);
  }
  if (avahi_threaded_poll_start(poll) < 0) {
    release();
    return base::Fail("zeroconf browse: start poll thread");
  }

  std::vector<Found> out;
  auto take = [&](const Entry& e) {
    Found f = EntryToFound(e);
    if (!f.addr.empty()) out.push_back(std::move(f));
  };
  while (auto e = queue.Recv(bctx)) take(*e);
  cancel();  // a resolver blocked on a full queue gives up
  avahi_threaded_poll_stop(poll);
  while (auto e = queue.TryRecv()) take(*e);
  // Answers that only had IPv6 while their IPv4 resolution was still open.
  for (auto& [key, p] : state.services) {
    if (!p.sent && (!p.entry.ipv4.empty() || !p.entry.ipv6.empty())) take(p.entry);
  }
  release();
  return out;
}

}  // namespace quorvance::transport::discover
