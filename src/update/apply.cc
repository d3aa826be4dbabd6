/*
 * Installs a release by downloading it, checking it and replacing the executable. ApplyTarball
 * drives the steps: the signature vouches for the checksum list, the list vouches for the archive,
 * and only then is the archive unpacked. Inflater yields the gzip stream in pieces under a total
 * cap, and extract walks the tar headers over it until it finds the executable. The result goes to
 * a temporary file beside the target and is renamed into place, so a failure before that leaves
 * the installed file as it was.
 */
#include "update/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "update/internal.h"
#include "update/version.h"

namespace quorvance::update {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBlock = 512;
// A 64-byte signature takes 88 characters in base64, so this leaves ample room.
constexpr size_t kMaxSigBytes = 4096;
constexpr uint64_t kMaxMetaBytes = 64 << 10;  // long names and pax records

// Gzip data read as a stream, counting what it yields against a cap.
class Inflater {
 public:
  Inflater(std::string_view in, uint64_t cap) : cap_(cap) {
    // zlib takes a non-const pointer but only reads the input. The bytes are not copied, so the
    // archive must outlive the Inflater.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    // Adding 16 to the window bits makes zlib accept only the gzip format and check its trailer.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  // zlib's internal state belongs to this one z_stream, and a copy would release it a second time.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Fills dst with n bytes; *at_end when the data ended cleanly before any.
  base::Status Read(char* dst, size_t n, bool* at_end) {
    *at_end = false;
    if (!ok_) return base::Fail("gzip: cannot start inflate");
    size_t got = 0;
    while (got < n) {
      // The end may be noticed only on the call after the last byte, when inflate reports it
      // without output. Both cases arrive here, with got still 0 if the caller stopped on a
      // boundary.
      if (ended_) {
        *at_end = true;
        if (got != 0) return base::Fail("tar: unexpected end of archive");
        return base::Ok();
      }
      z_.next_out = reinterpret_cast<Bytef*>(dst + got);
      z_.avail_out = static_cast<uInt>(n - got);
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t made = (n - got) - z_.avail_out;
      got += made;
      total_ += made;
      // Checked after each inflate call, so the overshoot is at most the buffer just filled.
      // Exactly cap_ bytes are still allowed.
      if (total_ > cap_) return base::Fail(fmt::format("unpacked archive is over {} bytes", cap_));
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        // No progress and no input left means the stream was cut off before its trailer.
        return base::Fail("gzip: unexpected end of data");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return base::Fail(fmt::format("gzip: {}", z_.msg ? z_.msg : "corrupt data"));
      }
    }
    return base::Ok();
  }

  // Reads on to the end of the gzip stream and discards the data, so that zlib's trailer check
  // runs and the cap applies to the remainder.
  base::Status Drain() {
    char buf[64 << 10];
    for (;;) {
      bool end = false;
      // One byte through Read first settles the cases of a failed start and of a stream that has
      // already ended.
      if (auto st = Read(buf, 1, &end); !st) return st;
      if (end) return base::Ok();
      size_t room = sizeof buf;
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(room);
      int rc = inflate(&z_, Z_NO_FLUSH);
      total_ += room - z_.avail_out;
      if (total_ > cap_) return base::Fail(fmt::format("unpacked archive is over {} bytes", cap_));
      if (rc == Z_STREAM_END) return base::Ok();
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) return base::Fail("gzip: unexpected end of data");
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail(fmt::format("gzip: {}", z_.msg ? z_.msg : "corrupt data"));
    }
  }

  base::Status Skip(uint64_t n) {
    char buf[64 << 10];
    while (n > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
      bool end = false;
      if (auto st = Read(buf, step, &end); !st) return st;
      // A header promised these bytes, so even a clean end of the stream is an error here.
      if (end) return base::Fail("tar: unexpected end of archive");
      n -= step;
    }
    return base::Ok();
  }

 private:
  // Zeroed, because inflateInit2 reads the allocator fields and takes null as its default
  // allocator.
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  uint64_t total_ = 0;
  const uint64_t cap_;
};

