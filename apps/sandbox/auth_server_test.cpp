/*
 * Drives a TestService over HTTP, mostly through the same client functions the command-line
 * program uses, and judges the authorization-code, device, refresh, revocation and introspection
 * endpoints only by what they answer. Helpers build the exact requests the client sends
 * (AuthorizeURL, CodeForm, RefreshForm, Poll), and table-driven tests replace or drop one
 * parameter at a time to provoke each refusal. Time never passes by sleeping: tests move the
 * service clock with Advance, so lifetimes and polling intervals are checked to the second. Most
 * tests build a fresh service so that codes and tokens used up in one case cannot affect the next.
 */
#include "sandbox/auth_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "client/oauth.h"
#include "client/oauth_device.h"
#include "sandbox/test_service.h"

namespace tovelin::sandbox {
namespace {

using namespace std::chrono_literals;
using client::DeviceAuthorization;
using client::OAuthForm;
using client::TokenResponse;
using platform::Context;
using platform::Error;
namespace errors = platform::errors;
namespace json = platform::json;

// Configured lists both clients, so requests naming kOtherClient get past the unknown-client check
// and reach the grant's own ownership checks.
constexpr const char* kClient = "lumora-tovelin-cli";
constexpr const char* kOtherClient = "other-cli";
// Tests expect this string echoed unchanged in the token answer and in introspection; a subset or
// no scope at all is also accepted when authorizing.
constexpr const char* kScope = "offline_access tovelin.upload";
// Tests read the Location header of the 302 instead of following it, so nothing ever needs to
// listen on this loopback port.
constexpr const char* kRedirect = "http://127.0.0.1:9/oauth/callback";
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// The example pair of RFC 7636, appendix B.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// CodeForm always sends kVerifier, so a code made with any other challenge fails the exchange
// unless the form's code_verifier is replaced too.
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Every other option keeps its default, which is where the numbers checked below come from: an
// ExpiresIn of 3600, a device interval of 5 s and a device lifetime of 600 s.
Options Configured(Approval approval) {
  Options options;
  options.approval = approval;
  options.clientIDs = {kClient, kOtherClient};
  return options;
}

// The OAuth error code of a refusal as the real client sees it, or a description of what else
// happened.
std::string CodeOf(const Error& err) {
  // A single string per outcome lets tables compare successes and refusals in one column; a
  // failure that is not an OAuth error, such as a malformed token answer, shows up as "<message>"
  // and so never equals an OAuth code.
  if (!err) return "<success>";
  const auto* oauth = errors::As<client::OAuthError>(err);
  return oauth ? oauth->Code : "<" + err.Message() + ">";
}

// The token is kept even when err is set, so callers must check err before trusting any field.
struct Exchange {
  TokenResponse token;
  Error err;
};

// A token-endpoint request made exactly as the real client makes it.
Exchange TokenRequest(const TestService& service, const OAuthForm& form) {
  Exchange out;
  // postOAuthForm fills the response's fields; validateToken runs only when the request itself
  // succeeded, so a 200 answer with missing or wrong fields still fails the exchange.
  out.err = client::postOAuthForm(Context::Background(), service.Issuer() + "/oauth2/token", form,
                                  out.token.Fields());
  if (!out.err) out.err = client::validateToken(out.token);
  return out;
}

// No fields are passed because the revocation answer has nothing to parse; the raw request at the
// end of the revoke test shows its body is empty.
Error Revoke(const TestService& service, const OAuthForm& form) {
  return client::postOAuthForm(Context::Background(), service.Issuer() + "/oauth2/revoke", form,
                               std::nullopt);
}

json::Value Introspect(const TestService& service, const std::string& token) {
  // Introspection is posted without a client_id; a test further down shows that an empty body is
  // refused with invalid_request.
  auto response = PostForm(service.Issuer() + "/oauth2/introspect", {{"token", token}});
  EXPECT_EQ(response.status, 200);
  auto value = json::Parse(response.body);
  EXPECT_TRUE(value) << response.body;
  // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT; an
  // unparsable answer becomes an empty Value whose Find returns null.
  return value ? *value : json::Value{};
}

// False both when "active" is false and when the field is missing, so a broken answer reads as an
// inactive token.
bool Active(const TestService& service, const std::string& token) {
  json::Value answer = Introspect(service, token);
  const json::Value* active = answer.Find("active");
  return active && active->boolean;
}

// The authorization request the real client sends, with some parameters replaced or (nullopt)
// left out.
std::string AuthorizeURL(const TestService& service,
                         const std::map<std::string, std::optional<std::string>>& changes = {}) {
  // A std::map keeps the parameters sorted by name, so the query is always encoded in the same
  // order regardless of which changes are applied.
  std::map<std::string, std::optional<std::string>> params = {{"client_id", kClient},
                                                              {"code_challenge", kChallenge},
                                                              {"code_challenge_method", "S256"},
                                                              {"prompt", "consent"},
                                                              {"redirect_uri", kRedirect},
                                                              {"resource", service.Origin()},
                                                              {"response_type", "code"},
                                                              {"scope", kScope},
                                                              {"state", "st4te"}};
  // Assignment overrides a default or adds a new parameter; a nullopt value survives here and is
  // only dropped by the loop below, which is how a test leaves a parameter out.
  for (const auto& [name, value] : changes) params[name] = value;
  Pairs pairs;
  for (const auto& [name, value] : params) {
    if (value) pairs.emplace_back(name, *value);
  }
  return service.Issuer() + "/oauth2/authorize?" + EncodeForm(pairs);
}

// An authorization code from an auto-approving service.
std::string AuthorizeCode(const TestService& service, const std::string& clientID = kClient,
                          const std::string& challenge = kChallenge) {
  // Works only against an auto-approving service: with manual approval the answer is the consent
  // page rather than a 302, the expectation fails and the returned code is whatever LocationQuery
  // yields for that answer.
  auto response =
      Send("GET", AuthorizeURL(service, {{"client_id", clientID}, {"code_challenge", challenge}}));
  EXPECT_EQ(response.status, 302) << response.body;
  return LocationQuery(response)["code"];
}

// Mirrors the defaults of AuthorizeURL (client, redirect URI, resource) and pairs kChallenge with
// kVerifier, so an unmodified exchange of a fresh code succeeds.
OAuthForm CodeForm(const TestService& service, const std::string& code) {
  return {{"client_id", {kClient}},       {"code", {code}},
          {"code_verifier", {kVerifier}}, {"grant_type", {"authorization_code"}},
          {"redirect_uri", {kRedirect}},  {"resource", {service.Origin()}}};
}

OAuthForm RefreshForm(const TestService& service, const std::string& refreshToken,
                      const std::string& clientID = kClient) {
  // Scope and resource are resent on every refresh; the rotation test shows the scope may also be
  // left out.
  return {{"client_id", {clientID}},
          {"grant_type", {"refresh_token"}},
          {"refresh_token", {refreshToken}},
          {"resource", {service.Origin()}},
          {"scope", {kScope}}};
}

TokenResponse Login(const TestService& service) {
  // A failed login is recorded as a test failure but still returns whatever token fields were
  // filled, so later checks in the caller fail too instead of crashing.
  Exchange got = TokenRequest(service, CodeForm(service, AuthorizeCode(service)));
  EXPECT_FALSE(got.err) << got.err.Message();
  return got.token;
}

// Browser authorization --------------------------------------------------------------------------

TEST(SandboxCodeGrant, ApprovedCodeBuysOneTokenPairWhoseAccessTokenExpires) {
  TestService service(Configured(Approval::kAuto));

  // Send does not follow redirects, which is what lets the test inspect the 302 and its query
  // directly.
  auto redirect = Send("GET", AuthorizeURL(service));
  ASSERT_EQ(redirect.status, 302);
  EXPECT_TRUE(redirect.Header("Location").starts_with(std::string(kRedirect) + "?code="))
      << redirect.Header("Location");
  auto params = LocationQuery(redirect);
  EXPECT_EQ(params["state"], "st4te");
  EXPECT_EQ(params["iss"], service.Issuer());

  Exchange first = TokenRequest(service, CodeForm(service, params["code"]));
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.token.TokenType, "Bearer");
  EXPECT_EQ(first.token.ExpiresIn, 3600);
  EXPECT_EQ(first.token.Scope, kScope);
  EXPECT_FALSE(first.token.RefreshToken.empty());
  EXPECT_NE(first.token.RefreshToken, first.token.AccessToken);

