#include "codex/transcript_line.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/json.h"
#include "platform/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TOVELIN_AVX2 __attribute__((target("avx2")))
#endif

namespace tovelin::codex {

const Error ErrInvalidTranscriptLine = platform::errors::New("invalid transcript JSONL");
const Error ErrInvalidTranscriptRecord = platform::errors::New("invalid transcript record");

namespace {

using platform::EqualFoldASCII;
namespace json = platform::json;

static_assert(kTranscriptLinePadding >= simdjson::SIMDJSON_PADDING);

bool named(std::string_view key, std::string_view name) {
  return key == name || EqualFoldASCII(key, name);
}

EnvelopeType envelopeType(std::string_view type) {
  if (type == "session_meta") return EnvelopeType::kSessionMeta;
  if (type == "turn_context") return EnvelopeType::kTurnContext;
  if (type == "event_msg") return EnvelopeType::kEventMsg;
  if (type == "response_item") return EnvelopeType::kResponseItem;
  return EnvelopeType::kOther;
}

// No two of these names are equal without regard to case, so a member name selects at most
// one field and "an exact match preferred" never has to choose.
constexpr std::pair<std::string_view, std::string TranscriptRecord::*> kStringMembers[] = {
    {"type", &TranscriptRecord::type},
    {"id", &TranscriptRecord::id},
    {"session_id", &TranscriptRecord::sessionID},
    {"turn_id", &TranscriptRecord::turnID},
    {"role", &TranscriptRecord::role},
    {"phase", &TranscriptRecord::phase},
};
constexpr std::string_view kCollaborationMode = "collaboration_mode";
constexpr std::string_view kContent = "content";

std::string TranscriptRecord::*stringMember(std::string_view key) {
  for (const auto& [name, member] : kStringMembers) {
    if (named(key, name)) return member;
  }
  return nullptr;
}

// ---- The rules layer ----

// Null leaves the target as it was; any other type but a string fails.
bool takeString(const json::Value& v, std::string& target) {
  if (v.kind == json::Value::Kind::kNull) return true;
  if (v.kind != json::Value::Kind::kString) return false;
  target = v.text;
  return true;
}

bool decodeContentItem(const json::Value& v, ContentItem& item) {
  if (v.kind == json::Value::Kind::kNull) return true;
  if (v.kind != json::Value::Kind::kObject) return false;
  for (const auto& [key, member] : v.members) {
    if (named(key, "type") && !takeString(member, item.type)) return false;
    if (named(key, "text") && !takeString(member, item.text)) return false;
  }
  return true;
}

bool decodeRecord(const json::Value& v, TranscriptRecord& record) {
  if (v.kind != json::Value::Kind::kObject) return false;
  for (const auto& [key, member] : v.members) {
    if (auto field = stringMember(key)) {
      if (!takeString(member, record.*field)) return false;
    } else if (named(key, kCollaborationMode)) {
      if (member.kind == json::Value::Kind::kNull) continue;
      if (member.kind != json::Value::Kind::kObject) return false;
      std::string mode;
      for (const auto& [k, m] : member.members) {
        if (named(k, "mode") && !takeString(m, mode)) return false;
      }
      record.collaborationMode = std::move(mode);
    } else if (named(key, kContent)) {
      if (member.kind == json::Value::Kind::kNull) continue;
      if (member.kind != json::Value::Kind::kArray) return false;
      std::vector<ContentItem> items(member.items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (!decodeContentItem(member.items[i], items[i])) return false;
      }
      record.content = std::move(items);
    }
  }
  return true;
}

// ---- simdjson ----

namespace od = simdjson::ondemand;
using od::json_type;

// The length of the \u escape at s[i], 12 for a surrogate pair, or 0 when it is no escape or
// a lone surrogate: a low one alone, or a high one not followed by a low one.
size_t unicodeEscape(std::string_view s, size_t i) {
  int unit = json::EscapedUnit(s, i);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;
  if (unit < 0xD800 || unit > 0xDBFF) return 6;
  int low = json::EscapedUnit(s, i + 6);
  return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
}

// Bit i of each mask describes byte i of a 64-byte block.
struct ByteClasses {
  uint64_t backslash = 0;
  uint64_t escapable = 0;  // may follow a backslash: " \ / b f n r t u
  uint64_t u = 0;
  uint64_t hex = 0;
  uint64_t d = 0;  // d or D, which starts every surrogate
};

ByteClasses classifyBaseline(const char* p) {
  ByteClasses c;
#if defined(__SSE2__)
  for (int k = 0; k < 4; ++k) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    auto is = [&](char ch) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(ch)); };
    __m128i backslash = is('\\');
    __m128i u = is('u');
    __m128i escapable =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(backslash, u), _mm_or_si128(is('"'), is('/'))),
                     _mm_or_si128(_mm_or_si128(is('b'), is('f')),
                                  _mm_or_si128(_mm_or_si128(is('n'), is('r')), is('t'))));
    // Signed comparisons: bytes from 0x80 up are negative and fall outside both ranges.
    __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                  _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                   _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    auto bits = [&](__m128i m) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << (16 * k);
    };
    c.backslash |= bits(backslash);
    c.escapable |= bits(escapable);
    c.u |= bits(u);
    c.hex |= bits(_mm_or_si128(digit, letter));
    c.d |= bits(_mm_cmpeq_epi8(lower, _mm_set1_epi8('d')));
  }
