// The wire contract with operator tools: the generated descriptors, the
// bytes of events, and the lenient command decoding.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <set>

#include "telemetry.grpc.pb.h"
#include "telemetry/wire.h"

namespace quorvance::telemetry {
namespace {

namespace pb = ::telemetry;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Numbers and types fix the bytes on the wire, and JSON names fix the text form, so a change to
// any of them breaks tools already built against the old ones.
TEST(TelemetrySchema, DescriptorsCarryTheContractsNamesNumbersAndJSONNames) {
  struct Case {
    const Descriptor* msg;
    const char* field;
    int number;
    FieldDescriptor::Type type;
    const char* json;
    const char* oneof;  // "" when none
  };
  const Case cases[] = {
      {pb::Command::descriptor(), "subscribe", 1, FieldDescriptor::TYPE_MESSAGE, "subscribe", "cmd"},
      {pb::Command::descriptor(), "unsubscribe", 2, FieldDescriptor::TYPE_MESSAGE, "unsubscribe", "cmd"},
      {pb::Subscribe::descriptor(), "sub_id", 1, FieldDescriptor::TYPE_STRING, "subId", ""},
      {pb::Subscribe::descriptor(), "source", 2, FieldDescriptor::TYPE_STRING, "source", ""},
      {pb::Subscribe::descriptor(), "params", 3, FieldDescriptor::TYPE_MESSAGE, "params", ""},
      {pb::Unsubscribe::descriptor(), "sub_id", 1, FieldDescriptor::TYPE_STRING, "subId", ""},
      {pb::Event::descriptor(), "sub_id", 1, FieldDescriptor::TYPE_STRING, "subId", ""},
      {pb::Event::descriptor(), "source", 2, FieldDescriptor::TYPE_STRING, "source", ""},
      {pb::Event::descriptor(), "seq", 3, FieldDescriptor::TYPE_UINT64, "seq", ""},
      {pb::Event::descriptor(), "ts_unix_nano", 4, FieldDescriptor::TYPE_INT64, "tsUnixNano", ""},
      {pb::Event::descriptor(), "schema", 5, FieldDescriptor::TYPE_STRING, "schema", ""},
      {pb::Event::descriptor(), "data", 6, FieldDescriptor::TYPE_MESSAGE, "data", ""},
      {pb::Event::descriptor(), "level", 7, FieldDescriptor::TYPE_ENUM, "level", ""},
      {pb::Event::descriptor(), "note", 8, FieldDescriptor::TYPE_STRING, "note", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.msg->name()) + "." + c.field);
    const FieldDescriptor* f = c.msg->FindFieldByName(c.field);
    // Fatal, since the checks below go through the pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->json_name(), c.json);
    // Among fields outside a oneof only messages may have presence: a scalar at zero cannot be
    // told from one that was not set.
    EXPECT_FALSE(f->has_presence() && !f->containing_oneof() && f->type() != FieldDescriptor::TYPE_MESSAGE);
    // Also catches a scalar turned `optional`: protobuf puts it in a synthetic oneof named after
    // the field, such as _seq, where the table has none.
    EXPECT_EQ(f->containing_oneof() ? f->containing_oneof()->name() : "", c.oneof);
  }
  // The table finds changed or missing fields; the counts find added ones.
  EXPECT_EQ(pb::Command::descriptor()->field_count(), 2);
  EXPECT_EQ(pb::Subscribe::descriptor()->field_count(), 3);
  EXPECT_EQ(pb::Unsubscribe::descriptor()->field_count(), 1);
  EXPECT_EQ(pb::Event::descriptor()->field_count(), 8);
  EXPECT_EQ(pb::Event::descriptor()->FindFieldByName("data")->message_type()->full_name(), "google.protobuf.Struct");
  EXPECT_EQ(pb::Event::descriptor()->FindFieldByName("level")->enum_type()->full_name(), "telemetry.Level");

  const FieldDescriptor* params = pb::Subscribe::descriptor()->FindFieldByName("params");
  // On the wire a map is a repeated entry message with the key as field 1 and the value as field
  // 2, which a decoder working on raw bytes has to know.
  ASSERT_TRUE(params->is_map());
  const Descriptor* entry = params->message_type();
  EXPECT_EQ(entry->name(), "ParamsEntry");
  EXPECT_TRUE(entry->options().map_entry());
  EXPECT_EQ(entry->FindFieldByName("key")->number(), 1);
  EXPECT_EQ(entry->FindFieldByName("value")->number(), 2);
  EXPECT_EQ(entry->FindFieldByName("value")->type(), FieldDescriptor::TYPE_STRING);

