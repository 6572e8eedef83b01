/*
 * Parses a Content-Type or Content-Disposition value in one left-to-right pass, with a cursor i
 * moved forward by small token and blank scanners. The type and parameter names are lower-cased;
 * values keep their case, and quoted values lose their quotes and backslash escapes.
 */
#include "platform/media_type.h"

#include <cstring>

#include "platform/text.h"

namespace tovelin::platform {

namespace {

bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Token bytes are printable ASCII other than space and the listed separators. Tab, control bytes
  // and any byte 0x80 or above end a token.
  return u > 0x20 && u < 0x7F && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

size_t tokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && isTokenChar(s[i])) ++i;
  return i;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

Error invalid(std::string_view why) { return errors::New("mime: " + std::string(why)); }

}  // namespace

Result<MediaType> ParseMediaType(std::string_view text) {
  MediaType out;
  size_t i = skipSpace(text, 0);
  size_t end = tokenEnd(text, i);
  if (end == i) return Fail(invalid("no media type"));
  out.type = ToLowerASCII(text.substr(i, end - i));
  i = end;
  if (i < text.size() && text[i] == '/') {
    end = tokenEnd(text, i + 1);
    if (end == i + 1) return Fail(invalid("expected token after slash"));
    out.type += "/" + ToLowerASCII(text.substr(i + 1, end - i - 1));
    i = end;
  }
  for (;;) {
    i = skipSpace(text, i);
    if (i == text.size()) break;
    // Anything but ';' after the type or a value fails. For "text/plain" written as "text plain",
    // the blank is skipped and 'p' is not ';'.
    if (text[i] != ';') return Fail(invalid("expected slash after first token"));
    i = skipSpace(text, i + 1);
    if (i == text.size()) break;  // a trailing ";" is tolerated
    end = tokenEnd(text, i);
    // A name must be followed by '=' within the text, so "charset" at the very end fails, as does
    // an empty name in "; =x".
    if (end == i || end == text.size() || text[end] != '=') {
      return Fail(invalid("invalid media parameter"));
    }
    std::string name = ToLowerASCII(text.substr(i, end - i));
    i = end + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        if (text[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        // A backslash takes the next byte literally, so \" stays inside the value. A backslash as
        // the last byte is kept as itself, and the string is then unclosed.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      if (!closed) return Fail(invalid("invalid media parameter"));
    } else {
      end = tokenEnd(text, i);
      if (end == i) return Fail(invalid("invalid media parameter"));
      value = text.substr(i, end - i);
      i = end;
    }
    // Names were lower-cased above, so "b=1; B=2" collides here and fails.
    if (!out.params.emplace(name, std::move(value)).second) {
      return Fail(invalid("duplicate parameter name"));
    }
  }
  return out;
}

}  // namespace tovelin::platform
