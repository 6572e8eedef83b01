/*
 * Tests the browser login end to end against a fake token server. Each test's onURL takes the
 * authorization URL apart for its state and port, and a thread plays the browser by writing raw
 * HTTP requests to the loopback callback server. One test walks a table of bad and good callbacks
 * and checks every status, body and header, then the authorization URL and the token form. Others
 * cover an error callback, an ended context or failing onURL, the PKCE helpers, and OpenBrowser
 * run against a fake xdg-open placed first on PATH.
 */
#include "client/oauth_browser.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "platform/url.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::HTTPServer;
using testing::RawAnswer;
using testing::Reply;
namespace errors = platform::errors;

// Going by the checks below, the second field is the base URL, sent as "resource", and the third
// is the client ID.
const Config kConfig{"file", "https://tovelin.example", "tovelin-cli"};
// The smallest answer validateToken accepts: a Bearer token, a positive lifetime and no scope at
// all.
const char kToken[] =
    R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"refresh_token":"rt"})";
// The trailing newline is the one answer() appends to every non-empty message.
const char kStateMessage[] = "Invalid OAuth state. Return to the authorization page.\n";
const char kReceived[] =
    "Authorization received. You may close this tab and return to the terminal.\n";

// What the login hands to onURL, taken apart.
struct Authorization {
  // The whole authorization URL as onURL received it.
  std::string url;
  platform::QueryPairs query;
  // Taken from the redirect URI, where the callback server listens.
  int port = 0;
  std::string state;

  // Returns the first value for the name, or "" when the parameter is absent.
  std::string Get(const std::string& name) const {
    for (const auto& [k, v] : query) {
      if (k == name) return v;
    }
    return "";
  }
};

// Everything after the first '?' is parsed as the query; the port is read from the redirect_uri
// parameter.
Authorization Parse(const std::string& url) {
  Authorization a{url};
  a.query = platform::ParseQuery(url.substr(url.find('?') + 1)).value();
  a.state = a.Get("state");
  platform::URL redirect = platform::ParseURL(a.Get("redirect_uri")).value();
  a.port = std::stoi(redirect.port);
  return a;
}

std::string Get(const Authorization& a, const std::string& target,
                const std::string& host = "", const std::string& method = "GET") {
  std::string h = host.empty() ? "127.0.0.1:" + std::to_string(a.port) : host;
  return method + " " + target + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n";
}