  const auto* level = pb::Level_descriptor();
  // DATA must stay 0: as the default it is not written, so ordinary records carry no level.
  const std::pair<const char*, int> levels[] = {{"DATA", 0}, {"INFO", 1}, {"WARN", 2}, {"ERROR", 3}};
  EXPECT_EQ(level->value_count(), 4);
  for (auto [name, n] : levels) EXPECT_EQ(level->FindValueByName(name)->number(), n) << name;

  const auto* file = pb::Event::descriptor()->file();
  EXPECT_EQ(file->name(), "telemetry.proto");
  EXPECT_EQ(file->package(), "telemetry");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // Fatal, so that index 0 below exists.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/struct.proto");
  ASSERT_EQ(file->service_count(), 1);
  const auto* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "telemetry.Telemetry");
  ASSERT_EQ(svc->method_count(), 1);
  const auto* m = svc->method(0);
  EXPECT_EQ(m->name(), "Stream");
  EXPECT_TRUE(m->client_streaming());
  EXPECT_TRUE(m->server_streaming());
  // Comparing pointers is enough, as a descriptor pool holds one descriptor for each type.
  EXPECT_EQ(m->input_type(), pb::Command::descriptor());
  EXPECT_EQ(m->output_type(), pb::Event::descriptor());
}

// The field numbers present in a message's bytes.
std::set<int> fieldsOnWire(const std::string& bytes) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::set<int> out;
  // ReadTag returns 0 at the end of the input, which ends the loop.
  while (uint32_t tag = in.ReadTag()) {
    // A tag is the field number shifted left by three, plus the wire type: 0x0A is field 1,
    // length-delimited.
    out.insert(static_cast<int>(tag >> 3));
    // Steps over the value according to its wire type; without this its bytes would be read as
    // tags.
    EXPECT_TRUE(google::protobuf::internal::WireFormatLite::SkipField(&in, tag));
  }
  return out;
}

// Proto3 leaves out scalars at their default, so a reader must take an absent field as zero or
// empty.
TEST(TelemetrySchema, ZeroValuedFieldsStayOffTheWire) {
  pb::Event note;
  note.set_sub_id("a");
  note.set_source("tick");
  note.set_ts_unix_nano(5);
  note.set_level(pb::INFO);
  note.set_note("subscribed");
  EXPECT_EQ(fieldsOnWire(note.SerializeAsString()), (std::set<int>{1, 2, 4, 7, 8}));  // no seq, schema, data

  pb::Event rec;
  rec.set_sub_id("a");
  rec.set_source("tick");
  rec.set_seq(1);
  rec.set_ts_unix_nano(5);
  rec.set_schema("tick.v1");
  (*rec.mutable_data()->mutable_fields())["n"].set_number_value(1);
  EXPECT_EQ(fieldsOnWire(rec.SerializeAsString()), (std::set<int>{1, 2, 3, 4, 5, 6}));  // no level, no note

  // Nested objects and lists keep their shape.
  pb::Event back;
  // Adds to the record above, beside "n", the member "o" holding {"l":["x"]}.
  auto& inner = *(*rec.mutable_data()->mutable_fields())["o"].mutable_struct_value()->mutable_fields();
  inner["l"].mutable_list_value()->add_values()->set_string_value("x");
  ASSERT_TRUE(back.ParseFromString(rec.SerializeAsString()));
  EXPECT_EQ(back.data().fields().at("o").struct_value().fields().at("l").list_value().values(0).string_value(), "x");
}

