/*
 * Tests HTTPClient::Do and NewRequest against a local HTTPServer that answers with a scripted
 * Reply and records each request it receives. Each test builds a request with Post and sends it
 * with a default client or one with a short time limit. It then checks the response (status, body,
 * headers, bodyError) and, through server.Requests(), what actually arrived at the server. Failure
 * tests check the "<Method> \"<url>\": <reason>" text and reach the HTTPTransportError through
 * errors::As, so its code and kind stay readable even when the error is wrapped.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/text.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace tovelin::platform {
namespace {

using namespace std::chrono_literals;
using testing::HTTPServer;
using testing::Reply;

// Builds a POST request; a URL or method that NewRequest refuses is reported as a test failure
// together with the parse error text.
HTTPRequest Post(const std::string& url, std::string body = "") {
  auto request = NewRequest("POST", url, std::move(body));
  EXPECT_TRUE(request) << request.error().Message();
  return *request;
}

// A loopback URL that nothing listens on any more.
std::string UnreachableURL() {
  // gone is destroyed when this function returns, so its port has no listener by the time any
  // request is sent to the returned URL.
  HTTPServer gone(Reply{});
  return gone.URL("/");
}

TEST(HttpClient, SendsTheBodyOnceAsGiven) {
  HTTPServer server(Reply{.status = 201, .body = "done", .headers = {{"Retry-After", "7"}}});
  // Large enough that curl would otherwise announce it with "Expect: 100-continue".
  std::string body(2 << 20, '\0');
  // Multiplying by 7 makes the bytes vary across the whole range, zero and high bytes included, so
  // a body that was cut, reordered or sent twice would not compare equal.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  HTTPRequest request = Post(server.URL("/upload?x=1"), body);
  // Only this header is set, which lets the checks below confirm that the transport adds neither
  // Expect nor Content-Type on its own.
  request.headers = {{"Idempotency-Key", "k1"}};

  auto response = HTTPClient{}.Do(Context::Background(), request);

  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "done");
  EXPECT_EQ(response->Header("retry-after"), "7");
  EXPECT_FALSE(response->bodyError);
  auto got = server.Requests();
  // Exactly one recorded request shows that the body was not sent a second time.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/upload?x=1");
  EXPECT_TRUE(got[0].body == body);
  EXPECT_EQ(got[0].Header("Idempotency-Key"), "k1");
  EXPECT_EQ(got[0].Header("Expect"), std::nullopt);
  EXPECT_EQ(got[0].Header("Content-Type"), std::nullopt);
}

TEST(HttpClient, KeepsAtMostTheLimit) {
  std::string big(3 << 20, 'x');
  // A different letter every 4096 bytes means a prefix cut at the wrong offset no longer matches
  // big.substr(0, limit).
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  HTTPServer server(Reply{.body = big});
  // The limits fall below, at and above the body size. For example, 1000 keeps 1000 of the 3145728
  // bytes, and big.size() + 1 keeps all of them, because substr stops at the end; no case may set
  // bodyError.
  for (size_t limit : {size_t{1000}, size_t{1} << 20, big.size(), big.size() + 1}) {
    HTTPRequest request = Post(server.URL());
    request.bodyLimit = limit;
    auto response = HTTPClient{}.Do(Context::Background(), request);
    ASSERT_TRUE(response) << limit << ": " << response.error().Message();
    EXPECT_FALSE(response->bodyError) << limit << ": " << response->bodyError.Message();
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body == big.substr(0, limit)) << limit;
  }
}

TEST(HttpClient, RedirectIsTheAnswer) {
  // Every path except /elsewhere answers 302. A followed redirect would show status 200, the body
  // "followed" and two recorded requests.
  HTTPServer server([](const testing::ReceivedRequest& r) {
    if (r.path == "/elsewhere") return Reply{.body = "followed"};
    return Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}};
  });
  auto response = HTTPClient{}.Do(Context::Background(), Post(server.URL("/start")));
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->Header("Location"), "/elsewhere");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, BodyBrokenOffAfterTheHeadIsABodyError) {
  // The server closes after 10 of the 100 body bytes, so the head arrives whole and curl reports
  // the other 90 bytes as CURLE_PARTIAL_FILE.
  HTTPServer server(Reply{.status = 200, .body = std::string(100, 'b'), .cutAfter = 10});
  std::string url = server.URL("/t");
  auto response = HTTPClient{}.Do(Context::Background(), Post(url));
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, std::string(10, 'b'));
  auto* err = errors::As<HTTPTransportError>(response->bodyError);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code(), CURLE_PARTIAL_FILE);
  EXPECT_EQ(response->bodyError.Message(),
            "Post \"" + url + "\": transfer closed with 90 bytes remaining to read");
}

TEST(HttpClient, CancellingTheContextAbortsTheRequestInFlight) {
  // The 60s delay outlasts the test, so the 10s bound shows that the cancel at 200ms ended the
  // transfer, not the server.
  HTTPServer server(Reply{.delay = 60s});
  std::string url = server.URL("/slow");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The jthread joins when it leaves scope, so cancel() has run before the test ends.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = Clock::now();
  auto response = HTTPClient{}.Do(ctx, Post(url));
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(response);
  // Wrapping first checks that ErrCanceled is still found through an outer error.
  EXPECT_TRUE(errors::Is(errors::Wrap("outer", response.error()), ErrCanceled));
  EXPECT_EQ(response.error().Message(), "Post \"" + url + "\": context canceled");
  EXPECT_NE(errors::As<HTTPTransportError>(response.error()), nullptr);
}

TEST(HttpClient, DeadlineAndTimeLimit) {
  HTTPServer server(Reply{.delay = 60s});
  std::string url = server.URL();

  // The context deadline maps to ErrDeadlineExceeded. The client's own 200ms timeout below instead
  // stays curl's CURLE_OPERATION_TIMEDOUT and matches no context error.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto response = HTTPClient{}.Do(ctx, Post(url));
  ASSERT_FALSE(response);
  EXPECT_TRUE(errors::Is(response.error(), ErrDeadlineExceeded));
  EXPECT_EQ(response.error().Message(), "Post \"" + url + "\": context deadline exceeded");

  response = HTTPClient{.timeout = 200ms}.Do(Context::Background(), Post(url));
  ASSERT_FALSE(response);
  auto* err = errors::As<HTTPTransportError>(response.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(errors::Is(response.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(response.error().Message().starts_with("Post \"" + url + "\": Operation timed out"))
      << response.error().Message();
}

TEST(HttpClient, TellsPermanentTransportFailuresApart) {
  HTTPServer plain(Reply{});
  HTTPServer tls(Reply{}, HTTPServer::Transport::kTLS);
  using Kind = HTTPTransportError::Kind;
  const struct {
    std::string url;
    Kind kind;
  } cases[] = {
      {"http://tovelin-test.invalid/", Kind::kHostNotFound},
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/", Kind::kNotTLS},
      {tls.URL("/"), Kind::kCertificate},
      {UnreachableURL(), Kind::kOther},
  };
  for (const auto& c : cases) {
    auto response = HTTPClient{}.Do(Context::Background(), Post(c.url));
    ASSERT_FALSE(response) << c.url;
    auto* err = errors::As<HTTPTransportError>(response.error());
    ASSERT_NE(err, nullptr) << c.url;
    EXPECT_EQ(err->kind(), c.kind) << response.error().Message();
    EXPECT_TRUE(response.error().Message().starts_with("Post \"" + c.url + "\": "))
        << response.error().Message();
  }
  // No request was recorded by the TLS server, so the certificate was refused before any HTTP was
  // sent.
  EXPECT_TRUE(tls.Requests().empty());
}

TEST(HttpClient, LoopbackBypassesProxySettings) {
  HTTPServer server(Reply{.body = "direct"});
  // Both variables name a proxy under .invalid that cannot resolve, so a reply of "direct" shows
  // that the loopback server was reached without it.
  testing::EnvVar proxy("http_proxy", "http://tovelin-proxy.invalid:3128");
  testing::EnvVar all("ALL_PROXY", "http://tovelin-proxy.invalid:3128");
  auto response = HTTPClient{}.Do(Context::Background(), Post(server.URL()));
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->body, "direct");
}

TEST(HttpNewRequest, AcceptsURLsThatCurlReads) {
  for (const char* url :
       {"https://auth.example/api/auth/oauth2/token", "HTTP://127.0.0.1:8080/x?y=1"}) {
    auto request = NewRequest("POST", url);
    EXPECT_TRUE(request) << request.error().Message();
  }
  // The reason after the URL is curl's own.
  for (const char* url :
       {"", "auth.example/token", "https://auth.example:99999/", "https://auth example/"}) {
    auto request = NewRequest("POST", url);
    ASSERT_FALSE(request) << url;
    EXPECT_TRUE(request.error().Message().starts_with("parse " + Quote(url) + ": "))
        << request.error().Message();
  }
  // Other schemes parse, and are refused when sent.
  for (const char* url : {"ftp://auth.example/", "file:///etc/passwd"}) {
    auto request = NewRequest("POST", url);
    ASSERT_TRUE(request) << url;
    auto sent = HTTPClient{}.Do(Context::Background(), *request);
    ASSERT_FALSE(sent);
    // The expected scheme is the text before the first colon, for example ftp or file.
    EXPECT_EQ(sent.error().Message(),
              "Post " + Quote(url) + ": unsupported protocol scheme " +
                  Quote(std::string_view(url).substr(0, std::string_view(url).find(':'))));
  }
  // The space means the method is not a token, so it is refused before the URL is looked at.
  EXPECT_EQ(NewRequest("BAD METHOD", "https://a.example/").error().Message(),
            "invalid method \"BAD METHOD\"");
}

}  // namespace
}  // namespace tovelin::platform
