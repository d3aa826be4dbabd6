/*
 * Turns the roster and its records into CBOR and back, packs a roster with gzip, and loads and
 * saves one on disk. Encoding runs from Encode through one encodeInto overload per record type,
 * where a Fields object writes the keys and closes the map when it goes out of scope. Decoding
 * runs from decodeWhole through one decodeInto specialisation per type, which matches text keys to
 * members. The two halves share only the key strings, so a new field has to be added to both.
 * Optional values keep null apart from empty in both directions.
 */
#include "org/codec.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "base/fs.h"
#include "crypto/crypto.h"
#include "org/cbor.h"

namespace quorvance::org {

namespace {

using cbor::Reader;
using cbor::Writer;

// Fields::records and Fields::recordsO call encodeInto on a template type, and lookup by argument
// type at instantiation does not see into an unnamed namespace. The overloads therefore have to be
// declared ahead of Fields; a new record type kept in a list needs its line here too.
void encodeInto(Writer& w, const KeySet& k);
void encodeInto(Writer& w, const Sig& s);
void encodeInto(Writer& w, const Org& o);
void encodeInto(Writer& w, const AdminCert& c);
void encodeInto(Writer& w, const Grant& g);
void encodeInto(Writer& w, const Tomb& t);
void encodeInto(Writer& w, const Member& m);
void encodeInto(Writer& w, const Team& t);
void encodeInto(Writer& w, const Machine& m);
void encodeInto(Writer& w, const Agent& a);
void encodeInto(Writer& w, const Device& d);
void encodeInto(Writer& w, const OrgPolicy& p);
void encodeInto(Writer& w, const BaselineEntry& e);
void encodeInto(Writer& w, const PolicyBaseline& b);
void encodeInto(Writer& w, const PolicyRule& r);
void encodeInto(Writer& w, const SliceRequest& s);
void encodeInto(Writer& w, const Roster& r);

// Writes the fields of one record in the canonical key order (the callers
// list them sorted by encoded key: shorter first, then bytewise), counting
// the entries so the one-byte map head can be patched at the end.
class Fields {
 public:
  // An offset to the head is kept, not a pointer, because the buffer can reallocate while entries
  // are written. Maps nest: an inner Fields ends, and patches its own head, before the outer one
  // does.
  explicit Fields(Writer& w) : w_(w), at_(w.BeginSmallMap()) {}
  // The head is valid only once this has run, so the output must not be taken while a Fields is
  // alive. With n_ at 2 the head becomes 0xa2, a map of two pairs.
  ~Fields() { w_.EndSmallMap(at_, n_); }

