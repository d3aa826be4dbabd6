/*
 * Asks the organisation's relay for one key and turns its JSON reply into either the key or an
 * error. The three public functions differ in op, payload and the message for a reply without a
 * key; ask does the rest. It reads the roster first, so a missing relay, a wrong key length or an
 * empty address fails without touching the network. Dial and request then share one deadline.
 */
#include "keybroker/client.h"

#include "base/jsonlib.h"

#include "base/encoding.h"
#include "org/roster.h"
#include "transport/dial/dial.h"
#include "transport/mux/frame.h"
#include "transport/mux/router.h"

namespace quorvance::keybroker {
namespace {

using json = nlohmann::json;
using transport::mux::Op;

// An empty key goes out as null rather than as an empty text, so the member is always present in
// the payload.
json memberKeyJSON(std::string_view key) {
  if (key.empty()) return nullptr;
  return base::Base64Encode(key);
}

base::Result<std::string> ask(const base::Context& ctx, org::store::RosterStore& roster, Op op, const json& payload,
                              std::string_view no_key, const transport::noise::Identity& self) {
  // Read for each call, so a relay elected since the last one is used.
  auto v = roster.Views();
  if (!v) return base::Fail("roster unavailable");
  auto relay = org::OrgRelay(**v);
  if (!relay || org::View(relay->key).size() != 32) return base::Fail("no Passway host elected to broker keys");
  if (relay->addr.empty()) return base::Fail("Passway host address unknown in roster");
  auto [bounded, cancel] = base::WithTimeout(ctx, kClientDeadline);
  // The roster's key is passed as the one expected of the far end, so the address alone does not
  // decide who gets the request.
  auto conn = transport::dial::Dial(bounded, relay->addr, self, org::View(relay->key));
  if (!conn) {
    cancel();
    return base::Fail(conn.error());
  }
  // Pushes from the relay mean nothing here; Close takes the connection down.
  auto router = transport::mux::NewRouter(std::make_unique<transport::mux::FramedConn>(std::move(*conn)), nullptr);
  auto reply = router->Request(bounded, op, payload.dump());
  (void)router->Close();
  cancel();
  if (!reply) return base::Fail(reply.error());
  // Parsing does not throw: bad JSON gives a value that is not an object, and the call ends with
  // no_key.
  json j = json::parse(reply->payload, nullptr, false);
  std::string key, err;
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end() && it->is_string()) err = it->get<std::string>();
    if (auto it = j.find("key"); it != j.end() && it->is_string()) key = it->get<std::string>();
  }
  // The error is looked at first, so a reply with both members set fails and its key is dropped.
  if (!err.empty()) return base::Fail(err);
  if (!key.empty()) return key;
  return base::Fail(std::string(no_key));
}

}  // namespace

base::Result<std::string> FetchProviderKey(const base::Context& ctx, org::store::RosterStore& roster,
                                           std::string_view provider, std::string_view member_key, bool admin,
                                           const transport::noise::Identity& self) {
  json p = {{"provider", provider}, {"memberKey", memberKeyJSON(member_key)}, {"admin", admin}};
  return ask(ctx, roster, Op::kBrokerRelease, p, "broker returned no key", self);
}

base::Result<std::string> FetchAgentKey(const base::Context& ctx, org::store::RosterStore& roster,
                                        std::string_view agent_id, std::string_view member_key, bool admin,
                                        const transport::noise::Identity& self) {
  json p = {{"agentID", agent_id}, {"memberKey", memberKeyJSON(member_key)}, {"admin", admin}};
  return ask(ctx, roster, Op::kBrokerReleaseAgent, p, "broker returned no agent key", self);
}

base::Result<std::string> FetchMemoryKey(const base::Context& ctx, org::store::RosterStore& roster,
                                         std::string_view agent_id, std::string_view scope,
                                         std::string_view member_key, bool admin,
                                         const transport::noise::Identity& self) {
  json p = {{"agentID", agent_id}, {"scope", scope}, {"memberKey", memberKeyJSON(member_key)}, {"admin", admin}};
  return ask(ctx, roster, Op::kBrokerReleaseMemory, p, "broker returned no memory key", self);
}

}  // namespace quorvance::keybroker
