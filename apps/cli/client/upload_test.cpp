/*
 * Tests the upload client against a local HTTP server that plays back scripted replies. It checks
 * the request each attempt carries, which statuses and bodies are retried and with what waits, the
 * final error text, and the error kinds that survive wrapping. The fixture swaps uploadSleep for a
 * recorder that stores each requested wait in whole seconds and returns the context's error
 * without sleeping. Retries therefore run at once, and a cancelled context still ends the loop.
 * The last test drives uploadRetryDelay directly, turning Retry-After values into durations
 * measured from a fixed now.
 */
#include "client/upload.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "client/oauth_token.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::HTTPServer;
using testing::Reply;
namespace errors = platform::errors;

// Expected whenever the outcome cannot be confirmed: exhausted 5xx retries, unreadable or
// cut-short success bodies, or a cancel while a request is in flight.
const char kUncertain[] =
    "Upload could not be confirmed; it may already exist. Check your library before sending "
    "again.";
const char kDenied[] =
    "Tovelin upload authorization denied; check auth status and log in again if necessary";
const char kConnection[] = "Tovelin upload request failed; check your connection";
// A complete success body; ttlSeconds 259200 is 3 × 86400, the three days between createdAt and
// expiresAt.
const char kCreated[] =
    R"({"id":"d1","title":"T","createdAt":"2026-10-25T11:00:00Z","expiresAt":"2026-10-28T11:00:00Z",)"
    R"("ttlSeconds":259200,"documentUrl":"https://t.example/d/d1","libraryUrl":"https://t.example/l"})";

Reply Ok() { return Reply{.status = 201, .body = kCreated}; }
Reply Status(int status, std::string body = "", testing::Headers headers = {}) {
  return Reply{.status = status, .body = std::move(body), .headers = std::move(headers)};
}

class Upload : public ::testing::Test {
 protected:
  // Passes an empty idempotency key so that upload makes its own. The first test expects every
  // request at /api/documents even with the `//` suffix on the base.
  platform::Result<UploadResponse> Send(HTTPServer& server, std::string token = "tok",
                                        const Context& ctx = Context::Background(),
                                        std::string body = R"({"content":"x"})") {
    return upload(ctx, server.URL("//"), token, body, "application/json", "");
  }
  // Cleared per table case, because the fixture lives across the whole loop.
  std::vector<std::chrono::seconds> waits;
  // Returning ctx.Err() lets a cancelled context end the wait with its error, as a real sleep
  // would.
  testing::Swap<std::function<platform::Error(const Context&, platform::Clock::duration)>> sleep{
      uploadSleep, [this](const Context& ctx, platform::Clock::duration d) {
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        return ctx.Err();
      }};
};

TEST_F(Upload, EveryAttemptSendsTheSameRequest) {
  // A 503, a 500, then success, so three attempts.
  HTTPServer server(testing::Replies({Status(503), Status(500), Ok()}));
  auto got = Send(server, "tok en");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "d1");
  EXPECT_EQ(got->TTLSeconds, 259200);
  EXPECT_EQ(got->DocumentURL, "https://t.example/d/d1");
  EXPECT_EQ(got->LibraryURL, "https://t.example/l");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string key = requests[0].Header("Idempotency-Key").value_or("");
  // A generated key is exactly 32 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
  // Each retry repeats the method, target, headers, body and the one key, so the server can treat
  // them as one upload.
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/documents");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok en");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Idempotency-Key"), key);
    EXPECT_EQ(r.body, R"({"content":"x"})");
  }
  // Two waits for three attempts, doubling from 1s.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s}));
  // A key of the caller's is used as it stands.
  HTTPServer keyed(Ok());
  ASSERT_TRUE(upload(Context::Background(), keyed.URL(), "tok", "b", "text/plain", "turn-1"));
  EXPECT_EQ(keyed.Requests()[0].Header("Idempotency-Key"), "turn-1");
}