void ExpectHeaders(const RawAnswer& answer, const std::string& what) {
  EXPECT_EQ(answer.Header("Cache-Control"), "no-store") << what;
  EXPECT_EQ(answer.Header("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(answer.Header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'")
      << what;
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8") << what;
  // Mirrors answer(): nosniff is expected on each status of 400 or more except 405. This also
  // covers the parser's own 400 and 414 refusals.
  bool refusal = answer.status >= 400 && answer.status != 405;
  EXPECT_EQ(answer.Header("X-Content-Type-Options"),
            refusal ? std::optional<std::string>("nosniff") : std::nullopt)
      << what;
}

TEST(BrowserLogin, TheCallbackServerAnswersEveryKindOfRequest) {
  // The exchange is held back until the browser is done, so that a second callback still
  // finds the server up.
  std::promise<void> browserDone;
  std::shared_future<void> allSent = browserDone.get_future().share();
  // The token server blocks until every case is sent. The login cannot return before its exchange,
  // so the server stays up for the "second" case.
  HTTPServer tokens([allSent](const testing::ReceivedRequest&) {
    allSent.wait();
    return Reply{.body = kToken};
  });
  const std::string issuer = tokens.URL("/api/auth");
  struct Case {
    std::string name;
    std::function<std::string(const Authorization&)> request;
    int status;
    std::string body;
  };
  // A prefix shared by the requests below.
  const std::string S = "state=";
  // Cases are sent in order, one connection each. Every case before "accepted" must be refused, or
  // the delivery would happen early and the cases after it would get 409; "second" must follow
  // "accepted".
  const std::vector<Case> cases = {
      {"root", [](auto& a) { return Get(a, "/"); }, 404, "404 page not found\n"},
      {"other path", [&](auto& a) { return Get(a, "/callback?" + S + a.state + "&code=c"); }, 404,
       "404 page not found\n"},
      {"localhost host",
       [&](auto& a) {
         // "localhost" names the same machine but is not the bound address string, so it is not
         // served.
         return Get(a, "/oauth/callback?" + S + a.state + "&code=c",
                    "localhost:" + std::to_string(a.port));
       },
       404, "404 page not found\n"},
      {"other port",
       [&](auto& a) {
         return Get(a, "/oauth/callback?" + S + a.state + "&code=c",
                    "127.0.0.1:" + std::to_string(a.port + 1));
       },
       404, "404 page not found\n"},
      {"rebound name",
       [&](auto& a) {
         return Get(a, "/oauth/callback?" + S + a.state + "&code=c",
                    "attacker.example:" + std::to_string(a.port));
       },
       404, "404 page not found\n"},
      {"absolute form",
       [&](auto& a) {
         // An absolute-form target gets the same 404 as a wrong path.
         return Get(a, "http://127.0.0.1:" + std::to_string(a.port) + "/oauth/callback?" + S +
                           a.state + "&code=c");
       },
       404, "404 page not found\n"},
      {"two hosts",
       [&](auto& a) {
         // Two Host headers make two hosts, so the request is not served even though both match.
         std::string host = "127.0.0.1:" + std::to_string(a.port);
         return "GET /oauth/callback?" + S + a.state + "&code=c HTTP/1.1\r\nHost: " + host +
                "\r\nHost: " + host + "\r\n\r\n";
       },
       404, "404 page not found\n"},
      {"no host",
       [&](auto& a) { return "GET /oauth/callback?" + S + a.state + "&code=c HTTP/1.0\r\n\r\n"; },
       404, "404 page not found\n"},
      {"post", [&](auto& a) { return Get(a, "/oauth/callback?" + S + a.state + "&code=c", "", "POST"); },
       405, ""},
      // The HTTP parser refuses these itself; the fixed headers are on its answers too.
      {"method the parser does not know",
       [&](auto& a) { return Get(a, "/oauth/callback?" + S + a.state + "&code=c", "", "PROPFIND"); },
       400, ""},
      {"target over 8 KiB",
       [&](auto& a) {
         // The padding pushes the target past 8 KiB, which the parser refuses with 414.
         return Get(a, "/oauth/callback?" + S + a.state + "&code=c&pad=" + std::string(9000, 'p'));
       },
       414, ""},
      {"malformed request line", [](auto&) { return std::string("GET\r\n\r\n"); }, 400, ""},
      {"wrong state", [](auto& a) { return Get(a, "/oauth/callback?state=WRONG&code=c"); }, 400,
       kStateMessage},
      {"no state", [](auto& a) { return Get(a, "/oauth/callback?code=c"); }, 400, kStateMessage},
      {"state twice",
       [&](auto& a) {
         // Even two identical states are refused: exactly one value is required.
         return Get(a, "/oauth/callback?" + S + a.state + "&" + S + a.state + "&code=c");
       },
       400, kStateMessage},
      {"bad escape", [&](auto& a) { return Get(a, "/oauth/callback?" + S + a.state + "&code=%zz"); },
       400, kStateMessage},
      {"semicolon", [&](auto& a) { return Get(a, "/oauth/callback?" + S + a.state + ";code=c"); },
       400, kStateMessage},
      {"wrong iss",
       [&](auto& a) {
         return Get(a, "/oauth/callback?" + S + a.state + "&code=c&iss=https%3A%2F%2Fevil.example");
       },
       400, "Invalid OAuth issuer.\n"},
      {"iss twice",
       [&](auto& a) {
         // Everything in the authorization URL before "/oauth2" is the issuer string given to
         // LoginBrowser.
         std::string iss = "&iss=" + platform::QueryEscape(a.url.substr(0, a.url.find("/oauth2")));
         return Get(a, "/oauth/callback?" + S + a.state + "&code=c" + iss + iss);
       },
       400, "Invalid OAuth issuer.\n"},
      {"error and code",
       [&](auto& a) {
         return Get(a, "/oauth/callback?" + S + a.state + "&error=access_denied&code=c");
       },
       400, "Invalid OAuth response.\n"},
      {"empty error", [&](auto& a) { return Get(a, "/oauth/callback?" + S + a.state + "&error="); },
       400, "Invalid OAuth response.\n"},
      {"empty code", [&](auto& a) { return Get(a, "/oauth/callback?" + S + a.state + "&code="); },
       400, "Missing authorization code.\n"},
      {"code twice",
       [&](auto& a) { return Get(a, "/oauth/callback?" + S + a.state + "&code=a&code=b"); }, 400,
       "Missing authorization code.\n"},
      {"accepted",
       [&](auto& a) {
         std::string iss = "&iss=" + platform::QueryEscape(a.url.substr(0, a.url.find("/oauth2")));
         // Parameter order does not matter. "the+code" decodes to "the code", which the token form
         // shows below.
         return Get(a, "/oauth/callback?code=the+code" + iss + "&" + S + a.state);
       },
       200, kReceived},
      {"second", [&](auto& a) { return Get(a, "/oauth/callback?" + S + a.state + "&code=again"); },
       409, "Authorization already received.\n"},
  };

  // Written only by the browser thread and read only after join.
  std::vector<RawAnswer> answers;
  std::thread browser;
  Authorization seen;
  Result<TokenResponse> got = LoginBrowser(
      Context::Background(), issuer,
      [&](const std::string& url) {
        seen = Parse(url);
        // The browser runs on its own thread so that onURL returns and the login can start
        // waiting.
        browser = std::thread([&] {
          for (const Case& c : cases) answers.push_back(testing::SendRaw(seen.port, c.request(seen)));
          browserDone.set_value();
        });
        return Error();
      },
      kConfig);
  // Joined before any check, so `answers` is complete and no longer written.
  browser.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->AccessToken, "at");
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The raw answer is printed to help read a failing case.
    EXPECT_EQ(answers[i].status, cases[i].status) << cases[i].name << "\n" << answers[i].raw;
    EXPECT_EQ(answers[i].body, cases[i].body) << cases[i].name;
    ExpectHeaders(answers[i], cases[i].name);
  }

  // The authorization URL: the issuer, then the parameters in their fixed order.
  EXPECT_EQ(seen.url.rfind(issuer + "/oauth2/authorize?client_id=tovelin-cli&code_challenge=", 0),
            0u)
      << seen.url;
  // Names in query order, to check the map's alphabetical ordering on the wire.
  std::vector<std::string> names;
  for (const auto& [k, v] : seen.query) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method",
                                             "prompt", "redirect_uri", "resource",
                                             "response_type", "scope", "state"}));
  // The space inside the scope is encoded as '+'.
  EXPECT_NE(seen.url.find("&scope=offline_access+tovelin.upload&"), std::string::npos);
  EXPECT_EQ(seen.Get("code_challenge_method"), "S256");
  EXPECT_EQ(seen.Get("prompt"), "consent");
  EXPECT_EQ(seen.Get("response_type"), "code");
  EXPECT_EQ(seen.Get("resource"), "https://tovelin.example");
  EXPECT_EQ(seen.Get("redirect_uri"),
            "http://127.0.0.1:" + std::to_string(seen.port) + "/oauth/callback");
  // 52 characters: two 26-character random texts.
  const std::regex base32("[A-Z2-7]{52}");
  EXPECT_TRUE(std::regex_match(seen.state, base32)) << seen.state;

  // The exchange carries the code, the same redirect URI and the verifier of the challenge.
  auto requests = tokens.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/auth/oauth2/token");
  // ParseQuery keeps the body's order, so the indexes below check the alphabetical order too.
  platform::QueryPairs form = platform::ParseQuery(requests[0].body).value();
  ASSERT_EQ(form.size(), 6u) << requests[0].body;
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"client_id", "tovelin-cli"}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"code", "the code"}));
  EXPECT_EQ(form[2].first, "code_verifier");
  EXPECT_TRUE(std::regex_match(form[2].second, base32)) << form[2].second;
  // The verifier and the state are drawn separately.
  EXPECT_NE(form[2].second, seen.state);
  // Ties the exchange to the authorization: the verifier sent must hash to the challenge in the
  // URL.
  EXPECT_EQ(codeChallenge(form[2].second), seen.Get("code_challenge"));
  EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[4], (std::pair<std::string, std::string>{"redirect_uri", seen.Get("redirect_uri")}));
  EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"resource", "https://tovelin.example"}));

  // Once the login has returned, nothing listens on the port any more.
  EXPECT_EQ(testing::SendRaw(seen.port, Get(seen, "/")).status, 0);
}

