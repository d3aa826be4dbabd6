/*
 * Parses, ranks and vets release version texts, and escapes server text for display. ParseSemver
 * is the base: CompareVersions parses both sides with it before ranking them, and IsVersionTag
 * uses it for the shape after checking the characters itself. The functions keep no state between
 * calls.
 */
#include "update/version.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/strings.h"

namespace quorvance::update {

base::Result<Semver> ParseSemver(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.empty()) return base::Fail("empty");
  Semver s;
  // The suffix is cut off before the split, so its dots do not count: "3.14.0-rc.1+b7" gives the
  // core "3.14.0" and the suffix "-rc.1+b7".
  size_t cut = v.find_first_of("-+");
  std::string_view core = v.substr(0, cut);
  if (cut != std::string_view::npos) s.suffix = std::string(v.substr(cut));
  std::vector<std::string> parts = base::Split(core, ".");
  if (parts.size() != 3) return base::Fail(fmt::format("want X.Y.Z, got {}", base::Quote(core)));
  uint64_t* out[] = {&s.major, &s.minor, &s.patch};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& p = parts[i];
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *out[i]);
    // from_chars stops at the first character that is no digit, so the end must be checked too, or
    // "3x" would pass as 3. Signs and spaces are rejected, and leading zeros are accepted.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
      std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return base::Fail(fmt::format("part {}: parse {}: {}", i, base::Quote(p), why));
    }
  }
  return s;
}

base::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  auto pa = ParseSemver(a);
  if (!pa) return base::Wrap(pa.error(), fmt::format("parse {}", base::Quote(a)));
  auto pb = ParseSemver(b);
  if (!pb) return base::Wrap(pb.error(), fmt::format("parse {}", base::Quote(b)));
  // Compares instead of subtracting, since an unsigned difference would wrap round.
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(pa->major, pb->major)) return c;
  if (int c = cmp(pa->minor, pb->minor)) return c;
  if (int c = cmp(pa->patch, pb->patch)) return c;
  if (pa->suffix.empty() && pb->suffix.empty()) return 0;
  if (pa->suffix.empty()) return 1;
  if (pb->suffix.empty()) return -1;
  int c = pa->suffix.compare(pb->suffix);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool IsVersionTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 64) return false;
  // Needed because ParseSemver takes any characters in the suffix.
  for (char c : tag) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
              c == '+';
    if (!ok) return false;
  }
  return ParseSemver(tag).has_value();
}

std::string SafeText(std::string_view s, size_t max) {
  const size_t kMax = max == 0 ? SIZE_MAX : max;
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < kMax;) {
    char32_t cp = 0;
    size_t n = base::DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      // Steps over a single byte, so the loop always advances and decoding resumes at the next
      // one.
      ++i;
      continue;
    }
    // Besides the ASCII and C1 controls this covers the line and paragraph separators and the
    // bidirectional controls, which can reorder the text shown.
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 ||
        (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else if (cp == '\\') {
      out += "\\\\";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  if (out.size() >= kMax) out += "...";
  return out;
}

}  // namespace quorvance::update