TEST(TelemetryWire, CommandsDecodeLenientlyAndMalformedOnesFail) {
  auto enc = [](const pb::Command& c) { return c.SerializeAsString(); };
  pb::Command sub;
  sub.mutable_subscribe()->set_sub_id("s1");
  sub.mutable_subscribe()->set_source("audit.tail");
  (*sub.mutable_subscribe()->mutable_params())["from"] = "end";
  pb::Command unsub;
  unsub.mutable_unsubscribe()->set_sub_id("s1");
  pb::Command empty_sub;
  // Setting the member without filling it still writes a tag and a zero length, which is how an
  // empty subscribe differs from a command with neither member.
  empty_sub.mutable_subscribe();
  // Raw bytes a C++ encoder writes without checking: source "\xff!".
  std::string bad_utf8 = std::string("\x0a\x07\x0a\x01x\x12\x02\xff!", 9);

  // In bad_utf8, 0a 07 opens a subscribe of seven bytes: 0a 01 x is the sub_id, and 12 02 ff ! the
  // source. In the rows below, 18 05 is field 3 with the varint 5, which Command does not have,
  // and 0f asks for wire type 7, which does not exist. Joining two encodings is legal protobuf and
  // merges them.
  struct Case {
    const char* name;
    std::string wire;
    bool ok;
    Command::Kind kind;
    std::string sub_id, source;
    Params params;
  };
  const Case cases[] = {
      {"neither member", "", true, Command::kNone, "", "", {}},
      {"subscribe", enc(sub), true, Command::kSubscribe, "s1", "audit.tail", {{"from", "end"}}},
      {"empty subscribe", enc(empty_sub), true, Command::kSubscribe, "", "", {}},
      {"unsubscribe", enc(unsub), true, Command::kUnsubscribe, "s1", "", {}},
      {"the later oneof member wins", enc(sub) + enc(unsub), true, Command::kUnsubscribe, "s1", "", {}},
      {"invalid UTF-8 replaced", bad_utf8, true, Command::kSubscribe, "x", "\xEF\xBF\xBD!", {}},
      {"unknown field skipped", std::string("\x18\x05", 2) + enc(unsub), true, Command::kUnsubscribe, "s1", "", {}},
      {"truncated", enc(sub).substr(0, 5), false, Command::kNone, "", "", {}},
      {"bad tag", std::string("\x0f", 1), false, Command::kNone, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCommand(c.wire);
    // Fatal, because a row that decodes is dereferenced below; the rows meant to fail end at the
    // next line.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->sub_id, c.sub_id);
    EXPECT_EQ(got->source, c.source);
    EXPECT_EQ(got->params, c.params);
  }
}

TEST(TelemetryWire, StructsTheClientCannotParseAreRefused) {
  // Objects nested n deep inside the data.
  auto nested = [](int n) {
    google::protobuf::Struct s;
    auto* cur = &s;
    // Each turn puts one more object inside the last, so n = 0 leaves just the leaf in the outer
    // Struct.
    for (int i = 0; i < n; ++i) cur = (*cur->mutable_fields())["o"].mutable_struct_value();
    (*cur->mutable_fields())["leaf"].set_bool_value(true);
    return s;
  };
  // Each level costs three nested messages (Struct, map entry, Value) against protobuf's default
  // parsing limit of 100. With the outer Struct, 31 levels need 3 * 32 = 96 and 33 need 3 * 34 =
  // 102.
  EXPECT_TRUE(CheckStruct(nested(31)));
  EXPECT_FALSE(CheckStruct(nested(33)));
  // Check that the limit is the parser's: one past the last accepted depth
  // does not parse.
  for (int n : {31, 32, 33}) {
    pb::Event e;
    *e.mutable_data() = nested(n);
    pb::Event back;
    // Serializing does not enforce the depth limit, so the parser's answer is the reference, and
    // CheckStruct must agree with it on both sides of the edge.
    EXPECT_EQ(back.ParseFromString(e.SerializeAsString()), CheckStruct(nested(n)).has_value()) << n;
  }
  // The faults sit in a key and in a list element, so the check has to cover keys and go down into
  // lists. c3 opens a two-byte sequence that "(" cannot finish. The good text has two-byte and
  // four-byte characters.
  google::protobuf::Struct bad_key, bad_text, good;
  (*bad_key.mutable_fields())["\xc3("].set_bool_value(true);
  (*(*bad_text.mutable_fields())["l"].mutable_list_value()->add_values()).set_string_value("ok\xff");
  (*good.mutable_fields())["t"].set_string_value("gr\xc3\xbc\xc3\x9f \xf0\x9f\x91\x8b");
  EXPECT_FALSE(CheckStruct(bad_key));
  EXPECT_FALSE(CheckStruct(bad_text));
  EXPECT_TRUE(CheckStruct(good));
}

TEST(TelemetryWire, TextRepairAndQuoting) {
  // The literals are split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(ToValidUTF8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // Each bad byte gets its own replacement, so three bytes become three marks, not one.
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate's bytes
  EXPECT_EQ(ToValidUTF8("\xc3\xbc"), "\xc3\xbc");
  // Quotes and newlines get their usual escapes and other control bytes a hex one, so a name
  // printed in the registry's abort message stays on one line.
  EXPECT_EQ(QuoteText("ti\"ck\n\x01"), "\"ti\\\"ck\\n\\x01\"");
}

}  // namespace
}  // namespace quorvance::telemetry
