/*
 * Moves an executable between machines in chunks, with the serving and the fetching side in one
 * place. The server compares the requested digest with that of its own binary and answers each
 * request by itself, keeping no state between them. The fetcher dials, probes for the size, then
 * asks for one chunk after another and feeds each to the updater as if it were a pushed frame.
 * Both sides share the JSON coding here, in which a member left out stands for its default.
 */
#include "update/daemon/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include "base/jsonlib.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "transport/mux/router.h"
#include "transport/peers/peers.h"
#include "update/version.h"

namespace quorvance::update::daemon {
namespace {

using transport::mux::Op;

// A len of 0 means no length was given, and the server then uses its full chunk size.
struct PullRequest {
  std::string sha256;
  int64_t offset = 0;
  int64_t len = 0;
  bool probe = false;
};

// chunk holds raw bytes; Base64 exists only in the encoded JSON.
struct PullReply {
  std::string sha256;
  bool have = false;
  int64_t total = 0;
  std::string chunk;
  std::string error;
};

base::Result<nlohmann::json> decodeObject(std::string_view payload) {
  if (!base::JsonNestingWithin(payload, 4)) return base::Fail("nesting too deep");
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("not a JSON object");
  return j;
}

// Absent members keep their defaults, but a member of the wrong type throws inside get and fails
// the whole request.
base::Result<PullRequest> decodeRequest(std::string_view payload) {
  auto j = decodeObject(payload);
  if (!j) return base::Fail(j.error());
  PullRequest r;
  try {
    if (j->contains("sha256")) r.sha256 = j->at("sha256").get<std::string>();
    if (j->contains("offset")) r.offset = j->at("offset").get<int64_t>();
    if (j->contains("len")) r.len = j->at("len").get<int64_t>();
    if (j->contains("probe")) r.probe = j->at("probe").get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  return r;
}

base::Result<PullReply> decodeReply(std::string_view payload) {
  auto j = decodeObject(payload);
  if (!j) return base::Fail(j.error());
  PullReply r;
  try {
    if (j->contains("sha256")) r.sha256 = j->at("sha256").get<std::string>();
    if (j->contains("have")) r.have = j->at("have").get<bool>();
    if (j->contains("total")) r.total = j->at("total").get<int64_t>();
    if (j->contains("error")) r.error = j->at("error").get<std::string>();
    if (j->contains("chunk")) {
      auto raw = base::Base64Decode(j->at("chunk").get<std::string>());
      if (!raw) return base::Fail("chunk: bad base64");
      r.chunk = std::move(*raw);
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  return r;
}

// Zero and empty values are left out, and decodeReply reads their absence back as the same
// defaults. have is written even when false, so a plain refusal is still explicit.
std::string encodeReply(const PullReply& r) {
  base::JsonWriter w;
  w.BeginObject().Member("sha256", r.sha256).Member("have", r.have);
  if (r.total != 0) w.Member("total", r.total);
  if (!r.chunk.empty()) w.Member("chunk", base::Base64Encode(r.chunk));
  if (!r.error.empty()) w.Member("error", r.error);
  w.EndObject();
  return w.Take();
}

std::string encodeRequest(const PullRequest& r) {
  base::JsonWriter w;
  w.BeginObject().Member("sha256", r.sha256);
  if (r.offset != 0) w.Member("offset", r.offset);
  if (r.len != 0) w.Member("len", r.len);
  if (r.probe) w.Member("probe", true);
  w.EndObject();
  return w.Take();
}

}  // namespace

// Accepts both letter cases, so callers lower the text before comparing digests. The cast matters
// because isxdigit is undefined for negative char values.
bool IsSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// sha is the digest of the file at path and must be lower-case, as only the requested one is
// lowered. An unknown or different digest gives have=false with no error text; errors are kept for
// malformed requests and failed reads. The file is not opened until the digests match.
std::string ServeArtifactPull(std::string_view payload, const std::string& path, const std::string& sha) {
  auto req = decodeRequest(payload);
  if (!req) return encodeReply(PullReply{.error = "bad request"});
  // The echo is only ever a digest: a long or odd text is not repeated.
  std::string echo = IsSha256Hex(req->sha256) ? req->sha256 : std::string();
  if (echo.empty() || sha.empty() || base::ToLower(echo) != sha) return encodeReply(PullReply{.sha256 = echo});
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return encodeReply(PullReply{.sha256 = echo, .error = fmt::format("stat self: {}", std::strerror(errno))});
  // Size and bytes are both taken through one descriptor, so replacing the file at path in between
  // cannot mix two files in a reply.
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    std::string e = std::strerror(errno);
    close(fd);
    return encodeReply(PullReply{.sha256 = echo, .error = "stat self: " + e});
  }
  PullReply r{.sha256 = echo, .have = true, .total = st.st_size};
  if (req->probe) {
    close(fd);
    return encodeReply(r);
  }
  if (req->offset < 0) {
    close(fd);
    r.error = "read self: negative offset";
    return encodeReply(r);
  }
  // A length of 0, below 0 or above kChunkBytes falls back to kChunkBytes, so a request cannot
  // make the buffer larger than that.
  int64_t want = req->len >= 1 && req->len <= kChunkBytes ? req->len : kChunkBytes;
  // An offset at or past the end is no error: the reply carries have and total but no chunk.
  if (req->offset < st.st_size) {
    r.chunk.resize(static_cast<size_t>(want));
    size_t got = 0;
    // pread may return less than asked or be interrupted, so it repeats until the buffer is full
    // or the file ends. With 100 bytes wanted and 50 left, got stops at 50 and the buffer is cut
    // to that.
    while (got < r.chunk.size()) {
      ssize_t n = pread(fd, r.chunk.data() + got, r.chunk.size() - got, static_cast<off_t>(req->offset) + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string e = std::strerror(errno);
        close(fd);
        return encodeReply(PullReply{.sha256 = echo, .have = true, .error = "read self: " + e});
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    r.chunk.resize(got);
  }
  close(fd);
  return encodeReply(r);
}

// On Linux this path opens the image the process is running, even after an install has put another
// file in its place.
std::string HandleArtifactPull(std::string_view payload) {
  return ServeArtifactPull(payload, "/proc/self/exe", SelfBinSha());
}

// Returns success without dialling when the wanted binary is already running. Otherwise it
// succeeds once the updater has accepted every chunk, and the first failure ends the pull with no
// retry.
base::Status PullBinaryFromPeer(const base::Context& ctx, Updater& updater, const PullOptions& o) {
  if (o.sha256.empty()) return base::Fail("no target sha");
  if (!o.self_sha.empty() && base::ToLower(o.sha256) == o.self_sha) return base::Ok();
  auto conn = o.dial(ctx, o.from_key);
  if (!conn) return base::Wrap(conn.error(), "dial peer");
  // Only replies matter on this link; anything the peer pushes is dropped.
  auto router = transport::mux::NewRouter(transport::mux::New(std::move(*conn)), [](transport::mux::Frame) {});
  // Each request gets its own time limit inside ctx, so one silent answer cannot use up the time
  // for the whole pull.
  auto request = [&](const PullRequest& r) {
    auto [rctx, cancel] = base::WithTimeout(ctx, o.request_timeout);
    auto f = router->Request(rctx, Op::kArtifactPull, encodeRequest(r));
    cancel();
    return f;
  };

  auto probe = request(PullRequest{.sha256 = o.sha256, .probe = true});
  if (!probe) return base::Wrap(probe.error(), "probe peer");
  auto info = decodeReply(probe->payload);
  if (!info) return base::Wrap(info.error(), "decode probe");
  // The peer chose this text, so it passes through SafeText before it can reach the caller's log.
  if (!info->error.empty()) return base::Fail(base::Error(SafeText(info->error)));
  if (!info->have || info->total <= 0) return base::Fail("peer is not running that binary");
  // Checked before a chunk is requested. The announced total then fixes where the loop ends;
  // totals in later replies are not read.
  if (info->total > kMaxBinaryBytes) {
    return base::Fail(fmt::format("peer announced {} bytes, over the {} byte limit", info->total, kMaxBinaryBytes));
  }
  const int64_t total = info->total;
  // All chunks of one pull carry this id, and the time in it tells apart two pulls of the same
  // digest.
  const std::string id = fmt::format("peer-{}-{}", o.sha256.substr(0, 12), base::UnixNanos(base::Now()));
  o.log.Info("peer update: pulling binary from peer", {{"sha", o.sha256.substr(0, 12)}, {"bytes", total}});

  // Advances by what arrived, not by what was asked, so short replies are fine. For a total of 250
  // answered with 100, 100 and 50 bytes, the offsets are 0, 100 and 200, and the last has next =
  // 250 and sets eof.
  for (int64_t offset = 0; offset < total;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    const int64_t want = std::min(kChunkBytes, total - offset);
    auto got = request(PullRequest{.sha256 = o.sha256, .offset = offset, .len = want});
    if (!got) return base::Wrap(got.error(), fmt::format("pull chunk at {}", offset));
    auto rep = decodeReply(got->payload);
    if (!rep) return base::Wrap(rep.error(), fmt::format("decode chunk at {}", offset));
    if (!rep->error.empty()) return base::Fail(base::Error(SafeText(rep->error)));
    // An empty chunk would leave offset where it is and repeat the same request until ctx ends.
    if (rep->chunk.empty()) return base::Fail(fmt::format("peer returned no bytes at {}", offset));
    // With this limit next cannot pass total, so the last chunk ends exactly on it.
    if (static_cast<int64_t>(rep->chunk.size()) > want) {
      return base::Fail(fmt::format("peer sent more than asked at {}", offset));
    }
    // Worked out before the chunk is moved into the update below, after which its size can no
    // longer be relied on.
    const int64_t next = offset + static_cast<int64_t>(rep->chunk.size());
    DaemonUpdate u{.update_id = id, .chunk = std::move(rep->chunk), .offset = offset, .eof = next >= total};
    // The closing frame carries the digest the caller asked for, not one taken from the peer's
    // replies.
    if (u.eof) u.sha256 = o.sha256;
    auto res = updater.Step(ctx, u, o.actor,
                            "operator: fetch daemon binary from peer " +
                                transport::peers::ShortFingerprint(o.from_key));
    if (res.stage == "error") return base::Fail(res.error);
    offset = next;
  }
  return base::Ok();
}

}  // namespace quorvance::update::daemon
