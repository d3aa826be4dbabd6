#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <thread>

#include "audit/log.h"
#include "audit/stream.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/syncfile.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace quorvance::audit {
namespace {

// A torn line is one entry's line cut short; anything longer is no tear.
constexpr int64_t kMaxTornTail = 1 << 20;

std::string seqText(uint64_t seq) { return "seq=" + std::to_string(seq) + ": "; }

struct ChainMessages {
  const char* gap;        // followed by the expected seq
  const char* chain;
  const char* hash;
  const char* sig_encoding;  // followed by ": " and the decode error
  const char* sig;
  const char* decode;     // "decode ... after seq="
};

constexpr ChainMessages kVerifyMessages{
    " (entry gap or reorder)",
    "prev_hash mismatch (chain break)",
    "hash mismatch (entry tampered)",
    "decode sig",
    "invalid signature (entry tampered or signed with a different key)",
    "decode entry after seq=",
};

constexpr ChainMessages kMigrateMessages{
    "",
    "prev_hash chain break",
    "hash mismatch",
    "bad sig encoding",
    "signature does not verify under provided key",
    "decode after seq=",
};

// Signature checks dominate verification, so they run on a few cores in
// batches, while decoding and the chain checks stay in file order. A failure
// is still reported at the first failing entry.
constexpr size_t kBatchPerThread = 256;

struct Signed {
  uint64_t seq;
  std::string hash;
  std::string sig;
};

// Index of the first entry whose signature does not verify, or batch.size().
size_t firstBadSignature(const std::vector<Signed>& batch, std::string_view pub, unsigned threads) {
  auto scan = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      if (!crypto::Ed25519Verify(pub, batch[i].hash, batch[i].sig)) return i;
    }
    return batch.size();
  };
  if (threads <= 1 || batch.size() < 64) return scan(0, batch.size());
  std::vector<size_t> bad(threads, batch.size());
  size_t per = (batch.size() + threads - 1) / threads;
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < threads; t++) {
      size_t from = std::min(batch.size(), t * per), to = std::min(batch.size(), from + per);
      workers.emplace_back([&, t, from, to] { bad[t] = scan(from, to); });
    }
    bad[0] = scan(0, std::min(batch.size(), per));
  }
  return *std::min_element(bad.begin(), bad.end());
}

std::string notCanonical(uint64_t line) { return "line " + std::to_string(line) + " is not in canonical form"; }

// Each canonical entry fills exactly one line, so while everything before
// passed, value number `index` (from 0) sits on line index + 1 and the line
// feed ending the line before it has been checked. The white space before the
// value must then be that line feed alone (nothing before the first value):
// more is a blank line or leading blanks on the value's own line.
bool gapIsCanonical(const EntryStream& s, uint64_t index) {
  return index == 0 ? s.GapLength() == 0 : s.GapIsLineFeed();
}

// Checks every entry of the stream in order under pub. The bytes must be
// exactly the canonical lines of the decoded entries: what a reader sees is
// then what was signed.
VerifyResult checkChain(int fd, std::string_view pub, const ChainMessages& m, int64_t* decode_at = nullptr) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  VerifyResult r;
  EntryStream stream(fd);
  std::string prev;
  uint64_t last_checked = 0;  // last seq whose chain checks passed
  Entry e;
  base::Error err;
  std::vector<Signed> batch;
  uint64_t values = 0;  // values decoded so far
  for (bool more = true; more;) {
    batch.clear();
    base::Status failure;
    bool decode_failed = false;
    while (batch.size() < kBatchPerThread * threads) {
      auto step = stream.Next(&e, &err);
      if (step == EntryStream::Step::kEnd) {
        if (!gapIsCanonical(stream, values)) failure = base::Fail(notCanonical(values + 1));
        more = false;
        break;
      }
      if (step == EntryStream::Step::kError) {
        failure = base::Fail(err);
        decode_failed = true;  // reported below, once last_good is known
        if (decode_at) *decode_at = stream.ErrorStart();
        more = false;
        break;
      }
      uint64_t want = last_checked + 1;
      uint64_t index = values++;
      if (!gapIsCanonical(stream, index)) {
        failure = base::Fail(notCanonical(index + 1));
      } else if (stream.Raw() != EncodeEntry(e) || !stream.PeekLineFeed()) {
        failure = base::Fail(notCanonical(index + 1));
      } else if (e.seq != want) {
        failure = base::Fail(seqText(e.seq) + "expected " + std::to_string(want) + m.gap);
      } else if (e.prev_hash != prev) {
        failure = base::Fail(seqText(e.seq) + m.chain);
      } else if (EntryHash(e) != e.hash) {
        failure = base::Fail(seqText(e.seq) + m.hash);
      } else if (auto sig = base::Base64Decode(e.sig); !sig) {
        failure = base::Fail(seqText(e.seq) + m.sig_encoding + ": " + sig.error().message());
      } else {
        prev = e.hash;
        last_checked = e.seq;
        batch.push_back({e.seq, std::move(e.hash), std::move(*sig)});
        continue;
      }
      more = false;
      break;
    }
    size_t bad = firstBadSignature(batch, pub, threads);
    if (bad < batch.size()) {
      r.last_good = bad > 0 ? batch[bad - 1].seq : r.last_good;
      r.status = base::Fail(seqText(batch[bad].seq) + m.sig);
      return r;
    }
    if (!batch.empty()) r.last_good = batch.back().seq;
    if (!failure) {
      r.status = decode_failed ? base::Fail(m.decode + std::to_string(r.last_good) + ": " + err.message())
                               : failure;
      return r;
    }
  }
  return r;
}

}  // namespace

