/*
 * Checks scripted answers end to end against an in-process TestService. Scripts are queued with a
 * POST to the control endpoint, which returns 204. Real requests, either plain HTTP or the real
 * client's OAuth and upload calls, then check that each queued answer is served once, in order,
 * before the real handling takes over again. The service's per-path queues are the only shared
 * state, and DELETE empties all of them. One test drives Script directly, without a server, to
 * check that Interrupt cuts a delay short.
 */
#include "sandbox/script.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "client/oauth.h"
#include "client/upload.h"
#include "sandbox/test_service.h"

namespace tovelin::sandbox {
namespace {

using platform::Context;
using platform::Error;
namespace errors = platform::errors;

// Always targets kScriptPath; an empty host leaves the Host header to the HTTP client, so only the
// host test overrides it.
platform::HTTPResponse Control(const TestService& service, const std::string& method,
                               const std::string& body = "", std::string host = "") {
  return sandbox::Control(service.Origin(), method, kScriptPath, body, host);
}

// The answers text is spliced in raw, so the caller must pass a valid JSON array.
std::string RevokeScript(const std::string& answers) {
  return R"({"path":"/api/auth/oauth2/revoke","answers":)" + answers + "}";
}

// The two POSTs for one path append, giving a queue of 503, then 200 text/plain after 20 ms, then
// 418; the queue is keyed by path alone, so the GET and DELETE below take answers too.
TEST(SandboxScript, QueuedAnswersStandInForTheNextRequestsInOrderThenTheRealHandlingResumes) {
  TestService service;
  auto queued = Control(service, "POST", RevokeScript(R"([
      {"status":503,"headers":{"Retry-After":"1"},"body":"{\"error\":\"busy\"}"},
      {"status":200,"body":"plain","contentType":"text/plain","delayMs":20}])"));
  ASSERT_EQ(queued.status, 204) << queued.body;
  ASSERT_EQ(Control(service, "POST", RevokeScript(R"([{"status":418}])")).status, 204);

  std::string revoke = service.Issuer() + "/oauth2/revoke";
  auto first = PostForm(revoke, {{"client_id", "lumora-tovelin-cli"}, {"token", "t"}});
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.Header("Retry-After"), "1");
  // No contentType was given, so the default application/json applies.
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  EXPECT_EQ(first.body, R"({"error":"busy"})");
  auto second = Send("GET", revoke);  // any method
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.Header("Content-Type"), "text/plain");
  EXPECT_EQ(second.body, "plain");
  EXPECT_EQ(Send("DELETE", revoke).status, 418);
  // With the queue drained, the real revoke handler sees no token and answers 400 invalid_request.
  auto real = PostForm(revoke, {{"client_id", "lumora-tovelin-cli"}});
  EXPECT_EQ(real.status, 400);
  EXPECT_NE(real.body.find("invalid_request"), std::string::npos);
}