// An error callback still gets the 200 page, ends the login with an OAuthError of status 0, and
// never reaches the token endpoint.
TEST(BrowserLogin, AnErrorCallbackEndsTheLogin) {
  HTTPServer tokens(Reply{.body = kToken});
  RawAnswer answer;
  std::thread browser;
  Result<TokenResponse> got = LoginBrowser(
      Context::Background(), tokens.URL("/api/auth"),
      [&](const std::string& url) {
        browser = std::thread([&, a = Parse(url)] {
          answer = testing::SendRaw(a.port,
                                    Get(a, "/oauth/callback?error=access_denied&error_description="
                                           "no&state=" + a.state));
        });
        return Error();
      },
      kConfig);
  browser.join();
  ASSERT_FALSE(got);
  // The description sent in the callback does not appear in the message.
  EXPECT_EQ(got.error().Message(), "oauth error access_denied");
  const OAuthError* refusal = errors::As<OAuthError>(got.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->StatusCode, 0);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kReceived);
  EXPECT_TRUE(tokens.Requests().empty());
}

TEST(BrowserLogin, EndsWithTheContextOrTheURLHandlerAndClosesAtOnce) {
  HTTPServer tokens(Reply{.body = kToken});
  // The login must end by itself once these 200 ms have passed.
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 200ms);
  Authorization seen;
  int idle = -1;
  Result<TokenResponse> got = LoginBrowser(
      ctx, tokens.URL("/api/auth"),
      [&](const std::string& url) {
        seen = Parse(url);
        // A connection that never sends a request, as browsers open ahead of time.
        idle = socket(AF_INET, SOCK_STREAM, 0);
        // Opens a plain TCP connection to the loopback port and sends nothing.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(seen.port));
        EXPECT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return Error();
      },
      kConfig);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "context deadline exceeded");
  // The server has already closed the idle connection: the read sees its end at once.
  char byte;
  // A zero from recv means an orderly close. MSG_DONTWAIT makes the call return at once instead of
  // blocking if the socket were still open.
  EXPECT_EQ(recv(idle, &byte, 1, MSG_DONTWAIT), 0);
  close(idle);
  // Status 0 here stands for a failed connection: the port no longer answers.
  EXPECT_EQ(testing::SendRaw(seen.port, Get(seen, "/")).status, 0);

  got = LoginBrowser(
      Context::Background(), tokens.URL("/api/auth"),
      [&](const std::string& url) {
        seen = Parse(url);
        // Whatever onURL returns becomes the login's error, unchanged.
        return errors::New("browser URL must be an HTTP(S) URL without credentials");
      },
      kConfig);
  EXPECT_EQ(got.error().Message(), "browser URL must be an HTTP(S) URL without credentials");
  EXPECT_EQ(testing::SendRaw(seen.port, Get(seen, "/")).status, 0);
  // Neither login got as far as the token exchange.
  EXPECT_TRUE(tokens.Requests().empty());

  Config insecure = kConfig;
  // Plain http on a non-loopback host is refused by config validation before anything listens.
  insecure.BaseURL = "http://tovelin.example";
  EXPECT_EQ(LoginBrowser(Context::Background(), tokens.URL("/api/auth"),
                         [](const std::string&) { return Error(); }, insecure)
                .error()
                .Message(),
            "base URL requires HTTPS; HTTP is allowed only for literal loopback addresses");
}

