// The authorization server's endpoints: every form post to the token, device-authorization
// and revocation endpoints goes through postOAuthForm. The client is public: it never sends a
// secret or an Authorization header, and its ID travels as the form parameter "client_id".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/json.h"

namespace tovelin::client {

// The built-in issuer: the authorization server's https origin followed by "/api/auth".
extern const std::string AuthIssuer;
// The scope requested in every authorization, device and refresh request.
inline constexpr const char* oauthScope = "offline_access tovelin.upload";
// The scope a token must carry for the client to accept it.
inline constexpr const char* kUploadScope = "tovelin.upload";

// A refusal by the authorization server, or (StatusCode 0) by a browser callback.
class OAuthError : public platform::ErrorNode {
 public:
  OAuthError(std::string code, std::string description, int statusCode)
      : Code(std::move(code)), Description(std::move(description)), StatusCode(statusCode) {}
  // "oauth error <code>: <description>", "oauth error <code>", or, with neither,
  // "oauth request failed: HTTP <status>".
  std::string Message() const override;

  std::string Code;
  std::string Description;
  int StatusCode;
};

// A token endpoint's success answer.
struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string Scope;

  // The JSON members this record is decoded from.
  std::array<platform::json::Field, 5> Fields();
};

// Names to values; the map's byte order is the order on the wire.
using OAuthForm = std::map<std::string, std::vector<std::string>>;

// application/x-www-form-urlencoded: names in byte order, each pair query-escaped.
std::string encodeForm(const OAuthForm& form);

// Where a user deletes their account: the origin of AuthIssuer followed by "/account/delete".
std::string AccountDeletionURL();

// The client for the authorization server: replaceable as a whole by tests.
extern platform::HTTPClient oauthHTTPClient;

// Posts the form to `endpoint` and reads at most 1 MiB of the answer. Succeeds exactly when
// the status is 2xx and, when `out` is given, the body decodes into those fields; any other
// status comes back as an OAuthError (not wrapped).
platform::Error postOAuthForm(const platform::Context& ctx, std::string_view endpoint,
                              const OAuthForm& form,
                              std::optional<std::span<const platform::json::Field>> out);

// What postOAuthForm makes of an answer that arrived.
platform::Error decodeOAuthAnswer(const platform::HTTPResponse& response,
                                  std::optional<std::span<const platform::json::Field>> out);

// No error means the answer may be stored: an access token, type Bearer, a positive lifetime,
// and a scope that is empty or grants tovelin.upload.
platform::Error validateToken(const TokenResponse& response);

// The issuer, trimmed of white space and trailing "/", followed by "/oauth2/token" and
// "/device/code".
std::string tokenEndpoint(std::string_view issuer);
std::string deviceEndpoint(std::string_view issuer);

}  // namespace tovelin::client