  // Counts one entry and writes its key; the caller must write exactly one value to the returned
  // writer straight after. A pair written without this call would be missing from n_, and a reader
  // would take the map to end too early.
  Writer& key(std::string_view k) {
    ++n_;
    w_.Text(k);
    return w_;
  }
  void text(std::string_view k, std::string_view v) { key(k).Text(v); }
  // The helpers ending in O drop the key along with the value, so an absent field and an empty,
  // zero or false one encode to the same bytes.
  void textO(std::string_view k, std::string_view v) {
    if (!v.empty()) text(k, v);
  }
  void i64(std::string_view k, int64_t v) { key(k).Int(v); }
  void i64O(std::string_view k, int64_t v) {
    if (v != 0) i64(k, v);
  }
  void flag(std::string_view k, bool v) { key(k).Bool(v); }
  void flagO(std::string_view k, bool v) {
    if (v) flag(k, v);
  }
  // An unset value still writes its key, followed by null 0xf6, while a set but empty one writes
  // 0x40. decodeBytes3 relies on that difference to restore which of the two it was.
  void bytes(std::string_view k, const Bytes& v) {
    auto& w = key(k);
    if (v) {
      w.Bytes(*v);
    } else {
      w.Null();
    }
  }
  void bytesO(std::string_view k, std::string_view v) {
    if (!v.empty()) key(k).Bytes(v);
  }
  // Three inputs give three outputs: an unset list is 0xf6, an empty list 0x80, and a list holding
  // just "ab" is 0x81 0x62 0x61 0x62. The elements are not sorted, so reordering a list changes
  // the encoded bytes.
  void texts(std::string_view k, const List<std::string>& v) {
    auto& w = key(k);
    if (!v) {
      w.Null();
      return;
    }
    w.ArrayHead(v->size());
    for (auto& s : *v) w.Text(s);
  }
  void textsO(std::string_view k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    key(k).ArrayHead(v.size());
    for (auto& s : v) w_.Text(s);
  }
  // Null can occur at two levels here: for the whole list and for a single entry. An unset entry
  // still takes its place as 0xf6, since the array head has already promised v->size() items.
  void keys(std::string_view k, const List<Bytes>& v) {
    auto& w = key(k);
    if (!v) {
      w.Null();
      return;
    }
    w.ArrayHead(v->size());
    for (auto& b : *v) {
      if (b) {
        w.Bytes(*b);
      } else {
        w.Null();
      }
    }
  }
  template <class T>
  void records(std::string_view k, const List<T>& v) {
    auto& w = key(k);
    if (!v) {
      w.Null();
      return;
    }
    w.ArrayHead(v->size());
    for (auto& x : *v) encodeInto(w, x);
  }
  template <class T>
  void recordsO(std::string_view k, const std::vector<T>& v) {
    if (v.empty()) return;
    key(k).ArrayHead(v.size());
    for (auto& x : v) encodeInto(w_, x);
  }
  // Sorts pointers to the entries instead of relying on the order of the map, which need not be
  // the canonical one: plain bytewise order puts "aa" before "b", yet "b" has to come first
  // because it is shorter. A key without a list is kept, with null as its value.
  void methodsO(std::string_view k, const MethodMap& m) {
    if (m.empty()) return;
    // Canonical map order: shorter keys first, then bytewise.
    std::vector<const MethodMap::value_type*> order;
    order.reserve(m.size());
    for (auto& e : m) order.push_back(&e);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
      if (a->first.size() != b->first.size()) return a->first.size() < b->first.size();
      return a->first < b->first;
    });
    auto& w = key(k);
    w.MapHead(order.size());
    for (auto* e : order) {
      w.Text(e->first);
      if (!e->second) {
        w.Null();
        continue;
      }
      w.ArrayHead(e->second->size());
      for (auto& s : *e->second) w.Text(s);
    }
  }

 private:
  Writer& w_;
  size_t at_;
  unsigned n_ = 0;
};

// The order of the calls is the order on the wire, since Fields does not sort the keys it is
// given. A new field goes in by key length first and by bytes within one length: keys has 4
// characters, threshold 9.
void encodeInto(Writer& w, const KeySet& k) {
  Fields f(w);
  f.keys("keys", k.keys);
  f.i64("threshold", k.threshold);
}

void encodeInto(Writer& w, const Sig& s) {
  Fields f(w);
  f.bytes("sig", s.sig);
  f.bytes("signer", s.signer);
}

void encodeInto(Writer& w, const Org& o) {
  Fields f(w);
  f.text("id", o.id);
  f.text("name", o.name);
  encodeInto(f.key("root"), o.root);
  f.i64("createdAt", o.created_at);
}

void encodeInto(Writer& w, const AdminCert& c) {
  Fields f(w);
  f.text("id", c.id);
  f.text("org", c.org);
  f.text("name", c.name);
  f.records("sigs", c.sigs);
  f.bytes("admin", c.admin);
  f.texts("scope", c.scope);
  f.i64("issuedAt", c.issued_at);
  f.i64("notAfter", c.not_after);
}

void encodeInto(Writer& w, const Grant& g) {
  Fields f(w);
  f.text("id", g.id);
  f.text("org", g.org);
  f.bytesO("sig", g.sig);
  f.text("role", g.role);
  f.textO("team", g.team);
  f.keys("subject", g.subject);
  f.i64("issuedAt", g.issued_at);
  f.bytes("issuedBy", g.issued_by);
  f.i64("notAfter", g.not_after);
  f.text("assurance", g.assurance);
  f.texts("resources", g.resources);
}

void encodeInto(Writer& w, const Tomb& t) {
  Fields f(w);
  f.i64("at", t.at);
  f.text("kind", t.kind);
  f.records("sigs", t.sigs);
  f.text("target", t.target);
}

void encodeInto(Writer& w, const Member& m) {
  Fields f(w);
  f.text("id", m.id);
  f.bytesO("sig", m.sig);
  f.keys("keys", m.keys);
  f.text("name", m.name);
  f.textO("email", m.email);
  f.bytesO("transport", m.transport);
  f.i64("updatedAt", m.updated_at);
  f.bytes("updatedBy", m.updated_by);
}

