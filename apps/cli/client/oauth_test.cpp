/*
 * Tests the shared OAuth plumbing against a local server that scripts each reply and records each
 * request. postOAuthForm sends a sorted, form-encoded POST. When the caller passes fields, it
 * decodes the JSON answer into them. It turns refusals into OAuthError and prefixes each failing
 * step with its own text. The same file checks the issuer-to-endpoint helpers and the rules of
 * validateToken.
 */
#include "client/oauth.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/http_server.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
using testing::HTTPServer;
using testing::Reply;
namespace errors = platform::errors;

// A fixed form for tests that care only about how the answer is handled, not what was sent.
const OAuthForm kForm = {{"client_id", {"tovelin-cli"}}, {"grant_type", {"refresh_token"}}};

// Without `out`, no fields are passed, and SuccessBodies shows that the answer body is then not
// decoded.
Error Post(const std::string& url,
           std::optional<std::span<const platform::json::Field>> out = std::nullopt,
           const Context& ctx = Context::Background()) {
  return postOAuthForm(ctx, url, kForm, out);
}

// Fields go out sorted by name whatever their order in the form. Reserved characters in values are
// percent-encoded and spaces become `+`. The recorded headers are exactly these four.
TEST(OAuthPost, SendsTheSortedFormWithItsTwoHeaders) {
  HTTPServer server(Reply{.body = R"({"access_token":"at","refresh_token":"rt",
      "token_type":"Bearer","expires_in":3600,"scope":"offline_access tovelin.upload"})"});
  OAuthForm form = {{"scope", {oauthScope}},
                    {"client_id", {"tovelin-cli"}},
                    {"resource", {"https://tovelin.example/api?a=1&b=2"}}};
  TokenResponse token;

  Error err = postOAuthForm(Context::Background(), server.URL("/api/auth/oauth2/token"), form,
                            token.Fields());

  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(token.AccessToken, "at");
  EXPECT_EQ(token.RefreshToken, "rt");
  EXPECT_EQ(token.TokenType, "Bearer");
  EXPECT_EQ(token.ExpiresIn, 3600);
  EXPECT_EQ(token.Scope, "offline_access tovelin.upload");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/auth/oauth2/token");
  EXPECT_EQ(got[0].body,
            "client_id=tovelin-cli&resource=https%3A%2F%2Ftovelin.example%2Fapi%3Fa%3D1%26b%3D2"
            "&scope=offline_access+tovelin.upload");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  std::vector<std::string> names;
  for (const auto& [name, value] : got[0].headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Length", "Content-Type", "Host"}));
}

// An OAuthError comes back for every non-success status, 302 included. When the body decodes and
// carries `error` or `error_description`, the message is "oauth error CODE" plus ": DESCRIPTION"
// when there is one. Otherwise the message is "oauth request failed: HTTP N", and the status is
// still recorded.
TEST(OAuthPost, RefusalsBecomeOAuthErrors) {
  const struct {
    int status;
    std::string body;
    std::string code, description, text;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Refresh token expired"})",
       "invalid_grant", "Refresh token expired",
       "oauth error invalid_grant: Refresh token expired"},
      {400, R"({"error":"slow_down","interval":10})", "slow_down", "", "oauth error slow_down"},
      {400, R"({"error_description":"client_id is required"})", "", "client_id is required",
       "oauth error : client_id is required"},
      {401, "", "", "", "oauth request failed: HTTP 401"},
      {503, "<html><body>Service Unavailable</body></html>", "", "",
       "oauth request failed: HTTP 503"},
      {302, "", "", "", "oauth request failed: HTTP 302"},
      {302, R"({"error":"access_denied"})", "access_denied", "", "oauth error access_denied"},
      {400, R"({"error":"","error_description":""})", "", "", "oauth request failed: HTTP 400"},
      // A body that does not decode says nothing, even where a member before the fault did.
      {400, R"({"error":"invalid_grant","error_description":5})", "", "",
       "oauth request failed: HTTP 400"},
  };
  for (const auto& c : cases) {
    HTTPServer server(Reply{
        .status = c.status, .body = c.body, .headers = {{"Location", "/api/auth/elsewhere"}}});
    Error err = Post(server.URL("/api/auth/oauth2/token"));
    // The wrap checks that errors::As still finds the OAuthError through an outer layer.
    auto* oauth = errors::As<OAuthError>(errors::Wrap("refresh token", err));
    ASSERT_NE(oauth, nullptr) << c.body << ": " << err.Message();
    EXPECT_EQ(oauth->Code, c.code) << c.body;
    EXPECT_EQ(oauth->Description, c.description) << c.body;
    EXPECT_EQ(oauth->StatusCode, c.status) << c.body;
    EXPECT_EQ(err.Message(), c.text) << c.body;
    EXPECT_EQ(server.Requests().size(), 1u) << c.body;
  }
}