  json::Value access = Introspect(service, first.token.AccessToken);
  ASSERT_TRUE(access.Find("active") && access.Find("active")->boolean);
  EXPECT_EQ(access.Find("client_id")->text, kClient);
  EXPECT_EQ(access.Find("scope")->text, kScope);
  EXPECT_EQ(access.Find("token_type")->text, "access_token");
  // exp is compared with the service clock plus the access lifetime; the 2-second margin absorbs
  // rounding to whole seconds between issue and this reading.
  int64_t expected =
      std::chrono::duration_cast<std::chrono::seconds>((service.Now() + 3600s).time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(access.Find("exp")->integer), static_cast<double>(expected), 2);
  json::Value refresh = Introspect(service, first.token.RefreshToken);
  EXPECT_EQ(refresh.Find("token_type")->text, "refresh_token");
  // Refresh tokens carry no expiry: they live until rotated, revoked or ended by DeleteAccount.
  EXPECT_EQ(refresh.Find("exp"), nullptr);

  // A code buys exactly one token pair; the second exchange of the same code is refused with
  // status 400.
  Exchange again = TokenRequest(service, CodeForm(service, params["code"]));
  ASSERT_EQ(CodeOf(again.err), "invalid_grant");
  EXPECT_EQ(errors::As<client::OAuthError>(again.err)->StatusCode, 400);

