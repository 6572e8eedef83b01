// The default login: the authorization-code grant with PKCE (RFC 7636, S256) in the user's
// browser, redirected to a one-shot server on 127.0.0.1. The callback accepts exactly one
// well-formed answer with the expected state and, when present, the expected issuer
// (RFC 9207); everything else is refused and the login keeps waiting.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/callback_server.h"
#include "client/config.h"
#include "client/oauth.h"
#include "platform/context.h"

namespace tovelin::client {

// Runs the whole login: `onURL` receives the authorization URL (to print and perhaps open)
// and may end the login with its error; then the code from the callback is exchanged for
// tokens. Ends with the context's error when the context ends first.
Result<TokenResponse> LoginBrowser(const platform::Context& ctx, std::string_view issuer,
                                   const std::function<Error(const std::string&)>& onURL,
                                   const Config& cfg);

// Starts the desktop's URL opener (xdg-open on PATH) for an http(s) URL without user
// information, with null standard streams, and returns once it runs; a task reaps it.
Error OpenBrowser(const std::string& url);

// 26 characters of the base32 alphabet (A-Z, 2-7), each drawn uniformly from the kernel's
// cryptographic source: 130 random bits.
Result<std::string> randomText();
// SHA-256 of the verifier, base64url without padding (43 characters).
std::string codeChallenge(std::string_view verifier);

// What the callback handler delivers: a code, or the authorization server's refusal.
struct callback {
  std::string code;
  Error err;
};

// The callback handler with what it shares with the waiting login. `deliver` runs once, for
// the one callback let through, after its answer has been written.
class callbackHandler {
 public:
  callbackHandler(std::string state, std::string issuer, std::function<void(callback)> deliver)
      : state_(std::move(state)), issuer_(std::move(issuer)), deliver_(std::move(deliver)) {}
  void SetAddress(std::string address) { address_ = std::move(address); }
  LoopbackAnswer operator()(const LoopbackRequest& request);

 private:
  std::string state_;
  std::string issuer_;
  std::string address_;
  std::function<void(callback)> deliver_;
  std::atomic<bool> delivered_{false};
};

}  // namespace tovelin::client