#else
  for (int k = 0; k < 64; ++k) {
    char ch = p[k];
    uint64_t bit = uint64_t{1} << k;
    if (ch == '\\') c.backslash |= bit;
    if (ch != '\0' && std::strchr("\"\\/bfnrtu", ch) != nullptr) c.escapable |= bit;
    if (ch == 'u') c.u |= bit;
    if ((ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f')) c.hex |= bit;
    if ((ch | 0x20) == 'd') c.d |= bit;
  }
#endif
  return c;
}

#if defined(TOVELIN_AVX2)
// The same classes 32 bytes at a time, where the processor has AVX2.
TOVELIN_AVX2 uint64_t bits(__m256i low, __m256i high) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(low))) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

TOVELIN_AVX2 __m256i is(__m256i x, char ch) { return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(ch)); }

TOVELIN_AVX2 ByteClasses classifyAVX2(const char* p) {
  __m256i backslash[2], escapable[2], u[2], hex[2], d[2];
  for (int k = 0; k < 2; ++k) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    __m256i lower = _mm256_or_si256(x, _mm256_set1_epi8(0x20));
    backslash[k] = is(x, '\\');
    u[k] = is(x, 'u');
    escapable[k] = _mm256_or_si256(
        _mm256_or_si256(_mm256_or_si256(backslash[k], u[k]),
                        _mm256_or_si256(is(x, '"'), is(x, '/'))),
        _mm256_or_si256(_mm256_or_si256(is(x, 'b'), is(x, 'f')),
                        _mm256_or_si256(_mm256_or_si256(is(x, 'n'), is(x, 'r')), is(x, 't'))));
    __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_set1_epi8('0' - 1)),
                                     _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), x));
    __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(lower, _mm256_set1_epi8('a' - 1)),
                                      _mm256_cmpgt_epi8(_mm256_set1_epi8('f' + 1), lower));
    hex[k] = _mm256_or_si256(digit, letter);
    d[k] = is(lower, 'd');
  }
  return {bits(backslash[0], backslash[1]), bits(escapable[0], escapable[1]), bits(u[0], u[1]),
          bits(hex[0], hex[1]), bits(d[0], d[1])};
}
#endif

// Whether every escape in the line is one that the rules layer accepts. Strings that the
// decoder skips are never unescaped by simdjson, and a backslash outside a string fails the
// walk anyway, so one pass over the whole line stands in for checking them one by one.
//
// Tool output has an escape every few dozen bytes, too many to look at one by one: the line
// goes 64 bytes at a time, the escaped bytes found from the runs of backslashes with the
// carry arithmetic that simdjson uses for its own strings, and only surrogates are looked at
// singly. Reads up to 63 bytes past the end of s.
template <ByteClasses (*classify)(const char*)>
bool scanEscapes(std::string_view s) {
  constexpr uint64_t kEven = 0x5555555555555555u;
  uint64_t escapedCarry = 0;  // the next block's first byte is escaped
  uint64_t hexCarry = 0;      // which of its first bytes must be hex digits
  uint64_t dCarry = 0;        // its first byte follows a \u
  size_t checkedUntil = 0;    // surrogate pairs already checked end here
  for (size_t block = 0; block < s.size(); block += 64) {
    ByteClasses c = classify(s.data() + block);
    if (size_t n = s.size() - block; n < 64) {
      uint64_t inside = (uint64_t{1} << n) - 1;
      c.backslash &= inside;
      c.escapable &= inside;
      c.hex &= inside;
    }
    if ((c.backslash | escapedCarry | hexCarry) == 0) continue;

    uint64_t backslash = c.backslash & ~escapedCarry;
    uint64_t follows = (backslash << 1) | escapedCarry;
    uint64_t oddStarts = backslash & ~kEven & ~follows;
    uint64_t evenStarts;
    escapedCarry = __builtin_add_overflow(oddStarts, backslash, &evenStarts);
    uint64_t escaped = (kEven ^ (evenStarts << 1)) & follows;
    if ((escaped & ~c.escapable) != 0) return false;

    uint64_t u = escaped & c.u;
    uint64_t needHex = (u << 1) | (u << 2) | (u << 3) | (u << 4) | hexCarry;
    hexCarry = (u >> 63) | (u >> 62) | (u >> 61) | (u >> 60);
    if ((needHex & ~c.hex) != 0) return false;

    uint64_t surrogates = ((u << 1) | dCarry) & c.d;
    dCarry = u >> 63;
    for (; surrogates != 0; surrogates &= surrogates - 1) {
      size_t start = block + static_cast<size_t>(__builtin_ctzll(surrogates)) - 2;
      if (start < checkedUntil) continue;  // the low half of a pair
      size_t length = unicodeEscape(s, start);
      if (length == 0) return false;
      checkedUntil = start + length;
    }
  }
  return (escapedCarry | hexCarry) == 0;
}