  // Issued at t with expiry t+3600: at t+3599 the token is live, at t+3600 it is not, so a token
  // is live only while the clock is strictly before its expiry, and the refresh token outlives it.
  service.Advance(3599s);
  EXPECT_TRUE(Active(service, first.token.AccessToken));
  service.Advance(1s);
  EXPECT_FALSE(Active(service, first.token.AccessToken));
  EXPECT_TRUE(Active(service, first.token.RefreshToken));
}

TEST(SandboxCodeGrant, RedirectKeepsTheClientsQueryAndEncodesState) {
  TestService service(Configured(Approval::kAuto));
  // The client's own query x=1 is kept and the answer appended with "&"; the state "a b&c=d" must
  // arrive form-encoded as a+b%26c%3Dd, followed by iss.
  auto response = Send("GET", AuthorizeURL(service, {{"redirect_uri", "http://[::1]:9/cb?x=1"},
                                                     {"state", "a b&c=d"}}));
  ASSERT_EQ(response.status, 302);
  std::string location = response.Header("Location");
  EXPECT_TRUE(location.starts_with("http://[::1]:9/cb?x=1&code=")) << location;
  EXPECT_NE(location.find("&state=a+b%26c%3Dd&iss="), std::string::npos) << location;
  EXPECT_EQ(response.Header("Cache-Control"), "no-store");
}

TEST(SandboxCodeGrant, EveryRefusedExchangeAfterTheClientCheckUsesTheCodeUp) {
  const struct {
    std::string name;
    std::string param, value;  // replaced in the correct form; an empty value leaves it out
    std::chrono::seconds wait;
    std::string code;
    bool stillUsable;
  } cases[] = {
      {"other verifier", "code_verifier", std::string(43, 'a'), 0s, "invalid_grant", false},
      {"the challenge as verifier", "code_verifier", kChallenge, 0s, "invalid_grant", false},
      {"verifier too short", "code_verifier", kVerifier.substr(1), 0s, "invalid_grant", false},
      {"redirect with another path", "redirect_uri", std::string(kRedirect) + "/", 0s,
       "invalid_grant", false},
      {"redirect on another port", "redirect_uri", "http://127.0.0.1:10/oauth/callback", 0s,
       "invalid_grant", false},
      {"expired code", "", "", 60s, "invalid_grant", false},
      {"other resource", "resource", "http://127.0.0.1:1", 0s, "invalid_target", false},
      {"another client's code", "client_id", kOtherClient, 0s, "invalid_grant", true},
      {"no verifier", "code_verifier", "", 0s, "invalid_request", true},
  };
  // A fresh service for each case, so a code used up by one case cannot make the next one pass or
  // fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestService service(Configured(Approval::kAuto));
    std::string code = AuthorizeCode(service);
    OAuthForm form = CodeForm(service, code);
    if (!c.param.empty()) {
      if (c.value.empty()) {
        form.erase(c.param);
      } else {
        form[c.param] = {c.value};
      }
    }
    // Advancing and then rewinding by the same amount returns the clock to the code's lifetime;
    // for the expired case, 60 s forward gives invalid_grant and 60 s back still gives
    // invalid_grant, showing the refused attempt removed the code rather than only the clock
    // rejecting it.
    service.Advance(c.wait);
    EXPECT_EQ(CodeOf(TokenRequest(service, form).err), c.code);
    service.Advance(-c.wait);
    // Only refusals that come before the code is looked up (a code owned by another client, a
    // missing verifier) leave it usable; every later refusal, including invalid_target for a wrong
    // resource, spends it.
    EXPECT_EQ(CodeOf(TokenRequest(service, CodeForm(service, code)).err),
              c.stillUsable ? "<success>" : "invalid_grant");
  }
}

