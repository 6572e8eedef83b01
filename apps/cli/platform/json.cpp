/*
 * Parses JSON text into a Value tree through nlohmann's SAX interface, decodes that tree into
 * caller-given Fields, and writes JSON text with a streaming Writer. Parse first repairs invalid
 * UTF-8 and lone surrogate escapes, then drives a Builder. The Builder keeps a stack of pointers
 * to the open containers and appends each parsed value to the innermost one. DecodeValue walks
 * members in document order, so a later repeat overwrites an earlier one. Writer keeps a count of
 * items per open level to place commas and newlines, and a flag set by Key so that the value after
 * it gets neither.
 */
#include "platform/json.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace tovelin::platform::json {

namespace {

// Open refuses once this many containers are open, so the 10001st nested bracket stops the parse
// with "JSON nested too deeply".
constexpr size_t kMaxDepth = 10000;

// Builds a Value keeping every member in document order, repeats included, which nlohmann's
// own DOM does not.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Receives the top-level value, which Insert stores here when no container is open.
  Value root;
  std::string error;

  bool null() override { return Put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::kBool;
    x.boolean = v;
    return Put(std::move(x));
  }
  // nlohmann reports every literal with a minus sign here, and no other.
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Value::Kind::kInt;
    x.integer = v;
    // For "-0", integer is 0 and only this flag keeps the sign.
    x.minus = true;
    return Put(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    // A literal above INT64_MAX, such as 9223372036854775808, becomes kFloat and can lose
    // precision beyond 2^53.
    if (v <= static_cast<uint64_t>(INT64_MAX)) {
      x.kind = Value::Kind::kInt;
      x.integer = static_cast<int64_t>(v);
    } else {
      x.kind = Value::Kind::kFloat;
      x.number = static_cast<double>(v);
    }
    return Put(std::move(x));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value x;
    x.kind = Value::Kind::kFloat;
    x.number = v;
    return Put(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::kString;
    x.text = std::move(v);
    return Put(std::move(x));
  }
  // Returning false stops the parse; the error then stays empty, so Parse reports "invalid JSON".
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Value::Kind::kObject); }
  bool key(string_t& k) override {
    // Held until Insert pairs it with the member's value.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    // Pops the innermost container, so the values that follow go to its parent.
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(Value::Kind::kArray); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last,
                   const nlohmann::detail::exception&) override {
    // Only the first error is kept, so a message set earlier, such as the depth error, is not
    // replaced.
    if (error.empty()) {
      // An empty last token or a position beyond the input counts as input that ended early;
      // otherwise position - 1 is reported as the offset.
      error = last.empty() || position > inputSize
                  ? "unexpected end of JSON input"
                  : "invalid character in JSON at offset " + std::to_string(position - 1);
    }
    return false;
  }

  // Set by Parse before parsing, to tell truncated input from a bad character.
  size_t inputSize = 0;

 private:
  // Returns the stored value's address, so Open can push it as the new innermost container.
  Value* Insert(Value v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* parent = open_.back();
    if (parent->kind == Value::Kind::kObject) {
      // key_ is moved out here; each object member's value follows its key event.
      parent->members.emplace_back(std::move(key_), std::move(v));
      return &parent->members.back().second;
    }
    parent->items.push_back(std::move(v));
    return &parent->items.back();
  }
  bool Put(Value v) {
    Insert(std::move(v));
    return true;
  }
  bool Open(Value::Kind kind) {
    if (open_.size() >= kMaxDepth) {
      error = "JSON nested too deeply";
      return false;
    }
    Value v;
    v.kind = kind;
    // Only the innermost open container grows, so these pointers stay valid.
    open_.push_back(Insert(std::move(v)));
    return true;
  }

  // Pointers into root's tree, innermost last; the stack is empty before the root opens and after
  // it closes.
  std::vector<Value*> open_;
  std::string key_;
};

const char* TypeName(const Field& f) {
  if (std::holds_alternative<std::string*>(f.target)) return "string";
  if (std::holds_alternative<int64_t*>(f.target)) return "int64";
  // bool is the variant's only other alternative.
  return "bool";
}

Error TypeError(const Value& v, const Field& f) {
  return errors::New(std::string("json: cannot unmarshal ") + v.KindName() + " into field " +
                     Quote(f.name) + " of type " + TypeName(f));
}

// Null leaves the field untouched. A kFloat never goes into an int64 field, so 1.0 or 1e3 fails
// even though it is whole.
Error Assign(const Value& v, const Field& f) {
  if (v.kind == Value::Kind::kNull) return Error();
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (v.kind != Value::Kind::kString) return TypeError(v, f);
    **s = v.text;
  } else if (auto* i = std::get_if<int64_t*>(&f.target)) {
    if (v.kind != Value::Kind::kInt) return TypeError(v, f);
    **i = v.integer;
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    if (v.kind != Value::Kind::kBool) return TypeError(v, f);
    **b = v.boolean;
  }
  return Error();
}

}  // namespace

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

