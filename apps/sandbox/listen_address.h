// Where the sandbox listens, and the one rule about it: a literal loopback IP with a port, so
// that nothing outside this machine can ever reach a server that hands out tokens freely.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace tovelin::sandbox {

struct ListenAddress {
  std::string host;  // an IP literal without brackets: "127.0.0.1", "::1"
  int port = 0;      // 0 until bound, when asked for "any free port"

  // "127.0.0.1:8787" or "[::1]:8787": the Host header a browser or client sends.
  std::string HostPort() const;
  // "http://" followed by HostPort(): the service's origin and resource indicator.
  std::string Origin() const;
};

// Accepts "127.x.y.z:PORT" and "[::1]:PORT" (PORT 0 to 65535); refuses names, other
// addresses and a missing port.
platform::Result<ListenAddress> ParseListenAddress(std::string_view text);

// True for a literal IPv4 address in 127.0.0.0/8 or the IPv6 address ::1 (not its
// IPv4-mapped forms). Names such as "localhost" are never resolved.
bool IsLoopbackLiteral(std::string_view host);

}  // namespace tovelin::sandbox
