/*
 * Runs device authorization. StartDeviceAuthorization posts to the device endpoint, requires the
 * codes and a lifetime, checks that the URL shown to the user is on the issuer's origin, and fills
 * in a default interval. PollDeviceAuthorization then loops: it sleeps through pollSleep and calls
 * exchangeDeviceCode until it gets a token, a refusal it cannot wait out, a non-OAuth error, the
 * deadline or the end of the context. Waiting, slowing down and expiry are driven by the server's
 * OAuth error codes.
 */
#include "client/oauth_device.h"

#include <chrono>

#include "client/credentials.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tovelin::client {

namespace errors = platform::errors;
using platform::Fail;
using std::chrono::seconds;

// Replaceable as a whole; any error it returns, such as an ended context, ends the polling.
std::function<Error(const platform::Context&, platform::Clock::duration)> pollSleep =
    platform::SleepFor;

namespace {

// Seconds between polls when the server gives no interval or one below 1.
constexpr int64_t kDefaultInterval = 5;
// Each slow_down adds this, e.g. 5 s becomes 10 s, then 15 s.
constexpr int64_t kSlowDownStep = 5;

Error expired() { return errors::New("device authorization expired before approval"); }

// Lifetimes and intervals come from the server. Capped at 68 years, they stay far inside what
// the clocks can add, whose finest unit is the nanosecond; a wait that long ends with the
// polling context anyway.
constexpr int64_t kLongestWait = int64_t{1} << 31;
// E.g. 600 stays 600 seconds, while anything above 2^31 is clamped to 2^31 seconds.
seconds bounded(int64_t s) { return seconds(std::min(s, kLongestWait)); }

}  // namespace

// The fields point into this object, so the array must not outlive it.
std::array<platform::json::Field, 6> DeviceAuthorization::Fields() {
  return {{{"device_code", &DeviceCode},
           {"user_code", &UserCode},
           {"verification_uri", &VerificationURI},
           {"verification_uri_complete", &VerificationURIComplete},
           {"expires_in", &ExpiresIn},
           {"interval", &Interval}}};
}

Result<DeviceAuthorization> StartDeviceAuthorization(const platform::Context& ctx,
                                                     std::string_view issuer, const Config& cfg) {
  if (Error err = validateOAuthConfig(cfg)) return Fail(err);
  DeviceAuthorization answer;
  const OAuthForm form = {
      {"client_id", {cfg.ClientID}}, {"scope", {oauthScope}}, {"resource", {cfg.BaseURL}}};
  if (Error err = postOAuthForm(ctx, deviceEndpoint(issuer), form, answer.Fields())) {
    return Fail(err);
  }
  // A blank device or user code, or a lifetime below 1 second, rejects the answer. A missing
  // interval decodes as 0 and is replaced below.
  if (platform::IsBlank(answer.DeviceCode) || platform::IsBlank(answer.UserCode) ||
      answer.ExpiresIn < 1) {
    return Fail(
        errors::New("device authorization response is missing required codes or expiration"));
  }
  // The complete URL is preferred when present; only the URL chosen here is checked against the
  // issuer.
  const std::string& shown = answer.VerificationURIComplete.empty()
                                 ? answer.VerificationURI
                                 : answer.VerificationURIComplete;
  if (Error err = validateVerificationURL(issuer, shown)) return Fail(err);
  if (answer.Interval < 1) answer.Interval = kDefaultInterval;
  return answer;
}

Result<TokenResponse> PollDeviceAuthorization(const platform::Context& ctx, std::string_view issuer,
                                              const Config& cfg,
                                              const DeviceAuthorization& authorization) {
  if (Error err = validateOAuthConfig(cfg)) return Fail(err);
  if (authorization.DeviceCode.empty() || authorization.ExpiresIn <= 0) {
    return Fail(errors::New("invalid device authorization"));
  }
  // The polling context ends after the granted lifetime, and the Releaser calls `release` on every
  // return path.
  auto [polling, release] = platform::WithTimeout(ctx, bounded(authorization.ExpiresIn));
  struct Releaser {
    std::function<void()> release;
    ~Releaser() { release(); }
  } releaser{release};
  // A second deadline of the same length on the clock read by now(). It is checked before and
  // after each sleep, so no exchange starts after expiry.
  const platform::SystemTime deadline = now() + bounded(authorization.ExpiresIn);
  seconds interval = bounded(authorization.Interval < 1 ? kDefaultInterval : authorization.Interval);

  for (;;) {
    if (now() > deadline) return Fail(expired());
    // The first exchange happens only after one full interval.
    if (Error err = pollSleep(polling, interval)) return Fail(err);
    if (now() >= deadline) return Fail(expired());
    Result<TokenResponse> token =
        exchangeDeviceCode(polling, issuer, authorization.DeviceCode, cfg);
    if (token) return token;
    const OAuthError* refusal = errors::As<OAuthError>(token.error());
    // A transport, decoding or validation failure ends the polling at once; only OAuth refusals
    // can lead to another try.
    if (refusal == nullptr) return token;
    if (refusal->Code == "authorization_pending") continue;
    if (refusal->Code == "slow_down") {
      // The step accumulates: two slow_downs take 5 s to 15 s.
      interval = bounded(interval.count() + kSlowDownStep);
      continue;
    }
    if (refusal->Code == "access_denied") {
      return Fail(errors::New("device authorization was denied"));
    }
    if (refusal->Code == "expired_token") return Fail(expired());
    // Any other refusal is returned as its OAuthError.
    return token;
  }
}

Result<TokenResponse> exchangeDeviceCode(const platform::Context& ctx, std::string_view issuer,
                                         std::string_view deviceCode, const Config& cfg) {
  TokenResponse token;
  // The device code is trimmed of surrounding white space before it is sent.
  const OAuthForm form = {{"grant_type", {"urn:ietf:params:oauth:grant-type:device_code"}},
                          {"client_id", {cfg.ClientID}},
                          {"device_code", {std::string(platform::TrimSpace(deviceCode))}},
                          {"resource", {cfg.BaseURL}}};
  if (Error err = postOAuthForm(ctx, tokenEndpoint(issuer), form, token.Fields())) {
    return Fail(err);
  }
  if (Error err = validateToken(token)) return Fail(err);
  return token;
}

Error validateVerificationURL(std::string_view issuer, std::string_view verificationURL) {
  Result<platform::URL> origin = platform::ParseURL(issuer);
  // An issuer that does not parse returns its parse error unchanged.
  if (!origin) return origin.error();
  Result<platform::URL> shown = platform::ParseURL(verificationURL);
  if (!shown || shown->opaque || shown->scheme != origin->scheme || shown->host != origin->host ||
      shown->hasPort != origin->hasPort || shown->port != origin->port || shown->hasUserInfo ||
      shown->hasFragment) {
    return errors::New("device verification URL must use the OAuth issuer origin");
  }
  return Error();
}

}  // namespace tovelin::client