// Each case lists replies served in order; the last one keeps repeating, so a single 503 yields
// three attempts. Attempts stop at three, with 1s then 2s between them.
TEST_F(Upload, RetriesAndMessages) {
  const std::string quota = R"({"code":"upload_quota_exceeded","resetsAt":)";
  const struct {
    std::string name;
    std::vector<Reply> replies;
    size_t attempts;
    std::vector<std::chrono::seconds> waits;
    // An empty text means success is expected.
    std::string text;  // empty: success
  } cases[] = {
      {"three 503", {Status(503)}, 3, {1s, 2s}, kUncertain},
      {"503 then 400", {Status(503), Status(400)}, 2, {1s}, kUncertain},
      {"408 then ok", {Status(408), Ok()}, 2, {1s}, ""},
      {"429 now", {Status(429, "", {{"Retry-After", "0"}}), Ok()}, 2, {0s}, ""},
      {"429 past date",
       {Status(429, "", {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}), Ok()}, 2, {0s}, ""},
      {"429 negative", {Status(429, "", {{"Retry-After", "-5"}}), Ok()}, 2, {1s}, ""},
      {"429 text", {Status(429, "", {{"Retry-After", "soon"}}), Ok()}, 2, {1s}, ""},
      {"429 too late", {Status(429, "", {{"Retry-After", "120"}})}, 1, {},
       "Tovelin requested a retry beyond the upload deadline: upload failed: HTTP 429"},
      {"three 429", {Status(429)}, 3, {1s, 2s}, "upload failed: HTTP 429"},
      {"quota", {Status(429, quota + R"("2026-10-26T09:00:00+09:00"})")}, 1, {},
       "Tovelin daily upload limit reached; retry after 2026-10-26T00:00:00Z"},
      {"quota bad reset", {Status(429, quota + R"("tomorrow"})")}, 1, {},
       "Tovelin daily upload limit reached; retry after 00:00 UTC"},
      {"quota 503", {Status(503, quota + R"("2026-10-26T00:00:00Z"})")}, 1, {}, kUncertain},
      {"403", {Status(403)}, 1, {}, kDenied},
      {"401 deleted", {Status(401, R"({"code":"account_deleted"})")}, 1, {}, kDenied},
      {"302", {Status(302, "", {{"Location", "/elsewhere"}})}, 1, {}, "upload failed: HTTP 302"},
      {"no document URL", {Status(200, R"({"id":"d1","documentUrl":""})")}, 3, {1s, 2s},
       kUncertain},
      {"not JSON then ok", {Status(200, "<html>"), Ok()}, 2, {1s}, ""},
      {"body cut short", {Reply{.status = 201, .body = kCreated, .cutAfter = 10}}, 3, {1s, 2s},
       kUncertain},
      {"429 in ten thousand years",
       {Status(429, "", {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}})}, 1, {},
       "Tovelin requested a retry beyond the upload deadline: upload failed: HTTP 429"},
      {"wrong type", {Status(200, R"({"documentUrl":"u","ttlSeconds":"3d"})")}, 3, {1s, 2s},
       kUncertain},
      {"at the limit", {Status(200, R"({"documentUrl":"u","pad":")" + std::string((1 << 20) - 28, 'a') + "\"}")}, 1, {}, ""},
      {"over the limit", {Status(200, R"({"documentUrl":"u","pad":")" + std::string((1 << 20) - 27, 'a') + "\"}")}, 3, {1s, 2s}, kUncertain},
  };
  for (const auto& c : cases) {
    waits.clear();
    HTTPServer server(testing::Replies(c.replies));
    auto got = Send(server);
    // On success the empty string is compared, matching the table's convention.
    EXPECT_EQ(got ? "" : got.error().Message(), c.text) << c.name;
    EXPECT_EQ(server.Requests().size(), c.attempts) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
  }
}

// An account_deleted 401 marks the session invalidated. After a 503 the same 401 is wrapped as
// uncertain, yet the inner kind is still found through the wrap.
TEST_F(Upload, TheErrorsKeepTheirKinds) {
  HTTPServer deleted(Status(401, R"({"code":"account_deleted"})"));
  auto got = Send(deleted);
  EXPECT_TRUE(InvalidatedSession(got.error()));
  HTTPServer failing(testing::Replies({Status(503), Status(401, R"({"code":"account_deleted"})")}));
  got = Send(failing);
  EXPECT_EQ(got.error().Message(), kUncertain);
  EXPECT_NE(errors::As<uncertainUploadError>(got.error()), nullptr);
  EXPECT_TRUE(InvalidatedSession(got.error())) << "found behind the uncertain wrap";
}

