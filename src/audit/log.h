#pragma once
// The audit log: one append-only file of JSON lines, each entry chained to the
// one before by SHA-256 and signed with Ed25519, with the public key beside it
// in "<log>.pub".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audit/entry.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace quorvance::audit {

// The log on disk cannot carry its chain on under the given key: its last
// entry was signed with another key, is not in canonical form or does not
// match its hash.
inline constexpr base::Sentinel kErrNotResumable{"audit log cannot be resumed"};
// A line before the last cannot be read, so the chain has no known end.
inline constexpr base::Sentinel kErrDamaged{"audit log is damaged"};

// Called after each successful append, in sequence order and never two at a
// time; it must return at once and must not call back into the log. The entry
// is the hook's to keep (the log is done with it), so passing it on costs no
// copy. Once SetSink returns, the hook it replaced is no longer running nor
// called.
using CommitHook = std::function<void(Entry&& entry, const std::string& pub_key)>;

class Log : public Appender {
 public:
  // Opens the log at path for appending, resuming its chain. sign_key is a
  // 64-byte Ed25519 private key (seed followed by public key). A last line
  // torn by a crash is moved to "<path>.torn-<unix time>" and reported on
  // logger; a line before the last that cannot be read fails the open with
  // kErrDamaged. A log that cannot be resumed under sign_key fails with
  // kErrNotResumable. Either way the file is left as it is.
  // A symbolic link at path is refused.
  // "<path>.seq" keeps the last sequence number known to be on disk; a log
  // that ends before it (its tail lost or cut off) is carried on with an
  // "audit.gap" entry naming the missing sequence numbers. Beside it, in
  // place, is kept what went unrecorded and no gap entry on disk names yet;
  // the open writes the "audit.gap" entry naming it.
  // gap_copy, when given, is a second place for that record on another file
  // system (the run folder): it holds when the log's own disk has gone
  // read-only, and the open takes whichever of the two names more.
  static base::Result<std::unique_ptr<Log>> Open(const std::string& path, std::string_view sign_key,
                                                 const base::Logger& logger = base::Logger(),
                                                 const std::string& gap_copy = "");

  ~Log() override;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Sets or clears (empty function) the commit hook.
  void SetSink(CommitHook hook);
  // Returns once the entry is on disk. Concurrent appends sign their
  // entries side by side and share writes and syncs: whichever finds its
  // line next writes every signed line after it, and the first to wait syncs
  // for all written so far. The commit hook sees an entry only once it is on
  // disk.
  // A failed append is logged (at most once every few seconds) and counted;
  // the next append that can be written is preceded by an entry of kind
  // "audit.gap" saying how many went unrecorded, written with it or not at all.
  // A failed sync fails every append not yet on disk and cuts their lines
  // off again, so the chain goes on from the last entry known to be on disk.
  base::Status Append(Entry e) override;
  // Appends the entries together: their lines go out in one write and are
  // synced together, so either all are recorded or none is.
  base::Status AppendAll(std::vector<Entry> es) override;
  AppendHealth Health() const override;
  // Syncs and closes the file; appends after it fail with the write error.
  base::Status Close();

  const std::string& Path() const { return path_; }
  const std::string& PubKey() const { return pub_key_; }

 private:
  Log(std::string path, std::string sign_key, int fd, int mark_fd, int64_t size, uint64_t seq, std::string prev_hash,
      base::Logger logger);
  // Stamps e as the entry after (seq, prev) and hashes it; prefix gets its
  // line up to the hash.
  void stamp(Entry& e, uint64_t seq, const std::string& prev, std::string& prefix) const;
  // Signs a stamped entry and adds its whole line to out.
  base::Status sign(Entry& e, const std::string& prefix, std::string& out) const;
  // Waits until entry seq, written in generation gen, is on disk (syncing
  // when no one else is) or known lost.
  base::Status awaitDurable(uint64_t seq, uint64_t gen);
  // One sync of everything written so far; called by one thread at a time.
  void syncRound();
  // e with the entries before it (written ahead of it, in the same line
  // batch); no e: only the gap, if any.
  base::Status append(std::optional<Entry> e, std::vector<Entry> before);
  // Writes an "audit.gap" entry for the failures counted, if any, on its own.
  base::Status appendGap();
  // Keeps what no gap entry on disk names yet beside the mark; under mu_.
  void persistGap();
  // Has the mark's thread sync "<path>.seq" (soon, beside the log's syncs).
  void markDirty();
  void syncMarks();
  void stopMarkSync();
  // Counts n entries unrecorded; since: when the first of them failed, if
  // earlier than now.
  void noteUnrecorded(uint64_t n, const base::Error& err, std::optional<base::Time> since = std::nullopt);

  // An entry written but not yet on disk; gap_of is the count an "audit.gap"
  // entry names (0 for any other entry).
  struct Pending {
    Entry entry;
    uint64_t gap_of = 0;
    base::Time since{};  // of the first failure the gap names
  };

  const std::string path_;
  const std::string sign_key_;
  const std::string pub_key_;

