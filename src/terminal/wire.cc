#include "terminal/wire.h"

#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/json.h"
#include "transport/listener/internal.h"

namespace quorvance::terminal {
namespace {

using nlohmann::json;

// The member named key: an exact match first, else one equal but for case.
const json* member(const json& j, std::string_view key) { return base::FindMemberFold(j, key); }

// Reads members into a value; the first mismatch fails the whole decode.
class Reader {
 public:
  explicit Reader(const json& j) : j_(j) {}
  bool ok() const { return ok_; }
  void Text(std::string_view key, std::string& out) {
    const json* v = member(j_, key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) {
      ok_ = false;
      return;
    }
    out = v->get<std::string>();
  }
  void Bytes(std::string_view key, std::string& out) {
    std::string text;
    Text(key, text);
    if (!ok_ || text.empty()) return;
    auto d = base::Base64Decode(text);
    if (!d) {
      ok_ = false;
      return;
    }
    out = std::move(*d);
  }
  void Int(std::string_view key, int64_t& out) {
    const json* v = member(j_, key);
    if (!v || v->is_null()) return;
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) ok_ = false;
      return;
    }
    ok_ = false;
  }
  void Bool(std::string_view key, bool& out) {
    const json* v = member(j_, key);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) {
      ok_ = false;
      return;
    }
    out = v->get<bool>();
  }
  void Bundle(std::string_view key, std::vector<PtyBundleFile>& out) {
    const json* v = member(j_, key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) {
      ok_ = false;
      return;
    }
    for (const auto& f : *v) {
      if (!f.is_object()) {
        ok_ = false;
        return;
      }
      Reader r(f);
      PtyBundleFile b;
      r.Text("name", b.name);
      r.Text("content", b.content);
      if (!r.ok()) {
        ok_ = false;
        return;
      }
      out.push_back(std::move(b));
    }
  }

 private:
  const json& j_;
  bool ok_ = true;
};

template <class T, class Fill>
std::optional<T> decode(std::string_view payload, Fill fill) {
  auto j = transport::listener::detail::DecodeObject(payload);
  if (!j) return std::nullopt;
  Reader r(*j);
  T v;
  fill(r, v);
  if (!r.ok()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<PtyOpen> DecodePtyOpen(std::string_view payload) {
  return decode<PtyOpen>(payload, [](Reader& r, PtyOpen& v) {
    r.Text("stream_id", v.stream_id);
    r.Text("sandbox_id", v.sandbox_id);
    r.Text("agent_id", v.agent_id);
    r.Text("kind", v.kind);
    r.Text("provider", v.provider);
    r.Text("prompt", v.prompt);
    r.Text("api_key", v.api_key);
    r.Text("agent", v.agent);
    r.Text("run_as_agent", v.run_as_agent);
    r.Text("memory_mode", v.memory_mode);
    r.Text("program", v.program);
    r.Bundle("bundle", v.bundle);
    r.Text("session_id", v.session_id);
    r.Text("model", v.model);
    r.Text("inference_source", v.inference_source);
    r.Text("endpoint_url", v.endpoint_url);
    r.Int("cols", v.cols);
    r.Int("rows", v.rows);
  });
}

std::optional<PtyData> DecodePtyData(std::string_view payload) {
  return decode<PtyData>(payload, [](Reader& r, PtyData& v) {
    r.Text("stream_id", v.stream_id);
    r.Bytes("data", v.data);
  });
}

std::optional<PtyResize> DecodePtyResize(std::string_view payload) {
  return decode<PtyResize>(payload, [](Reader& r, PtyResize& v) {
    r.Text("stream_id", v.stream_id);
    r.Int("cols", v.cols);
    r.Int("rows", v.rows);
  });
}

std::optional<PtyClose> DecodePtyClose(std::string_view payload) {
  return decode<PtyClose>(payload, [](Reader& r, PtyClose& v) {
    r.Text("stream_id", v.stream_id);
    r.Text("reason", v.reason);
  });
}

std::optional<PtyFilePush> DecodePtyFilePush(std::string_view payload) {
  return decode<PtyFilePush>(payload, [](Reader& r, PtyFilePush& v) {
    r.Text("stream_id", v.stream_id);
    r.Text("push_id", v.push_id);
    r.Text("name", v.name);
    r.Bytes("chunk", v.chunk);
    r.Bool("eof", v.eof);
  });
}

std::string EncodePtyData(std::string_view stream_id, std::string_view data) {
  base::JsonWriter w;
  w.BeginObject().Member("stream_id", stream_id).Member("data", base::Base64Encode(data)).EndObject();
  return w.Take();
}

std::string EncodePtyClose(std::string_view stream_id, std::string_view reason) {
  base::JsonWriter w;
  w.BeginObject().Member("stream_id", stream_id);
  if (!reason.empty()) w.Member("reason", reason);
  w.EndObject();
  return w.Take();
}

std::string EncodePtyFileResult(std::string_view stream_id, std::string_view push_id, std::string_view path,
                                std::string_view error) {
  base::JsonWriter w;
  w.BeginObject().Member("stream_id", stream_id).Member("push_id", push_id);
  if (!path.empty()) w.Member("path", path);
  if (!error.empty()) w.Member("error", error);
  w.EndObject();
  return w.Take();
}

}  // namespace quorvance::terminal
