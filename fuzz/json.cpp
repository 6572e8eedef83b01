// The JSON rules layer: any text either fails or reads into a record, and what the writer
// makes of that record reads back to the same record. A generic value written back reads back
// to the same value.
#include <string_view>

#include "fuzz.h"
#include "platform/json.h"

namespace json = tovelin::platform::json;

namespace {

// Decoded under the keys "text", "Other", "number" and "flag", while the writer below uses "other"
// and "NUMBER", so the round trip holds only if decoding matches these keys regardless of case.
struct Record {
  std::string text;
  std::string other;
  int64_t number = 0;
  bool flag = false;
  bool operator==(const Record&) const = default;
};

// Returns an Error that is false on success; fields absent from the text keep the values already
// in r.
tovelin::platform::Error Decode(std::string_view text, Record& r) {
  const json::Field fields[] = {
      {"text", &r.text}, {"Other", &r.other}, {"number", &r.number}, {"flag", &r.flag}};
  return json::DecodeObject(text, fields);
}

// Floats have no writer; they go out as null and are compared as such.
void Write(json::Writer& w, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
    case json::Value::Kind::kFloat:
      w.Null();
      return;
    case json::Value::Kind::kBool:
      w.Bool(v.boolean);
      return;
    case json::Value::Kind::kInt:
      w.Int(v.integer);
      return;
    case json::Value::Kind::kString:
      w.String(v.text);
      return;
    case json::Value::Kind::kArray:
      w.BeginArray();
      for (const json::Value& item : v.items) Write(w, item);
      w.EndArray();
      return;
    case json::Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [key, member] : v.members) {
        w.Key(key);
        Write(w, member);
      }
      w.EndObject();
      return;
  }
}

// Members are compared by position, so order and duplicate keys count. A float written as null
// must read back as null, and the default case is kNull, which needs only equal kinds.
bool Same(const json::Value& written, const json::Value& read) {
  if (written.kind == json::Value::Kind::kFloat) return read.kind == json::Value::Kind::kNull;
  if (written.kind != read.kind) return false;
  switch (written.kind) {
    case json::Value::Kind::kBool:
      return written.boolean == read.boolean;
    case json::Value::Kind::kInt:
      return written.integer == read.integer;
    case json::Value::Kind::kString:
      return written.text == read.text;
    case json::Value::Kind::kArray:
      if (written.items.size() != read.items.size()) return false;
      for (size_t i = 0; i < written.items.size(); ++i) {
        if (!Same(written.items[i], read.items[i])) return false;
      }
      return true;
    case json::Value::Kind::kObject:
      if (written.members.size() != read.members.size()) return false;
      for (size_t i = 0; i < written.members.size(); ++i) {
        if (written.members[i].first != read.members[i].first ||
            !Same(written.members[i].second, read.members[i].second)) {
          return false;
        }
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Record record;
  if (!Decode(text, record)) {
    for (bool indent : {false, true}) {
      json::Writer w(indent);
      // An empty other is left out by omitEmpty and reads back as the empty default; both compact
      // and indented output must decode to the same record.
      w.BeginObject()
          .Member("text", record.text)
          .Member("other", record.other, /*omitEmpty=*/true)
          .Key("NUMBER")
          .Int(record.number)
          .Key("flag")
          .Bool(record.flag)
          .EndObject();
      Record again;
      FUZZ_CHECK(!Decode(w.str(), again));
      FUZZ_CHECK(again == record);
    }
  }

  tovelin::platform::Result<json::Value> value = json::Parse(text);
  if (value) {
    // The input's size parity picks indentation, so both layouts are covered without spending
    // input bytes.
    json::Writer w(size % 2 == 0);
    Write(w, *value);
    tovelin::platform::Result<json::Value> again = json::Parse(w.str());
    FUZZ_CHECK(again.has_value());
    // Same instead of equality, because floats go out as null.
    FUZZ_CHECK(Same(*value, *again));
  }
  return 0;
}