const char* Value::KindName() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kFloat:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a kind outside the enum's listed values.
  return "value";
}

const Value* Value::Find(std::string_view name) const {
  const Value* found = nullptr;
  // Scans every member without stopping, so the last match wins, whether it matched exactly or
  // with ASCII case folded.
  for (const auto& [key, value] : members) {
    if (key == name || EqualFoldASCII(key, name)) found = &value;
  }
  return found;
}

int EscapedUnit(std::string_view text, size_t at) {
  if (text.size() < 6 || at > text.size() - 6 || text[at] != '\\' || text[at + 1] != 'u') {
    return -1;
  }
  int unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    char c = text[k];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

namespace {

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A lone surrogate escape is well-formed JSON that names no character (a JavaScript peer
// writes one for a string cut inside a pair); like invalid UTF-8 it reads as U+FFFD. The
// replacement is as long as the escape, so offsets in error messages stay where they were.
void replaceLoneSurrogates(std::string& s) {
  for (size_t i = s.find('\\'); i != std::string::npos; i = s.find('\\', i)) {
    int unit = EscapedUnit(s, i);
    if (unit < 0) {
      // Skipping the escaped byte keeps an escaped backslash followed by "uD800" from being read
      // as an escape.
      i += 2;  // another escape, with the byte it escapes
      continue;
    }
    // A high unit followed by a low unit is a valid pair, so both escapes (12 bytes) are kept.
    if (isHighSurrogate(unit) && isLowSurrogate(EscapedUnit(s, i + 6))) {
      i += 12;
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) s.replace(i, 6, "\\uFFFD");
    i += 6;
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  // Invalid UTF-8 outside strings is a syntax error either way, so repairing the whole input
  // first gives the in-string replacement without touching anything else.
  std::string input = ValidUTF8(text);
  replaceLoneSurrogates(input);
  Builder builder;
  builder.inputSize = input.size();
  // strict makes any text after the top-level value a parse error.
  bool ok = nlohmann::json::sax_parse(input, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok) {
    // A parse that stopped without recording a message gets this generic text.
    return Fail(errors::New(builder.error.empty() ? "invalid JSON" : builder.error));
  }
  return std::move(builder.root);
}

Error DecodeValue(const Value& value, std::span<const Field> fields) {
  if (value.kind == Value::Kind::kNull) return Error();
  if (value.kind != Value::Kind::kObject) {
    return errors::New(std::string("json: cannot unmarshal ") + value.KindName() +
                       " into an object");
  }
  // Each member is matched against fields in the order given, first exactly and then with ASCII
  // case folded. For fields {"id"} and members {"ID":1,"id":2}, id ends as 2; the first failed
  // Assign stops the decode, leaving earlier fields already set.
  for (const auto& [key, member] : value.members) {
    const Field* target = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const Field& f : fields) {
        if (EqualFoldASCII(f.name, key)) {
          target = &f;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    if (Error err = Assign(member, *target)) return err;
  }
  return Error();
}

Error DecodeObject(std::string_view text, std::span<const Field> fields) {
  Result<Value> value = Parse(text);
  if (!value) return value.error();
  return DecodeValue(*value, fields);
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    // Documents run to a mebibyte: copy runs of plain ASCII at once.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      // These bytes need a closer look: control characters, non-ASCII bytes, the quote, the
      // backslash and the three HTML characters.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        break;
      }
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (const char* esc = ShortEscape(r.code)) {
      out += esc;
      i += r.size;
      continue;
    }
    switch (r.code) {
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
      case -1:
        std::snprintf(buf, sizeof buf, "\\u%04x", r.code < 0 ? 0xFFFD : r.code);
        out += buf;
        break;
      default:
        if (r.code < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", r.code);
          out += buf;
        } else {
          out.append(s.substr(i, r.size));
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

void Writer::Newline() {
  out_ += '\n';
  // Two spaces per open level; Close calls this after popping, so a closing bracket lines up with
  // its parent.
  out_.append(counts_.size() * 2, ' ');
}

void Writer::BeforeValue() {
  // A value right after Key follows the colon directly, and a top-level value gets no separator.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The post-increment puts a comma before every item except the first at this level.
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_) Newline();
}

Writer& Writer::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  counts_.push_back(0);
  return *this;
}

Writer& Writer::Close(char bracket) {
  int count = counts_.back();
  counts_.pop_back();
  // An empty container closes on the same line, giving {} or [] even when indenting.
  if (indent_ && count > 0) Newline();
  out_ += bracket;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  out_ += QuoteString(key);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  out_ += QuoteString(value);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Member(std::string_view key, std::string_view value, bool omitEmpty) {
  if (omitEmpty && value.empty()) return *this;
  return Key(key).String(value);
}

}  // namespace tovelin::platform::json
