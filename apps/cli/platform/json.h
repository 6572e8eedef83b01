// The one set of JSON rules for every file and answer the client reads or writes.
//
// Reading: member names match a record's names without regard to ASCII letter case (an exact
// match preferred), unknown members are ignored, a repeated member's later value wins, null
// leaves a field as it was, a member of the wrong JSON type fails the whole decode, invalid
// UTF-8 inside strings and a lone surrogate escape become U+FFFD, and any text after the
// top-level value is an error.
//
// Writing: members in the order the caller writes them (records in declared order, maps
// sorted by the caller), with <, >, &, U+2028 and U+2029 escaped and invalid UTF-8 replaced.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errors.h"

namespace tovelin::platform::json {

// A parsed JSON value with object members in document order, repeats included.
struct Value {
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kArray, kObject };

  // Out of line: a compiler may not complete std::pair<std::string, Value> inside Value's
  // own definition, which implicit members would make it do (clang with libstdc++ refuses).
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;  // kInt; an integer literal outside int64 parses as kFloat
  bool minus = false;   // kInt: written with a minus sign, which only "-0" loses in `integer`
  double number = 0;    // kFloat
  std::string text;     // kString
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // The value of the member that a record field of this name would receive under the
  // reading rules (last matching member), or nullptr.
  const Value* Find(std::string_view name) const;
  const char* KindName() const;
};

// The UTF-16 code unit of a \uXXXX escape at text[at], or -1 when none starts there.
int EscapedUnit(std::string_view text, size_t at);

Result<Value> Parse(std::string_view text);

// One field of a record to decode into.
struct Field {
  std::string_view name;
  std::variant<std::string*, int64_t*, bool*> target;
};

// Decodes a JSON object (or null, which changes nothing) into the given fields.
Error DecodeObject(std::string_view text, std::span<const Field> fields);
Error DecodeValue(const Value& value, std::span<const Field> fields);

// JSON string literal, quotes included, escaped as described above.
std::string QuoteString(std::string_view s);

// Builds JSON text, compact or indented by two spaces per level.
class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  Writer& BeginObject() { return Open('{'); }
  Writer& EndObject() { return Close('}'); }
  Writer& BeginArray() { return Open('['); }
  Writer& EndArray() { return Close(']'); }
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Bool(bool value);
  Writer& Null();

  // A string member; with omitEmpty an empty value writes nothing.
  Writer& Member(std::string_view key, std::string_view value, bool omitEmpty = false);

  const std::string& str() const { return out_; }

 private:
  Writer& Open(char bracket);
  Writer& Close(char bracket);
  void BeforeValue();
  void Newline();

  bool indent_;
  bool afterKey_ = false;
  std::vector<int> counts_;  // items written at each open level
  std::string out_;
};

}  // namespace tovelin::platform::json