base::Result<std::string> LoadPubKey(const std::string& log_path) {
  auto data = base::ReadFile(log_path + ".pub");
  if (!data) return data;
  if (data->size() != crypto::kEd25519PublicKeySize) {
    return base::Fail("audit pubkey has wrong size (" + std::to_string(data->size()) + ", want 32)");
  }
  return data;
}

ReadResult Read(const std::string& log_path, std::optional<base::Time> from, std::optional<base::Time> to,
                const Filter& filter, int limit) {
  ReadResult r;
  base::UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) r.status = base::ErrnoError("open " + log_path, errno);
    return r;
  }
  // With a limit only the last `limit` matches are kept while streaming.
  std::deque<Entry> kept;
  EntryStream stream(fd.get());
  Entry e;
  base::Error err;
  for (;;) {
    auto step = stream.Next(&e, &err);
    if (step == EntryStream::Step::kEnd) break;
    if (step == EntryStream::Step::kError) {
      r.status = base::Fail(err);
      break;
    }
    if (from && e.at < *from) continue;
    if (to && e.at > *to) continue;
    if (filter && !filter(e)) continue;
    kept.push_back(std::move(e));
    if (r.status && limit > 0 && kept.size() > static_cast<size_t>(limit)) kept.pop_front();
  }
  if (!r.status && limit > 0) {
    // A failure returns everything kept so far, so the trim above must not
    // have applied; re-read without it.
    ReadResult all = Read(log_path, from, to, filter, 0);
    return all;
  }
  r.entries.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return r;
}

TailResult ReadFromOffset(const std::string& log_path, int64_t offset, int64_t budget) {
  TailResult r;
  r.next_offset = offset;
  base::UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) r.status = base::ErrnoError("open " + log_path, errno);
    return r;
  }
  if (offset > 0 && ::lseek(fd.get(), offset, SEEK_SET) < 0) {
    r.status = base::ErrnoError("seek " + log_path, errno);
    return r;
  }
  EntryStream stream(fd.get());
  Entry e;
  base::Error err;
  while (stream.Next(&e, &err) == EntryStream::Step::kEntry) {
    r.entries.push_back(std::move(e));
    int64_t consumed = stream.End();
    r.next_offset = offset + consumed;
    if (budget > 0 && consumed >= budget) break;
  }
  return r;
}

VerifyResult Verify(const std::string& log_path) {
  VerifyResult r;
  auto pub = LoadPubKey(log_path);
  if (!pub) {
    r.status = base::Wrap(pub.error(), "load audit pubkey");
    return r;
  }
  base::UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    r.status = base::Wrap(base::ErrnoError("open " + log_path, errno).error(), "open audit log");
    return r;
  }
  int64_t decode_at = -1;
  r = checkChain(fd.get(), *pub, kVerifyMessages, &decode_at);
  if (r.status || decode_at < 0) return r;
  // A line that cannot be read with nothing but blanks after it is what a
  // crash part-way through a write leaves: the next open moves it aside and
  // carries the chain on from the entries before, which all passed.
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0 || sb.st_size < decode_at || sb.st_size - decode_at > kMaxTornTail) return r;
  std::string rest(static_cast<size_t>(sb.st_size - decode_at), '\0');
  if (::pread(fd.get(), rest.data(), rest.size(), decode_at) != static_cast<ssize_t>(rest.size())) return r;
  std::string_view body = rest;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ' || body.back() == '\t')) {
    body.remove_suffix(1);
  }
  if (body.find('\n') != std::string_view::npos) return r;
  r.torn_tail = static_cast<int64_t>(rest.size());
  r.status = {};
  return r;
}

