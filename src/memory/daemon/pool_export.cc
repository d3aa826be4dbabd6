/*
 * Answers a request for one agent's long-lived memories in one pool. The payload is checked first;
 * then, under one deadline, the pool's key is fetched, the agent's store is opened with it and the
 * readable memories are encoded. A failure on the way becomes an error object, so the caller gets
 * JSON in both cases. Registration moves this work onto a bounded task group, since it may wait.
 */
#include "memory/daemon/pool_export.h"

#include "base/jsonlib.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "keybroker/hooks.h"
#include "memory/memory.h"
#include "memory/runenv.h"

namespace quorvance::memory::daemon {

namespace {

// Requests are small JSON objects; anything larger is not one.
constexpr size_t kMaxExportRequest = 64 * 1024;
// Exports wait on the key broker and the store; a few at a time.
constexpr size_t kMaxExportTasks = 4;

// The writer escapes the text, so a message that quotes a requested agent id still gives valid
// JSON.
std::string errorReply(std::string_view text) {
  base::JsonWriter w;
  w.BeginObject().Member("error", text).EndObject();
  return w.Take();
}

std::string exportWithin(const base::Context& ctx, const std::string& agent, const std::string& pool);

}  // namespace

std::string HandlePoolExport(const base::Context& parent, std::string_view payload) {
  std::string agent, pool;
  // Both limits apply before parsing: a hundred nested arrays exceed depth 4 and stop here.
  if (payload.size() > kMaxExportRequest || !base::JsonNestingWithin(payload, 4)) return errorReply("bad request");
  try {
    auto j = nlohmann::json::parse(payload);
    if (!j.is_object()) return errorReply("bad request");
    // A null member counts as absent. A number makes get throw, which ends as "bad request".
    if (auto* it = base::FindMemberFold(j, "agentID"); it && !it->is_null()) agent = it->get<std::string>();
    if (auto* it = base::FindMemberFold(j, "scope"); it && !it->is_null()) pool = it->get<std::string>();
  } catch (const std::exception&) {
    return errorReply("bad request");
  }
  // Trimming serves this check alone; the values go on as they were sent.
  if (base::TrimSpace(agent).empty() || base::TrimSpace(pool).empty()) {
    return errorReply("agentID and scope required");
  }
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(15));
  std::string reply = exportWithin(ctx, agent, pool);
  cancel();
  return reply;
}

namespace {

std::string exportWithin(const base::Context& ctx, const std::string& agent, const std::string& pool) {
  auto hooks = keybroker::CurrentHooks();
  if (!hooks || !hooks->memory_key) return errorReply("memory keys are unavailable on this daemon");
  // The op reaches admin peers only: the key is asked for as an admin's.
  auto raw = hooks->memory_key(ctx, agent, pool, "", true);
  if (!raw) return errorReply(raw.error().message());
  // Caught before decoding, which would report an empty key as malformed.
  if (raw->empty()) return errorReply("no memory key provisioned for this pool");
  auto key = DecodeKey(*raw);
  if (!key) return errorReply("decode pool key: " + key.error().message());
  auto store = OpenAgentStore(agent);
  if (!store) return errorReply(store.error().message());
  // The service gets this one key, and that is what selects the pool: memories sealed under
  // another pool's key do not open and are left out of the reply.
  auto svc = Service::New(std::move(*store), EmbedderFromEnv(), {std::move(*key)});
  if (!svc) return errorReply(svc.error().message());
  // The empty scope selects long-lived memories, not a session's; the request's "scope" is the
  // pool and has served its purpose as the key lookup. The result is checked after Close, so a
  // failed export closes the service too.
  auto items = (*svc)->Export(ctx, agent, "");
  (void)(*svc)->Close();
  if (!items) return errorReply(items.error().message());
  return "{\"items\":" + EncodeExported(*items) + "}";
}

}  // namespace

// The returned holder is the sole lasting owner of the group. The handler keeps a weak reference,
// so dropping the holder ends the group even while the op table lives on.
std::shared_ptr<void> RegisterPoolExport(transport::listener::OpTable& t, base::Context root) {
  auto tasks = std::make_shared<base::TaskGroup>(kMaxExportTasks);
  t.Set(transport::mux::Op::kMemoryPoolExport,
        [tasks = std::weak_ptr<base::TaskGroup>(tasks), root](const transport::listener::Request& r) {
          if (r.frame.stream_id == 0) return;
          auto group = tasks.lock();
          if (!group) return r.Reply(errorReply("memory export is shutting down"));
          // The task outlives this callback, so it takes copies of the request and the context. At
          // the limit Spawn refuses instead of queueing, and the peer is told at once.
          bool started = group->Spawn([r, root] { r.Reply(HandlePoolExport(root, r.frame.payload)); });
          if (!started) r.Reply(errorReply("too many memory exports in progress"));
        });
  return tasks;
}

}  // namespace quorvance::memory::daemon