// The four cases bracket the length rule and the alphabet: 42 characters fail, 128 pass, 129 fail,
// and 42 letters plus '+' fail even though the challenge is that verifier's own.
TEST(SandboxCodeGrant, VerifierMustBe43To128UnreservedCharacters) {
  // Each challenge is the S256 one of its verifier, worked out beside the test.
  const struct {
    std::string verifier, challenge, code;
  } cases[] = {
      {std::string(42, 'a'), "elOGB_2quSlplZKfRRVlu7gULhhEEXMiqv0rPXawGv8", "invalid_grant"},
      {std::string(128, 'a'), "aDbPE7rEAOkQUHHNavRwhN-srU5eMCyUv-0k4BOvtz4", "<success>"},
      {std::string(129, 'a'), "wSywJKLlVRzKDgj86PHF4xRVXMP-9jKe6ZSj23UhZq4", "invalid_grant"},
      {std::string(42, 'a') + "+", "iwXbWFm6ct1JDeJlZO8FYEXe0UbbNRVyu6etiydm5O8", "invalid_grant"},
  };
  // One service serves all cases because each iteration asks for its own code with its own
  // challenge.
  TestService service(Configured(Approval::kAuto));
  for (const auto& c : cases) {
    OAuthForm form = CodeForm(service, AuthorizeCode(service, kClient, c.challenge));
    form["code_verifier"] = {c.verifier};
    EXPECT_EQ(CodeOf(TokenRequest(service, form).err), c.code) << c.verifier;
  }
}

// Each refused request answers 400 in plain text with no Location, so an error never travels to a
// client or URI that has not been checked.
TEST(SandboxAuthorize, NeverRedirectsForAnUnknownClientOrAnUnsafeRedirectURI) {
  TestService service(Configured(Approval::kAuto));
  const struct {
    std::string param;
    std::optional<std::string> value;
  } refused[] = {
      {"client_id", "someone-else"},
      {"client_id", std::nullopt},
      {"redirect_uri", std::nullopt},
      {"redirect_uri", "http://localhost:9/cb"},
      {"redirect_uri", "http://127.0.0.1/cb"},
      {"redirect_uri", "https://127.0.0.1:9/cb"},
      {"redirect_uri", "http://127.0.0.1:9/cb#frag"},
      {"redirect_uri", "http://user@127.0.0.1:9/cb"},
      {"redirect_uri", "http://127.0.0.1:9"},
      {"redirect_uri", "http://127.0.0.1:0/cb"},
      {"redirect_uri", "http://10.0.0.1:9/cb"},
      {"redirect_uri", "http://0.0.0.0:9/cb"},
      {"redirect_uri", "http://[::ffff:127.0.0.1]:9/cb"},
      {"redirect_uri", "http://evil.example/http://127.0.0.1:9/cb"},
  };
  // The refusals cover a host name instead of an IP, a missing or zero port, https, a fragment,
  // user info, a missing path, non-loopback and unspecified addresses, an IPv4-mapped IPv6 address
  // and a loopback URL hidden inside another host's path.
  for (const auto& c : refused) {
    auto response = Send("GET", AuthorizeURL(service, {{c.param, c.value}}));
    EXPECT_EQ(response.status, 400) << c.param << "=" << c.value.value_or("(none)");
    EXPECT_EQ(response.Header("Location"), "");
    EXPECT_TRUE(response.Header("Content-Type").starts_with("text/plain"));
    EXPECT_EQ(response.Header("X-Frame-Options"), "DENY");
  }
  // A repeated redirect URI could send the answer to either; it gets none.
  auto repeated =
      Send("GET", AuthorizeURL(service) + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8%2Fx");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.Header("Location"), "");

  for (std::string ok : {"http://127.3.4.5:65535/x", "http://[::1]:9/"}) {
    EXPECT_EQ(Send("GET", AuthorizeURL(service, {{"redirect_uri", ok}})).status, 302) << ok;
  }
}

// Once the client and redirect URI are known to be good, refusals go back by redirect, keeping
// state and iss and never carrying a code.
TEST(SandboxAuthorize, SendsOtherRefusalsToTheRedirectURIWithStateAndIssuer) {
  TestService service(Configured(Approval::kAuto));
  const struct {
    std::string param;
    std::optional<std::string> value;
    std::string error;
  } cases[] = {
      {"response_type", "token", "unsupported_response_type"},
      {"response_type", std::nullopt, "invalid_request"},
      {"code_challenge_method", "plain", "invalid_request"},
      {"code_challenge_method", std::nullopt, "invalid_request"},
      {"code_challenge", kChallenge.substr(1), "invalid_request"},
      {"code_challenge", kChallenge.substr(1) + "=", "invalid_request"},
      {"code_challenge", std::nullopt, "invalid_request"},
      {"resource", service.Origin() + "/", "invalid_target"},
      {"scope", "openid tovelin.upload", "invalid_scope"},
  };
  // A resource with a trailing slash is refused, so the resource must equal the origin exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param + "=" + c.value.value_or("(none)"));
    auto response = Send("GET", AuthorizeURL(service, {{c.param, c.value}}));
    ASSERT_EQ(response.status, 302);
    EXPECT_TRUE(response.Header("Location").starts_with(std::string(kRedirect) + "?error="));
    auto params = LocationQuery(response);
    EXPECT_EQ(params["error"], c.error);
    EXPECT_EQ(params["state"], "st4te");
    EXPECT_EQ(params["iss"], service.Issuer());
    EXPECT_EQ(params.count("code"), 0u);
  }
  // A repeated scope is a malformed request rather than a scope problem, so it gets
  // invalid_request.
  auto repeated = Send("GET", AuthorizeURL(service) + "&scope=tovelin.upload");
  EXPECT_EQ(LocationQuery(repeated)["error"], "invalid_request");
  // A subset of the known scopes, or none at all, is fine.
  for (std::optional<std::string> scope :
       {std::optional<std::string>("tovelin.upload"), std::optional<std::string>()}) {
    auto response = Send("GET", AuthorizeURL(service, {{"scope", scope}}));
    EXPECT_EQ(LocationQuery(response).count("code"), 1u) << scope.value_or("(none)");
  }
}

