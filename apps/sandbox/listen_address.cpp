/*
 * Formats and parses the loopback listen address. HostPort brackets any host that contains a
 * colon, which only IPv6 literals do. ParseListenAddress splits host from port by the brackets or
 * by the first colon, then checks the host with IsLoopbackLiteral and the port digit by digit.
 */
#include "sandbox/listen_address.h"

#include <arpa/inet.h>

#include "platform/url.h"

namespace tovelin::sandbox {

namespace errors = platform::errors;

std::string ListenAddress::HostPort() const {
  std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return h + ":" + std::to_string(port);
}

std::string ListenAddress::Origin() const { return "http://" + HostPort(); }

bool IsLoopbackLiteral(std::string_view host) {
  if (!platform::IsLoopbackIP(host)) return false;
  if (host.find(':') == std::string_view::npos) return true;
  // IsLoopbackIP also admits ::ffff:127.0.0.1, which is an IPv4 peer in IPv6 clothing.
  in6_addr addr{};
  // inet_pton needs a NUL-terminated string, hence the copy; IN6_IS_ADDR_LOOPBACK holds only for
  // ::1.
  return inet_pton(AF_INET6, std::string(host).c_str(), &addr) == 1 && IN6_IS_ADDR_LOOPBACK(&addr);
}

platform::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto refuse = [] {
    return platform::Fail(errors::New("--listen must be a loopback address with a port"));
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    // A ':' must follow ']' at once; at the end of the text substr gives "", so "[::1]" is
    // refused.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return refuse();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return refuse();  // "[127.0.0.1]:80"
  } else {
    size_t colon = text.find(':');
    // Without brackets the first colon splits, so "::1:8787" yields an empty host, which the
    // loopback check refuses.
    if (colon == std::string_view::npos) return refuse();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits keep number below 100000, so the int cannot overflow; "65536" passes this
  // length check and is refused by the range check below.
  if (!IsLoopbackLiteral(host) || port.empty() || port.size() > 5) return refuse();
  int number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return refuse();
    number = number * 10 + (c - '0');
  }
  if (number > 65535) return refuse();
  return ListenAddress{std::string(host), number};
}

}  // namespace tovelin::sandbox
