#pragma once
// Shared by the router, the stream and the report.

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/core/core.h"
#include "admin/server.h"
#include "base/time.h"

namespace quorvance::admin {

struct Server::Deps {
  std::shared_ptr<Approver> approver;
  std::shared_ptr<audit::Appender> audit;
  std::shared_ptr<PendingProvider> pending;
  std::shared_ptr<events::EventBus> events;
  std::shared_ptr<BlockManager> block;
  std::shared_ptr<QuarantineManager> quarantine;
  std::shared_ptr<SessionLister> sessions;
};

// {"error": text} with the given status; the JSON escapes <, > and &.
void WriteError(httplib::Response& res, int status, std::string_view text);
void WriteJSON(httplib::Response& res, int status, std::string json);
// Plain text and a line feed.
void WriteText(httplib::Response& res, int status, std::string_view text);

// Empty: an open bound. The text is unescaped once more as a query
// component; anything unparsable is an open bound too.
std::optional<base::Time> ParseBound(std::string_view text);

// The page served at /admin.
std::string_view PageHTML();

}  // namespace quorvance::admin