#if defined(TOVELIN_AVX2)
TOVELIN_AVX2 __attribute__((flatten)) bool validEscapesAVX2(std::string_view s) {
  return scanEscapes<classifyAVX2>(s);
}
#endif

bool consumeNull(od::value v) {
  bool null = false;
  return !v.is_null().get(null) && null;
}

// simdjson's own depth limit does not hold for values walked like this one, and reaching it
// trips simdjson's internal checks; deeper values go to the rules layer, which has its own
// limit. Well below simdjson's 1024 levels, whatever the envelope around the walk adds.
constexpr int kMaxWalkDepth = 512;

// Consumes a value and everything in it, failing on anything the rules layer would refuse
// but escapes inside strings (validEscapes).
bool walk(od::value v, int depth, bool* wasNull = nullptr) {
  if (depth > kMaxWalkDepth) return false;
  json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case json_type::object: {
      od::object object;
      if (v.get_object().get(object)) return false;
      for (auto member : object) {
        od::field field;
        if (std::move(member).get(field) || !walk(field.value(), depth + 1)) return false;
      }
      return true;
    }
    case json_type::array: {
      od::array array;
      if (v.get_array().get(array)) return false;
      for (auto item : array) {
        od::value element;
        if (std::move(item).get(element) || !walk(element, depth + 1)) return false;
      }
      return true;
    }
    case json_type::string: {
      od::raw_json_string raw;
      return !v.get_raw_json_string().get(raw);
    }
    case json_type::number: {
      od::number number;
      return !v.get_number().get(number);
    }
    case json_type::boolean: {
      bool b;
      return !v.get_bool().get(b);
    }
    case json_type::null:
      if (wasNull != nullptr) *wasNull = true;
      return consumeNull(v);
  }
  return false;
}

bool takeString(od::value v, std::string& target) {
  json_type type;
  if (v.type().get(type)) return false;
  if (type == json_type::null) return consumeNull(v);
  std::string_view s;
  if (type != json_type::string || v.get_string().get(s)) return false;
  target.assign(s);
  return true;
}

// Each member of an object value, by its unescaped name; stops at the first false.
template <typename F>
bool forEachMember(od::object object, F&& f) {
  for (auto member : object) {
    od::field field;
    std::string_view key;
    if (std::move(member).get(field) || field.unescaped_key().get(key)) return false;
    if (!f(key, field.value())) return false;
  }
  return true;
}

bool decodeContentItem(od::value v, ContentItem& item) {
  json_type type;
  if (v.type().get(type)) return false;
  if (type == json_type::null) return consumeNull(v);
  od::object object;
  if (v.get_object().get(object)) return false;
  return forEachMember(object, [&](std::string_view key, od::value member) {
    if (named(key, "type")) return takeString(member, item.type);
    if (named(key, "text")) return takeString(member, item.text);
    return true;
  });
}

bool decodeRecord(od::value v, TranscriptRecord& record) {
  od::object object;
  if (v.get_object().get(object)) return false;
  return forEachMember(object, [&](std::string_view key, od::value member) {
    if (auto field = stringMember(key)) return takeString(member, record.*field);
    bool collaboration = named(key, kCollaborationMode);
    if (!collaboration && !named(key, kContent)) return true;
    json_type type;
    if (member.type().get(type)) return false;
    if (type == json_type::null) return consumeNull(member);
    if (collaboration) {
      od::object mode;
      std::string value;
      if (member.get_object().get(mode) ||
          !forEachMember(mode, [&](std::string_view k, od::value m) {
            return !named(k, "mode") || takeString(m, value);
          })) {
        return false;
      }
      record.collaborationMode = std::move(value);
      return true;
    }
    od::array array;
    if (member.get_array().get(array)) return false;
    std::vector<ContentItem> items;
    for (auto item : array) {
      od::value element;
      if (std::move(item).get(element) || !decodeContentItem(element, items.emplace_back())) {
        return false;
      }
    }
    record.content = std::move(items);
    return true;
  });
}

}  // namespace