void encodeInto(Writer& w, const Team& t) {
  Fields f(w);
  f.text("id", t.id);
  f.bytesO("sig", t.sig);
  f.text("name", t.name);
  f.texts("members", t.members);
  f.i64("updatedAt", t.updated_at);
  f.bytes("updatedBy", t.updated_by);
}

// Within one length the bytes decide: inferenceName and inferencePool both have 13 characters, and
// N sorts before P.
void encodeInto(Writer& w, const Machine& m) {
  Fields f(w);
  f.bytes("key", m.key);
  f.bytesO("sig", m.sig);
  f.textO("addr", m.addr);
  f.textO("name", m.name);
  f.text("label", m.label);
  f.flagO("pending", m.pending);
  f.textO("relayUrl", m.relay_url);
  f.textO("vaultUrl", m.vault_url);
  f.bytesO("relayCert", m.relay_cert);
  f.i64("updatedAt", m.updated_at);
  f.bytes("updatedBy", m.updated_by);
  f.flagO("relayLeader", m.relay_leader);
  f.textO("inferenceName", m.inference_name);
  f.textsO("inferencePool", m.inference_pool);
  f.textsO("inferenceModels", m.inference_models);
  f.textsO("companionInference", m.companion_inference);
}

void encodeInto(Writer& w, const Agent& a) {
  Fields f(w);
  f.text("id", a.id);
  f.text("org", a.org);
  f.bytesO("sig", a.sig);
  f.text("name", a.name);
  f.textO("owner", a.owner);
  f.textO("memory", a.memory);
  f.bytes("agentKey", a.agent_key);
  f.flagO("disabled", a.disabled);
  f.i64("createdAt", a.created_at);
  f.i64("updatedAt", a.updated_at);
  f.bytes("updatedBy", a.updated_by);
  f.textsO("memoryTeams", a.memory_teams);
}

void encodeInto(Writer& w, const Device& d) {
  Fields f(w);
  f.text("id", d.id);
  f.textO("os", d.os);
  f.bytesO("sig", d.sig);
  f.textO("label", d.label);
  f.text("member", d.member);
  f.i64("addedAt", d.added_at);
  f.flagO("revoked", d.revoked);
  f.bytes("transport", d.transport);
  f.i64("updatedAt", d.updated_at);
  f.bytes("updatedBy", d.updated_by);
  f.flagO("approvalRoute", d.approval_route);
  f.textO("approvalMethod", d.approval_method);
}

// requireTapToQuit and requireUnlockAfterQuit are written even when false, unlike the other two
// flags, which vanish. Switching a field between flag and flagO changes the bytes of policies that
// hold false there, and with them anything computed over the encoding.
void encodeInto(Writer& w, const OrgPolicy& p) {
  Fields f(w);
  f.text("id", p.id);
  f.text("org", p.org);
  f.bytesO("sig", p.sig);
  f.i64("issuedAt", p.issued_at);
  f.bytes("issuedBy", p.issued_by);
  f.methodsO("capMethods", p.capability_methods);
  f.flagO("rosterMesh", p.roster_mesh);
  f.textsO("deferScopes", p.deferral_scopes);
  f.i64O("deferSyncSec", p.deferral_sync_window_sec);
  f.textsO("signInMethods", p.sign_in_methods);
  f.methodsO("approvalMethods", p.approval_methods);
  f.i64O("deferMaxPendSec", p.deferral_max_pending_sec);
  f.flag("requireTapToQuit", p.require_tap_to_quit);
  f.flagO("requirePinnedMofN", p.require_pinned_mofn);
  f.flag("requireUnlockAfterQuit", p.require_unlock_after_quit);
}

void encodeInto(Writer& w, const BaselineEntry& e) {
  Fields f(w);
  f.textO("lock", e.lock);
  f.textO("scope", e.scope);
  f.text("value", e.value);
  f.text("verdict", e.verdict);
  f.textO("category", e.category);
  f.textO("minAuthority", e.min_authority);
}

void encodeInto(Writer& w, const PolicyBaseline& b) {
  Fields f(w);
  f.text("id", b.id);
  f.text("org", b.org);
  f.bytesO("sig", b.sig);
  f.recordsO("entries", b.entries);
  f.i64("issuedAt", b.issued_at);
  f.bytes("issuedBy", b.issued_by);
  f.textsO("profiles", b.profiles);
}

