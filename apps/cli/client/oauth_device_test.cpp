/*
 * Tests the device login against a local HTTP server that plays scripted replies and records each
 * request. Covered are the polling intervals and how slow_down makes them grow, the answers that
 * end polling, expiry decided by the clock, a real wait cut short by cancellation, the vetting of
 * the device-authorization answer, and the origin check on verification URLs. The DevicePolling
 * fixture replaces both `now` and `pollSleep` for its whole lifetime, so no poll really waits and
 * time moves only by the waits it records. Single tests replace `pollSleep` again to jump the
 * clock or to stop after one wait.
 */
#include "client/oauth_device.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/credentials.h"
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

// The expected request bodies show the second field sent as `resource` and the third as
// `client_id`.
const Config kConfig{"file", "https://tovelin.example", "tovelin-cli"};
// This answer carries no scope. validateToken accepts an empty scope, so polling ends with
// success.
const char kToken[] =
    R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"refresh_token":"rt"})";

// Builds a standard OAuth refusal body. The status is 400 unless a case needs another, such as 401
// for invalid_client.
Reply Refusal(const std::string& code, int status = 400) {
  return Reply{.status = status, .body = R"({"error":")" + code + R"("})"};
}

// Both swaps below are members, so every test of this fixture runs on the fake clock and the
// recording sleep.
class DevicePolling : public ::testing::Test {
 protected:
  // The clock advances by each sleep, and by `jump` when a test moves it past a deadline.
  SystemTime clock = platform::ParseRFC3339("2030-01-02T03:04:05Z").value();
  // Each requested wait, in whole seconds and in order. Tests compare it to the expected schedule.
  std::vector<std::chrono::seconds> sleeps;
  // Polling reads the time only through `now`, so this swap alone decides when the device code has
  // expired.
  testing::Swap<std::function<SystemTime()>> fakeNow{now, [this] { return clock; }};
  testing::Swap<std::function<Error(const Context&, platform::Clock::duration)>> fakeSleep{
      pollSleep, [this](const Context& ctx, platform::Clock::duration d) -> Error {
        // Like the real `pollSleep`, an ended context returns its error at once. Such a wait is
        // neither recorded nor added to the clock.
        if (Error err = ctx.Err()) return err;
        sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        // Moving the clock by each wait lets a 12-second lifetime run out after three 5-second
        // waits, with no real time spent.
        clock += std::chrono::duration_cast<std::chrono::microseconds>(d);
        return Error();
      }};

  // The issuer is the server's /api/auth path, so the token endpoint is /api/auth/oauth2/token.
  Result<TokenResponse> Poll(HTTPServer& server, DeviceAuthorization authorization,
                             const Context& ctx = Context::Background()) {
    return PollDeviceAuthorization(ctx, server.URL("/api/auth"), kConfig, authorization);
  }
};

// The device code has spaces around it, yet the expected body sends `device_code=dc`, so polling
// trims it. The verification URLs stay empty because polling does not vet them.
DeviceAuthorization Authorization(int64_t interval, int64_t expiresIn = 600) {
  return DeviceAuthorization{" dc ", "ABCD-EFGH", "", "", expiresIn, interval};
}

// A wait comes before every poll, including the first, so there are as many sleeps as answers.
// Intervals below 1 become 5. Each slow_down adds 5 seconds, and the longer interval stays.
// Example: interval 1 gives a first wait of 1s, slow_down raises it to 6s, and the next two waits
// are 6s each.
TEST_F(DevicePolling, IntervalRules) {
  const struct {
    int64_t interval;
    std::vector<std::string> answers;
    std::vector<std::chrono::seconds> sleeps;
  } cases[] = {
      {0, {"token"}, {5s}},
      {-3, {"token"}, {5s}},
      {2, {"authorization_pending", "authorization_pending", "token"}, {2s, 2s, 2s}},
      {5, {"slow_down", "slow_down", "slow_down", "token"}, {5s, 10s, 15s, 20s}},
      {1, {"slow_down", "authorization_pending", "token"}, {1s, 6s, 6s}},
  };
  for (const auto& c : cases) {
    std::vector<Reply> replies;
    for (const std::string& a : c.answers) {
      replies.push_back(a == "token" ? Reply{.body = kToken} : Refusal(a));
    }
    // The server gives the replies in order, one per request.
    HTTPServer server(testing::Replies(replies));
    // `sleeps` is a fixture member, so it must be cleared for each case.
    sleeps.clear();
    Result<TokenResponse> got = Poll(server, Authorization(c.interval));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->AccessToken, "at");
    EXPECT_EQ(sleeps, c.sleeps) << c.interval;
    auto requests = server.Requests();
    // Exactly one request per answer: polling stops as soon as the token arrives.
    ASSERT_EQ(requests.size(), c.answers.size());
    EXPECT_EQ(requests[0].target, "/api/auth/oauth2/token");
    // The form is sent sorted by name, with the grant-type URN and the resource URL
    // percent-encoded.
    EXPECT_EQ(requests[0].body,
              "client_id=tovelin-cli&device_code=dc"
              "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
              "&resource=https%3A%2F%2Ftovelin.example");
  }
}