TEST(PKCE, ChallengeAndRandomTexts) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Two draws from the random source are expected to differ.
  std::string a = randomText().value(), b = randomText().value();
  EXPECT_TRUE(std::regex_match(a, std::regex("[A-Z2-7]{26}"))) << a;
  EXPECT_NE(a, b);
}

class Opener : public ::testing::Test {
 protected:
  // An xdg-open on PATH that records its arguments and where its standard streams lead.
  void InstallOpener() {
    // The script writes to a temporary file and then renames it, so the record appears whole and
    // WaitForRecord never reads half of it. It records its arguments and where its descriptors 0
    // to 2 lead.
    testing::WriteFile(bin / "xdg-open",
                       "#!/bin/sh\n"
                       "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                       "printf '%s\\n' \"$@\" \"$streams\" > " +
                           record + ".tmp\nmv " + record + ".tmp " + record + "\n",
                       0700);
  }
  std::string WaitForRecord() {
    // Polls every 10 ms for up to 1000 rounds, about ten seconds, and returns "" if no record ever
    // appears.
    for (int i = 0; i < 1000 && !testing::Exists(record); ++i) std::this_thread::sleep_for(10ms);
    return testing::Exists(record) ? testing::ReadFile(record) : "";
  }
  testing::TempDir bin;
  std::string record = bin / "opened";
  // bin comes first on PATH, so LookPath finds the fake opener before any real one.
  testing::EnvVar path{"PATH", bin.path() + ":/usr/bin:/bin"};
};

