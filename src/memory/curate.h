#pragma once
// Curation: the memories a caller's keys open, written as a small knowledge
// bundle for the outside tool `vornikctl`, whose analysis becomes a report.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "memory/memory.h"

namespace quorvance::memory {

struct CurationReport {
  int64_t nodes = 0, internal_links = 0, dangling = 0, thin = 0, uncited = 0, stale = 0;
  bool log_md = false;
  int64_t skipped = 0;
};

base::Result<CurationReport> Curate(const base::Context& ctx, Service& svc, std::string_view agent_id,
                                    std::string_view scope, bool write_log);
std::string EncodeReport(const CurationReport& r);

base::Result<std::string> VornikctlPath();
std::string DeriveTitle(std::string_view text, std::string_view id);
std::string VornikType(std::string_view kind);
std::string YamlScalar(std::string_view text);
std::string ProjectNode(std::string_view title, std::string_view text, const Entry& e);

}  // namespace quorvance::memory
