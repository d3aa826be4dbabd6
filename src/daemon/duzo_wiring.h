#pragma once
// The duzo data service as its readers see it: the admin methods, whose
// replies must fit one frame, and telemetry, which sees every row.

#include <memory>
#include <string>

#include "admin/core/core.h"
#include "config/store.h"
#include "duzodata/service.h"
#include "telemetry/sources.h"

namespace quorvance::daemon {

// "Monitor.DuzoData" replies keep the newest rows that fit one reply frame.
std::shared_ptr<admin::core::DuzoData> DuzoAdminData(std::shared_ptr<duzodata::Service> svc);
std::shared_ptr<telemetry::DuzoDataSource> DuzoTelemetryData(std::shared_ptr<duzodata::Service> svc);

// The agent runner's floor: appends "pi" to the policy's profiles unless it
// is there; a store error is dropped.
std::function<void()> EnsurePiFloor(std::shared_ptr<config::Store> store);

}  // namespace quorvance::daemon