TEST_F(Opener, RefusesWhatIsNotAPlainWebURL) {
  InstallOpener();
  // Each of these fails parsing, the http/https scheme check, the non-empty host check or the
  // user-information check.
  for (const char* url : {"file:///etc/passwd", "mailto:someone@example.com",
                          "https://user:pw@tovelin.example/", "https://user@tovelin.example/",
                          "https:///path", "http://:80/", "javascript:alert(1)", "tovelin.example",
                          "https://tovelin.example/\n"}) {
    EXPECT_EQ(OpenBrowser(url).Message(), "browser URL must be an HTTP(S) URL without credentials")
        << url;
  }
  // Gives any wrongly spawned opener time to write its record before checking that none exists.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(testing::Exists(record));
}

TEST_F(Opener, StartsXdgOpenWithTheURLAndNullStreams) {
  InstallOpener();
  // No shell stands between the program and the opener: what a shell would run stays text.
  const std::string marker = bin / "ran";
  // The URL packs in command substitution, backticks, a pipe, quotes and a redirection; the marker
  // file would exist if anything had run them.
  const std::string url = "HTTPS://tovelin.example/d/1?x=1&y=2;$(touch " + marker + ")`touch " +
                          marker + "`|touch${IFS}" + marker + "&'\"#>" + marker;
  ASSERT_FALSE(OpenBrowser(url));
  // One line with the URL exactly as given, then one per standard stream, each leading to
  // /dev/null.
  EXPECT_EQ(WaitForRecord(), url + "\n/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_FALSE(testing::Exists(marker));
}

TEST_F(Opener, AMissingOpenerIsAStartError) {
  // PATH now holds only bin, where no opener was installed, so LookPath finds nothing.
  testing::EnvVar nothing("PATH", bin.path());
  Error err = OpenBrowser("https://tovelin.example/");
  EXPECT_EQ(err.Message(), "exec xdg-open: no such file or directory");
}

}  // namespace
}  // namespace tovelin::client
