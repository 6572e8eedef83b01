/*
 * Sends OAuth form posts and reads their answers. postOAuthForm encodes the form, posts it through
 * the shared oauthHTTPClient with a 1 MiB response limit, and hands the response to
 * decodeOAuthAnswer. A 2xx answer is decoded into the fields the caller passes, if any; any other
 * status becomes an OAuthError built from the error and error_description members of the body.
 * validateToken checks a decoded TokenResponse, and the endpoint helpers build URLs from an issuer
 * with trailing slashes removed.
 */
#include "client/oauth.h"

#include "platform/build_info.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tovelin::client {

using platform::Error;
namespace errors = platform::errors;
namespace json = platform::json;

// The issuer built into the program; AccountDeletionURL uses it.
const std::string AuthIssuer = platform::build::kAuthIssuer;

// One client for every OAuth request made through postOAuthForm.
platform::HTTPClient oauthHTTPClient;

namespace {

constexpr size_t kMaxOAuthResponse = 1 << 20;

// The body of a refusal; its other members are ignored.
struct oauthErrorResponse {
  std::string Error;
  std::string ErrorDescription;

  std::array<json::Field, 2> Fields() {
    return {{{"error", &Error}, {"error_description", &ErrorDescription}}};
  }
};

// Trailing blanks and slashes are removed, so an issuer ending in "/" does not give a doubled
// slash before the endpoint path.
std::string trimIssuer(std::string_view issuer) {
  std::string_view s = platform::TrimSpace(issuer);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Each value of a name becomes its own escaped pair, in the form's iteration order; an empty form
// gives "".
std::string encodeForm(const OAuthForm& form) {
  std::string out;
  for (const auto& [name, values] : form) {
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += platform::QueryEscape(name) + "=" + platform::QueryEscape(value);
    }
  }
  return out;
}

// Only the issuer's scheme, host and port are kept, so any path in the issuer is dropped. An IPv6
// host gets its brackets back; an issuer that does not parse simply has the path appended.
std::string AccountDeletionURL() {
  platform::Result<platform::URL> issuer = platform::ParseURL(AuthIssuer);
  if (!issuer) return AuthIssuer + "/account/delete";
  std::string origin = issuer->scheme + "://";
  origin += issuer->host.find(':') == std::string::npos ? issuer->host : "[" + issuer->host + "]";
  if (issuer->hasPort) origin += ":" + issuer->port;
  return origin + "/account/delete";
}

// The description, then the code alone, then the bare HTTP status, in that order of preference.
std::string OAuthError::Message() const {
  if (!Description.empty()) return "oauth error " + Code + ": " + Description;
  if (!Code.empty()) return "oauth error " + Code;
  return "oauth request failed: HTTP " + std::to_string(StatusCode);
}

std::array<json::Field, 5> TokenResponse::Fields() {
  return {{{"access_token", &AccessToken},
           {"refresh_token", &RefreshToken},
           {"token_type", &TokenType},
           {"expires_in", &ExpiresIn},
           {"scope", &Scope}}};
}

Error postOAuthForm(const platform::Context& ctx, std::string_view endpoint, const OAuthForm& form,
                    std::optional<std::span<const json::Field>> out) {
  // Only an endpoint that curl cannot parse, or one that is not http(s), fails here.
  auto request = platform::NewRequest("POST", std::string(endpoint), encodeForm(form));
  if (!request) return errors::Wrap("create oauth request", request.error());
  request->headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                      {"Accept", "application/json"}};
  request->bodyLimit = kMaxOAuthResponse;

  auto response = oauthHTTPClient.Do(ctx, *request);
  if (!response) return errors::Wrap("oauth request failed", response.error());
  return decodeOAuthAnswer(*response, out);
}

Error decodeOAuthAnswer(const platform::HTTPResponse& response,
                        std::optional<std::span<const json::Field>> out) {
  if (response.bodyError) return errors::Wrap("read oauth response", response.bodyError);

  if (response.status >= 200 && response.status <= 299) {
    // A caller that passes no fields accepts any 2xx body without parsing it.
    if (!out) return Error();
    if (Error err = json::DecodeObject(response.body, *out)) {
      return errors::Wrap("parse oauth response", err);
    }
    return Error();
  }

  oauthErrorResponse refusal;
  // A body that fails to decode still yields an OAuthError, carrying only the status.
  if (json::DecodeObject(response.body, refusal.Fields())) {
    // A body that is not such JSON says nothing, even if part of it did decode.
    refusal = {};
  }
  return errors::Make<OAuthError>(std::move(refusal.Error), std::move(refusal.ErrorDescription),
                                  response.status);
}

Error validateToken(const TokenResponse& response) {
  // The token type is compared without regard to ASCII case, and expires_in must be at least one
  // second.
  if (platform::IsBlank(response.AccessToken) ||
      !platform::EqualFoldASCII(response.TokenType, "Bearer") || response.ExpiresIn < 1) {
    return errors::New(
        "OAuth token response requires access_token, Bearer token_type and positive expires_in");
  }
  // A missing scope is accepted; a present one must list kUploadScope among its blank-separated
  // items.
  if (response.Scope.empty()) return Error();
  for (std::string_view item : platform::Fields(response.Scope)) {
    if (item == kUploadScope) return Error();
  }
  return errors::New("OAuth token does not grant tovelin.upload");
}

std::string tokenEndpoint(std::string_view issuer) { return trimIssuer(issuer) + "/oauth2/token"; }

std::string deviceEndpoint(std::string_view issuer) { return trimIssuer(issuer) + "/device/code"; }

}  // namespace tovelin::client
