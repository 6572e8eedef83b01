/*
 * Tests SendNotification end to end against a loopback HTTP server that records every request it
 * receives. Each test gets a fresh configuration directory through XDG_CONFIG_HOME, and
 * notificationIssuer is swapped to point at the test server. A test typically builds the server,
 * saves a session with SignIn, sends one reply, and then checks the recorded requests and the
 * saved configuration. Lock contention comes from a separate child process that holds the
 * configuration lock until its input is closed.
 */
#include "client/reply_delivery.h"

#include <gtest/gtest.h>

#include "client/config.h"
#include "client/config_lock.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::HTTPServer;
using testing::ReceivedRequest;
using testing::Reply;

// Canned body for a successful 201 response; its documentUrl is what the first test expects back.
const char kCreated[] =
    R"({"id":"d1","title":"Codex · site","createdAt":"2026-10-25T11:00:00Z",)"
    R"("expiresAt":"2026-11-01T11:00:00Z","ttlSeconds":604800,)"
    R"("documentUrl":"https://t.example/d/d1","libraryUrl":"https://t.example/l"})";
// Token response that rotates both tokens to at2/rt2, so a test can tell whether the refreshed
// pair was used and saved.
const char kRotated[] =
    R"({"access_token":"at2","token_type":"Bearer","expires_in":3600,"refresh_token":"rt2",)"
    R"("scope":"offline_access tovelin.upload"})";
// Must match the fixed message SendNotification passes to notificationAuthorizationError.
const char kAuthFailed[] =
    "Tovelin authorization failed; check auth status and log in again if necessary";
// UploadError::Message text for a 401 or 403 refusal.
const char kDenied[] =
    "Tovelin upload authorization denied; check auth status and log in again if necessary";

class Delivery : public ::testing::Test {
 protected:
  // One loopback server plays both the authorization server and the document service.
  static HTTPServer::Handler Service(Reply token, Reply document,
                                     std::function<void()> onDocument = {}) {
    // Only the token path is recognised; every other path, including the documents endpoint, gets
    // the document reply.
    return [=](const ReceivedRequest& r) {
      if (r.path == "/api/auth/oauth2/token") return token;
      // Runs before the document reply is returned, so the hook sees the state while
      // SendNotification is still inside its upload.
      if (onDocument) onDocument();
      return document;
    };
  }
  // A session whose access token is still good, or one that is due for a refresh.
  void SignIn(const HTTPServer& server, bool due = false) {
    // notificationIssuer reads this member through the fixture's swapped lambda, so it must be set
    // before sending.
    issuerURL = server.URL("/api/auth");
    // A long-past expiry makes the access token due for a refresh; a far-future one lets at1 be
    // used as it is.
    ASSERT_FALSE(SaveConfig(Config{"file", server.URL(), "cli", "at1", "rt1",
                                   due ? "2000-01-01T00:00:00Z" : "2099-01-01T00:00:00Z",
                                   "offline_access tovelin.upload"}));
  }
  static Result<UploadResponse> Send(std::string_view content, std::string_view title = "t",
                                     std::string_view ttl = "",
                                     const Context& ctx = Context::Background()) {
    // Every send uses the same fixed key, which the upload carries as its Idempotency-Key header.
    return SendNotification(ctx, content, title, ttl, "codex-turn");
  }
  std::unique_ptr<testing::Child> HoldLock() {
    // Blocks until the child reports "locked", so the lock is certainly held before the test goes
    // on.
    auto holder = std::make_unique<testing::Child>(std::vector<std::string>{TOVELIN_LOCK_HOLDER});
    EXPECT_EQ(holder->ReadLine(), "locked");
    return holder;
  }

  // Declared before xdg so the directory exists before the variable points at it; members are
  // destroyed in reverse order.
  testing::TempDir tmp;
  testing::EnvVar xdg{"XDG_CONFIG_HOME", tmp.path()};
  std::string issuerURL;
  // Captures this rather than a copy of issuerURL, so later assignments to issuerURL take effect;
  // the swap restores the real issuer at teardown.
  testing::Swap<std::function<std::string()>> issuer{notificationIssuer,
                                                     [this] { return issuerURL; }};
};

