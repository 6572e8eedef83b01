/*
 * TrimSpace, Fields, Quote and ValidUTF8 walk the text rune by rune with DecodeRune. An invalid
 * byte is a rune of code -1 and size 1, so every loop advances and bad bytes are handled one at a
 * time. White space and printability come from two private sets of code points, while the ASCII
 * helpers and CleanPath work on bytes and path elements alone.
 */
#include "platform/text.h"

#include <cstdio>

namespace tovelin::platform {

// The lead byte fixes the sequence length and the smallest code point it may encode; bytes 0x80 to
// 0xC1 and 0xF5 upward are never leads. A result below min (overlong, e.g. E0 80 80 giving 0),
// above 0x10FFFF or in the surrogate range counts as one invalid byte, as does a sequence cut off
// by the end of s.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  size_t need;
  int code;
  int min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, code = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, code = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, code = c0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {-1, 1};
    unsigned char c = b(i + k);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    code = (code << 6) | (c & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {-1, 1};
  return {code, need + 1};
}

// Encodes without checking, so the caller passes a valid code point. Length follows the range:
// e.g. 0xE9 is below 0x800 and becomes 0xC3 0xA9.
void AppendRune(std::string& out, int code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

namespace {

bool IsSpaceRune(int r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Runes that print as themselves inside a quoted message; the rest are escaped.
bool IsPrintRune(int r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // This range includes U+00A0, so a no-break space is escaped rather than printed.
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Any code point whose low 16 bits are FFFE or FFFF, in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}

}  // namespace

const char* ShortEscape(int code) {
  switch (code) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (r.code < 0 || !IsSpaceRune(r.code)) break;
    start += r.size;
  }
  size_t end = s.size();
  // Steps back over at most three continuation bytes without passing start. If the rune decoded
  // there is invalid or does not end exactly at end, trimming stops. E.g. "\xff " loses the blank,
  // then stops at 0xFF.
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    Rune r = DecodeRune(s, k);
    if (r.code < 0 || k + r.size != end || !IsSpaceRune(r.code)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> items;
  size_t start = std::string_view::npos;
  // start is npos outside a field. Invalid bytes count as field text, so they never split fields.
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    bool space = r.code >= 0 && IsSpaceRune(r.code);
    if (space && start != std::string_view::npos) {
      items.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) items.push_back(s.substr(start));
  return items;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.code < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    if (const char* esc = ShortEscape(r.code)) {
      out += esc;
      i += r.size;
      continue;
    }
    switch (r.code) {
      case '\a':
        out += "\\a";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintRune(r.code)) {
          out.append(s.substr(i, r.size));
        } else if (r.code < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", r.code);
          out += buf;
        } else if (r.code < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", r.code);
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", r.code);
          out += buf;
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

std::string BracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each invalid byte becomes its own U+FFFD, since DecodeRune reports size 1 for it; a truncated
  // tail E2 82 gives two replacements.
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.code < 0) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// Only A to Z are folded; all other bytes, non-ASCII ones included, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." removes the previous element unless that is itself a kept "..". With nothing to remove,
    // a rooted path drops it and a relative one keeps it, so "a/../.." gives "..".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // An empty or fully cancelled relative path ends up empty here, e.g. "a/.." gives ".".
  return out.empty() ? "." : out;
}

}  // namespace tovelin::platform