base::Status MigrateKey(const std::string& log_path, std::string_view old_key, std::string_view new_key) {
  if (old_key.size() != crypto::kEd25519PrivateKeySize) return base::Fail("audit migrate: oldKey wrong size");
  if (new_key.size() != crypto::kEd25519PrivateKeySize) return base::Fail("audit migrate: newKey wrong size");
  {
    base::UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return WritePubKey(log_path, new_key.substr(32));
      return base::ErrnoError("open " + log_path, errno);
    }
    auto check = checkChain(fd.get(), old_key.substr(32), kMigrateMessages);
    if (!check.status) {
      // A migration cut short after its rename left a log already signed
      // with the new key: finishing it is only the public key.
      base::UniqueFd again(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (again.get() >= 0 && checkChain(again.get(), new_key.substr(32), kMigrateMessages).status) {
        return WritePubKey(log_path, new_key.substr(32));
      }
      return base::Wrap(check.status.error(), "audit migrate: existing log fails verify under oldKey");
    }
  }

  base::UniqueFd in(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ENOENT) return WritePubKey(log_path, new_key.substr(32));
    return base::ErrnoError("open " + log_path, errno);
  }
  // A fresh name: none made beforehand can stop the migration.
  auto fresh = base::CreateFreshBeside(log_path, 0600);
  if (!fresh) return base::Fail(fresh.error());
  const std::string tmp = fresh->second;
  base::UniqueFd out(fresh->first);
  auto discard = [&](base::Error err) {
    ::close(out.release());
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };

  EntryStream stream(in.get());
  Entry e;
  base::Error err;
  std::string batch;
  auto flush = [&]() -> base::Status {
    std::string_view data = batch;
    while (!data.empty()) {
      ssize_t n = ::write(out.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("write " + tmp, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    batch.clear();
    return {};
  };
  for (;;) {
    auto step = stream.Next(&e, &err);
    if (step == EntryStream::Step::kEnd) break;
    if (step == EntryStream::Step::kError) return discard(base::Wrap(err, "migrate decode").error());
    e.hash = EntryHash(e);
    auto sig = crypto::Ed25519Sign(new_key, e.hash);
    if (!sig) return discard(base::Wrap(sig.error(), "migrate encode").error());
    e.sig = base::Base64Encode(*sig);
    batch += EncodeEntry(e);
    batch += '\n';
    if (batch.size() >= 65536) {
      if (auto st = flush(); !st) return discard(base::Wrap(st.error(), "migrate encode").error());
    }
  }
  if (auto st = flush(); !st) return discard(base::Wrap(st.error(), "migrate encode").error());
  if (::fsync(out.get()) != 0) return discard(base::ErrnoError("fsync " + tmp, errno).error());
  if (::close(out.release()) != 0) {
    int errc = errno;
    ::unlink(tmp.c_str());
    return base::ErrnoError("close " + tmp, errc);
  }
  if (::rename(tmp.c_str(), log_path.c_str()) != 0) {
    int errc = errno;
    ::unlink(tmp.c_str());
    return base::ErrnoError("rename " + tmp, errc);
  }
  (void)base::SyncDir(base::DirName(log_path));
  return WritePubKey(log_path, new_key.substr(32));
}

std::string FormatActor(std::string_view member, std::string_view machine) {
  auto clean = [](std::string_view s) {
    std::string out;
    for (char c : base::TrimSpace(s)) {
      if (c != ':') out += c;
    }
    return out;
  };
  std::string m = clean(member), h = clean(machine);
  if (m.empty()) return h;
  if (h.empty()) return m;
  return m + ":" + h;
}

std::string ActorMember(std::string_view label) {
  return std::string(label.substr(0, label.find(':')));
}

}  // namespace quorvance::audit
