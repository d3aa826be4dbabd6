/*
 * Turns nanosecond UTC times into RFC 3339 text and back. The formatters share one helper that
 * splits a time into calendar fields and a leftover fraction. The parser checks the layout first,
 * then the calendar and the range, and computes the time last, so malformed text ends in an error
 * and never in a partial value.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <ctime>

#include "base/strings.h"

namespace quorvance::base {

using namespace std::chrono;

Time Now() { return time_point_cast<nanoseconds>(system_clock::now()); }
Time FromUnixNanos(int64_t ns) { return Time(nanoseconds(ns)); }
int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
// Rounds toward the past: one nanosecond before 1970 gives -1, where a plain cast would give 0.
int64_t UnixSeconds(Time t) { return floor<seconds>(t).time_since_epoch().count(); }

namespace {

std::string formatBase(Time t, int64_t* frac) {
  // Flooring keeps *frac within 0 to 999999999 even before 1970: at -1 ns, secs is -1 and *frac is
  // 999999999.
  auto secs = floor<seconds>(t);
  *frac = (t - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The wall clock offset_s seconds east of UTC, with the fraction's trailing
// zeros dropped and the zone as "Z" or "+hh:mm".
std::string formatNano(Time t, int64_t offset_s) {
  int64_t frac;
  std::string out = formatBase(t + seconds(offset_s), &frac);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000", then "005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (offset_s == 0) return out + 'Z';
  // The sign comes off before the division: -12600 gives 210 minutes, printed as "-03:30".
  const int64_t m = (offset_s < 0 ? -offset_s : offset_s) / 60;
  return out + fmt::format("{}{:02}:{:02}", offset_s < 0 ? '-' : '+', m / 60, m % 60);
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return formatNano(t, 0); }

std::string FormatRFC3339NanoLocal(Time t) {
  std::time_t tt = UnixSeconds(t);
  std::tm tm{};
  // The offset is the one in force at t, summer time included. If the lookup fails, the time is
  // printed in UTC.
  int64_t offset = ::localtime_r(&tt, &tm) ? tm.tm_gmtoff : 0;
  return formatNano(t, offset);
}

std::string FormatRFC3339(Time t) {
  int64_t frac;
  std::string out = formatBase(t, &frac);
  out += 'Z';
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parse time " + Quote(s) + ": not RFC 3339"); };
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test must come before the direct indexing from s[4] on; 20 is the 19 characters up
  // to the seconds plus at least a one-letter zone.
  if (!num(0, 4, &Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &M) || s[7] != '-' ||
      !num(8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &m) || s[16] != ':' || !num(17, 2, &sec)) {
    return bad();
  }
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; a year outside
  // would overflow the conversion.
  if (Y < 1678 || Y > 2261) return Fail("parse time " + Quote(s) + ": year out of range");
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    // The first digit counts 100000000 ns, so ".5" is 500000000; the ninth counts 1, and a tenth
    // is refused, not rounded.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start >= 9) return bad();
      frac += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The offset is subtracted to reach UTC: 13:00 at +01:00 is 12:00Z. It stays under a day, so the
  // year limits above still keep the result within 64 bits.
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  return Time(time_point_cast<nanoseconds>(tp) + nanoseconds(frac));
}

}  // namespace quorvance::base
