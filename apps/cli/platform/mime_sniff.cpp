#include "platform/mime_sniff.h"

#include <cstddef>
#include <cstdint>

namespace tovelin::platform {
namespace {

using std::string_view_literals::operator""sv;

// Only this much of a body is looked at, so that a type never depends on bytes that a
// truncated read would not have.
constexpr size_t kSniffLength = 512;

constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

enum class Form {
  kBytes,   // compared from the first byte
  kMarkup,  // may follow leading white space
  kTag,     // markup whose letters match in either case, closed by a space or '>'
};

struct Signature {
  const char* type;
  Form form = Form::kBytes;
  std::string_view pattern = {};
  // Compared as (byte & mask) == pattern byte; zero bytes in the mask stand for lengths and
  // sizes that vary from file to file. Empty compares every byte exactly.
  std::string_view mask = {};
  // For container formats that no fixed pattern tells apart.
  bool (*matches)(std::string_view data) = nullptr;
};

unsigned char Byte(std::string_view data, size_t i) { return static_cast<unsigned char>(data[i]); }

bool IsWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Bytes that plain text in any ASCII-compatible encoding never holds; ESC (0x1B) is allowed
// for ISO-2022 text, and tab, line breaks and form feed are ordinary text.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An ISO base media file opens with an "ftyp" box; it is MP4 when its major brand or one of
// its compatible brands starts with "mp4" (the word after the major brand is a version).
bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = 0;
  for (size_t i = 0; i < 4; ++i) boxSize = (boxSize << 8) | Byte(data, i);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (size_t at = 16; at < boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The length of an EBML variable-size integer, told by the position of the first set bit.
size_t VintLength(unsigned char first) {
  size_t length = 1;
  for (unsigned mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// Matroska and WebM share the EBML header; only its DocType element (ID 0x4282), found near
// the start, says "webm".
bool IsWebM(std::string_view data) {
  if (data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t at = 4; at < data.size() && at < 38; ++at) {
    if (data.substr(at, 2) != "\x42\x82"sv) continue;
    at += 2;
    if (at >= data.size()) break;
    at += VintLength(Byte(data, at));
    if (at + 4 >= data.size()) break;
    size_t value = at;
    while (value < data.size() && data[value] == '\0') ++value;
    if (data.substr(value, 4) == "webm") return true;
  }
  return false;
}

// In the order of the sniffing tables; the first match wins.
const Signature kSignatures[] = {
    {kHTML, Form::kTag, "<!DOCTYPE HTML"},
    {kHTML, Form::kTag, "<HTML"},
    {kHTML, Form::kTag, "<HEAD"},
    {kHTML, Form::kTag, "<SCRIPT"},
    {kHTML, Form::kTag, "<IFRAME"},
    {kHTML, Form::kTag, "<H1"},
    {kHTML, Form::kTag, "<DIV"},
    {kHTML, Form::kTag, "<FONT"},
    {kHTML, Form::kTag, "<TABLE"},
    {kHTML, Form::kTag, "<A"},
    {kHTML, Form::kTag, "<STYLE"},
    {kHTML, Form::kTag, "<TITLE"},
    {kHTML, Form::kTag, "<B"},
    {kHTML, Form::kTag, "<BODY"},
    {kHTML, Form::kTag, "<BR"},
    {kHTML, Form::kTag, "<P"},
    {kHTML, Form::kTag, "<!--"},
    {"text/xml; charset=utf-8", Form::kMarkup, "<?xml"},
    {"application/pdf", Form::kBytes, "%PDF-"},
    {"application/postscript", Form::kBytes, "%!PS-Adobe-"},

    // Byte-order marks; the masked-out bytes only ask for a body of at least four bytes.
    {"text/plain; charset=utf-16be", Form::kBytes, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv},
    {"text/plain; charset=utf-16le", Form::kBytes, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv},
    {kText, Form::kBytes, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv},

    {"image/x-icon", Form::kBytes, "\x00\x00\x01\x00"sv},
    {"image/x-icon", Form::kBytes, "\x00\x00\x02\x00"sv},
    {"image/bmp", Form::kBytes, "BM"},
    {"image/gif", Form::kBytes, "GIF87a"},
    {"image/gif", Form::kBytes, "GIF89a"},
    {"image/webp", Form::kBytes, "RIFF\0\0\0\0WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv},
    {"image/png", Form::kBytes, "\x89PNG\r\n\x1A\n"},
    {"image/jpeg", Form::kBytes, "\xFF\xD8\xFF"},

    {"audio/aiff", Form::kBytes, "FORM\0\0\0\0AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv},
    {"audio/mpeg", Form::kBytes, "ID3"},
    {"application/ogg", Form::kBytes, "OggS\x00"sv},
    {"audio/midi", Form::kBytes, "MThd\x00\x00\x00\x06"sv},
    {"video/avi", Form::kBytes, "RIFF\0\0\0\0AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv},
    {"audio/wave", Form::kBytes, "RIFF\0\0\0\0WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv},
    {.type = "video/mp4", .matches = IsMP4},
    {.type = "video/webm", .matches = IsWebM},

    // The Embedded OpenType row ("LP" at offset 34, anything before it) is left out: it would
    // take any text with those two letters there for a font.
    {"font/ttf", Form::kBytes, "\x00\x01\x00\x00"sv},
    {"font/otf", Form::kBytes, "OTTO"},
    {"font/collection", Form::kBytes, "ttcf"},
    {"font/woff", Form::kBytes, "wOFF"},
    {"font/woff2", Form::kBytes, "wOF2"},

    {"application/x-gzip", Form::kBytes, "\x1F\x8B\x08"},
    {"application/zip", Form::kBytes, "PK\x03\x04"},
    {"application/x-rar-compressed", Form::kBytes, "Rar!\x1A\x07\x00"sv},
    {"application/x-rar-compressed", Form::kBytes, "Rar!\x1A\x07\x01\x00"sv},
    {"application/wasm", Form::kBytes, "\0asm"sv},
};

bool Matches(const Signature& sig, std::string_view data, size_t markupStart) {
  if (sig.matches) return sig.matches(data);
  std::string_view at = data.substr(sig.form == Form::kBytes ? 0 : markupStart);
  const bool tag = sig.form == Form::kTag;
  if (at.size() < sig.pattern.size() + (tag ? 1 : 0)) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char want = Byte(sig.pattern, i);
    unsigned char mask = 0xFF;
    if (!sig.mask.empty()) {
      mask = Byte(sig.mask, i);
    } else if (tag && want >= 'A' && want <= 'Z') {
      mask = 0xDF;
    }
    if ((Byte(at, i) & mask) != want) return false;
  }
  if (!tag) return true;
  unsigned char end = Byte(at, sig.pattern.size());
  return end == ' ' || end == '>';
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  size_t markupStart = 0;
  while (markupStart < data.size() && IsWhiteSpace(Byte(data, markupStart))) ++markupStart;
  for (const Signature& sig : kSignatures) {
    if (Matches(sig, data, markupStart)) return sig.type;
  }
  for (size_t i = 0; i < data.size(); ++i) {
    if (IsBinaryByte(Byte(data, i))) return "application/octet-stream";
  }
  return kText;
}

}  // namespace tovelin::platform
