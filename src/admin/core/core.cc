/*
 * Holds the pieces that the admin dispatch methods share: the verdict test, the mapping from
 * service errors to reply codes, the audit kind for a prompt title, the batch summary, and the
 * reply builders. Replies are JSON objects with either data or error and code. readJSONReader runs
 * a component and passes its text through ReplyData, or its failure through ReplyError. The
 * functions keep no state beyond constant tables.
 */
#include "admin/core/core.h"

#include <fmt/format.h>

#include <array>
#include "base/jsonlib.h"

#include "base/json.h"

namespace quorvance::admin::core {

bool PromptOutcome::Approved() const {
  static constexpr std::array<std::string_view, 6> kWords = {"once",    "trust",     "always",
                                                             "approve", "trust-dir", "allow-once"};
  for (auto w : kWords) {
    if (policy == w) return true;
  }
  return false;
}

std::string CodeForError(const base::Error& err) {
  // An error with neither text nor sentinel means no failure, hence no code.
  if (err.message().empty() && !err.sentinel()) return "";
  struct Map {
    const base::Sentinel* s;
    const char* code;
  };
  static const Map kCodes[] = {
      {&kErrTrustInvalid, "trust_path_not_absolute"},
      {&kErrTrustPresent, "trust_path_present"},
      {&kErrTrustAbsent, "trust_path_not_found"},
      {&kErrProfileUnknown, "profile_unknown"},
      {&kErrProfileLoaded, "profile_loaded"},
      {&kErrProfileNotLoaded, "profile_not_loaded"},
      {&kErrQuarantineNotAbsolute, "quarantine_path_not_absolute"},
      {&kErrQuarantinePresent, "quarantine_path_present"},
      {&kErrQuarantineAbsent, "quarantine_path_not_found"},
  };
  for (const auto& m : kCodes) {
    // Matches the sentinel, not the text, so an error wrapped with more context keeps its code.
    if (err.Is(*m.s)) return m.code;
  }
  return "internal_error";
}

std::string polKindForTitle(std::string_view title) {
  static const std::pair<std::string_view, std::string_view> kKinds[] = {
      {"add trust path", "trust.add"},
      {"remove trust path", "trust.remove"},
      {"move to quarantine", "quarantine.move"},
      {"move to trust", "trust.move"},
      {"add quarantine path", "quarantine.add"},
      {"remove quarantine path", "quarantine.remove"},
      {"un-quarantine binary", "quarantine.remove"},
      {"add profile", "profile.add"},
      {"remove profile", "profile.remove"},
      {"reload config", "admin.reload"},
      {"apply policy baseline", "policy.change"},
      {"sync fleet policy baseline", "policy.baseline_updated"},
      {"set enforcement level", "machine.enforcement_changed"},
      {"configure S3 audit sink", "audit.sink_added"},
      {"configure OTLP audit sink", "audit.sink_added"},
      {"configure webhook audit sink", "audit.sink_added"},
  };
  for (const auto& [t, k] : kKinds) {
    if (title == t) return std::string(k);
  }
  // The space is part of the prefix: "fix: reboot" matches, "fix:reboot" falls through to the
  // general kind.
  if (title.starts_with("fix: ")) return "machine.fix_action";
  return "admin.approved";
}

std::string summarizePolicyBatch(const std::vector<std::string>& trust, const std::vector<std::string>& quarantine) {
  std::vector<std::string> items;
  items.reserve(trust.size() + quarantine.size());
  for (const auto& t : trust) items.push_back(t);
  for (const auto& q : quarantine) items.push_back("!" + q);
  std::string out = fmt::format("{} allow, {} deny: ", trust.size(), quarantine.size());
  // Trust entries come first, so six of them push the denials out of the list; the counts in front
  // still tell. Six allowed and one denied end in "+1 more".
  for (size_t i = 0; i < items.size() && i < 6; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  if (items.size() > 6) out += fmt::format(", +{} more", items.size() - 6);
  return out;
}

std::string ReplyData(std::string_view data_json) {
  // The embedded value must be JSON, or the reply as a whole is not.
  if (!nlohmann::json::accept(data_json.begin(), data_json.end())) return std::string(kEncodeFailedReply);
  std::string out;
  // The wrapper adds nine bytes, so one allocation is enough.
  out.reserve(data_json.size() + 10);
  out.append("{\"data\":").append(data_json).append("}");
  return out;
}

std::string ReplyError(std::string_view code, std::string_view message) {
  base::JsonWriter w;
  // The writer escapes the message, which may quote client text. The order error, then code, is
  // what the tests compare byte for byte.
  w.BeginObject().Member("error", message).Member("code", code).EndObject();
  return w.Take();
}

std::string readJSONReader(const base::Context& ctx, JSONReader* reader, std::string_view service) {
  // A null reader is an ordinary case: the component was not set up on this daemon.
  if (!reader) return ReplyError("not_implemented", std::string(service) + " service not wired on this daemon");
  auto data = reader->JSON(ctx);
  if (!data) return ReplyError("internal_error", data.error().message());
  return ReplyData(*data);
}

}  // namespace quorvance::admin::core