bool validEscapesBaseline(std::string_view line) { return scanEscapes<classifyBaseline>(line); }

bool (*validEscapes)(std::string_view line) = [] {
#if defined(TOVELIN_AVX2)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return validEscapesAVX2;
#endif
  return validEscapesBaseline;
}();

Result<TranscriptLine> decodeTranscriptLine(std::string_view line) {
  Result<json::Value> envelope = json::Parse(line);
  if (!envelope) return platform::Fail(ErrInvalidTranscriptLine);
  TranscriptLine out;
  if (envelope->kind == json::Value::Kind::kNull) return out;
  if (envelope->kind != json::Value::Kind::kObject) return platform::Fail(ErrInvalidTranscriptLine);
  std::string type;
  const json::Value* payload = nullptr;
  for (const auto& [key, member] : envelope->members) {
    if (named(key, "type")) {
      if (!takeString(member, type)) return platform::Fail(ErrInvalidTranscriptLine);
    } else if (named(key, "payload") && member.kind != json::Value::Kind::kNull) {
      payload = &member;
    }
  }
  out.type = envelopeType(type);
  if (out.type == EnvelopeType::kOther) return out;
  // An absent (or null) payload leaves nothing to decode, which is no record at all.
  if (payload == nullptr || !decodeRecord(*payload, out.record)) {
    return platform::Fail(ErrInvalidTranscriptRecord);
  }
  return out;
}

struct TranscriptLineDecoder::Impl {
  od::parser parser;
};

TranscriptLineDecoder::TranscriptLineDecoder() : impl_(std::make_unique<Impl>()) {}
TranscriptLineDecoder::~TranscriptLineDecoder() = default;

Result<TranscriptLine> TranscriptLineDecoder::Decode(std::string_view line) {
  if (std::optional<TranscriptLine> fast = DecodeFast(line)) return std::move(*fast);
  return decodeTranscriptLine(line);
}

std::optional<TranscriptLine> TranscriptLineDecoder::DecodeFast(std::string_view line) {
  od::parser& parser = impl_->parser;
  if (line.size() > parser.capacity()) {
    // Grow in steps, not to each longer line's exact size.
    size_t capacity = std::max(line.size(), 2 * parser.capacity());
    if (parser.allocate(std::min(capacity, parser.max_capacity()))) return std::nullopt;
  }
  od::document doc;
  if (parser.iterate(line.data(), line.size(), line.size() + kTranscriptLinePadding).get(doc)) {
    return std::nullopt;
  }
  // A top-level null is a valid, empty envelope; the rules layer takes that rare case.
  od::object envelope;
  if (doc.get_object().get(envelope)) return std::nullopt;

  TranscriptLine out;
  int payloadAt = -1;
  int at = 0;
  bool ok = forEachMember(envelope, [&](std::string_view key, od::value member) {
    int index = at++;
    if (named(key, "type")) {
      json_type type;
      if (member.type().get(type)) return false;
      if (type == json_type::null) return consumeNull(member);
      std::string_view text;
      if (type != json_type::string || member.get_string().get(text)) return false;
      out.type = envelopeType(text);
      return true;
    }
    bool null = false;
    if (!walk(member, 1, &null)) return false;
    if (!null && named(key, "payload")) payloadAt = index;
    return true;
  });
  // The end of the tokens after the object: nothing may follow it.
  if (!ok || doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  if (!validEscapes(line)) return std::nullopt;
  if (out.type == EnvelopeType::kOther) return out;
  if (payloadAt < 0) return std::nullopt;

  // Everything is known to be well-formed now; a second pass over the same tokens decodes
  // the payload that won.
  doc.rewind();
  if (doc.get_object().get(envelope)) return std::nullopt;
  at = 0;
  bool decoded = false;
  for (auto member : envelope) {
    od::field field;
    if (std::move(member).get(field)) return std::nullopt;
    if (at++ != payloadAt) continue;
    decoded = decodeRecord(field.value(), out.record);
    break;
  }
  if (!decoded) return std::nullopt;
  return out;
}

}  // namespace tovelin::codex
