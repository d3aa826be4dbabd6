#pragma once
// Decoders of the intent inputs from an already parsed JSON value, for the
// callers that parse a larger message first.

#include "base/jsonlib.h"

#include "intent/intent.h"

namespace quorvance::intent {

base::Result<DeclareIntentInput> DeclareInputFromJson(const nlohmann::json& j);
base::Result<RequestApprovalInput> ApprovalInputFromJson(const nlohmann::json& j);

}  // namespace quorvance::intent