// Empty or non-JSON bodies fail only when fields were asked for. Bodies up to 1 << 20 bytes
// decode. One byte more reads as truncated JSON, so the body is cut at that size.
TEST(OAuthPost, SuccessBodies) {
  // A token answer padded to an exact size.
  auto sized = [](size_t n) {
    std::string head = R"({"access_token":")", tail = R"("})";
    // Fills with 'a' so that the whole answer is exactly `n` bytes long.
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
  };
  const struct {
    int status;
    std::string body;
    bool wantRecord;
    std::string text;
  } cases[] = {
      {200, "", true, "parse oauth response: unexpected end of JSON input"},
      {200, "", false, ""},
      {204, "", false, ""},
      {200, "not json at all", false, ""},
      {200, R"({"access_token":"at","expires_in":"3600"})", true,
       "parse oauth response: json: cannot unmarshal string into field \"expires_in\" of type "
       "int64"},
      {200, sized(1 << 20), true, ""},
      {200, sized((1 << 20) + 1), true, "parse oauth response: unexpected end of JSON input"},
      {200, sized(3 << 20), true, "parse oauth response: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    HTTPServer server(Reply{.status = c.status, .body = c.body});
    TokenResponse token;
    Error err = c.wantRecord ? Post(server.URL(), token.Fields()) : Post(server.URL());
    EXPECT_EQ(err.Message(), c.text) << c.status << " " << c.body.substr(0, 60);
  }
}

// Each stage puts its own prefix on a failure: "create oauth request", "oauth request failed" and
// "read oauth response".
TEST(OAuthPost, EachStepNamesItsFailure) {
  EXPECT_TRUE(Post("").Message().starts_with("create oauth request: parse \"\": "));
  EXPECT_EQ(Post("ftp://auth.example/token").Message(),
            "oauth request failed: Post \"ftp://auth.example/token\": unsupported protocol "
            "scheme \"ftp\"");

  std::string unreachable;
  {
    // The server is destroyed at the end of the block, leaving a URL that refuses connections. The
    // result is an HTTPTransportError.
    HTTPServer gone(Reply{});
    unreachable = gone.URL("/token");
  }
  Error err = Post(unreachable);
  EXPECT_TRUE(err.Message().starts_with("oauth request failed: Post \"" + unreachable + "\": "))
      << err.Message();
  EXPECT_NE(errors::As<platform::HTTPTransportError>(err), nullptr);

  // The 25-byte body is cut after 9 bytes, which leaves 16 to read. Even though the status is 400,
  // this is reported as a read failure and not as an OAuth refusal.
  HTTPServer cut(Reply{.status = 400, .body = R"({"error":"invalid_grant"})", .cutAfter = 9});
  TokenResponse token;
  EXPECT_EQ(Post(cut.URL("/token"), token.Fields()).Message(),
            "read oauth response: Post \"" + cut.URL("/token") +
                "\": transfer closed with 16 bytes remaining to read");
}

// Cancelling after 100ms must end a reply delayed by 60s, and the context's error is kept in the
// chain. Swapping `oauthHTTPClient` for one with a 200ms timeout then gives libcurl's timeout
// code.
TEST(OAuthPost, ContextAndTimeLimitEndTheRequest) {
  HTTPServer server(Reply{.delay = 60s});
  std::string url = server.URL("/token");

  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = platform::Clock::now();
  Error err = Post(url, std::nullopt, ctx);
  EXPECT_LT(platform::Clock::now() - start, 10s);
  EXPECT_TRUE(errors::Is(err, platform::ErrCanceled));
  EXPECT_EQ(err.Message(), "oauth request failed: Post \"" + url + "\": context canceled");

  testing::Swap<platform::HTTPClient> shorter(oauthHTTPClient, {.timeout = 200ms});
  err = Post(url);
  auto* transport = errors::As<platform::HTTPTransportError>(err);
  ASSERT_NE(transport, nullptr) << err.Message();
  EXPECT_EQ(transport->code(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(err.Message().starts_with("oauth request failed: Post \"" + url + "\": "))
      << err.Message();
}

// Surrounding whitespace and any number of trailing slashes are removed before the endpoint path
// is added.
TEST(OAuthEndpoints, TrimTheIssuer) {
  const char* const issuers[] = {
      "https://auth.example/api/auth",
      "https://auth.example/api/auth/",
      " \thttps://auth.example/api/auth///\n",
  };
  for (const char* issuer : issuers) {
    EXPECT_EQ(tokenEndpoint(issuer), "https://auth.example/api/auth/oauth2/token") << issuer;
    EXPECT_EQ(deviceEndpoint(issuer), "https://auth.example/api/auth/device/code") << issuer;
  }
}

// A token needs a non-blank access token, a token type equal to Bearer ignoring case, and a
// positive expires_in. An empty scope passes. A non-empty scope must contain tovelin.upload as an
// exact, case-sensitive word. A lone space therefore fails, and so does a comma-joined list. The
// passing no-break-space case shows that this character also separates words.
TEST(OAuthValidateToken, Rules) {
  const char kMalformed[] =
      "OAuth token response requires access_token, Bearer token_type and positive expires_in";
  const char kNoUpload[] = "OAuth token does not grant tovelin.upload";
  auto token = [](std::string access, std::string type, int64_t expires, std::string scope) {
    return TokenResponse{std::move(access), "", std::move(type), expires, std::move(scope)};
  };
  const std::pair<TokenResponse, const char*> cases[] = {
      {token("at", "Bearer", 3600, "offline_access tovelin.upload"), nullptr},
      {token("at", "bEARER", 1, "tovelin.upload"), nullptr},
      {token("at", "Bearer", 3600, ""), nullptr},
      {token("at", "Bearer", 3600, "\topenid  tovelin.upload\u00a0profile "), nullptr},
      {token(" \n", "Bearer", 3600, ""), kMalformed},
      {token("", "Bearer", 3600, ""), kMalformed},
      {token("at", "MAC", 3600, ""), kMalformed},
      {token("at", "", 3600, ""), kMalformed},
      {token("at", "Bearer", 0, ""), kMalformed},
      {token("at", "Bearer", -5, ""), kMalformed},
      {token("at", "Bearer", 3600, " "), kNoUpload},
      {token("at", "Bearer", 3600, "offline_access"), kNoUpload},
      {token("at", "Bearer", 3600, "tovelin.uploads"), kNoUpload},
      {token("at", "Bearer", 3600, "xtovelin.upload"), kNoUpload},
      {token("at", "Bearer", 3600, "Tovelin.Upload"), kNoUpload},
      {token("at", "Bearer", 3600, "tovelin.upload,offline_access"), kNoUpload},
  };
  for (const auto& [response, want] : cases) {
    EXPECT_EQ(validateToken(response).Message(), want ? want : "")
        << "[" << response.AccessToken << "] [" << response.TokenType << "] " << response.ExpiresIn
        << " [" << response.Scope << "]";
  }
}

}  // namespace
}  // namespace tovelin::client