// Reads a tar number field: octal digits with blanks or NULs around them, or binary when the top
// bit of the first byte is set. "0000644" gives 420. An empty field, a stray character or a value
// too large for the guards gives nullopt.
std::optional<uint64_t> parseNumber(const char* p, size_t n) {
  if (n > 0 && (static_cast<unsigned char>(p[0]) & 0x80)) {
    // Base-256: big-endian bytes after the marker bit.
    uint64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
    for (size_t i = 1; i < n; ++i) {
      // Below 2^55 the shift by 8 cannot lose bits.
      if (v >> 55) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Stops well before the multiplication by 8 could overflow.
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  }
  if (!any) return std::nullopt;
  return v;
}

// A tar text field that fills its whole width has no terminating NUL, so the length must be
// bounded by n.
std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The header's sum is taken with its own checksum field, bytes 148 to 155, read as eight blanks,
// because the writer computed it before filling that field in.
bool checksumOK(const char* h) {
  auto want = parseNumber(h + 148, 8);
  if (!want) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  return sum == *want;
}

// Pax records "<len> <key>=<value>\n": path and size are honoured.
base::Status parsePax(std::string_view data, std::string* path, std::optional<uint64_t>* size) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return base::Fail("tar: bad pax record");
    size_t l = 0;
    for (char c : data.substr(0, sp)) {
      // l is compared with the data size before each further digit, so a long run of digits fails
      // instead of overflowing.
      if (c < '0' || c > '9' || l > data.size()) return base::Fail("tar: bad pax record");
      l = l * 10 + static_cast<size_t>(c - '0');
    }
    // The length covers the whole record: its digits, the blank and the newline. "12 path=a/b"
    // plus a newline is 12 bytes, so l is 12, sp is 2 and the record text is the 8 bytes
    // "path=a/b".
    if (l <= sp + 1 || l > data.size() || data[l - 1] != '\n') return base::Fail("tar: bad pax record");
    std::string_view rec = data.substr(sp + 1, l - sp - 2);
    size_t eq = rec.find('=');
    if (eq != std::string_view::npos) {
      std::string_view k = rec.substr(0, eq), v = rec.substr(eq + 1);
      if (k == "path") *path = std::string(v);
      if (k == "size") {
        auto n = parseNumber(std::string(v).c_str(), v.size());
        if (!n) return base::Fail("tar: bad pax size");
        *size = n;
      }
    }
    data.remove_prefix(l);
  }
  return base::Ok();
}

