/*
 * Converts between nanosecond counts and text with units. Parsing eats a view from the front, one
 * number and unit at a time, and sums the terms into an unsigned magnitude; the sign is set aside
 * and applied last. Formatting fills a fixed buffer from its end, so the helpers take and return
 * the index of the first character written. Both directions hold magnitudes in uint64_t, because
 * the lowest int64_t has no positive counterpart.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/log.h"
#include "base/strings.h"

namespace quorvance::base {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// Reads a run of digits as uint64; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Tested before multiplying so x cannot wrap; the later test is still needed, as
    // 922337203685477580 passes here and a final digit 9 exceeds the limit.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits of a fraction; keeps as many as fit, returns f and scale.
size_t leadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  f = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Surplus digits are consumed but ignored, so the unit still follows and long fractions lose
    // precision instead of failing.
    if (overflow) continue;
    if (f > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return i;
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  const std::string orig = Quote(text);
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, signed or not, may omit its unit; "00" may not.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail("time: invalid duration " + orig);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail("time: invalid duration " + orig);
    uint64_t v = 0, f = 0;
    double scale = 1;
    size_t before = s.size();
    if (!leadingInt(s, v)) return Fail("time: invalid duration " + orig);
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      post = leadingFraction(s, f, scale) > 0;
    }
    if (!pre && !post) return Fail("time: invalid duration " + orig);
    // The unit runs to the next digit or dot, so a space or inner sign lands in it and is rejected
    // as unknown.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    if (i == 0) return Fail("time: missing unit in duration " + orig);
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) return Fail("time: unknown unit " + Quote(u) + " in duration " + orig);
    // Dividing avoids overflow in the product: 2562047h passes, 2562048h fails.
    if (v > kMaxMagnitude / unit) return Fail("time: invalid duration " + orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, adding 1800000000000 ns; anything below a nanosecond is
      // truncated.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail("time: invalid duration " + orig);
    }
    d += v;
    if (d > kMaxMagnitude) return Fail("time: invalid duration " + orig);
  }
  // Negating in 128 bits lets a magnitude of 2^63 become the minimum int64_t.
  if (neg) return Duration(static_cast<int64_t>(-static_cast<__int128>(d)));
  if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail("time: invalid duration " + orig);
  }
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Writes v/10^prec with trailing fraction zeros dropped into buf ending at w.
int fmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Zeros are skipped until a nonzero digit appears: 1500 with prec 3 writes ".5" and leaves 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDurationText(Duration dur) {
  char buf[32];
  int w = sizeof buf;
  int64_t d = dur.count();
  bool neg = d < 0;
  // Adding 1 before negating keeps the minimum int64_t from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes in UTF-8
      buf[w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90.5 seconds this writes ".5" and leaves 90, which becomes "30" and one minute:
    // "1m30.5s".
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

}  // namespace quorvance::base
