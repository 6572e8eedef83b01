/*
 * Works on a stored session. EnsureAccessToken normalises the config and only refreshes when
 * NeedsRefresh says the token is due. RefreshAccessToken posts the refresh-token grant to the
 * issuer's token endpoint, validates the answer and merges it with ConfigWithToken.
 * InvalidatedSession classifies an error chain. RevokeAuth posts one revocation per stored token.
 */
#include "client/oauth_token.h"

#include "client/credentials.h"
#include "client/oauth.h"
#include "client/upload.h"
#include "platform/text.h"

namespace tovelin::client {

namespace errors = platform::errors;
using platform::Fail;

Result<EnsuredToken> EnsureAccessToken(const platform::Context& ctx, std::string_view issuer,
                                       const Config& cfg) {
  Config current = normalizeConfig(cfg);
  // A token that is not yet due returns with no network request.
  if (!NeedsRefresh(current, now())) return EnsuredToken{std::move(current), false};
  // `current` is normalised, and the tests show that a blank refresh token counts as empty here.
  if (current.RefreshToken.empty()) {
    return Fail(errors::New("not logged in; run `lumora-tovelin login`"));
  }
  Result<Config> refreshed = RefreshAccessToken(ctx, issuer, current);
  if (!refreshed) return Fail(errors::Wrap("refresh access token", refreshed.error()));
  return EnsuredToken{std::move(*refreshed), true};
}

Result<Config> RefreshAccessToken(const platform::Context& ctx, std::string_view issuer,
                                  const Config& cfg) {
  if (Error err = validateOAuthConfig(cfg)) return Fail(err);
  // The config is trimmed again here because this function can also be called directly with a
  // config that was never normalised.
  const std::string refreshToken(platform::TrimSpace(cfg.RefreshToken));
  if (refreshToken.empty()) return Fail(errors::New("refresh token is missing"));
  TokenResponse token;
  const OAuthForm form = {{"grant_type", {"refresh_token"}},
                          {"client_id", {cfg.ClientID}},
                          {"refresh_token", {refreshToken}},
                          {"scope", {oauthScope}},
                          {"resource", {cfg.BaseURL}}};
  // `tokenEndpoint` trims the issuer. The answer is decoded straight into `token`.
  if (Error err = postOAuthForm(ctx, tokenEndpoint(issuer), form, token.Fields())) {
    return Fail(err);
  }
  if (Error err = validateToken(token)) return Fail(err);
  return ConfigWithToken(cfg, token);
}

bool InvalidatedSession(const Error& err) {
  if (!err) return false;
  // errors::As stops at the first OAuthError in the chain. The code comparison is case-sensitive.
  if (const OAuthError* oauth = errors::As<OAuthError>(err)) {
    if (oauth->Code == "invalid_grant" || oauth->Code == "invalid_token") return true;
  }
  const UploadError* upload = errors::As<UploadError>(err);
  return upload != nullptr && upload->StatusCode == 401 && upload->Code == "account_deleted";
}

Error RevokeAuth(const platform::Context& ctx, std::string_view issuer, const Config& cfg) {
  if (cfg.RefreshToken.empty() && cfg.AccessToken.empty()) return Error();
  if (Error err = validateOAuthConfig(cfg)) return err;
  const std::string endpoint = std::string(issuer) + "/oauth2/revoke";
  // The refresh token comes first. A refusal of it returns before the access token is sent.
  const std::pair<const std::string*, const char*> tokens[] = {
      {&cfg.RefreshToken, "refresh_token"}, {&cfg.AccessToken, "access_token"}};
  for (const auto& [token, hint] : tokens) {
    if (token->empty()) continue;
    const OAuthForm form = {
        {"client_id", {cfg.ClientID}}, {"token", {*token}}, {"token_type_hint", {hint}}};
    if (Error err = postOAuthForm(ctx, endpoint, form, std::nullopt)) return err;
  }
  return Error();
}

}  // namespace tovelin::client