  const base::Logger logger_;
  // Lock order: sync_mu_, mu_, tail_mu_, commit_mu_. Appends take their
  // place in the chain and write their lines under mu_ and sign between the
  // two; the thread that syncs takes only tail_mu_ on its way, so it never
  // queues behind appends.
  mutable std::mutex mu_;  // guards fd_ (also read by the syncing thread), size_, seq_, prev_hash_, end_seq_,
                           // end_hash_, res_gen_, void_error_, ready_ and what it points to, gen_, health_, carried_,
                           // last_warn_, unwarned_; with commit_mu_, on_commit_
  // A signed line waiting for the lines before it, on its append's stack.
  struct Placed {
    uint64_t first = 0, last = 0;  // the sequence numbers its line holds
    std::string line;
    base::Status error;  // signing failed
    std::optional<Entry> gap;
    bool lone_gap = false;  // entry is itself the gap entry
    std::vector<Entry> before;  // appended together with entry, ahead of it
    uint64_t gap_of = 0;  // the failures its gap entry names
    base::Time gap_since{};
    Entry entry;
    bool written = false;
    uint64_t gen = 0;  // gen_ when it was written
    std::condition_variable cv;  // written, or the chain it was placed in failed
  };
  // Writes the lines in ready_ that follow the file's last, in one write.
  void writeReady();
  // Fails every entry placed after the last line in the file with err,
  // waking the appends of also and of ready_.
  void voidPlaced(const base::Error& err, const std::vector<Placed*>& also);
  std::map<uint64_t, Placed*> ready_;  // by first sequence number
  int fd_;
  int64_t size_;  // bytes in the file after the last whole line we wrote
  uint64_t seq_;  // the chain's end as placed: entries being signed are counted
  std::string prev_hash_;
  uint64_t end_seq_;  // the last entry whose line is in the file
  std::string end_hash_;
  // Bumped when a line fails to be written or is cut off: every entry placed
  // after it, in the generation before, fails with void_error_.
  uint64_t res_gen_ = 0;
  base::Error void_error_;
  uint64_t gen_ = 0;  // failed syncs so far; an entry written in gen g is lost if rollbacks_[g] is below it
  AppendHealth health_;
  // The failures a gap entry names while that entry is not yet on disk:
  // the log is still degraded until it is (or until it fails too).
  AppendHealth carried_;
  uint64_t carried_seq_ = 0;  // the gap entry's sequence number; 0 for none
  std::chrono::steady_clock::time_point last_warn_{};
  uint64_t unwarned_ = 0;  // failures since the last warning

  std::mutex tail_mu_;  // guards the fields below up to commit_mu_
  // The chain's end as written (a copy of size_, seq_, prev_hash_) and as
  // last synced: where a failed sync cuts the file back to.
  int64_t written_size_;
  uint64_t written_seq_;
  std::string written_hash_;
  int64_t synced_size_;
  uint64_t synced_seq_;
  std::string synced_hash_;
  std::deque<Pending> pending_;  // written, not yet synced, in sequence order
  int mark_fd_;  // "<path>.seq"
  int gap_copy_fd_ = -1;  // the record's second place; written under mu_

  // Held across hook calls, made by the syncing thread in sequence order.
  // Written under both mu_ and commit_mu_, on_commit_ may be read under either.
  std::mutex commit_mu_;
  CommitHook on_commit_;

  std::mutex sync_mu_;  // guards syncing_, durable_seq_, rollbacks_, sync_error_
  std::condition_variable sync_cv_;
  bool syncing_ = false;  // one thread runs syncRound at a time
  uint64_t durable_seq_;
  std::vector<uint64_t> rollbacks_;  // per failed sync, the last seq on disk when it failed
  base::Error sync_error_;

  // The mark's writes are synced on a thread of their own, so the log's
  // rounds never wait for a second sync.
  std::mutex mark_mu_;  // guards mark_dirty_, mark_stop_
  std::condition_variable mark_cv_;
  bool mark_dirty_ = false;
  bool mark_stop_ = false;
  std::thread mark_thread_;
};

// The canonical text of an entry as it is stored (without the line feed).
std::string EncodeEntry(const Entry& e);
// Lower-case hex SHA-256 of the canonical text with hash and sig empty.
std::string EntryHash(const Entry& e);

base::Result<std::string> LoadPubKey(const std::string& log_path);

using Filter = std::function<bool(const Entry&)>;

struct ReadResult {
  std::vector<Entry> entries;
  base::Status status;  // a decoding failure keeps the entries read before it
};
// Entries with At inside [from, to] (an absent bound is open) that the filter
// accepts, in file order; with limit > 0 only the last limit of them.
ReadResult Read(const std::string& log_path, std::optional<base::Time> from, std::optional<base::Time> to,
                const Filter& filter, int limit);

struct TailResult {
  std::vector<Entry> entries;
  int64_t next_offset = 0;
  base::Status status;
};
// Whole entries starting at offset until at least budget bytes are consumed
// (budget <= 0: to the end). A half-written last line is left for the next call.
TailResult ReadFromOffset(const std::string& log_path, int64_t offset, int64_t budget);

// Besides the chain, every line must be byte for byte the canonical text of
// the entry it decodes to, ended by one line feed ("line N is not in
// canonical form"): no unknown or repeated members, no CR, no blank lines.
// A last line that cannot be read, with nothing after it, is a torn tail
// (a write cut short): every entry before it is checked, status is then
// success and torn_tail its size, as the next open sets it aside.
struct VerifyResult {
  uint64_t last_good = 0;  // seq of the last entry that passed every check
  base::Status status;
  int64_t torn_tail = 0;  // bytes of a torn last line; 0 for none
};
VerifyResult Verify(const std::string& log_path);

// Moves the log and its ".pub" (and ".seq") aside together, to "<log>.<unix time>" and
// "<log>.<unix time>.pub" ("-N" added when the name is taken), so the old
// chain still verifies on its own; returns the log's new path.
base::Result<std::string> MoveAside(const std::string& log_path);

// Checks the log under old_key and re-signs every entry with new_key; the log
// is replaced only by a complete re-signed copy.
base::Status MigrateKey(const std::string& log_path, std::string_view old_key, std::string_view new_key);

std::string FormatActor(std::string_view member, std::string_view machine);
std::string ActorMember(std::string_view label);

}  // namespace quorvance::audit