// An empty sigs list leaves no key here, while AdminCert and Tomb write theirs each time, as an
// array or as null.
void encodeInto(Writer& w, const PolicyRule& r) {
  Fields f(w);
  f.text("id", r.id);
  f.text("org", r.org);
  f.bytesO("sig", r.sig);
  f.textO("lock", r.lock);
  f.recordsO("sigs", r.sigs);
  f.text("scope", r.scope);
  f.text("value", r.value);
  f.flagO("deleted", r.deleted);
  f.text("verdict", r.verdict);
  f.textO("category", r.category);
  f.i64("issuedAt", r.issued_at);
  f.bytes("issuedBy", r.issued_by);
  f.flagO("proposed", r.proposed);
}

void encodeInto(Writer& w, const SliceRequest& s) {
  Fields f(w);
  f.i64("at", s.at);
  f.bytesO("sig", s.sig);
  f.bytes("member", s.member);
}

// Seven entries are written every time and five only when not empty, so the first byte of an
// encoded roster lies between 0xa7 and 0xac. DecodeRoster can tell that from the start of a gzip
// stream.
void encodeInto(Writer& w, const Roster& r) {
  Fields f(w);
  encodeInto(f.key("org"), r.org);
  f.recordsO("rules", r.rules);
  f.records("teams", r.teams);
  f.records("tombs", r.tombs);
  f.records("admins", r.admins);
  f.recordsO("agents", r.agents);
  f.records("grants", r.grants);
  f.recordsO("devices", r.devices);
  f.records("members", r.members);
  f.records("machines", r.machines);
  f.recordsO("policies", r.policies);
  f.recordsO("baselines", r.baselines);
}

// The Fields object for x is destroyed when encodeInto returns, so the map head is patched before
// Take moves the buffer out.
template <class T>
std::string encodeOne(const T& x) {
  Writer w;
  encodeInto(w, x);
  return w.Take();
}

// ---- decoding ----

using base::Status;

// Reads into a local first, so a failed read leaves out alone. Null resets out and an empty string
// sets it to an empty value, which mirrors what Fields::bytes writes.
Status decodeBytes3(Reader& r, Bytes& out) {
  std::string v;
  bool null = false;
  if (auto s = r.Bytes(v, &null); !s) return s;
  if (null) {
    out.reset();
  } else {
    out = std::move(v);
  }
  return base::Ok();
}

// An element that is itself null reads as an empty string, so only the list as a whole can be
// unset. On failure the half-filled v is dropped and out keeps its old value.
Status decodeTexts3(Reader& r, List<std::string>& out) {
  std::vector<std::string> v;
  bool null = false;
  auto s = r.Array(
      [&]() -> Status {
        v.emplace_back();
        return r.Text(v.back());
      },
      &null);
  if (!s) return s;
  if (null) {
    out.reset();
  } else {
    out = std::move(v);
  }
  return base::Ok();
}

// Null and an empty array both end as an empty vector, as neither runs the callback. Clearing
// first makes a repeated key replace the earlier list; after an error, out can hold part of the
// new one.
Status decodeTexts(Reader& r, std::vector<std::string>& out) {
  out.clear();
  return r.Array([&]() -> Status {
    out.emplace_back();
    return r.Text(out.back());
  });
}

Status decodeKeys3(Reader& r, List<Bytes>& out) {
  std::vector<Bytes> v;
  bool null = false;
  auto s = r.Array(
      [&]() -> Status {
        v.emplace_back();
        return decodeBytes3(r, v.back());
      },
      &null);
  if (!s) return s;
  if (null) {
    out.reset();
  } else {
    out = std::move(v);
  }
  return base::Ok();
}

// There is no general body: each record type supplies its own specialisation, and the language
// wants that declared before its first use. That is why Sig and KeySet come early and Roster,
// which refers to many of the others, comes last.
template <class T>
Status decodeInto(Reader& r, T& out);

// Each element starts as a fresh T, so fields whose keys are absent from its map keep the defaults
// of T and nothing carries over from the element before.
template <class T>
Status decodeRecords3(Reader& r, List<T>& out) {
  std::vector<T> v;
  bool null = false;
  auto s = r.Array(
      [&]() -> Status {
        v.emplace_back();
        return decodeInto(r, v.back());
      },
      &null);
  if (!s) return s;
  if (null) {
    out.reset();
  } else {
    out = std::move(v);
  }
  return base::Ok();
}