TEST_F(Delivery, TheReplyGoesUpAsOneJSONDocumentUnderTheTurnsKey) {
  HTTPServer server(Reply{.status = 201, .body = kCreated});
  SignIn(server);
  Result<UploadResponse> sent =
      SendNotification(Context::Background(), "a<b> & \"q\"\n", "Codex · site", "7d", "codex-k1");
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->DocumentURL, "https://t.example/d/d1");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/documents");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer at1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Idempotency-Key"), "codex-k1");
  EXPECT_EQ(requests[0].body,
            R"({"content":"a\u003cb\u003e \u0026 \"q\"\n","title":"Codex · site",)"
            R"("ttlSeconds":604800})");
}

TEST_F(Delivery, TitleIsCollapsedAndRetentionInSeconds) {
  HTTPServer server(Reply{.status = 201, .body = kCreated});
  SignIn(server);
  const struct {
    std::string title, ttl;
    std::string body;  // empty: refused
  } cases[] = {
      {" Codex\n\n ·   site ", "", R"({"content":"r","title":"Codex · site","ttlSeconds":259200})"},
      {std::string(200, 'x'), " 1h ",
       R"({"content":"r","title":")" + std::string(119, 'x') + R"(…","ttlSeconds":3600})"},
      {"t", "7d", R"({"content":"r","title":"t","ttlSeconds":604800})"},
      {"t", "2d", ""},
  };
  for (const auto& c : cases) {
    // Counting earlier requests lets each case check only its own request.
    const size_t before = server.Requests().size();
    Result<UploadResponse> sent = Send("r", c.title, c.ttl);
    auto requests = server.Requests();
    if (c.body.empty()) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().Message(), "ttl must be one of: 1h, 1d, 3d, 7d");
      // A refused ttl produces no request at all.
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().Message();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().body, c.body);
  }
}

TEST_F(Delivery, RepliesThatCanNeverBeSentAreRefusedBeforeTheLock) {
  HTTPServer server(Reply{.status = 201, .body = kCreated});
  SignIn(server);
  // 1 << 20 = 1,048,576 bytes, exactly the limit: this content is accepted at the end, while one
  // byte more is refused.
  const std::string limit(1 << 20, 'x');
  {
    // Had the lock been taken first, these would wait and end with its time-out instead.
    auto holder = HoldLock();
    for (const std::string& content : {limit + "x", std::string(" \n\t\n"), std::string()}) {
      Result<UploadResponse> sent = Send(content);
      ASSERT_FALSE(sent) << content.size();
      EXPECT_EQ(sent.error().Message(), "reply is empty or exceeds Tovelin's 1 MiB limit");
    }
    holder->CloseInput();
    EXPECT_EQ(holder->Wait(), 0);
  }
  EXPECT_TRUE(server.Requests().empty());
  Result<UploadResponse> sent = Send(limit);
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body,
            R"({"content":")" + limit + R"(","title":"t","ttlSeconds":259200})");
}

TEST_F(Delivery, ARefreshedTokenIsSavedUnderTheLockBeforeTheUpload) {
  std::string storedAtUpload;
  bool lockedAtUpload = false;
  HTTPServer server(Service(Reply{.body = kRotated}, Reply{.status = 400}, [&] {
    storedAtUpload = LoadConfig().value_or(Config{}).AccessToken;
    // LockConfig fails with ErrLockBusy only while SendNotification still holds the lock.
    lockedAtUpload = platform::errors::Is(LockConfig().error(), ErrLockBusy);
  }));
  SignIn(server, /*due=*/true);
  Result<UploadResponse> sent = Send("r");
  ASSERT_FALSE(sent);
  // A 400 is not among the retried statuses, so the token call and one document request are the
  // only traffic.
  EXPECT_EQ(sent.error().Message(), "upload failed: HTTP 400");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/auth/oauth2/token");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer at2");
  EXPECT_EQ(storedAtUpload, "at2");
  EXPECT_TRUE(lockedAtUpload);
  Result<Config> after = LoadConfig();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->AccessToken, "at2");
  EXPECT_EQ(after->RefreshToken, "rt2");
  EXPECT_TRUE(LockConfig()) << "released on return";
}