// Pulls the hex request_id from the consent form's hidden field; an empty string means the page
// carried none, and the EXPECT has already reported it.
std::string RequestID(const std::string& page) {
  std::smatch match;
  static const std::regex pattern("name=\"request_id\" value=\"([0-9a-f]+)\"");
  EXPECT_TRUE(std::regex_search(page, match, pattern)) << page;
  return match.empty() ? "" : match[1].str();
}

TEST(SandboxConsent, ManualApprovalAsksOnceAndTheAnswerTravelsByRedirect) {
  Options options = Configured(Approval::kManual);
  // A client ID full of HTML special characters, used at the end to check that the consent page
  // escapes it.
  options.clientIDs.push_back("cli<b>&\"x\"");
  TestService service(options);
  auto decide = [&](const std::string& id, const std::string& action) {
    return PostForm(service.Issuer() + "/oauth2/authorize/decision",
                    {{"request_id", id}, {"action", action}});
  };

  auto page = Send("GET", AuthorizeURL(service));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  // The decision redirects to the client, which the form's policy must let through.
  EXPECT_EQ(page.Header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' "
            "http://127.0.0.1:9");
  EXPECT_NE(page.body.find("Allow lumora-tovelin-cli to upload documents to Tovelin?"),
            std::string::npos);
  std::string id = RequestID(page.body);

  // An unknown action is refused without using up the request: the approve that follows still
  // succeeds.
  EXPECT_EQ(decide(id, "maybe").status, 400);
  auto approved = decide(id, "approve");
  ASSERT_EQ(approved.status, 302);
  auto params = LocationQuery(approved);
  EXPECT_EQ(params["state"], "st4te");
  EXPECT_EQ(params["iss"], service.Issuer());
  EXPECT_EQ(CodeOf(TokenRequest(service, CodeForm(service, params["code"])).err), "<success>");
  // A request is decided once; deciding it again is refused.
  EXPECT_EQ(decide(id, "approve").status, 400);

  // Denial keeps state and issuer but carries access_denied instead of a code.
  auto denied = decide(RequestID(Send("GET", AuthorizeURL(service)).body), "deny");
  ASSERT_EQ(denied.status, 302);
  EXPECT_EQ(LocationQuery(denied)["error"], "access_denied");
  EXPECT_EQ(LocationQuery(denied)["state"], "st4te");
  EXPECT_EQ(LocationQuery(denied).count("code"), 0u);

  // After 600 s the pending consent is gone, so its decision is refused with 400 rather than
  // redirecting.
  std::string late = RequestID(Send("GET", AuthorizeURL(service)).body);
  service.Advance(600s);
  EXPECT_EQ(decide(late, "approve").status, 400);

  auto escaped = Send("GET", AuthorizeURL(service, {{"client_id", "cli<b>&\"x\""}}));
  EXPECT_NE(escaped.body.find("Allow cli&lt;b&gt;&amp;&quot;x&quot; to upload"), std::string::npos)
      << escaped.body;
}

// Device authorization ---------------------------------------------------------------------------

DeviceAuthorization StartDevice(const TestService& service, const std::string& clientID = kClient) {
  // Only starts the authorization; nothing is approved here, so with manual approval the device
  // code stays pending until DecideDevice.
  DeviceAuthorization device;
  OAuthForm form = {
      {"client_id", {clientID}}, {"resource", {service.Origin()}}, {"scope", {kScope}}};
  Error err = client::postOAuthForm(Context::Background(), service.Issuer() + "/device/code", form,
                                    device.Fields());
  EXPECT_FALSE(err) << err.Message();
  return device;
}

