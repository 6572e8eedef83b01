// The generic-syntax split of a URL (scheme, user information, host, port, path, query,
// fragment) used by the origin checks, and the literal-IP loopback test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace tovelin::platform {

struct URL {
  std::string scheme;  // lower-cased
  bool hasUserInfo = false;
  std::string userInfo;
  std::string host;  // as written, brackets of an IPv6 literal removed
  bool hasPort = false;  // a ":" followed the host, even with no digits after it
  std::string port;      // digits, possibly empty
  std::string path;
  bool hasQuery = false;  // true also for a bare "?"
  std::string query;
  bool hasFragment = false;
  std::string fragment;
  bool opaque = false;  // "scheme:rest" without "//"
};

Result<URL> ParseURL(std::string_view text);

// True when host is a literal IPv4 address in 127.0.0.0/8, the IPv6 address ::1, or an
// IPv4-mapped form of the former. Names are never resolved.
bool IsLoopbackIP(std::string_view host);

// Percent-encoding of a URL query component: space as "+", unreserved characters as they are.
std::string QueryEscape(std::string_view s);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The name and value pairs of a raw query ("a=1&b=2"), in order, repeats kept, each unescaped
// with "+" as a space. A malformed escape or a ";" separator makes the query unparsable.
Result<QueryPairs> ParseQuery(std::string_view query);

}  // namespace tovelin::platform
