// Login for terminals without a usable local browser: the device authorization grant
// (RFC 8628) with the service named as resource (RFC 8707). The user approves on a page of the
// authorization server itself while the client polls the token endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/config.h"
#include "client/oauth.h"
#include "platform/context.h"
#include "platform/json.h"

namespace tovelin::client {

// The device-authorization endpoint's answer.
struct DeviceAuthorization {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;  // may be empty
  int64_t ExpiresIn = 0;                // lifetime of the device code, seconds
  int64_t Interval = 0;                 // least wait between polls, seconds

  std::array<platform::json::Field, 6> Fields();
};

// Waits for the duration or for the context's end, whichever is first; returns the context's
// error when it ended first. Replaceable, so that tests never really wait.
extern std::function<Error(const platform::Context&, platform::Clock::duration)> pollSleep;

// Asks for a device code and vets the answer: both codes, a positive lifetime, a verification
// URL on the issuer's own origin. An interval below 1 second becomes 5.
Result<DeviceAuthorization> StartDeviceAuthorization(const platform::Context& ctx,
                                                     std::string_view issuer, const Config& cfg);

// Polls the token endpoint until the user approves (the token answer), refuses ("device
// authorization was denied"), the code expires ("device authorization expired before
// approval") or the context ends (its error).
Result<TokenResponse> PollDeviceAuthorization(const platform::Context& ctx, std::string_view issuer,
                                              const Config& cfg,
                                              const DeviceAuthorization& authorization);

// One token request with the device code; OAuth refusals come back as OAuthError.
Result<TokenResponse> exchangeDeviceCode(const platform::Context& ctx, std::string_view issuer,
                                         std::string_view deviceCode, const Config& cfg);

// Passes when the URL has the issuer's scheme and exact host and port, no user information
// and no fragment; path and query are free.
Error validateVerificationURL(std::string_view issuer, std::string_view verificationURL);

}  // namespace tovelin::client