Exchange Poll(const TestService& service, const std::string& deviceCode,
              const std::string& clientID = kClient) {
  // The same resource is sent as when starting, and client_id must match the client that started,
  // as the foreign-code test shows.
  return TokenRequest(service, {{"client_id", {clientID}},
                                {"device_code", {deviceCode}},
                                {"grant_type", {kDeviceGrant}},
                                {"resource", {service.Origin()}}});
}

platform::HTTPResponse DecideDevice(const TestService& service, const std::string& userCode,
                                    const std::string& action) {
  // Posts to the same path the device page's form posts to, as a person's browser would.
  return PostForm(service.Issuer() + "/device", {{"user_code", userCode}, {"action", action}});
}

TEST(SandboxDeviceGrant, PendingUntilApprovedWithSlowDownForHastyPolls) {
  Options options = Configured(Approval::kManual);
  options.deviceInterval = 5s;
  options.deviceTTL = 600s;
  TestService service(options);

  DeviceAuthorization device = StartDevice(service);
  // Two groups of four letters from the shown alphabet joined by a dash.
  EXPECT_TRUE(std::regex_match(device.UserCode,
                               std::regex("[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}")))
      << device.UserCode;
  EXPECT_EQ(device.VerificationURI, service.Issuer() + "/device");
  EXPECT_EQ(device.VerificationURIComplete,
            service.Issuer() + "/device?user_code=" + device.UserCode);
  EXPECT_EQ(device.ExpiresIn, 600);
  EXPECT_EQ(device.Interval, 5);
  EXPECT_NE(device.DeviceCode, StartDevice(service).DeviceCode);

  // Polls at 0, 4, 13 and 28 s from the start: at 4 s only 4 of 5 s have passed, so slow_down and
  // the interval grows by 5 to 10 s; at 13 s only 9 of 10 have passed, so again slow_down and 15
  // s; at 28 s a full 15 s have passed, so pending again, showing each poll, refused or not,
  // resets the wait.
  EXPECT_EQ(CodeOf(Poll(service, device.DeviceCode).err), "authorization_pending");
  service.Advance(4s);
  EXPECT_EQ(CodeOf(Poll(service, device.DeviceCode).err), "slow_down");  // interval now 10 s
  service.Advance(9s);
  EXPECT_EQ(CodeOf(Poll(service, device.DeviceCode).err), "slow_down");  // interval now 15 s
  service.Advance(15s);
  EXPECT_EQ(CodeOf(Poll(service, device.DeviceCode).err), "authorization_pending");

  // Typed the way people type it: lower case, a blank instead of the dash.
  std::string typed = device.UserCode.substr(0, 4) + " " + device.UserCode.substr(5);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto approved = DecideDevice(service, typed, "approve");
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body, "Device approved.");
  // Once approved, the user code cannot be decided again.
  EXPECT_EQ(DecideDevice(service, device.UserCode, "deny").status, 400);

  // 15 s keeps to the grown interval, so this poll is not answered with slow_down.
  service.Advance(15s);
  Exchange tokens = Poll(service, device.DeviceCode);
  ASSERT_FALSE(tokens.err) << tokens.err.Message();
  EXPECT_TRUE(Active(service, tokens.token.AccessToken));
  service.Advance(15s);
  // Tokens are handed out once; after that the device code is unknown.
  EXPECT_EQ(CodeOf(Poll(service, device.DeviceCode).err), "invalid_grant");
}

TEST(SandboxDeviceGrant, DeniedExpiredUnknownAndForeignCodes) {
  TestService service(Configured(Approval::kManual));

  DeviceAuthorization denied = StartDevice(service);
  auto answer = DecideDevice(service, denied.UserCode, "deny");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "Device denied.");
  EXPECT_EQ(CodeOf(Poll(service, denied.DeviceCode).err), "access_denied");

  // A device code is bound to the client that started it: polling as kClient is refused, and that
  // refused poll does not count, since polling as the owner at the same moment gives pending
  // rather than slow_down.
  DeviceAuthorization foreign = StartDevice(service, kOtherClient);
  EXPECT_EQ(CodeOf(Poll(service, foreign.DeviceCode).err), "invalid_grant");
  EXPECT_EQ(CodeOf(Poll(service, foreign.DeviceCode, kOtherClient).err), "authorization_pending");
  EXPECT_EQ(CodeOf(Poll(service, "no-such-code").err), "invalid_grant");
  auto unknown = DecideDevice(service, "BBBB-BBBA", "approve");  // A is not in the alphabet
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "Unknown or expired code.");

  DeviceAuthorization late = StartDevice(service);
  service.Advance(600s);
  // Polled twice after expiry, both answer expired_token, so an expired device code does not turn
  // unknown after the first refusal; approving it in between is refused too.
  EXPECT_EQ(CodeOf(Poll(service, late.DeviceCode).err), "expired_token");
  EXPECT_EQ(DecideDevice(service, late.UserCode, "approve").status, 400);
  EXPECT_EQ(CodeOf(Poll(service, late.DeviceCode).err), "expired_token");
}