TEST_F(Delivery, ARevokedSessionIsClearedAndReportedInFixedWords) {
  const Reply revoked{.status = 400, .body = R"({"error":"invalid_grant"})"};
  const Reply deleted{.status = 401, .body = R"({"code":"account_deleted"})"};
  const Reply created{.status = 201, .body = kCreated};
  const struct {
    std::string name;
    Reply token, document;
    bool cleanupFails;
    std::string error;
    bool cleared;
  } cases[] = {
      {"refresh refused", revoked, created, false, kAuthFailed, true},
      {"refresh refused, cleanup fails", revoked, created, true,
       "Tovelin session revoked; local credential cleanup failed; run lumora-tovelin logout",
       false},
      {"refresh failed", Reply{.status = 500}, created, false, kAuthFailed, false},
      {"account deleted", Reply{.body = kRotated}, deleted, false, kDenied, true},
      {"account deleted, cleanup fails", Reply{.body = kRotated}, deleted, true,
       std::string(kDenied) + "\nTovelin credential cleanup failed; run lumora-tovelin logout",
       false},
      {"denied", Reply{.body = kRotated}, Reply{.status = 401}, false, kDenied, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::EnvVar home{"XDG_CONFIG_HOME", dir.path()};
    // Settings that can no longer be read make the clean-up fail after the token step.
    auto sabotage = [&] {
      // An unparseable settings file makes ClearAuth fail; it is written only when the failing
      // reply is served, after the token step has already loaded the configuration.
      if (c.cleanupFails) testing::WriteFile(dir / "lumora-tovelin/config.json", "{");
    };
    HTTPServer server([&](const ReceivedRequest& r) {
      const Reply& reply = r.path == "/api/auth/oauth2/token" ? c.token : c.document;
      // Only a refusal (status 300 or above) triggers the sabotage, so the step that succeeded
      // still reads intact settings.
      if (reply.status >= 300) sabotage();
      return reply;
    });
    SignIn(server, /*due=*/true);
    Result<UploadResponse> sent = Send("r");
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().Message(), c.error) << c.name;
    // The sabotaged file cannot be loaded, so nothing is left to inspect.
    if (c.cleanupFails) continue;
    Result<Config> after = LoadConfig();
    ASSERT_TRUE(after) << c.name << ": " << after.error().Message();
    // invalid_grant and account_deleted clear the refresh token; a 500 on refresh and a plain 401
    // leave it in place.
    EXPECT_EQ(after->RefreshToken.empty(), c.cleared) << c.name;
    EXPECT_EQ(after->BaseURL, server.URL()) << c.name << ": settings stay";
  }
}

TEST_F(Delivery, NotSignedInIsAnAuthorizationFailureWithoutTraffic) {
  HTTPServer server(Reply{.status = 201, .body = kCreated});
  issuerURL = server.URL("/api/auth");
  // No tokens are saved, so the token step fails before any request is sent.
  ASSERT_FALSE(SaveConfig(Config{"file", server.URL(), "cli"}));
  Result<UploadResponse> sent = Send("r");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), kAuthFailed);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Delivery, ALockHeldElsewhereEndsTheWaitWithItsMessage) {
  HTTPServer server(Reply{.status = 201, .body = kCreated});
  SignIn(server);
  auto holder = HoldLock();
  // The caller's shorter limit ends the lock's wait early, with the same message.
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 300ms);
  Result<UploadResponse> sent = Send("r", "t", "", ctx);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "Tovelin credential lock timed out; retry this notification");
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace tovelin::client