template <class T>
Status decodeRecords(Reader& r, std::vector<T>& out) {
  out.clear();
  return r.Array([&]() -> Status {
    out.emplace_back();
    return decodeInto(r, out.back());
  });
}

// Keys may come in whatever order the input has, and a method that occurs twice keeps its last
// list. decodeTexts3 keeps a null list apart from an empty one, as methodsO wrote them.
Status decodeMethods(Reader& r, MethodMap& out) {
  out.clear();
  return r.Map([&](std::string_view k) -> Status {
    List<std::string> v;
    if (auto s = decodeTexts3(r, v); !s) return s;
    out[std::string(k)] = std::move(v);
    return base::Ok();
  });
}

// Folds null into an empty string, for fields that bytesO leaves out when empty. An input with
// null there therefore loses the key when it is encoded again.
Status decodeOmitBytes(Reader& r, std::string& out) { return r.Bytes(out); }

// A field table: key -> decode step; unknown keys are skipped.
#define QV_FIELD(name, expr) \
  if (k == name) return (expr);

// QV_FIELD returns from the callback as soon as a key matches, so the keys may come in a different
// order from the encoder's. Skip is needed for the rest because the callback has to consume the
// value; without it the next key would be read from the middle of the entry. Unknown keys are not
// stored, so encoding the record again does not bring them back.
template <>
Status decodeInto(Reader& r, KeySet& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("keys", decodeKeys3(r, x.keys));
    QV_FIELD("threshold", r.Int(x.threshold));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, Sig& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("sig", decodeBytes3(r, x.sig));
    QV_FIELD("signer", decodeBytes3(r, x.signer));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, Org& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("id", r.Text(x.id));
    QV_FIELD("name", r.Text(x.name));
    QV_FIELD("root", decodeInto(r, x.root));
    QV_FIELD("createdAt", r.Int(x.created_at));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, AdminCert& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("id", r.Text(x.id));
    QV_FIELD("org", r.Text(x.org));
    QV_FIELD("name", r.Text(x.name));
    QV_FIELD("sigs", decodeRecords3(r, x.sigs));
    QV_FIELD("admin", decodeBytes3(r, x.admin));
    QV_FIELD("scope", decodeTexts3(r, x.scope));
    QV_FIELD("issuedAt", r.Int(x.issued_at));
    QV_FIELD("notAfter", r.Int(x.not_after));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, Grant& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("id", r.Text(x.id));
    QV_FIELD("org", r.Text(x.org));
    QV_FIELD("sig", decodeOmitBytes(r, x.sig));
    QV_FIELD("role", r.Text(x.role));
    QV_FIELD("team", r.Text(x.team));
    QV_FIELD("subject", decodeKeys3(r, x.subject));
    QV_FIELD("issuedAt", r.Int(x.issued_at));
    QV_FIELD("issuedBy", decodeBytes3(r, x.issued_by));
    QV_FIELD("notAfter", r.Int(x.not_after));
    QV_FIELD("assurance", r.Text(x.assurance));
    QV_FIELD("resources", decodeTexts3(r, x.resources));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, Tomb& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("at", r.Int(x.at));
    QV_FIELD("kind", r.Text(x.kind));
    QV_FIELD("sigs", decodeRecords3(r, x.sigs));
    QV_FIELD("target", r.Text(x.target));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, Member& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("id", r.Text(x.id));
    QV_FIELD("sig", decodeOmitBytes(r, x.sig));
    QV_FIELD("keys", decodeKeys3(r, x.keys));
    QV_FIELD("name", r.Text(x.name));
    QV_FIELD("email", r.Text(x.email));
    QV_FIELD("transport", decodeOmitBytes(r, x.transport));
    QV_FIELD("updatedAt", r.Int(x.updated_at));
    QV_FIELD("updatedBy", decodeBytes3(r, x.updated_by));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, Team& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("id", r.Text(x.id));
    QV_FIELD("sig", decodeOmitBytes(r, x.sig));
    QV_FIELD("name", r.Text(x.name));
    QV_FIELD("members", decodeTexts3(r, x.members));
    QV_FIELD("updatedAt", r.Int(x.updated_at));
    QV_FIELD("updatedBy", decodeBytes3(r, x.updated_by));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, Machine& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("key", decodeBytes3(r, x.key));
    QV_FIELD("sig", decodeOmitBytes(r, x.sig));
    QV_FIELD("addr", r.Text(x.addr));
    QV_FIELD("name", r.Text(x.name));
    QV_FIELD("label", r.Text(x.label));
    QV_FIELD("pending", r.Bool(x.pending));
    QV_FIELD("relayUrl", r.Text(x.relay_url));
    QV_FIELD("vaultUrl", r.Text(x.vault_url));
    QV_FIELD("relayCert", decodeOmitBytes(r, x.relay_cert));
    QV_FIELD("updatedAt", r.Int(x.updated_at));
    QV_FIELD("updatedBy", decodeBytes3(r, x.updated_by));
    QV_FIELD("relayLeader", r.Bool(x.relay_leader));
    QV_FIELD("inferenceName", r.Text(x.inference_name));
    QV_FIELD("inferencePool", decodeTexts(r, x.inference_pool));
    QV_FIELD("inferenceModels", decodeTexts(r, x.inference_models));
    QV_FIELD("companionInference", decodeTexts(r, x.companion_inference));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, Agent& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("id", r.Text(x.id));
    QV_FIELD("org", r.Text(x.org));
    QV_FIELD("sig", decodeOmitBytes(r, x.sig));
    QV_FIELD("name", r.Text(x.name));
    QV_FIELD("owner", r.Text(x.owner));
    QV_FIELD("memory", r.Text(x.memory));
    QV_FIELD("agentKey", decodeBytes3(r, x.agent_key));
    QV_FIELD("disabled", r.Bool(x.disabled));
    QV_FIELD("createdAt", r.Int(x.created_at));
    QV_FIELD("updatedAt", r.Int(x.updated_at));
    QV_FIELD("updatedBy", decodeBytes3(r, x.updated_by));
    QV_FIELD("memoryTeams", decodeTexts(r, x.memory_teams));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, Device& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("id", r.Text(x.id));
    QV_FIELD("os", r.Text(x.os));
    QV_FIELD("sig", decodeOmitBytes(r, x.sig));
    QV_FIELD("label", r.Text(x.label));
    QV_FIELD("member", r.Text(x.member));
    QV_FIELD("addedAt", r.Int(x.added_at));
    QV_FIELD("revoked", r.Bool(x.revoked));
    QV_FIELD("transport", decodeBytes3(r, x.transport));
    QV_FIELD("updatedAt", r.Int(x.updated_at));
    QV_FIELD("updatedBy", decodeBytes3(r, x.updated_by));
    QV_FIELD("approvalRoute", r.Bool(x.approval_route));
    QV_FIELD("approvalMethod", r.Text(x.approval_method));
    return r.Skip();
  });
}