TEST(SandboxDeviceGrant, AutoApprovalAnswersTheFirstPollWithTokens) {
  // With automatic approval the very first poll returns tokens, without pending or slow_down.
  TestService service(Configured(Approval::kAuto));
  DeviceAuthorization device = StartDevice(service);
  Exchange tokens = Poll(service, device.DeviceCode);
  ASSERT_FALSE(tokens.err) << tokens.err.Message();
  EXPECT_EQ(tokens.token.Scope, kScope);
}

TEST(SandboxDevicePage, PrefillsTheEscapedCodeAndPostsTheDecisionBack) {
  TestService service(Configured(Approval::kManual));
  // The prefilled user code is an attempt to close the attribute and open a script tag, and must
  // come back escaped.
  auto page = Send("GET", service.Issuer() + "/device?user_code=%22%3E%3Cscript%3Ex");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  // Unlike the consent page, no client origin is allowed in form-action, because the device
  // decision answers with a page instead of redirecting.
  EXPECT_EQ(page.Header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("value=\"&quot;&gt;&lt;script&gt;x\""), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_NE(page.body.find("<form method=\"post\" action=\"/api/auth/device\">"),
            std::string::npos);
  EXPECT_NE(page.body.find("name=\"action\" value=\"approve\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"action\" value=\"deny\""), std::string::npos);
}

// Refresh and revocation -------------------------------------------------------------------------

TEST(SandboxRefresh, RotatesAndTheOldRefreshTokenIsDeadFromThenOn) {
  TestService service(Configured(Approval::kAuto));
  TokenResponse first = Login(service);

  // Each refusal here, for another client, a scope outside the known ones or another resource,
  // leaves the refresh token usable: the rotation below still succeeds with it.
  EXPECT_EQ(
      CodeOf(TokenRequest(service, RefreshForm(service, first.RefreshToken, kOtherClient)).err),
      "invalid_grant");
  OAuthForm badScope = RefreshForm(service, first.RefreshToken);
  badScope["scope"] = {"tovelin.admin"};
  EXPECT_EQ(CodeOf(TokenRequest(service, badScope).err), "invalid_scope");
  OAuthForm badResource = RefreshForm(service, first.RefreshToken);
  badResource["resource"] = {"https://tovelin.lumora.app"};
  EXPECT_EQ(CodeOf(TokenRequest(service, badResource).err), "invalid_target");

  Exchange second = TokenRequest(service, RefreshForm(service, first.RefreshToken));
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_NE(second.token.AccessToken, first.AccessToken);
  EXPECT_NE(second.token.RefreshToken, first.RefreshToken);
  // Rotation is one-way: the old refresh token is refused and no longer introspects as active.
  EXPECT_EQ(CodeOf(TokenRequest(service, RefreshForm(service, first.RefreshToken)).err),
            "invalid_grant");
  EXPECT_FALSE(Active(service, first.RefreshToken));

  // Leaving the scope out on refresh is accepted.
  OAuthForm noScope = RefreshForm(service, second.token.RefreshToken);
  noScope.erase("scope");
  EXPECT_EQ(CodeOf(TokenRequest(service, noScope).err), "<success>");
}

TEST(SandboxRevoke, ARefreshTokenTakesItsAccessTokensAlongAnAccessTokenOnlyItself) {
  TestService service(Configured(Approval::kAuto));
  auto revoke = [&](const std::string& token, const std::string& hint,
                    const std::string& clientID = kClient) {
    return Revoke(service,
                  {{"client_id", {clientID}}, {"token", {token}}, {"token_type_hint", {hint}}});
  };
  TokenResponse first = Login(service);
  // first and rotated share one grant; other is a separate login with a grant of its own.
  Exchange rotated = TokenRequest(service, RefreshForm(service, first.RefreshToken));
  ASSERT_FALSE(rotated.err);
  TokenResponse other = Login(service);

  // Refused revocations change nothing.
  EXPECT_EQ(CodeOf(revoke(rotated.token.RefreshToken, "refresh_token", kOtherClient)),
            "unauthorized_client");
  EXPECT_EQ(CodeOf(revoke(rotated.token.AccessToken, "access_token", kOtherClient)),
            "unauthorized_client");
  EXPECT_TRUE(Active(service, rotated.token.AccessToken));
  // An unknown client is refused with 401 before the token is even considered, and the token stays
  // active.
  Error unknownClient = revoke(rotated.token.RefreshToken, "refresh_token", "nobody");
  ASSERT_EQ(CodeOf(unknownClient), "invalid_client");
  EXPECT_EQ(errors::As<client::OAuthError>(unknownClient)->StatusCode, 401);
  EXPECT_TRUE(Active(service, rotated.token.RefreshToken));

  // Revoking a refresh token ends every access token of its grant, including first.AccessToken
  // issued before the rotation.
  EXPECT_FALSE(revoke(rotated.token.RefreshToken, "refresh_token"));
  EXPECT_FALSE(Active(service, rotated.token.RefreshToken));
  EXPECT_FALSE(Active(service, rotated.token.AccessToken));
  EXPECT_FALSE(Active(service, first.AccessToken));  // issued before the rotation, same grant
  EXPECT_EQ(CodeOf(TokenRequest(service, RefreshForm(service, rotated.token.RefreshToken)).err),
            "invalid_grant");

  // A hint that names the wrong kind, or no kind at all, is no obstacle.
  EXPECT_FALSE(revoke(other.AccessToken, "bogus"));
  EXPECT_FALSE(Active(service, other.AccessToken));
  EXPECT_TRUE(Active(service, other.RefreshToken));
  EXPECT_EQ(CodeOf(TokenRequest(service, RefreshForm(service, other.RefreshToken)).err),
            "<success>");

  // A token that was never issued is revoked "successfully": 200 with an empty body, as with a
  // real one.
  EXPECT_FALSE(revoke("never-issued", "access_token"));
  auto raw = PostForm(service.Issuer() + "/oauth2/revoke",
                      {{"client_id", kClient}, {"token", "never-issued"}});
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "");
}