// With automatic approval, authorize redirects with a code at once, so no sign-in step is needed.
TEST(SandboxScript, AScriptedAnswerReplacesTheHandlingSoTheCodeSurvivesIt) {
  Options options;
  options.approval = Approval::kAuto;
  TestService service(options);
  const std::string verifier(43, 'v');
  // The challenge of 43 "v"s, worked out beside the test.
  const std::string challenge = "7w_YNF9DSfIdPf_pRjSq646_kPr-2-o9NAl16JGghdM";
  auto redirect = Send("GET", service.Issuer() + "/oauth2/authorize?" +
                                  EncodeForm({{"client_id", "lumora-tovelin-cli"},
                                              {"code_challenge", challenge},
                                              {"code_challenge_method", "S256"},
                                              {"redirect_uri", "http://127.0.0.1:9/cb"},
                                              {"resource", service.Origin()},
                                              {"response_type", "code"}}));
  std::string code = LocationQuery(redirect)["code"];
  ASSERT_FALSE(code.empty()) << redirect.Header("Location");
  // Queues a single 500 for the token path; the client's endpoint, Issuer plus /oauth2/token,
  // resolves to that same path.
  ASSERT_EQ(Control(service, "POST",
                    R"({"path":"/api/auth/oauth2/token","answers":[{"status":500,"body":""}]})")
                .status,
            204);

  client::OAuthForm form = {{"client_id", {"lumora-tovelin-cli"}},
                            {"code", {code}},
                            {"code_verifier", {verifier}},
                            {"grant_type", {"authorization_code"}},
                            {"redirect_uri", {"http://127.0.0.1:9/cb"}},
                            {"resource", {service.Origin()}}};
  client::TokenResponse token;
  std::string endpoint = service.Issuer() + "/oauth2/token";
  // The scripted 500 replaces the handling without processing, so the code is not spent; the
  // second call with the same form therefore succeeds against the real handler.
  Error scripted = client::postOAuthForm(Context::Background(), endpoint, form, token.Fields());
  EXPECT_EQ(scripted.Message(), "oauth request failed: HTTP 500");
  Error real = client::postOAuthForm(Context::Background(), endpoint, form, token.Fields());
  EXPECT_FALSE(real) << real.Message();
  EXPECT_FALSE(token.AccessToken.empty());
}

// A path needs no route to be scripted; once its one answer is taken, the server's ordinary 404
// returns.
TEST(SandboxScript, PathsWithoutARouteCanBeScriptedAndOtherwiseAre404) {
  TestService service;
  ASSERT_EQ(Control(service, "POST",
                    R"({"path":"/api/elsewhere","answers":[{"status":201,"body":"{}"}]})")
                .status,
            204);
  EXPECT_EQ(PostForm(service.URL("/api/elsewhere"), {}).status, 201);
  EXPECT_EQ(PostForm(service.URL("/api/elsewhere"), {}).status, 404);
  // The token path has a route, but GET on it still gets 404.
  EXPECT_EQ(Send("GET", service.URL("/api/auth/oauth2/token")).status, 404);
  EXPECT_EQ(Send("GET", service.URL("/")).status, 404);
}

// Two answers on each of two paths; after DELETE, each path's first request already gets the real
// answer: 400 for an empty revoke, 200 for an introspect with a token.
TEST(SandboxScript, DeleteClearsEveryQueue) {
  TestService service;
  for (std::string path : {"/api/auth/oauth2/revoke", "/api/auth/oauth2/introspect"}) {
    ASSERT_EQ(Control(service, "POST",
                      R"({"path":")" + path + R"(","answers":[{"status":503},{"status":503}]})")
                  .status,
              204);
  }
  EXPECT_EQ(Control(service, "DELETE").status, 204);
  EXPECT_EQ(PostForm(service.Issuer() + "/oauth2/revoke", {}).status, 400);
  EXPECT_EQ(PostForm(service.Issuer() + "/oauth2/introspect", {{"token", "x"}}).status, 200);
}

TEST(SandboxScript, ControlRefusesAHostOtherThanTheListenAddress) {
  TestService service;
  std::string port = service.Origin().substr(service.Origin().rfind(':') + 1);
  std::string body = RevokeScript(R"([{"status":503}])");
  for (std::string host : {"localhost:" + port, "rebound.example:" + port, std::string("127.0.0.1"),
                           "127.0.0.1:" + port + "0"}) {
    EXPECT_EQ(Control(service, "POST", body, host).status, 403) << host;
    EXPECT_EQ(Control(service, "DELETE", "", host).status, 403) << host;
  }
  // The real 400 shows that none of the refused POSTs queued anything.
  EXPECT_EQ(PostForm(service.Issuer() + "/oauth2/revoke", {}).status, 400);  // nothing queued
}

