// Keeping a stored sign-in honest: refreshing the access token shortly before it runs out,
// recognising the errors that mean the server no longer honours it, and revoking both tokens
// at logout (RFC 7009). Nothing here saves; callers persist what they get back.
#pragma once

#include <string_view>

#include "client/config.h"
#include "platform/context.h"

namespace tovelin::client {

struct EnsuredToken {
  Config config;           // normalised; with fresh tokens when refreshed
  bool refreshed = false;  // the caller must save `config` before using it
};

// A config with a usable access token, refreshed through the token endpoint when it expires
// within 60 seconds by the clock `now`. Fails with "not logged in; run `lumora-tovelin
// login`" when it is due and no refresh token is stored.
Result<EnsuredToken> EnsureAccessToken(const platform::Context& ctx, std::string_view issuer,
                                       const Config& cfg);

// The refresh-token grant, merged into the config; the refresh token rotates when the server
// sends a new one.
Result<Config> RefreshAccessToken(const platform::Context& ctx, std::string_view issuer,
                                  const Config& cfg);

// True when the chain holds an OAuthError with code "invalid_grant" or "invalid_token", or an
// UploadError with status 401 and code "account_deleted". False for no error.
bool InvalidatedSession(const Error& err);

// Revokes the refresh token, then the access token, skipping empty ones; the first refusal
// ends it. No tokens: success without contacting the server.
Error RevokeAuth(const platform::Context& ctx, std::string_view issuer, const Config& cfg);

}  // namespace tovelin::client
