#pragma once
// Reply helpers shared by the two dispatchers.

#include <string>
#include <string_view>
#include <vector>

#include "admin/core/audit.h"
#include "admin/core/core.h"

namespace quorvance::admin::core {

// {"data":...} around JSON this layer encoded itself.
std::string internalReply(std::string_view data_json);
// Replaces a reply too long for one mux frame.
std::string FinishReply(std::string reply);
// The audit results, trimmed to kMaxAuditResultBytes.
std::string EncodeAuditRead(const std::vector<audit::Entry>& entries);
std::string EncodeAuditTail(const TailResult& t);
std::string EncodeDeferral(const DeferralConfigJSON& d);

}  // namespace quorvance::admin::core