TEST(SandboxScript, RefusesMalformedScriptsAndQueuesNothing) {
  TestService service;
  // Each body breaks a single rule, such as a missing path, an empty answers array, a wrong type,
  // a status out of range, a header that is reserved or could inject a line, a delay outside 0 to
  // 60000, an unknown action, or a /_sandbox/ path.
  const std::string refused[] = {
      "not json",
      "[]",
      R"({"answers":[{"status":503}]})",
      R"({"path":"api","answers":[{"status":503}]})",
      R"({"path":"/_sandbox/script","answers":[{"status":503}]})",
      R"({"path":"/x","answers":[]})",
      R"({"path":"/x","answers":[{"status":503}],"extra":1})",
      R"({"path":"/x","answers":[{"status":"503"}]})",
      R"({"path":"/x","answers":[{"status":99}]})",
      R"({"path":"/x","answers":[{"header":{"A":"b"}}]})",
      R"({"path":"/x","answers":[{"headers":{"Content-Length":"1"}}]})",
      R"({"path":"/x","answers":[{"headers":{"A":"b\r\nC: d"}}]})",
      R"({"path":"/x","answers":[{"headers":{"A B":"c"}}]})",
      R"({"path":"/x","answers":[{"delayMs":-1}]})",
      R"({"path":"/x","answers":[{"delayMs":60001}]})",
      R"({"path":"/x","answers":[{"action":"close"}]})",
      R"({"path":"/x","answers":[{"process":"yes"}]})",
      R"({"path":"/_sandbox/documents","answers":[{"status":503}]})",
      R"({"path":"/x","answers":[{"status":503},"later"]})",
  };
  for (const std::string& body : refused) {
    auto response = Control(service, "POST", body);
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_FALSE(response.body.empty()) << body;
  }
  // The last script in the list had a valid first answer, and this 404 shows that even that answer
  // was not queued.
  EXPECT_EQ(Send("GET", service.URL("/x")).status, 404);
}

// Runs without a server, so Take and Play are called by hand.
TEST(SandboxScript, InterruptCutsAScriptedDelayShort) {
  Script script;
  ScriptedAnswer slow;
  slow.reply.status = 202;
  slow.delay = std::chrono::minutes(1);
  script.Queue({"/slow", {slow}});
  std::optional<ScriptedAnswer> answer = script.Take("/slow");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(script.Take("/slow"));  // the queue is empty now
  httplib::Response res;
  // Whether the delay has begun or not when the interrupt comes, it must not last.
  std::thread server([&] { script.Play(*answer, res); });
  script.Interrupt();
  server.join();
  // Cutting the delay short still writes the answer.
  EXPECT_EQ(res.status, 202);
}

// The number of live documents per idempotency key.
std::map<std::string, int> DocumentsPerKey(const TestService& service) {
  // Lists the stored documents through the sandbox's document control; an unparsable body yields
  // an empty map.
  auto listed =
      platform::json::Parse(sandbox::Control(service.Origin(), "GET", "/_sandbox/documents").body);
  std::map<std::string, int> out;
  if (listed) {
    for (const auto& item : listed->items) ++out[item.Find("idempotencyKey")->text];
  }
  return out;
}