// Bad tokens, bad keys and a non-loopback HTTP base are refused before any byte is sent; only the
// valid call below reaches the server.
TEST_F(Upload, NothingIsSentForABadRequest) {
  HTTPServer server(Ok());
  const std::pair<std::string, std::string> cases[] = {
      {"tok\nen", "invalid upload request header"},
      {"tok\x7f", "invalid upload request header"},
      {" \t", "access token is required; run `lumora-tovelin login`"},
  };
  // CR, LF and DEL are refused in the token, and a token of only blanks counts as missing.
  for (const auto& [token, text] : cases) {
    EXPECT_EQ(Send(server, token).error().Message(), text);
  }
  EXPECT_TRUE(upload(Context::Background(), server.URL(), "tok", "b", "text/plain", "a\rb")
                  .error()
                  .Message() == "invalid upload request header");
  // A tab and non-ASCII letters pass.
  EXPECT_TRUE(upload(Context::Background(), server.URL(), "tok\t", "b", "text/plain", "k\u00e9"));
  EXPECT_EQ(upload(Context::Background(), "http://tovelin.example", "tok", "b", "text/plain", "")
                .error()
                .Message(),
            "base URL requires HTTPS; HTTP is allowed only for literal loopback addresses");
  // The only request counted is the one with the tab token and non-ASCII key.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Both an untrusted TLS server and a plaintext server reached over https fail once with the
// connection message. They are neither retried nor marked uncertain, and no wait is recorded.
TEST_F(Upload, TLSFailuresAreFinalAfterOneAttempt) {
  HTTPServer untrusted(Ok(), HTTPServer::Transport::kTLS);
  HTTPServer plain(Ok());
  for (HTTPServer* server : {&untrusted, &plain}) {
    std::string https = "https://127.0.0.1:" + std::to_string(server->port());
    auto got = upload(Context::Background(), https, "tok", "b", "application/json", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), kConnection);
    const auto* failed = errors::As<uploadRequestError>(got.error());
    ASSERT_NE(failed, nullptr);
    EXPECT_FALSE(failed->retry);
    EXPECT_FALSE(failed->uncertain);
    EXPECT_TRUE(permanentUploadTransportError(got.error()));
  }
  EXPECT_TRUE(waits.empty());
}

// First a cancel during the backoff wait ends the upload after the single request. Then a cancel
// 100ms into a request the server delays by 30s yields the uncertain message while still matching
// ErrCanceled.
TEST_F(Upload, InterruptsDuringAWaitAndDuringARequest) {
  HTTPServer busy(Status(429));
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  // Replaces the fixture's recorder; it cancels the context and then reports its error, as a sleep
  // interrupted mid-wait would.
  testing::Swap<std::function<platform::Error(const Context&, platform::Clock::duration)>> wait{
      uploadSleep, [cancel = cancel](const Context& c, platform::Clock::duration) {
        cancel();
        return c.Err();
      }};
  auto got = Send(busy, "tok", ctx);
  EXPECT_EQ(got.error().Message(), "context canceled");
  EXPECT_EQ(busy.Requests().size(), 1u);

  HTTPServer slow(Reply{.status = 201, .body = kCreated, .delay = 30s});
  auto [ctx2, cancel2] = platform::WithCancel(Context::Background());
  // jthread joins when the test ends, so the cancel thread never outlives the contexts it uses.
  std::jthread interrupt([cancel2 = cancel2] {
    std::this_thread::sleep_for(100ms);
    cancel2();
  });
  got = Send(slow, "tok", ctx2);
  EXPECT_EQ(got.error().Message(), kUncertain);
  EXPECT_TRUE(errors::Is(got.error(), platform::ErrCanceled));
}

// The delay is measured from a fixed now. An HTTP date 37 seconds later gives 37s in each of the
// three HTTP date forms, and a date in the past gives 0s.
TEST(UploadRetryDelay, NumbersAndDates) {
  const platform::SystemTime now = platform::ParseRFC3339("1994-11-06T08:49:00Z").value();
  const auto fallback = 7s;
  const std::pair<std::string, platform::Clock::duration> cases[] = {
      {"0", 0s},
      {" 12 ", 12s},
      {"9223372036", std::chrono::seconds(9223372036)},
      {"9223372037", platform::Clock::duration::max()},
      {"184467440737095516160", platform::Clock::duration::max()},
      {"-1", fallback},
      {"1.5", fallback},
      {"", fallback},
      {"soon", fallback},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 37s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 37s},
      {"Sun Nov  6 08:49:37 1994", 37s},
      {"Sun, 06 Nov 1994 08:48:00 GMT", 0s},
      {"Sun, 06 Nov 1994 08:49:37 UTC", fallback},
      {"Sun, 31 Nov 1994 08:49:37 GMT", fallback},
      {"Fri, 31 Dec 9999 23:59:59 GMT", platform::Clock::duration::max()},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(uploadRetryDelay(value, fallback, now), want) << value;
  }
}

}  // namespace
}  // namespace tovelin::client
