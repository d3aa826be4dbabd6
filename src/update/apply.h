#pragma once
// Installing a release archive over the running executable: its checksum
// list must carry a signature by a trusted release key, the archive must
// match its listed digest, and the executable inside replaces the target
// in one rename, or nothing changes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "update/releases.h"

namespace quorvance::update {

struct ApplyLimits {
  size_t archive_bytes = size_t{256} << 20;
  size_t checksums_bytes = size_t{1} << 20;
  uint64_t entry_bytes = uint64_t{256} << 20;
  uint64_t unpacked_bytes = uint64_t{1} << 30;
};

// "quorvance-<version>-linux-amd64.tar.gz"
std::string AssetName(std::string_view version);

// The digest the checksum list gives for asset ("*" before the name marks
// binary mode and is ignored); the first matching line wins.
base::Result<std::string> Sha256For(std::string_view checksums, std::string_view asset);

// Verifies an Ed25519 signature (standard base64 text of 64 bytes) over the
// exact checksum bytes with any of keys.
base::Status VerifyChecksums(std::string_view checksums, std::string_view sig_text,
                             const std::vector<std::string>& keys);

// The first regular file whose base name is "quorvance" in a gzip tar;
// links of that name are skipped. Errors read "gzip: ...", "tar: ..." or
// name the limit that was passed, all under "extract: ".
base::Result<std::string> ExtractBinary(std::string_view archive, const ApplyLimits& lim = {});

// Downloads, verifies and installs release version over exe_path.
base::Status ApplyTarball(const base::Context& ctx, const Settings& s, std::string_view version,
                          const std::string& exe_path, const ApplyLimits& lim = {});

}  // namespace quorvance::update
