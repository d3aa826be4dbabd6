#include "intent/glob.h"

#include <emmintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvance::intent {

namespace {

enum class Tok : uint8_t { kLit, kOne, kStar, kAny };

struct Token {
  Tok kind;
  uint8_t len;  // bytes of a literal character
  char bytes[4];
};

// Length of the character at s[i]: a whole UTF-8 sequence when it is one,
// else the single byte.
size_t charLen(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool isStar(Tok t) { return t == Tok::kStar || t == Tok::kAny; }
// Whether the token can take a "/".
bool crossesSlash(const Token& t) { return t.kind == Tok::kAny || (t.kind == Tok::kLit && t.len == 1 && t.bytes[0] == '/'); }

// A set of states, one bit each.
class StateSet {
 public:
  void reset(size_t states) { words_.assign((states + 63) / 64, 0); }
  void clear() { std::memset(words_.data(), 0, words_.size() * sizeof(uint64_t)); }
  void set(size_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }
  bool has(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  bool empty() const {
    for (uint64_t w : words_) {
      if (w) return false;
    }
    return true;
  }
  // Clears the states in [from, to).
  void clearRange(size_t from, size_t to) {
    for (size_t i = from; i < to;) {
      if (i % 64 == 0 && i + 64 <= to) {
        words_[i / 64] = 0;
        i += 64;
      } else {
        words_[i / 64] &= ~(uint64_t{1} << (i % 64));
        ++i;
      }
    }
  }
  template <class F>
  void forEach(F&& f) const {
    for (size_t w = 0; w < words_.size(); ++w) {
      for (uint64_t bits = words_[w]; bits; bits &= bits - 1) f(w * 64 + std::countr_zero(bits));
    }
  }
  // The highest state for which pred holds, or -1.
  template <class P>
  long highest(P&& pred) const {
    for (size_t w = words_.size(); w-- > 0;) {
      for (uint64_t bits = words_[w]; bits;) {
        int top = 63 - std::countl_zero(bits);
        size_t i = w * 64 + top;
        if (pred(i)) return static_cast<long>(i);
        bits &= ~(uint64_t{1} << top);
      }
    }
    return -1;
  }
  void swap(StateSet& o) { words_.swap(o.words_); }

 private:
  std::vector<uint64_t> words_;
};

// Globs of up to 63 tokens (nearly all of them) run bit-parallel: one
// machine word holds the state set, literals are compared sixteen at a time,
// and the text is walked byte by byte. "?" must take a whole character: it
// advances on a byte that starts one, and the state after it absorbs the
// character's continuation bytes.
class FastMatcher {
 public:
  static constexpr size_t kMaxTokens = 63;

  // False when the glob has too many tokens for one word.
  bool Compile(std::string_view glob) {
    size_t n = 0;
    alignas(16) unsigned char lits[64] = {};
    for (size_t i = 0; i < glob.size();) {
      if (n >= kMaxTokens) return false;
      char c = glob[i];
      if (c == '*') {
        bool any = i + 1 < glob.size() && glob[i + 1] == '*';
        i += any ? 2 : 1;
        if (n > 0 && ((star_ | any_) >> (n - 1) & 1)) {
          if (any) {
            star_ &= ~(uint64_t{1} << (n - 1));
            any_ |= uint64_t{1} << (n - 1);
          }
          continue;
        }
        (any ? any_ : star_) |= uint64_t{1} << n;
        ++n;
        continue;
      }
      if (c == '?') {
        one_ |= uint64_t{1} << n;
        after_one_ |= uint64_t{1} << (n + 1);
      } else {
        lit_ |= uint64_t{1} << n;
        lits[n] = static_cast<unsigned char>(c);
      }
      ++n;
      ++i;
    }
    n_ = n;
    for (int k = 0; k < 4; ++k) lits_[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(lits + 16 * k));
    chunks_ = static_cast<int>((n + 15) / 16);
    // The pruning of Matcher::prune, one mask per star state.
    uint64_t slashy = any_;
    for (size_t i = 0; i < n; ++i) {
      if ((lit_ >> i & 1) && lits[i] == '/') slashy |= uint64_t{1} << i;
    }
    for (size_t i = 0; i < n; ++i) {
      uint64_t bit = uint64_t{1} << i;
      if (!((star_ | any_) & bit)) continue;
      uint64_t below = bit - 1;
      if (any_ & bit) {
        prune_[i] = ~below;
      } else {
        uint64_t barrier = slashy & below;
        uint64_t keep_low = barrier ? (uint64_t{1} << (63 - std::countl_zero(barrier))) * 2 - 1 : 0;
        prune_[i] = ~below | keep_low;
      }
    }
    return true;
  }

  bool Match(std::string_view s) const {
    const uint64_t skip = star_ | any_;
    uint64_t d = 1;
    d |= (d & skip) << 1;
    for (unsigned char c : s) {
      const bool slash = c == '/';
      const bool cont = (c & 0xC0) == 0x80;
      uint64_t eq = 0;
      const __m128i b = _mm_set1_epi8(static_cast<char>(c));
      for (int k = 0; k < chunks_; ++k) {
        eq |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lits_[k], b)))) << (16 * k);
      }
      const uint64_t adv = (eq & lit_) | (slash || cont ? 0 : one_);
      const uint64_t loop = any_ | (slash ? 0 : star_) | (cont ? after_one_ : 0);
      d = ((d & adv) << 1) | (d & loop);
      d |= (d & skip) << 1;
      if (!d) return false;
      if (uint64_t st = d & skip) d &= prune_[63 - std::countl_zero(st)];
    }
    return d >> n_ & 1;
  }

 private:
  size_t n_ = 0;
  int chunks_ = 0;
  uint64_t lit_ = 0, one_ = 0, star_ = 0, any_ = 0, after_one_ = 0;
  __m128i lits_[4];
  uint64_t prune_[64];
};

