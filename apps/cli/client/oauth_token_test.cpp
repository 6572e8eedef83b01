/*
 * Tests the session lifecycle against scripted local servers while the TokenLifecycle fixture pins
 * `now` to kNow. It covers when a token counts as due, how refresh answers merge into the config,
 * how refresh failures are wrapped and classified by InvalidatedSession, the order of revocations,
 * and the wording of UploadError messages.
 */
#include "client/oauth_token.h"

#include <gtest/gtest.h>

#include "client/credentials.h"
#include "client/oauth.h"
#include "client/upload.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::SystemTime;
using testing::HTTPServer;
using testing::Reply;
namespace errors = platform::errors;

const SystemTime kNow = platform::ParseRFC3339("2030-01-02T03:04:05Z").value();
// With expires_in 3600, a refresh at kNow gives an ExpiresAt of 04:04:05, one hour later.
const char kRotated[] = R"({"access_token":"at2","token_type":"Bearer","expires_in":3600,
    "refresh_token":"rt2","scope":"offline_access tovelin.upload"})";

class TokenLifecycle : public ::testing::Test {
 protected:
  // The base URL has a trailing slash and the client ID has spaces around it, so results can show
  // normalisation. The fields follow the positional order of Config.
  Config Session(std::string expiresAt, std::string refresh = "rt1") {
    return Config{"file", "https://tovelin.example/", " tovelin-cli ", "at1", std::move(refresh),
                  std::move(expiresAt), "offline_access tovelin.upload"};
  }
  std::string Issuer(const HTTPServer& server) { return server.URL("/api/auth"); }
  testing::Swap<std::function<SystemTime()>> clock{now, [] { return kNow; }};
};

// "Due" means 60 seconds or less remain, so 61 seconds is left alone. A past expiry, an empty one
// or one that cannot be parsed all force a refresh.
TEST_F(TokenLifecycle, AFreshTokenIsLeftAloneAndADueOneIsRefreshed) {
  HTTPServer server(Reply{.body = kRotated});
  const struct {
    std::string expiresAt;
    bool refreshed;
  } cases[] = {
      {"2030-01-02T03:05:06Z", false},  // 61 seconds away
      {"2030-01-02T03:05:05Z", true},   // 60 seconds away
      {"2030-01-02T03:00:00Z", true},   // already past
      {"", true},
      {"tomorrow", true},
  };
  for (const auto& c : cases) {
    Result<EnsuredToken> got = EnsureAccessToken(Context::Background(), Issuer(server),
                                                 Session(c.expiresAt));
    ASSERT_TRUE(got) << c.expiresAt << ": " << got.error().Message();
    EXPECT_EQ(got->refreshed, c.refreshed) << c.expiresAt;
    EXPECT_EQ(got->config.ClientID, "tovelin-cli") << "normalised";
    EXPECT_EQ(got->config.BaseURL, "https://tovelin.example");
    if (c.refreshed) {
      EXPECT_EQ(got->config.AccessToken, "at2");
      EXPECT_EQ(got->config.RefreshToken, "rt2");
      EXPECT_EQ(got->config.ExpiresAt, "2030-01-02T04:04:05Z");
    } else {
      EXPECT_EQ(got->config.AccessToken, "at1");
      EXPECT_EQ(got->config.ExpiresAt, c.expiresAt);
    }
  }
  auto requests = server.Requests();
  // The four refreshing cases share one server, so it records four requests.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/auth/oauth2/token");
  EXPECT_EQ(requests[0].body,
            "client_id=tovelin-cli&grant_type=refresh_token&refresh_token=rt1"
            "&resource=https%3A%2F%2Ftovelin.example&scope=offline_access+tovelin.upload");
}

// A refresh token of only a space counts as none. EnsureAccessToken reports that the user is not
// logged in without any request, and a direct RefreshAccessToken call reports the token as
// missing.
TEST_F(TokenLifecycle, ADueTokenWithoutRefreshTokenIsLoggedOut) {
  HTTPServer server(Reply{.body = kRotated});
  Result<EnsuredToken> got =
      EnsureAccessToken(Context::Background(), Issuer(server), Session("", " "));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "not logged in; run `lumora-tovelin login`");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(RefreshAccessToken(Context::Background(), Issuer(server), Session("", " "))
                .error()
                .Message(),
            "refresh token is missing");
}

// An answer without refresh_token or scope keeps the stored ones. An answer with them replaces
// both. expires_in 60 at kNow gives 03:05:05, and a lowercase "bearer" is accepted.
TEST_F(TokenLifecycle, RefreshAnswersMergeIntoTheSession) {
  const struct {
    std::string body;
    std::string refresh, scope;
  } cases[] = {
      {R"({"access_token":"at2","token_type":"Bearer","expires_in":60})", "rt1",
       "offline_access tovelin.upload"},
      {R"({"access_token":"at2","token_type":"bearer","expires_in":60,"refresh_token":"rt2",
          "scope":"tovelin.upload"})",
       "rt2", "tovelin.upload"},
  };
  for (const auto& c : cases) {
    HTTPServer server(Reply{.body = c.body});
    Result<Config> got = RefreshAccessToken(Context::Background(), Issuer(server), Session(""));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->AccessToken, "at2");
    EXPECT_EQ(got->RefreshToken, c.refresh);
    EXPECT_EQ(got->Scope, c.scope);
    EXPECT_EQ(got->ExpiresAt, "2030-01-02T03:05:05Z");
  }
}

