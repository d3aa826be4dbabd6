// Paired rounds of a measurement and its baseline, taken one right after
// the other in alternating order, so a change in the machine's load falls
// on both terms of each round's ratio alike; and how such ratios are
// printed: the median of the rounds' ratios with their spread, or no ratio
// at all when a term is at or below zero (a difference lost in noise, a
// failed side), since a ratio of those reads as a figure it is not.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvance::bench {

struct Spread {
  double median = 0, min = 0, max = 0;
  size_t n = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back(), n};
}

struct Paired {
  std::vector<double> measured, baseline;

  // Each round's measured / baseline; empty when any term of any round is
  // at or below zero.
  std::vector<double> Ratios() const {
    std::vector<double> out;
    for (size_t i = 0; i < measured.size() && i < baseline.size(); ++i) {
      if (!(measured[i] > 0) || !(baseline[i] > 0)) return {};
      out.push_back(measured[i] / baseline[i]);
    }
    return out;
  }
};

// rounds pairs; even rounds take the baseline first, odd ones last.
template <class Measure, class Baseline>
Paired RunPaired(int rounds, Measure measure, Baseline baseline) {
  Paired p;
  for (int i = 0; i < rounds; ++i) {
    double m, b;
    if (i % 2 == 0) {
      b = baseline();
      m = measure();
    } else {
      m = measure();
      b = baseline();
    }
    p.measured.push_back(m);
    p.baseline.push_back(b);
  }
  return p;
}

// "median 1.23 (1.10-1.40) s" for one term.
inline std::string TermText(const std::vector<double>& v, const char* unit, double scale = 1) {
  Spread s = SpreadOf(v);
  char buf[128];
  std::snprintf(buf, sizeof buf, "median %.3f (%.3f-%.3f) %s", s.median * scale, s.min * scale, s.max * scale, unit);
  return buf;
}

// "ratio median 1.23, spread 1.10-1.40 over 7 paired rounds (target <= 2.00)",
// or why there is none.
inline std::string RatioText(const Paired& p, const char* target) {
  auto r = p.Ratios();
  if (r.empty()) return "no ratio: a term is at or below zero (target " + std::string(target) + " not measured)";
  Spread s = SpreadOf(r);
  char buf[192];
  std::snprintf(buf, sizeof buf, "ratio median %.3f, spread %.3f-%.3f over %zu paired rounds (target %s)", s.median,
                s.min, s.max, s.n, target);
  return buf;
}

// One a/b with the given precision, or "no ratio" when a term is at or
// below zero (a failed or unmeasured side).
inline std::string RatioOf(double a, double b, int precision = 3) {
  if (!(a > 0) || !(b > 0)) return "no ratio (a term at or below zero)";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", precision, a / b);
  return buf;
}

}  // namespace quorvance::bench