// The round trip relies on a fresh OrgPolicy holding zero, false and empty containers for the
// fields that are encoded only when set, as a missing key leaves its member untouched.
template <>
Status decodeInto(Reader& r, OrgPolicy& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("id", r.Text(x.id));
    QV_FIELD("org", r.Text(x.org));
    QV_FIELD("sig", decodeOmitBytes(r, x.sig));
    QV_FIELD("issuedAt", r.Int(x.issued_at));
    QV_FIELD("issuedBy", decodeBytes3(r, x.issued_by));
    QV_FIELD("capMethods", decodeMethods(r, x.capability_methods));
    QV_FIELD("rosterMesh", r.Bool(x.roster_mesh));
    QV_FIELD("deferScopes", decodeTexts(r, x.deferral_scopes));
    QV_FIELD("deferSyncSec", r.Int(x.deferral_sync_window_sec));
    QV_FIELD("signInMethods", decodeTexts(r, x.sign_in_methods));
    QV_FIELD("approvalMethods", decodeMethods(r, x.approval_methods));
    QV_FIELD("deferMaxPendSec", r.Int(x.deferral_max_pending_sec));
    QV_FIELD("requireTapToQuit", r.Bool(x.require_tap_to_quit));
    QV_FIELD("requirePinnedMofN", r.Bool(x.require_pinned_mofn));
    QV_FIELD("requireUnlockAfterQuit", r.Bool(x.require_unlock_after_quit));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, BaselineEntry& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("lock", r.Text(x.lock));
    QV_FIELD("scope", r.Text(x.scope));
    QV_FIELD("value", r.Text(x.value));
    QV_FIELD("verdict", r.Text(x.verdict));
    QV_FIELD("category", r.Text(x.category));
    QV_FIELD("minAuthority", r.Text(x.min_authority));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, PolicyBaseline& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("id", r.Text(x.id));
    QV_FIELD("org", r.Text(x.org));
    QV_FIELD("sig", decodeOmitBytes(r, x.sig));
    QV_FIELD("entries", decodeRecords(r, x.entries));
    QV_FIELD("issuedAt", r.Int(x.issued_at));
    QV_FIELD("issuedBy", decodeBytes3(r, x.issued_by));
    QV_FIELD("profiles", decodeTexts(r, x.profiles));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, PolicyRule& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("id", r.Text(x.id));
    QV_FIELD("org", r.Text(x.org));
    QV_FIELD("sig", decodeOmitBytes(r, x.sig));
    QV_FIELD("lock", r.Text(x.lock));
    QV_FIELD("sigs", decodeRecords(r, x.sigs));
    QV_FIELD("scope", r.Text(x.scope));
    QV_FIELD("value", r.Text(x.value));
    QV_FIELD("deleted", r.Bool(x.deleted));
    QV_FIELD("verdict", r.Text(x.verdict));
    QV_FIELD("category", r.Text(x.category));
    QV_FIELD("issuedAt", r.Int(x.issued_at));
    QV_FIELD("issuedBy", decodeBytes3(r, x.issued_by));
    QV_FIELD("proposed", r.Bool(x.proposed));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, SliceRequest& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("at", r.Int(x.at));
    QV_FIELD("sig", decodeOmitBytes(r, x.sig));
    QV_FIELD("member", decodeBytes3(r, x.member));
    return r.Skip();
  });
}