// Request checks ---------------------------------------------------------------------------------

TEST(SandboxRequests, RefuseMalformedRequestsInTheOAuthErrorForm) {
  // Every case expects the OAuth error form: JSON, no-store, an error code and a non-empty
  // description.
  TestService service(Configured(Approval::kAuto));
  const std::string origin = service.Origin();
  const std::string form = "application/x-www-form-urlencoded";
  const struct {
    std::string path;
    std::string body;
    std::string contentType;
    int status;
    std::string error;
  } cases[] = {
      {"/oauth2/token", "client_id=lumora-tovelin-cli&grant_type=password", form, 400,
       "unsupported_grant_type"},
      {"/oauth2/token", "client_id=nobody&grant_type=refresh_token&refresh_token=x", form, 401,
       "invalid_client"},
      {"/oauth2/token", "client_id=lumora-tovelin-cli&refresh_token=x", form, 400,
       "invalid_request"},
      {"/oauth2/token", "grant_type=refresh_token&refresh_token=x", form, 400, "invalid_request"},
      {"/oauth2/token",
       "client_id=lumora-tovelin-cli&client_id=lumora-tovelin-cli&grant_type=refresh_token"
       "&refresh_token=x&resource=" +
           platform::QueryEscape(origin),
       form, 400, "invalid_request"},
      {"/oauth2/token", "client_id=lumora-tovelin-cli&grant_type=authorization_code", form, 400,
       "invalid_request"},
      {"/oauth2/token", "client_id=lumora-tovelin-cli&grant_type=refresh_token&refresh_token=%zz",
       form, 400, "invalid_request"},
      {"/oauth2/token", R"({"client_id":"lumora-tovelin-cli","grant_type":"refresh_token"})",
       "application/json", 400, "invalid_request"},
      {"/device/code", "client_id=nobody&resource=" + platform::QueryEscape(origin), form, 401,
       "invalid_client"},
      {"/device/code", "client_id=lumora-tovelin-cli&resource=https%3A%2F%2Fexample.com", form, 400,
       "invalid_target"},
      {"/device/code",
       "client_id=lumora-tovelin-cli&scope=openid&resource=" + platform::QueryEscape(origin), form,
       400, "invalid_scope"},
      {"/device/code", "client_id=lumora-tovelin-cli", form, 400, "invalid_request"},
      {"/oauth2/revoke", "client_id=lumora-tovelin-cli", form, 400, "invalid_request"},
      {"/oauth2/revoke", "client_id=lumora-tovelin-cli&token=a&token=b", form, 400,
       "invalid_request"},
      {"/oauth2/introspect", "", form, 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto response =
        Send("POST", service.Issuer() + c.path, c.body, {{"Content-Type", c.contentType}});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("Content-Type"), "application/json");
    EXPECT_EQ(response.Header("Cache-Control"), "no-store");
    auto body = json::Parse(response.body);
    ASSERT_TRUE(body) << response.body;
    ASSERT_NE(body->Find("error"), nullptr);
    EXPECT_EQ(body->Find("error")->text, c.error);
    EXPECT_FALSE(body->Find("error_description")->text.empty());
  }
}

}  // namespace
}  // namespace tovelin::sandbox