// Buffers reused by the matches of one thread, so a match allocates only
// when a glob is longer than any the thread has seen.
struct Scratch {
  std::vector<Token> toks;
  std::vector<long> barrier;
  StateSet cur, next;
};

class Matcher {
 public:
  Matcher(std::string_view glob, Scratch& sc) : toks_(sc.toks), barrier_(sc.barrier), cur_(sc.cur), next_(sc.next) {
    toks_.clear();
    for (size_t i = 0; i < glob.size();) {
      if (glob[i] == '*') {
        bool any = i + 1 < glob.size() && glob[i + 1] == '*';
        i += any ? 2 : 1;
        Tok k = any ? Tok::kAny : Tok::kStar;
        // Neighbouring stars match what the wider of them matches alone.
        if (!toks_.empty() && isStar(toks_.back().kind)) {
          if (k == Tok::kAny) toks_.back().kind = Tok::kAny;
          continue;
        }
        toks_.push_back({k, 0, {}});
        continue;
      }
      if (glob[i] == '?') {
        toks_.push_back({Tok::kOne, 0, {}});
        ++i;
        continue;
      }
      size_t n = charLen(glob, i);
      Token t{Tok::kLit, static_cast<uint8_t>(n), {}};
      std::memcpy(t.bytes, glob.data() + i, n);
      toks_.push_back(t);
      i += n;
    }
    // barrier_[i]: the highest token below i that can take a "/", or -1.
    barrier_.resize(toks_.size() + 1);
    long b = -1;
    for (size_t i = 0; i <= toks_.size(); ++i) {
      barrier_[i] = b;
      if (i < toks_.size() && crossesSlash(toks_[i])) b = static_cast<long>(i);
    }
  }

  bool Match(std::string_view s) {
    const size_t n = toks_.size();
    cur_.reset(n + 1);
    next_.reset(n + 1);
    add(cur_, 0);
    for (size_t i = 0; i < s.size();) {
      size_t len = charLen(s, i);
      std::string_view c = s.substr(i, len);
      const bool slash = len == 1 && c[0] == '/';
      next_.clear();
      cur_.forEach([&](size_t st) {
        if (st == n) return;
        const Token& t = toks_[st];
        switch (t.kind) {
          case Tok::kLit:
            if (t.len == len && std::memcmp(t.bytes, c.data(), len) == 0) add(next_, st + 1);
            break;
          case Tok::kOne:
            if (!slash) add(next_, st + 1);
            break;
          case Tok::kStar:
            if (!slash) add(next_, st);
            break;
          case Tok::kAny:
            add(next_, st);
            break;
        }
      });
      prune(next_);
      if (next_.empty()) return false;
      cur_.swap(next_);
      i += len;
    }
    return cur_.has(n);
  }

 private:
  // Adds a state and the one a star may skip to.
  void add(StateSet& set, size_t st) {
    set.set(st);
    if (st < toks_.size() && isStar(toks_[st].kind)) set.set(st + 1);
  }

  // A star state that is live stays live while it can take what any lower
  // state would consume on the way up to it, and every path from a lower
  // state passes through it: the lower states add nothing. "**" takes
  // everything; "*" takes the text of lower states that cannot reach a "/".
  // Dropping them keeps the set small on inputs built to blow it up.
  void prune(StateSet& set) {
    long top = set.highest([&](size_t st) { return st < toks_.size() && isStar(toks_[st].kind); });
    if (top <= 0) return;
    size_t from = toks_[top].kind == Tok::kAny ? 0 : static_cast<size_t>(barrier_[top] + 1);
    set.clearRange(from, static_cast<size_t>(top));
  }

  std::vector<Token>& toks_;
  std::vector<long>& barrier_;
  StateSet& cur_;
  StateSet& next_;
};

}  // namespace

bool MatchResource(std::string_view glob, std::string_view resource) {
  if (glob == resource) return true;
  // Literal runs of the glob match bytes exactly: the text before the first
  // wildcard must start the resource, the text after the last must end it,
  // and the longest run between must appear in it. Most resources fail here.
  size_t first = glob.find_first_of("*?");
  if (first == std::string_view::npos) return false;
  size_t last = glob.find_last_of("*?");
  if (!resource.starts_with(glob.substr(0, first)) || !resource.ends_with(glob.substr(last + 1))) return false;
  std::string_view longest;
  for (size_t i = first; i < last;) {
    size_t j = glob.find_first_of("*?", i);
    if (j - i > longest.size()) longest = glob.substr(i, j - i);
    i = j + 1;
  }
  if (longest.size() > 1 && resource.find(longest) == std::string_view::npos) return false;
  FastMatcher fast;
  if (fast.Compile(glob)) return fast.Match(resource);
  thread_local Scratch scratch;
  Matcher m(glob, scratch);
  return m.Match(resource);
}

}  // namespace quorvance::intent