// Every failure is prefixed with "refresh access token". Only the invalid_grant and invalid_token
// refusals count as an ended session.
TEST_F(TokenLifecycle, RefreshFailuresAreWrappedAndInvalidGrantEndsTheSession) {
  const struct {
    Reply reply;
    std::string text;
    bool invalidated;
  } cases[] = {
      {{.status = 400, .body = R"({"error":"invalid_grant","error_description":"rotated"})"},
       "refresh access token: oauth error invalid_grant: rotated", true},
      {{.status = 401, .body = R"({"error":"invalid_token"})"},
       "refresh access token: oauth error invalid_token", true},
      {{.status = 400, .body = R"({"error":"invalid_client"})"},
       "refresh access token: oauth error invalid_client", false},
      {{.status = 500, .body = ""}, "refresh access token: oauth request failed: HTTP 500", false},
      {{.body = R"({"access_token":"at2","token_type":"Bearer","expires_in":60,"scope":"x"})"},
       "refresh access token: OAuth token does not grant tovelin.upload", false},
  };
  for (const auto& c : cases) {
    HTTPServer server(c.reply);
    Result<EnsuredToken> got =
        EnsureAccessToken(Context::Background(), Issuer(server), Session(""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.text);
    EXPECT_EQ(InvalidatedSession(got.error()), c.invalidated) << c.text;
  }
  Config bad = Session("");
  bad.BaseURL = "http://tovelin.example";
  // validateOAuthConfig refuses the plain-HTTP base URL first, so the issuer at a.example is never
  // contacted.
  Result<EnsuredToken> got = EnsureAccessToken(Context::Background(), "https://a.example", bad);
  EXPECT_EQ(got.error().Message(),
            "refresh access token: base URL requires HTTPS; HTTP is allowed only for literal "
            "loopback addresses");
}

// Only typed errors count: a plain error whose text reads invalid_grant does not. For OAuth errors
// the status does not matter, but the code's case does. For upload errors the status must be
// exactly 401.
TEST(InvalidatedSessionTest, RecognisesTheCodesThatEndASession) {
  auto oauth = [](std::string code, int status) {
    return errors::Make<OAuthError>(std::move(code), "", status);
  };
  auto upload = [](int64_t status, std::string code) {
    return errors::Make<UploadError>(status, "", std::move(code), "");
  };
  const std::pair<Error, bool> cases[] = {
      {Error(), false},
      {errors::New("invalid_grant"), false},
      {oauth("invalid_grant", 400), true},
      {oauth("invalid_token", 0), true},
      {errors::Wrap("refresh access token", oauth("invalid_grant", 400)), true},
      {oauth("access_denied", 400), false},
      {oauth("Invalid_Grant", 400), false},
      {upload(401, "account_deleted"), true},
      {errors::WithCause("Upload could not be confirmed", upload(401, "account_deleted")), true},
      {upload(403, "account_deleted"), false},
      {upload(401, "expired"), false},
      // The search stops at the first error of a kind.
      {errors::Wrap("outer", errors::Join(oauth("slow_down", 400), oauth("invalid_grant", 400))),
       false},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(InvalidatedSession(err), want) << err.Message();
  }
}

TEST(RevokeAuthTest, RevokesTheRefreshTokenFirstAndStopsAtARefusal) {
  const struct {
    std::string access, refresh;
    int status;
    std::vector<std::string> bodies;
    std::string text;
  } cases[] = {
      {"at", "rt", 200,
       {"client_id=c&token=rt&token_type_hint=refresh_token",
        "client_id=c&token=at&token_type_hint=access_token"},
       ""},
      {"at", "", 200, {"client_id=c&token=at&token_type_hint=access_token"}, ""},
      {"", "", 200, {}, ""},
      {"at", "rt", 503, {"client_id=c&token=rt&token_type_hint=refresh_token"},
       "oauth request failed: HTTP 503"},
  };
  for (const auto& c : cases) {
    // Every request gets the same status, so a 503 stops revocation after the refresh token.
    HTTPServer server(Reply{.status = c.status});
    // Only the first five fields are set, enough for revocation.
    Config cfg{"file", "https://tovelin.example", "c", c.access, c.refresh};
    Error err = RevokeAuth(Context::Background(), server.URL("/api/auth"), cfg);
    EXPECT_EQ(err.Message(), c.text);
    std::vector<std::string> bodies;
    for (const auto& r : server.Requests()) {
      EXPECT_EQ(r.target, "/api/auth/oauth2/revoke");
      bodies.push_back(r.body);
    }
    EXPECT_EQ(bodies, c.bodies);
  }
}

// A quota refusal with a parseable reset time shows it in UTC (09:00+09:00 becomes 00:00Z). An
// empty or unparseable reset time falls back to "00:00 UTC". The quota code alone chooses that
// message, even at 403. Other 401 and 403 answers become the authorization message, and every
// other status gets the generic text.
TEST(UploadErrorTest, Messages) {
  const struct {
    int64_t status;
    std::string code, resetsAt, text;
  } cases[] = {
      {429, "upload_quota_exceeded", "2026-10-26T09:00:00+09:00",
       "Tovelin daily upload limit reached; retry after 2026-10-26T00:00:00Z"},
      {429, "upload_quota_exceeded", "", "Tovelin daily upload limit reached; retry after 00:00 UTC"},
      {403, "upload_quota_exceeded", "soon",
       "Tovelin daily upload limit reached; retry after 00:00 UTC"},
      {401, "account_deleted", "",
       "Tovelin upload authorization denied; check auth status and log in again if necessary"},
      {403, "", "",
       "Tovelin upload authorization denied; check auth status and log in again if necessary"},
      {302, "", "", "upload failed: HTTP 302"},
      {503, "busy", "", "upload failed: HTTP 503"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UploadError(c.status, "", c.code, c.resetsAt).Message(), c.text);
  }
}

}  // namespace
}  // namespace tovelin::client
