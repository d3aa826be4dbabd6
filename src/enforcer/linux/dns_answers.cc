/*
 * Turns captured DNS messages into address records and decides whether an answer belongs to a
 * query. Both paths read through one bounds-checked reader whose offset moves past each field, and
 * both fold names to the same canonical text before comparing them. The parser first seeds a map
 * with the question names, then walks the answers in order, so a CNAME has to come before the
 * address records it leads to.
 */
#include "enforcer/linux/dns_answers.h"

#include <cstring>
#include <map>
#include <optional>

namespace quorvance::enforcer::linux {
namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMaxName = 255;
constexpr size_t kMaxAnswers = 256;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> m) : m_(m) {}

  bool u16(size_t& off, uint16_t& v) const {
    // The first test keeps the unsigned subtraction from wrapping when off is already past the
    // end.
    if (off > m_.size() || m_.size() - off < 2) return false;
    v = static_cast<uint16_t>(m_[off] << 8 | m_[off + 1]);
    off += 2;
    return true;
  }
  bool u32(size_t& off, uint32_t& v) const {
    uint16_t hi, lo;
    if (!u16(off, hi) || !u16(off, lo)) return false;
    v = static_cast<uint32_t>(hi) << 16 | lo;
    return true;
  }

  // A possibly compressed name at off; off moves past its form in place.
  // Every pointer must point before the label it is read from, so a walk
  // always ends. Labels holding a dot or a control byte are refused: such a
  // name has no text that means the same thing.
  std::optional<std::string> name(size_t& off) const {
    std::string out;
    size_t pos = off;
    bool jumped = false;
    // Labels lead forward and pointers lead back, so the same bytes can come round again; the
    // growing name then meets kMaxName, or steps runs out, and either ends the walk.
    for (int steps = 0; steps < 256; steps++) {
      if (pos >= m_.size()) return std::nullopt;
      uint8_t len = m_[pos];
      if ((len & 0xc0) == 0xc0) {
        if (pos + 1 >= m_.size()) return std::nullopt;
        // The low 14 bits are an offset from the start of the message: 0xc0 0x0c gives 12, the
        // first byte after the header.
        size_t target = static_cast<size_t>(len & 0x3f) << 8 | m_[pos + 1];
        if (target >= pos) return std::nullopt;
        // Only the first pointer fixes where the caller resumes, since everything read after a
        // jump lies elsewhere in the message.
        if (!jumped) off = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if (len & 0xc0) return std::nullopt;
      if (len == 0) {
        if (!jumped) off = pos + 1;
        return out;
      }
      if (m_.size() - pos - 1 < len) return std::nullopt;
      if (out.size() + len + 1 > kMaxName) return std::nullopt;
      if (!out.empty()) out.push_back('.');
      for (size_t i = 0; i < len; i++) {
        uint8_t c = m_[pos + 1 + i];
        if (c == '.' || c <= 0x20 || c == 0x7f) return std::nullopt;
        out.push_back(static_cast<char>(c));
      }
      pos += 1 + len;
    }
    return std::nullopt;
  }

 private:
  std::span<const uint8_t> m_;
};

}  // namespace

std::string CanonicalDnsName(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

struct Question {
  uint16_t id = 0;
  std::string name;  // canonical
  uint16_t type = 0, cls = 0;
};

// The id and the one question of a message; nullopt for any other count.
std::optional<Question> onlyQuestion(std::span<const uint8_t> msg) {
  if (msg.size() < kHeader) return std::nullopt;
  Reader r(msg);
  Question q;
  size_t off = 0;
  uint16_t flags = 0, qd = 0;
  // These three reads cannot fail, because the size check above covers the whole header.
  r.u16(off, q.id);
  r.u16(off, flags);
  r.u16(off, qd);
  if (qd != 1) return std::nullopt;
  off = kHeader;
  auto n = r.name(off);
  if (!n || !r.u16(off, q.type) || !r.u16(off, q.cls)) return std::nullopt;
  q.name = CanonicalDnsName(*n);
  return q;
}

}  // namespace

bool AnswersQuery(std::span<const uint8_t> answer, std::span<const uint8_t> query) {
  // The top bit of byte 2 marks a response. A query too short for a header passes this line and is
  // refused by onlyQuestion.
  if (answer.size() < kHeader || !(answer[2] & 0x80) || (query.size() >= kHeader && (query[2] & 0x80))) return false;
  auto a = onlyQuestion(answer);
  auto q = onlyQuestion(query);
  return a && q && a->id == q->id && a->name == q->name && a->type == q->type && a->cls == q->cls;
}

std::vector<DnsAnswer> ParseDnsAnswers(std::span<const uint8_t> msg) {
  std::vector<DnsAnswer> out;
  if (msg.size() < kHeader) return out;
  Reader r(msg);
  size_t off = 2;
  uint16_t flags = 0, qd = 0, an = 0;
  r.u16(off, flags);
  r.u16(off, qd);
  r.u16(off, an);
  if (!(flags & 0x8000)) return out;
  off = kHeader;
  std::map<std::string, std::string> alias;
  for (uint16_t i = 0; i < qd; i++) {
    auto n = r.name(off);
    uint16_t type, cls;
    if (!n || !r.u16(off, type) || !r.u16(off, cls)) return out;
    std::string c = CanonicalDnsName(*n);
    alias[c] = c;
  }
  for (uint16_t i = 0; i < an && out.size() < kMaxAnswers; i++) {
    auto owner = r.name(off);
    uint16_t type, cls, rdlen;
    uint32_t ttl;
    if (!owner || !r.u16(off, type) || !r.u16(off, cls) || !r.u32(off, ttl) || !r.u16(off, rdlen)) break;
    if (msg.size() - off < rdlen) break;
    size_t rdata = off;
    // Moving on before the type is looked at lets every skipped record leave off at the start of
    // the next one.
    off += rdlen;
    auto it = alias.find(CanonicalDnsName(*owner));
    if (type == 5) {
      size_t t = rdata;
      auto target = r.name(t);
      if (!target || t != rdata + rdlen) break;
      // Storing the asked name rather than the owner collapses a chain of any length to one
      // lookup.
      if (it != alias.end() && alias.size() < kMaxAnswers) alias[CanonicalDnsName(*target)] = it->second;
      continue;
    }
    if (type != 1 && type != 28) continue;
    // This length check is what keeps the copy below within the 16 bytes of addr.
    if ((type == 1 && rdlen != 4) || (type == 28 && rdlen != 16)) break;
    if (it == alias.end()) continue;
    DnsAnswer a;
    a.name = it->second;
    a.v4 = type == 1;
    std::memcpy(a.addr, msg.data() + rdata, rdlen);
    a.ttl = ttl;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace quorvance::enforcer::linux