template <>
Status decodeInto(Reader& r, Roster& x) {
  return r.Map([&](std::string_view k) -> Status {
    QV_FIELD("org", decodeInto(r, x.org));
    QV_FIELD("rules", decodeRecords(r, x.rules));
    QV_FIELD("teams", decodeRecords3(r, x.teams));
    QV_FIELD("tombs", decodeRecords3(r, x.tombs));
    QV_FIELD("admins", decodeRecords3(r, x.admins));
    QV_FIELD("agents", decodeRecords(r, x.agents));
    QV_FIELD("grants", decodeRecords3(r, x.grants));
    QV_FIELD("devices", decodeRecords(r, x.devices));
    QV_FIELD("members", decodeRecords3(r, x.members));
    QV_FIELD("machines", decodeRecords3(r, x.machines));
    QV_FIELD("policies", decodeRecords(r, x.policies));
    QV_FIELD("baselines", decodeRecords(r, x.baselines));
    return r.Skip();
  });
}

#undef QV_FIELD

// Demands that one value fills the whole input. When decodeInto fails, the partly filled out is
// dropped, so callers get the error and not half a record. A 10-byte input whose record ends at
// byte 7 reports 3 bytes of extraneous data starting at index 7.
template <class T>
base::Result<T> decodeWhole(std::string_view data) {
  Reader r(data);
  T out;
  if (auto s = decodeInto(r, out); !s) return std::unexpected(s.error());
  if (!r.AtEnd()) {
    return base::Fail(fmt::format("cbor: {} bytes of extraneous data starting at index {}", data.size() - r.Pos(),
                                  r.Pos()));
  }
  return out;
}

// Inflates a gzip input in steps of up to 64 KiB, with the size of the result capped. Adding 16 to
// MAX_WBITS makes zlib expect a gzip wrapper and check its trailer.
base::Result<std::string> gunzip(std::string_view in) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: init failed");
  // Frees the zlib state on each return below; it is set up only after inflateInit2 has succeeded.
  struct Closer {
    z_stream* z;
    ~Closer() { inflateEnd(z); }
  } closer{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    // Tested before the append, so out does not grow past the limit, and a small input that
    // expands hugely is stopped within one buffer of it. The total runs across concatenated
    // members; exactly kMaxRosterBytes still passes.
    if (out.size() + got > kMaxRosterBytes) {
      return base::Fail(fmt::format("gzip: decompressed roster exceeds {} bytes", kMaxRosterBytes));
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      // Concatenated members read as one stream; trailing garbage fails as a
      // bad header of the next member.
      if (zs.avail_in == 0) return out;
      // Readies the state for the next member's header but leaves next_in and avail_in alone, so
      // reading goes on right behind the member that ended.
      if (inflateReset(&zs) != Z_OK) return base::Fail("gzip: reset failed");
      continue;
    }
    // Z_BUF_ERROR says only that no progress was possible. With the input used up and no end of
    // stream seen, the data was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return base::Fail("gzip: unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::Fail(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
    }
  }
}

}  // namespace