// Returns the contents of the first regular file named quorvance, in whatever directory the
// archive holds it. Nothing is written to disk, so the names of other entries never become paths.
base::Result<std::string> extract(std::string_view archive, const ApplyLimits& lim) {
  Inflater in(archive, lim.unpacked_bytes);
  std::string long_name, pax_path;
  std::optional<uint64_t> pax_size;
  char h[kBlock];
  for (;;) {
    bool end = false;
    if (auto st = in.Read(h, kBlock, &end); !st) return base::Fail(st.error());
    if (end) break;
    // A zero block marks the end of the archive. The test comes before the checksum, which such a
    // block would fail because its checksum field holds no digits.
    if (std::all_of(h, h + kBlock, [](char c) { return c == 0; })) break;
    if (!checksumOK(h)) return base::Fail("tar: bad header checksum");
    auto hsize = parseNumber(h + 124, 12);
    if (!hsize) return base::Fail("tar: bad entry size");
    uint64_t size = pax_size.value_or(*hsize);
    char type = h[156];
    std::string name = field(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      std::string prefix = field(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (!long_name.empty()) name = long_name;
    // The pax path wins over the GNU long name, which wins over the header's own prefix and name.
    if (!pax_path.empty()) name = pax_path;
    // Entry data fills whole blocks: 513 bytes take up 1024.
    uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    if (type == 'L' || type == 'x' || type == 'g') {
      // Checked before the buffer is allocated, as the size comes from the archive.
      if (size > kMaxMetaBytes) return base::Fail("tar: metadata entry too large");
      std::string meta(static_cast<size_t>(padded), '\0');
      // The padding is read as well, so that the next read starts on a header; the resize below
      // drops it.
      if (auto st = in.Read(meta.data(), meta.size(), &end); !st || end) {
        return base::Fail(st ? base::Error("tar: unexpected end of archive") : st.error());
      }
      meta.resize(static_cast<size_t>(size));
      if (type == 'L') {
        long_name = field(meta.data(), meta.size());
      } else if (type == 'x') {
        if (auto st = parsePax(meta, &pax_path, &pax_size); !st) return base::Fail(st.error());
      }
      // Leaves long_name and the pax values set, so several metadata entries in a row can all
      // describe the file that follows.
      continue;
    }
    // These describe one entry only. Its name and size have been worked out by now, and the next
    // entry must not inherit them.
    long_name.clear();
    pax_path.clear();
    pax_size.reset();
    // Applies to entries that would merely be skipped, too, and bounds the allocation for the
    // executable below.
    if (size > lim.entry_bytes) {
      return base::Fail(fmt::format("tar: entry {} is over {} bytes", base::Quote(name), lim.entry_bytes));
    }
    bool regular = type == '0' || type == '\0' || type == '7';
    if (regular && base::BaseName(name) == "quorvance") {
      std::string body(static_cast<size_t>(size), '\0');
      // The padding can stay unread here, because Drain consumes the rest without looking for
      // headers.
      if (auto st = in.Read(body.data(), body.size(), &end); !st || (end && size > 0)) {
        return base::Fail(st ? base::Error("tar: unexpected end of archive") : st.error());
      }
      // The rest is read too, so that a damaged stream or a bomb after the
      // executable still fails.
      if (auto st = in.Drain(); !st) return base::Fail(st.error());
      return body;
    }
    // Links, directories and other files, "quorvance" or not, are passed over.
    if (auto st = in.Skip(padded); !st) return base::Fail(st.error());
  }
  return base::Fail("no `quorvance` binary found in tarball");
}

}  // namespace

// The version goes in unchanged, so "v1.2.0" gives "quorvance-v1.2.0-linux-amd64.tar.gz".
std::string AssetName(std::string_view version) { return fmt::format("quorvance-{}-linux-amd64.tar.gz", version); }

// Looks for lines of the form "<digest> <name>", split at blanks and tabs. The first line with the
// wanted name decides; lines with fewer than two fields are passed over.
base::Result<std::string> Sha256For(std::string_view checksums, std::string_view asset) {
  for (const auto& raw : base::Split(checksums, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    std::vector<std::string> fields;
    for (const auto& f : base::Split(line, " ")) {
      for (const auto& g : base::Split(f, "\t")) {
        if (!g.empty()) fields.push_back(g);
      }
    }
    if (fields.size() < 2) continue;
    std::string_view name = fields[1];
    // sha256sum puts an asterisk before the name of a file read in binary mode.
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name == asset) return fields[0];
  }
  return base::Fail(fmt::format("checksums.sha256 has no entry for {}", asset));
}

// The signature covers the list byte for byte, so checksums must be passed exactly as downloaded;
// only the signature text is trimmed. A match with one of the keys is enough.
base::Status VerifyChecksums(std::string_view checksums, std::string_view sig_text,
                             const std::vector<std::string>& keys) {
  if (keys.empty()) return base::Fail("no trusted release key");
  auto sig = base::Base64Decode(base::TrimSpace(sig_text));
  if (!sig || sig->size() != crypto::kEd25519SignatureSize) {
    return base::Fail("checksums.sha256.sig: not a base64 Ed25519 signature of 64 bytes");
  }
  for (const auto& k : keys) {
    if (crypto::Ed25519Verify(k, checksums, *sig)) return base::Ok();
  }
  return base::Fail("checksums.sha256: no valid signature by a trusted release key");
}

base::Result<std::string> ExtractBinary(std::string_view archive, const ApplyLimits& lim) {
  auto r = extract(archive, lim);
  if (!r) return base::Wrap(r.error(), "extract");
  return r;
}

base::Status ApplyTarball(const base::Context& ctx, const Settings& s, std::string_view version,
                          const std::string& exe_path, const ApplyLimits& lim) {
  // The version becomes part of the download addresses and the asset name, so its form is checked
  // before anything else.
  if (!IsVersionTag(version)) return base::Fail(fmt::format("not a release version: {}", base::Quote(SafeText(version))));
  if (s.keys.empty()) return base::Fail("no trusted release key");
  if (s.download_url.empty()) return base::Fail("no release download address configured");
  const std::string asset = AssetName(version);
  const std::string base = s.download_url + "/" + std::string(version) + "/";

  // The signature is checked before any digest is read from the list, and
  // before the archive is fetched at all.
  auto sums = detail::HttpGet(ctx, s, base + "checksums.sha256", lim.checksums_bytes, 30s);
  if (!sums) return base::Wrap(sums.error(), "download checksums.sha256");
  auto sig = detail::HttpGet(ctx, s, base + "checksums.sha256.sig", kMaxSigBytes, 30s);
  if (!sig) return base::Wrap(sig.error(), "download checksums.sha256.sig");
  if (auto st = VerifyChecksums(*sums, *sig, s.keys); !st) return st;
  auto want = Sha256For(*sums, asset);
  if (!want) return base::Fail(want.error());

  auto archive = detail::HttpGet(ctx, s, base + asset, lim.archive_bytes, 300s);
  if (!archive) return base::Wrap(archive.error(), "download " + asset);
  std::string got = crypto::Sha256Hex(*archive);
  // Compared as text, with the list's digest taken exactly as written there.
  if (got != *want) {
    return base::Fail(fmt::format("sha256 mismatch for {}: expected {}, got {}", asset, SafeText(*want), got));
  }
  auto bin = ExtractBinary(*archive, lim);
  if (!bin) return base::Fail(bin.error());
  // The executable is a copy of its own, so the archive's memory can go before the file is
  // written.
  archive->clear();
  archive->shrink_to_fit();

  const std::string dir = base::DirName(exe_path);
  // Placed in the target's directory because rename works only within one file system. mkstemp
  // then replaces the X characters in tmpl, which from there on holds the real file name.
  std::string tmpl = base::JoinPath(dir, "quorvance.upgrade.XXXXXX");
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    return base::Fail(fmt::format("create tmp in {}: {} (need write access; try sudo)", dir, std::strerror(errno)));
  }
  // Removes the temporary file on each later error. Callers format strerror(errno) into the
  // message first, before close or unlink here can change errno.
  auto fail = [&](std::string msg) {
    if (fd >= 0) close(fd);
    unlink(tmpl.c_str());
    return base::Fail(std::move(msg));
  };
  // write may take only part of the data or be interrupted by a signal, so the loop continues from
  // what was accepted.
  for (size_t off = 0; off < bin->size();) {
    ssize_t n = write(fd, bin->data() + off, bin->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("write tmp: {}", std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
  // mkstemp creates the file readable and writable by its owner only, so it has to be made
  // executable.
  if (fchmod(fd, 0755) != 0) return fail(fmt::format("chmod tmp: {}", std::strerror(errno)));
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (fsync(fd) != 0) return fail(fmt::format("write tmp: {}", std::strerror(errno)));
  int c = close(fd);
  // The descriptor is gone even if close reported an error; -1 keeps fail from closing it again.
  fd = -1;
  if (c != 0) return fail(fmt::format("close tmp: {}", std::strerror(errno)));
  // Swaps the directory entry in one step. A process still running the old executable keeps its
  // file, which could not simply be overwritten while in use.
  if (rename(tmpl.c_str(), exe_path.c_str()) != 0) {
    return fail(fmt::format("rename onto {}: {} (need write access; try sudo)", exe_path, std::strerror(errno)));
  }
  (void)base::SyncDir(dir);
  // The new executable is already in place here, so a failed directory sync does not turn the
  // result into an error.
  return base::Ok();
}

}  // namespace quorvance::update
