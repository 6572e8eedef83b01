#include "sandbox/control.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovelin::sandbox {
namespace {

// A peer from another machine cannot connect while the sandbox listens on loopback only, so
// the rule is shown on requests as the server hands them over.
TEST(SandboxControl, OnlyALoopbackPeerNamingTheListenAddressExactly) {
  const ListenAddress v4{"127.0.0.1", 8787};
  const ListenAddress v6{"::1", 8787};
  const struct {
    const ListenAddress& listen;
    std::string peer;
    std::optional<std::string> host;
    bool allowed;
  } cases[] = {
      {v4, "127.0.0.1", "127.0.0.1:8787", true},
      {v4, "127.0.0.2", "127.0.0.1:8787", true},
      {v6, "::1", "[::1]:8787", true},
      {v4, "192.0.2.7", "127.0.0.1:8787", false},
      {v4, "10.0.0.1", "127.0.0.1:8787", false},
      {v6, "2001:db8::1", "[::1]:8787", false},
      {v4, "", "127.0.0.1:8787", false},
      {v4, "127.0.0.1", std::nullopt, false},
      {v4, "127.0.0.1", "", false},
      {v4, "127.0.0.1", "localhost:8787", false},
      {v4, "127.0.0.1", "rebound.example:8787", false},
      {v4, "127.0.0.1", "127.0.0.1", false},
      {v4, "127.0.0.1", "127.0.0.1:80", false},
      {v6, "::1", "::1:8787", false},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.remote_addr = c.peer;
    if (c.host) req.set_header("Host", *c.host);
    EXPECT_EQ(ControlAllowed(req, c.listen), c.allowed)
        << c.peer << " " << c.host.value_or("(no Host)") << " on " << c.listen.HostPort();
  }
}

}  // namespace
}  // namespace tovelin::sandbox
