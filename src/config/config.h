#pragma once
// The host's policy document ("config.yaml") and its resolution into the
// effective trust, untrust and quarantine sets.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::config {

// Profile name -> ordered list of paths or patterns.
using ProfileTable = std::map<std::string, std::vector<std::string>>;

struct PolicyRule {
  std::string Name, Kind, TargetGlob, Action, Tier;
  bool operator==(const PolicyRule&) const = default;
};

struct NetworkPolicy {
  std::string Default;
  std::vector<std::string> Allow, Deny;
  bool operator==(const NetworkPolicy&) const = default;
};

struct WebhookSinkSettings {
  bool Enabled = false;
  std::string URL;
  std::vector<std::string> Kinds;
  bool operator==(const WebhookSinkSettings&) const = default;
};

struct S3SinkSettings {
  bool Enabled = false;
  std::string Endpoint, Region, Bucket, Prefix;
  int64_t RetentionDays = 0;
  std::string ObjectLockMode;
  std::optional<bool> UsePathStyle;
  std::string AccessKeyID, SecretAccessKey;  // SecretAccessKey is a credential
  bool operator==(const S3SinkSettings&) const = default;
};

struct OTLPSinkSettings {
  bool Enabled = false;
  std::string Endpoint;
  std::vector<std::string> Kinds;
  bool Insecure = false;
  std::string Token;  // a credential
  bool operator==(const OTLPSinkSettings&) const = default;
};

struct AuditSinks {
  std::optional<WebhookSinkSettings> Webhook;
  std::optional<S3SinkSettings> S3;
  std::optional<OTLPSinkSettings> OTLP;

  AuditSinks Clone() const { return *this; }
  // A copy with the credentials blanked, for showing to operators.
  AuditSinks Redacted() const;
  bool HasS3Secret() const { return S3 && !S3->SecretAccessKey.empty(); }
  bool HasOTLPToken() const { return OTLP && !OTLP->Token.empty(); }
  bool operator==(const AuditSinks&) const = default;
};

struct Config {
  std::vector<std::string> Profiles;
  std::vector<std::string> Trust;
  std::vector<std::string> Untrust;
  std::vector<PolicyRule> Policy;
  std::vector<std::string> QuarantineProfiles;
  std::vector<std::string> Quarantine;
  std::vector<std::string> Unquarantine;
  std::vector<std::string> FleetTrust;
  std::vector<std::string> FleetQuarantine;
  std::optional<NetworkPolicy> FleetNetwork;
  std::optional<NetworkPolicy> Network;
  std::optional<::quorvance::config::AuditSinks> AuditSinks;
  bool operator==(const Config&) const = default;
};

// Source labels of resolved paths.
inline constexpr std::string_view kSourceUser = "user-added";
inline constexpr std::string_view kSourceFleet = "fleet";
inline constexpr std::string_view kSourceProfilePrefix = "profile:";

struct Resolved {
  std::vector<std::string> TrustPaths;  // sorted, unique
  std::vector<std::string> Untrust;     // sorted, unique
  std::map<std::string, std::vector<std::string>> Provenance;
  std::vector<PolicyRule> Policy;
  std::optional<NetworkPolicy> Network;
  std::vector<std::string> Warnings;
  std::vector<std::string> QuarantinePaths;  // sorted, unique
  std::map<std::string, std::vector<std::string>> QuarantineProvenance;
};

// The bounds of a configuration document, each refused with an error
// naming it before the document is turned into nodes: its size in bytes,
// its nodes (an alias counts as one each time it is used), its aliases and
// how deep its collections nest.
inline constexpr size_t kMaxConfigBytes = 4 << 20;
inline constexpr size_t kMaxConfigNodes = 200'000;
inline constexpr size_t kMaxConfigAliases = 1'000;
inline constexpr int kMaxConfigDepth = 64;

// Quarantined paths a configuration may resolve to: the kernel's table of
// quarantined names (32,768) holds each with its resolved link, 2,048 for
// sessions' wrapper logs and 512 for the daemon's own files. A list that
// resolves to more is refused with an error naming the limit.
inline constexpr size_t kMaxQuarantinePaths = 15'000;
inline constexpr size_t kQuarantineTableNames = 32'768;

// YAML text: keys in document order, empty keys left out.
std::string MarshalYAML(const Config& c);
base::Result<Config> UnmarshalYAML(std::string_view text);

// A missing file gives nullopt and no error.
base::Result<std::optional<Config>> Load(const std::string& path);
// Written atomically with mode 0600: the document can hold sink credentials.
// An existing file keeps the operator's comments, order and unknown keys
// (SpliceYAML); when it cannot, its text is kept at PreviousPath first.
base::Status Save(const Config& c, const std::string& path);
std::string PreviousPath(const std::string& path);

inline constexpr base::Sentinel kErrChangedOnDisk{
    "config.yaml changed on disk since the daemon read it: reload it first"};
// The edit was written, but another writer replaced config.yaml before it
// was read back: what is in force is their file, without the edit.
inline constexpr base::Sentinel kErrReplacedAfterSave{
    "config.yaml was replaced by another writer just after the edit was saved: that file is in force, "
    "without the edit; make the change again"};

// What a save did besides writing its text.
struct Saved {
  std::string text;  // what it wrote
  // Set when another writer's file landed at the path between the save's
  // last compare and its rename: that file, which the rename displaced, is
  // kept here (beside the path, named by the time) and is not in force.
  std::string displaced_to;
};

namespace detail {
// The steps of a save at which a test may let another writer act.
enum class SaveStep {
  kWritten,   // the new text is synced under a temporary name
  kCompared,  // the file was compared a last time; the rename comes next
  kReplaced,  // the new text is in place
};
using SaveStepFn = std::function<void(SaveStep)>;
}  // namespace detail

// As Save, for a writer whose edit starts from the text it read at path
// (nullopt: no file there): when the file holds anything else, up to the
// moment of the rename, nothing is replaced and the result is
// kErrChangedOnDisk. A symbolic link at path is kept: the file it names
// gets the text.
base::Result<Saved> SaveOver(const Config& c, const std::string& path, const std::optional<std::string>& read,
                             const detail::SaveStepFn& step = nullptr);
// Where a save of path writes: path, or the file a symbolic link there
// names (an error when that file does not exist).
base::Result<std::string> EditTarget(const std::string& path);
// A displaced file's name: the target's, this infix and UTCStamp(), with
// "-N" added while that name is taken.
inline constexpr std::string_view kDisplacedInfix = ".displaced-";
// The current UTC time as kept files are named by it: 20261217T054107Z.
std::string UTCStamp();

base::Result<Resolved> Resolve(const Config* c, const ProfileTable& profiles, const ProfileTable& quarantine_profiles);

// Tilde expansion, shell globbing, and "**" walks below a non-root base.
std::vector<std::string> ExpandGlob(std::string_view pattern);

// Whether a list value names a network destination rather than a path.
bool ValueIsHost(std::string_view v);
struct SplitValues {
  std::vector<std::string> paths, hosts;
};
SplitValues SplitPolicyValues(const std::vector<std::string>& values);

// The 32-byte salt of every hmac-secret request that derives the unseal
// secret, so one hardware key and credential always give the same keychain.
const std::string& UnsealSalt();

}  // namespace quorvance::config