// Each of these answers ends polling after its single request. The last case shows that the polled
// token goes through validateToken, so a scope without tovelin.upload is a failure.
TEST_F(DevicePolling, OutcomesThatEndPolling) {
  const struct {
    Reply reply;
    std::string text;
  } cases[] = {
      {Refusal("access_denied"), "device authorization was denied"},
      {Refusal("expired_token"), "device authorization expired before approval"},
      {Refusal("invalid_client", 401), "oauth error invalid_client"},
      {Reply{.status = 400, .body = "{}"}, "oauth request failed: HTTP 400"},
      {Reply{.status = 500}, "oauth request failed: HTTP 500"},
      {Reply{.body = R"({"access_token":"at","token_type":"Bearer","expires_in":60,
          "scope":"offline_access"})"},
       "OAuth token does not grant tovelin.upload"},
  };
  for (const auto& c : cases) {
    HTTPServer server(c.reply);
    Result<TokenResponse> got = Poll(server, Authorization(5));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.text);
    EXPECT_EQ(server.Requests().size(), 1u) << c.text;
  }
}

TEST_F(DevicePolling, TheClockDecidesExpiry) {
  HTTPServer server(Refusal("authorization_pending"));
  // 12 seconds of lifetime at an interval of 5: two polls, then the third wait ends past it.
  Result<TokenResponse> got = Poll(server, Authorization(5, 12));
  // Trace: waits at 5s and 10s each lead to a poll. A third wait would reach 15s, past the 12s
  // lifetime, so expiry is reported without a third request.
  EXPECT_EQ(got.error().Message(), "device authorization expired before approval");
  EXPECT_EQ(server.Requests().size(), 2u);

  // A clock that jumps past the deadline during a wait stops polling before the request.
  HTTPServer never(Reply{.body = kToken});
  // From here on in this test, this replacement takes the place of the fixture's recording sleep.
  // Each wait moves the clock forward by an hour.
  testing::Swap<std::function<Error(const Context&, platform::Clock::duration)>> jump{
      pollSleep, [this](const Context&, platform::Clock::duration) {
        clock += std::chrono::hours(1);
        return Error();
      }};
  got = Poll(never, Authorization(5, 600));
  EXPECT_EQ(got.error().Message(), "device authorization expired before approval");
  EXPECT_TRUE(never.Requests().empty());

  // Lifetimes and intervals too large for the clocks are capped, not wrapped around.
  sleeps.clear();
  // The clock is reset because the jumping sleep above moved it an hour past its start.
  clock = platform::ParseRFC3339("2030-01-02T03:04:05Z").value();
  // Returning an error after recording ends each poll after its first wait. Only the computed wait
  // is then checked.
  testing::Swap<std::function<Error(const Context&, platform::Clock::duration)>> record{
      pollSleep, [this](const Context&, platform::Clock::duration d) {
        sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        return errors::New("stop");
      }};
  // If these seconds counts overflowed in the conversion, they would wrap to a small or negative
  // wait. A recorded wait of at least 60 years shows the value was capped instead.
  for (int64_t huge : {int64_t{1} << 40, INT64_MAX}) {
    sleeps.clear();
    EXPECT_EQ(Poll(never, Authorization(huge, huge)).error().Message(), "stop");
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_GE(sleeps[0], std::chrono::hours(24 * 365 * 60));
  }

  // A lifetime of zero or an empty device code is refused with this message before any waiting or
  // polling.
  EXPECT_EQ(Poll(never, Authorization(5, 0)).error().Message(), "invalid device authorization");
  DeviceAuthorization noCode = Authorization(5);
  noCode.DeviceCode.clear();
  EXPECT_EQ(Poll(never, noCode).error().Message(), "invalid device authorization");
}

// This test uses the real `pollSleep`, not the fixture. An interval of 3600 would wait an hour, so
// finishing within 30 seconds proves that cancelling after 50ms ends the wait. No request reaches
// the server because the wait comes before the first poll.
TEST(DevicePollSleep, AnInterruptEndsAWait) {
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  std::jthread interrupt([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = platform::Clock::now();
  HTTPServer server(Reply{.body = kToken});
  Result<TokenResponse> got =
      PollDeviceAuthorization(ctx, server.URL("/api/auth"), kConfig, Authorization(3600, 7200));
  EXPECT_LT(platform::Clock::now() - start, 30s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), platform::ErrCanceled));
  EXPECT_EQ(got.error().Message(), "context canceled");
  EXPECT_TRUE(server.Requests().empty());
}