TEST(SandboxScript, DocumentAnswersReachTheRealClientAsScriptedWithOrWithoutTheWorkDone) {
  Options options;
  options.approval = Approval::kAuto;
  TestService service(options);
  std::string token = SignIn(service.Origin()).access;
  const std::string body = TextBody("scripted");
  // Four answers, one per upload in order: a quota refusal, a drop without processing, a 503 after
  // real processing and a 5 ms delay, and a processed drop.
  ASSERT_EQ(Control(service, "POST", R"({"path":"/api/documents","answers":[
      {"status":429,"headers":{"Retry-After":"120"},
       "body":"{\"code\":\"upload_quota_exceeded\",\"resetsAt\":\"2026-10-26T09:00:00+09:00\"}"},
      {"action":"drop"},
      {"process":true,"status":503,"delayMs":5},
      {"process":true,"action":"drop","status":201}]})")
                .status,
            204);
  auto upload = [&](const std::string& key) {
    return client::uploadOnce(Context::Background(), service.Origin(), token, body,
                              "application/json", key);
  };

  auto quota = upload("quota");
  ASSERT_FALSE(quota);
  const auto* refusal = errors::As<client::UploadError>(quota.error());
  ASSERT_NE(refusal, nullptr) << quota.error().Message();
  // The client carries the status, Retry-After header and JSON body fields of the 429 into
  // UploadError.
  EXPECT_EQ(refusal->StatusCode, 429);
  EXPECT_EQ(refusal->RetryAfter, "120");
  EXPECT_EQ(refusal->Code, "upload_quota_exceeded");
  EXPECT_EQ(refusal->ResetsAt, "2026-10-26T09:00:00+09:00");

  // A broken answer: the head arrived, the body never did.
  auto dropped = upload("dropped");
  ASSERT_FALSE(dropped);
  const auto* broken = errors::As<client::uploadRequestError>(dropped.error());
  ASSERT_NE(broken, nullptr) << dropped.error().Message();
  // A head with no body leaves the client unsure whether the upload happened, so it marks the
  // error as retryable and uncertain.
  EXPECT_TRUE(broken->retry);
  EXPECT_TRUE(broken->uncertain);
  EXPECT_TRUE(DocumentsPerKey(service).empty()) << "without process nothing is stored";

  // With process set, the real handler stores the document even though the client gets a 503.
  auto unavailable = upload("processed");
  ASSERT_FALSE(unavailable);
  ASSERT_NE(errors::As<client::UploadError>(unavailable.error()), nullptr);
  EXPECT_EQ(errors::As<client::UploadError>(unavailable.error())->StatusCode, 503);

  auto processedDrop = upload("processed-dropped");
  ASSERT_FALSE(processedDrop);
  ASSERT_NE(errors::As<client::uploadRequestError>(processedDrop.error()), nullptr);

  // Only the two processed uploads were stored, once each under their keys.
  EXPECT_EQ(DocumentsPerKey(service),
            (std::map<std::string, int>{{"processed", 1}, {"processed-dropped", 1}}));
  // The retries find the documents that the lost answers were about.
  for (std::string key : {"processed", "processed-dropped", "dropped"}) {
    auto retried = upload(key);
    ASSERT_TRUE(retried) << key << ": " << retried.error().Message();
    EXPECT_EQ(retried->DocumentURL, service.URL("/d/" + retried->ID));
  }
  EXPECT_EQ(DocumentsPerKey(service).size(), 3u);
}

TEST(SandboxScript, ADroppedAnswerAnnouncesItsBodyAndClosesBeforeIt) {
  TestService service;
  ASSERT_EQ(Control(service, "POST", R"({"path":"/x","answers":[
      {"action":"drop","status":202,"headers":{"X-A":"b"},"body":"0123456789"},
      {"action":"drop"}]})")
                .status,
            204);
  // The first drop announces its 10-byte body under its own status and headers, then closes before
  // sending it.
  auto announced = Send("GET", service.URL("/x"));
  EXPECT_EQ(announced.status, 202);
  EXPECT_EQ(announced.Header("X-A"), "b");
  EXPECT_EQ(announced.Header("Content-Type"), "application/json");
  EXPECT_EQ(announced.Header("Content-Length"), "10");
  EXPECT_EQ(announced.body, "");
  EXPECT_TRUE(announced.bodyError);
  // A bare drop has status 200 and an empty body, yet it announces one byte, the minimum length
  // for kDrop.
  auto bare = Send("GET", service.URL("/x"));
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.Header("Content-Length"), "1");
  EXPECT_TRUE(bare.bodyError);
  EXPECT_EQ(Send("GET", service.URL("/x")).status, 404);
}

}  // namespace
}  // namespace tovelin::sandbox
