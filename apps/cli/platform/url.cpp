/*
 * Splits URL text into the URL fields and handles query strings. ParseURL refuses control
 * characters, then cuts off the fragment, the scheme and the query in that order. It then splits
 * any "//" authority into user information, host and port, and validates host characters, escapes
 * and bracketed IPv6 literals. Query text is escaped byte by byte, and it is parsed into pairs
 * through an unescaper that turns "+" into a space.
 */
#include "platform/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/text.h"

namespace tovelin::platform {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error Invalid(std::string_view text, std::string_view why) {
  return errors::New("parse " + Quote(text) + ": " + std::string(why));
}

// Characters that may stand in a registered name or IP literal as written in a URL.
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  // strchr also matches the terminating NUL, which the extra test excludes.
  return std::strchr("-._~!$&'()*+,;=%:", c) != nullptr && c != '\0';
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  URL u;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail(Invalid(text, "invalid control character in URL"));
    }
  }
  std::string_view rest = text;
  // The fragment is cut first, at the first '#', so any '?' after it stays in the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (!rest.empty() && IsAlpha(rest[0])) {
    size_t i = 1;
    while (i < rest.size() && (IsAlpha(rest[i]) || IsDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // A scheme is taken only when its characters end at ':'; otherwise, as with "a/b:c", nothing
    // is removed.
    if (i < rest.size() && rest[i] == ':') {
      u.scheme = ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  } else if (!rest.empty() && rest[0] == ':') {
    // Any other start that is not a letter, such as a digit, continues with no scheme and no
    // error.
    return Fail(Invalid(text, "missing protocol scheme"));
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    // The last '@' ends the user information, so "//a@b@h" gives user information "a@b" and host
    // "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserInfo = true;
      u.userInfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        return Fail(Invalid(text, "missing ']' in host"));
      }
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Fail(Invalid(text, "invalid port after host"));
        hasPort = true;
        port = after.substr(1);
      }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      // The last ':' splits off the port, so "h:" gives a port that is present but empty.
      host = authority.substr(0, colon);
      hasPort = true;
      port = authority.substr(colon + 1);
    }
    if (hasPort) {
      for (char c : port) {
        if (!IsDigit(c)) return Fail(Invalid(text, "invalid port"));
      }
    }
    for (size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      // An unbracketed host that still holds a ':' had two colons, as in "a:b:80".
      if (!HostChar(c) || (c == ':' && !authority.starts_with("["))) {
        return Fail(Invalid(text, "invalid character in host name"));
      }
      if (c == '%' && (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2]))) {
        return Fail(Invalid(text, "invalid URL escape in host"));
      }
    }
    if (authority.starts_with("[")) {
      // A bracketed host is an IPv6 address, perhaps with a zone after "%25".
      std::string address(host.substr(0, host.find('%')));
      unsigned char buf[16];
      // The copy gives inet_pton a terminated string; the zone after '%' is checked only by the
      // character tests above.
      if (inet_pton(AF_INET6, address.c_str(), buf) != 1) {
        return Fail(Invalid(text, "invalid IPv6 host"));
      }
    }
    u.host = host;
    u.hasPort = hasPort;
    u.port = port;
  } else {
    // With a scheme and no leading '/', as in "mailto:x", the URL is opaque and its path is "x".
    u.opaque = !u.scheme.empty() && !rest.starts_with("/");
    u.path = rest;
  }
  return u;
}

bool IsLoopbackIP(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(buf, kLoopback, 16) == 0) return true;
    // A mapped address counts only when its first IPv4 byte is 127.
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // Other bytes become '%' and two upper-case hex digits: '+' gives "%2B" and 0xE2 gives
      // "%E2".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

namespace {

// Callers check IsHex first, so any other character here is 'A' to 'F'.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(errors::New("invalid URL escape " + Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<QueryPairs> ParseQuery(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    // Empty items from "&&" or a trailing '&' are skipped below.
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (item.empty()) continue;
    // A ';' anywhere in an item refuses the whole query instead of separating pairs.
    if (item.find(';') != std::string_view::npos) {
      return Fail(errors::New("invalid semicolon separator in query"));
    }
    // Only the first '=' splits, so "k=v=w" gives the value "v=w"; an item with no '=' gives an
    // empty value.
    size_t eq = item.find('=');
    Result<std::string> name = QueryUnescape(item.substr(0, eq));
    if (!name) return Fail(name.error());
    Result<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    if (!value) return Fail(value.error());
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

}  // namespace tovelin::platform