std::string Encode(const Roster& r) {
  Writer w;
  w.out().reserve(4096);
  encodeInto(w, r);
  return w.Take();
}
std::string Encode(const Org& x) { return encodeOne(x); }
std::string Encode(const AdminCert& x) { return encodeOne(x); }
std::string Encode(const Grant& x) { return encodeOne(x); }
std::string Encode(const Tomb& x) { return encodeOne(x); }
std::string Encode(const Member& x) { return encodeOne(x); }
std::string Encode(const Team& x) { return encodeOne(x); }
std::string Encode(const Machine& x) { return encodeOne(x); }
std::string Encode(const Agent& x) { return encodeOne(x); }
std::string Encode(const Device& x) { return encodeOne(x); }
std::string Encode(const OrgPolicy& x) { return encodeOne(x); }
std::string Encode(const PolicyBaseline& x) { return encodeOne(x); }
std::string Encode(const PolicyRule& x) { return encodeOne(x); }
std::string Encode(const SliceRequest& x) { return encodeOne(x); }

// Level 1 favours speed over size. Adding 16 to MAX_WBITS makes deflate write a gzip header and
// trailer, and DecodeRoster recognises the result by its first two bytes.
base::Result<std::string> EncodeRosterGz(const Roster& r) {
  std::string plain = Encode(r);
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: init failed");
  }
  // deflateBound needs the initialised stream, as its answer depends on the settings above. Its
  // worst-case size lets a single Z_FINISH call complete the stream, so no output loop is needed.
  std::string out(deflateBound(&zs, plain.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = out.size() - zs.avail_out;
  deflateEnd(&zs);
  // Z_OK would mean that the output did not fit, so anything but Z_STREAM_END counts as failure
  // and no truncated stream is returned.
  if (rc != Z_STREAM_END) return base::Fail("gzip: compression failed");
  out.resize(n);
  return out;
}

// Picks the format from the content. The bytes 0x1f 0x8b open a gzip stream and cannot open
// well-formed CBOR, since 0x1f is major type 0 with additional info 31, which that type does not
// allow. Inputs shorter than two bytes go to the CBOR reader.
base::Result<Roster> DecodeRoster(std::string_view data) {
  if (data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0x1f && static_cast<uint8_t>(data[1]) == 0x8b) {
    auto plain = gunzip(data);
    if (!plain) return std::unexpected(plain.error());
    return decodeWhole<Roster>(*plain);
  }
  return decodeWhole<Roster>(data);
}

base::Result<Roster> DecodeRosterCbor(std::string_view data) { return decodeWhole<Roster>(data); }

base::Result<SliceRequest> DecodeSliceRequest(std::string_view data) { return decodeWhole<SliceRequest>(data); }

// Derives a 26-character id from the first 16 bytes of the SHA-256 digest, in lower-case base32
// without padding. Equal inputs give equal ids; changing the alphabet, the length or the bit order
// would change the ids of existing inputs.
std::string IDOf(std::string_view input) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string digest = crypto::Sha256(input);
  std::string out;
  out.reserve(26);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < 16; ++i) {
    acc = (acc << 8) | static_cast<uint8_t>(digest[i]);
    bits += 8;
    // Fewer than 5 bits remain after this loop. With bytes 0x01 0x02, the first gives 1 >> 3 = 0,
    // an a, and keeps 3 bits; the second makes acc 258 and gives 258 >> 6 = 4, an e, then (258 >>
    // 1) & 31 = 1, a b, keeping one bit.
    while (bits >= 5) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // 128 bits make 25 characters and leave 3 bits, which are shifted left by 2 to fill the last
  // one. The index of that character is therefore a multiple of 4.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

// Goes through DecodeRosterCbor, which has no gzip branch, so the file must hold the plain form
// that SaveRoster writes.
base::Result<Roster> LoadRoster(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return DecodeRosterCbor(*data);
}

// The directory is created only when missing, with access for the owner alone; an existing one
// keeps its mode. A failure to create it ends the save before the file is touched.
base::Status SaveRoster(const std::string& path, const Roster& r) {
  std::string dir = base::DirName(path);
  if (!base::IsDir(dir)) {
    if (auto s = base::MakeDirs(dir, 0700); !s) return s;
  }
  return base::WriteFileAtomic(path, Encode(r), 0600);
}

}  // namespace quorvance::org
