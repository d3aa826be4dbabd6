#pragma once
// The one canonical CBOR encoding of roster records (signature input,
// content identifiers, the roster file, the wire and change detection), the
// decoders straight into records, the gzip wire form and the roster file.

#include <string>
#include <string_view>

#include "base/error.h"
#include "org/records.h"

namespace quorvance::org {

// Decompressed gzip input is capped here.
inline constexpr size_t kMaxRosterBytes = 16 * 1024 * 1024;

// Canonical encodings (RFC 8949 core deterministic form). They cannot fail:
// records hold no floats and every length fits.
std::string Encode(const Roster& r);
std::string Encode(const Org& o);
std::string Encode(const AdminCert& c);
std::string Encode(const Grant& g);
std::string Encode(const Tomb& t);
std::string Encode(const Member& m);
std::string Encode(const Team& t);
std::string Encode(const Machine& m);
std::string Encode(const Agent& a);
std::string Encode(const Device& d);
std::string Encode(const OrgPolicy& p);
std::string Encode(const PolicyBaseline& b);
std::string Encode(const PolicyRule& r);
std::string Encode(const SliceRequest& s);

// The canonical encoding of a roster, gzip-compressed at level 1.
base::Result<std::string> EncodeRosterGz(const Roster& r);
// gzip (by its magic bytes) or plain CBOR.
base::Result<Roster> DecodeRoster(std::string_view data);
// Plain CBOR only.
base::Result<Roster> DecodeRosterCbor(std::string_view data);
base::Result<SliceRequest> DecodeSliceRequest(std::string_view data);

// 26 lower-case base32 characters of the first 16 bytes of SHA-256(input).
std::string IDOf(std::string_view signature_input);

// A missing file fails with base::kNotExist.
base::Result<Roster> LoadRoster(const std::string& path);
// Whole-file replace: <path>.tmp (0600), fsync, rename; parents 0700.
base::Status SaveRoster(const std::string& path, const Roster& r);

}  // namespace quorvance::org