// Vets the device-authorization answer: codes and a positive lifetime are required, the interval
// is defaulted, and the shown verification URL must be on the issuer's origin. A user code of only
// spaces counts as missing. An `interval` that is absent, 0 or -1 becomes 5, while 7 is kept.
TEST(DeviceStart, AnswersAreVetted) {
  const std::string issuerPath = "/api/auth";
  auto answer = [](std::string user, int64_t expires, std::string uri, std::string complete,
                   std::string interval) {
    // Builds the answer JSON. An empty `interval` argument leaves that member out entirely.
    return R"({"device_code":"dc","user_code":")" + user + R"(","expires_in":)" +
           std::to_string(expires) + R"(,"verification_uri":")" + uri +
           R"(","verification_uri_complete":")" + complete + "\"" +
           (interval.empty() ? "" : ",\"interval\":" + interval) + "}";
  };
  const char kMissing[] = "device authorization response is missing required codes or expiration";
  const char kForeign[] = "device verification URL must use the OAuth issuer origin";
  struct Case {
    std::string body;
    std::string text;
    int64_t interval;
  };
  // ISSUER stands for the test server's origin.
  const std::vector<Case> cases = {
      {answer("WDJB-MJHT", 600, "ISSUER/device", "", ""), "", 5},
      {answer("WDJB-MJHT", 600, "ISSUER/device", "", "0"), "", 5},
      {answer("WDJB-MJHT", 600, "ISSUER/device", "", "-1"), "", 5},
      {answer("WDJB-MJHT", 600, "ISSUER/device", "", "7"), "", 7},
      // Only the URL that will be shown is vetted.
      {answer("WDJB-MJHT", 600, "https://elsewhere.example/device", "ISSUER/device?code=1", ""),
       "", 5},
      {answer("   ", 600, "ISSUER/device", "", ""), kMissing, 0},
      {answer("WDJB-MJHT", 0, "ISSUER/device", "", ""), kMissing, 0},
      {answer("WDJB-MJHT", 600, "https://elsewhere.example/device", "", ""), kForeign, 0},
      {answer("WDJB-MJHT", 600, "ISSUER/device", "https://elsewhere.example/d", ""), kForeign, 0},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    // The origin is known only once the server runs, so the handler reads it through a shared
    // string that is filled in just after construction.
    auto server = std::make_shared<std::string>();
    HTTPServer http([&body, server](const testing::ReceivedRequest&) {
      std::string b = body;
      // Replaces every ISSUER placeholder, because both verification URLs may contain one.
      for (size_t at; (at = b.find("ISSUER")) != std::string::npos;) b.replace(at, 6, *server);
      return Reply{.body = b};
    });
    *server = http.URL();
    Result<DeviceAuthorization> got =
        StartDeviceAuthorization(Context::Background(), http.URL(issuerPath), kConfig);
    EXPECT_EQ(got ? "" : got.error().Message(), c.text) << c.body;
    if (got) {
      EXPECT_EQ(got->Interval, c.interval) << c.body;
    }
    ASSERT_EQ(http.Requests().size(), 1u);
    // The device-code request goes to /device/code and asks for both scopes. It carries no grant
    // type.
    EXPECT_EQ(http.Requests()[0].target, "/api/auth/device/code");
    EXPECT_EQ(http.Requests()[0].body,
              "client_id=tovelin-cli&resource=https%3A%2F%2Ftovelin.example"
              "&scope=offline_access+tovelin.upload");
  }
}

// Scheme case is ignored (HTTPS passes), but the host must match exactly in case (AUTH fails). A
// port must match as written, so an explicit :443 fails even though 443 is the default for https.
// Other cases are refused too: user information, a fragment, a longer host, a scheme-relative URL,
// a control character, and an empty string.
TEST(DeviceVerificationURL, MustStayOnTheIssuerOrigin) {
  const char kIssuer[] = "https://auth.example/api/auth";
  const std::pair<const char*, bool> cases[] = {
      {"https://auth.example/device", true},
      {"https://auth.example/other/path?user_code=ABCD-EFGH", true},
      {"HTTPS://auth.example/device", true},
      {"https://auth.example:443/device", false},
      {"https://AUTH.example/device", false},
      {"http://auth.example/device", false},
      {"https://user:pw@auth.example/device", false},
      {"https://auth.example/device#frag", false},
      {"https://auth.example.evil/device", false},
      {"//auth.example/device", false},
      {"https://auth.example\x01/device", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    Error err = validateVerificationURL(kIssuer, url);
    EXPECT_EQ(err.Message(), ok ? "" : "device verification URL must use the OAuth issuer origin")
        << url;
  }
  // A non-default issuer port must appear in the URL. Leaving it out fails.
  EXPECT_FALSE(validateVerificationURL("https://auth.example:8443/api", "https://auth.example:8443/d"));
  EXPECT_TRUE(validateVerificationURL("https://auth.example:8443/api", "https://auth.example/d"));
}

}  // namespace
}  // namespace tovelin::client
