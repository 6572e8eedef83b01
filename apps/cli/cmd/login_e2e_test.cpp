// The program wired to the sandbox service, run as a process against the real sandbox: device
// and browser logins, status, logout, and the ways a login or logout can go wrong. The tests
// share the sandbox's fixed port and hold one lock for it.
#include <regex>

#include "cmd/sandbox_e2e.h"

namespace tovelin {
namespace {

using LoginE2E = SandboxE2E;

// Runs only when TOVELIN_TEST_KEYRING is set, because the "os" store needs the test session named
// in the skip message; without it the test is skipped rather than failed.
TEST_F(LoginE2E, DeviceLoginStatusAndLogoutInTheKeyring) {
  if (std::getenv("TOVELIN_TEST_KEYRING") == nullptr) {
    GTEST_SKIP() << "needs the test D-Bus session (scripts/with-test-session.sh)";
  }
  Sandbox sandbox({});
  // DeviceLogin completes a device-flow login into the "os" store, and both stored tokens must
  // then be live on the sandbox before status and logout are exercised.
  DeviceLogin(sandbox, "os");
  std::optional<client::Config> tokens = Stored("os");
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(sandbox.Active(tokens->AccessToken));
  EXPECT_TRUE(sandbox.Active(tokens->RefreshToken));

  ProcessResult status = Run({"auth", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  // The pattern fixes the exact line order of the status output but matches the expiry only by its
  // shape; the check after it ties that expiry to the stored ExpiresAt.
  EXPECT_TRUE(std::regex_match(
      status.out,
      std::regex("Base URL: " + kOrigin +
                 "\nOAuth client: lumora-tovelin-cli\nCredential store: os\nLogged in.\n"
                 "Token expires: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n"
                 "Scope: offline_access tovelin.upload\n")))
      << status.out;
  EXPECT_NE(status.out.find(tokens->ExpiresAt), std::string::npos);

  ProcessResult logout = Run({"logout"});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out; local credentials removed.\n");
  EXPECT_EQ(logout.err, "");
  // Logout must end both tokens on the server, not only remove them locally.
  EXPECT_FALSE(sandbox.Active(tokens->AccessToken));
  EXPECT_FALSE(sandbox.Active(tokens->RefreshToken));
  // Replaying the refresh token straight at the token endpoint and getting 400 with invalid_grant
  // shows that revocation reached the server, apart from what Active reports.
  platform::HTTPResponse refresh =
      sandbox.Post("/api/auth/oauth2/token",
                   client::encodeForm({{"grant_type", {"refresh_token"}},
                                       {"client_id", {client::DefaultClientID}},
                                       {"refresh_token", {tokens->RefreshToken}},
                                       {"resource", {kOrigin}}}));
  EXPECT_EQ(refresh.status, 400);
  EXPECT_NE(refresh.body.find("invalid_grant"), std::string::npos) << refresh.body;
  EXPECT_FALSE(Stored("os"));
  // With settings but no tokens, status still prints the base URL, client and store before "Not
  // logged in.".
  EXPECT_EQ(Run({"auth", "status"}).out,
            "Base URL: " + kOrigin +
                "\nOAuth client: lumora-tovelin-cli\nCredential store: os\nNot logged in.\n");
}

TEST_F(LoginE2E, BrowserLoginThroughHeadlessChromium) {
  const std::string chromium = "/usr/bin/chromium";
  if (!testing::Exists(chromium)) GTEST_SKIP() << "needs Debian's chromium";
  // With auto approval, the browser flow finishes without the test approving anything by hand.
  Sandbox sandbox({"--approve", "auto"});
  // The opener loads the authorization page in a headless browser, which follows the
  // sandbox's redirect to the login's callback server.
  testing::TempDir profile;
  // The opener script gets the URL as $1; timeout 60 bounds a stuck browser, and its profile lives
  // in the temporary directory.
  InstallOpener("exec timeout 60 " + chromium +
                " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                " --disable-background-networking --disable-component-update --disable-sync"
                " --user-data-dir=" + profile.path() + " --dump-dom \"$1\"\n");
  // Start runs the login in the background, so its lines can be read as they appear while the
  // browser completes the flow.
  auto login = Start({"login", "--open", "--credential-store", "file"});
  std::optional<std::string> url = login->ReadLine();
  ASSERT_TRUE(url && url->starts_with("Authorization URL: " + kIssuer + "/oauth2/authorize?"))
      << url.value_or("");
  EXPECT_EQ(login->ReadLine(), "Waiting for authorization on this computer...");
  EXPECT_EQ(login->ReadLine(), "Logged in.");
  EXPECT_EQ(login->Wait(), 0) << Stderr();
  // The file-store warning is the only thing written to stderr, since login prints it whenever the
  // store is "file".
  EXPECT_EQ(Stderr(),
            "File storage keeps OAuth tokens unencrypted, protected by account-only filesystem "
            "permissions.\n");
  std::optional<client::Config> tokens = Stored("file");
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(sandbox.Active(tokens->AccessToken));
  EXPECT_EQ(tokens->Scope, "offline_access tovelin.upload");
}

TEST_F(LoginE2E, ADeniedDeviceLoginSavesNothing) {
  Sandbox sandbox({});
  // Without --approve, the login keeps polling until the test acts on the user code.
  auto login = Start({"login", "--device", "--credential-store", "file"});
  std::string code = AwaitUserCode(*login);
  EXPECT_EQ(sandbox.Post("/api/auth/device", "user_code=" + code + "&action=deny").status, 200);
  // nullopt means stdout closed with no further line, so "Logged in." never appeared.
  EXPECT_EQ(login->ReadLine(), std::nullopt) << "no \"Logged in.\"";
  EXPECT_EQ(login->Wait(), 1);
  EXPECT_TRUE(Stderr().ends_with("Error: device authorization was denied\n")) << Stderr();
  EXPECT_FALSE(Stored("file"));
  // A denied first login leaves not even a settings file behind.
  EXPECT_FALSE(testing::Exists(home / "config/lumora-tovelin/config.json"));
}

TEST_F(LoginE2E, AnInterruptEndsAWaitingLoginAndReleasesTheLock) {
  Sandbox sandbox({});
  auto login = Start({"login", "--device", "--credential-store", "file"});
  AwaitUserCode(*login);
  // While one login waits, a second command is turned away by the shared lock instead of blocking.
  EXPECT_EQ(Run({"auth", "status"}).err,
            "Error: another Tovelin CLI command is active; retry when it finishes\n");
  // SIGINT cancels the process context that the login's timeout context derives from, so polling
  // ends with "context canceled" and exit status 1.
  login->Kill(SIGINT);
  EXPECT_EQ(login->Wait(), 1);
  EXPECT_EQ(Stderr(),
            "File storage keeps OAuth tokens unencrypted, protected by account-only filesystem "
            "permissions.\nError: context canceled\n");
  // A status run after the interrupt succeeds, which shows that the lock was released; no settings
  // were saved, so the output takes the no-settings form.
  ProcessResult status = Run({"auth", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "Not logged in.\nBase URL: " + kOrigin + "\n");
}

TEST_F(LoginE2E, ARefusedCodeExchangeClearsTheStoredTokens) {
  Sandbox sandbox({"--approve", "auto"});
  DeviceLogin(sandbox, "file");
  std::optional<client::Config> before = Stored("file");
  ASSERT_TRUE(before);
  // A browser that comes back with a code the server never issued.
  InstallOpener(
      "location=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
      "curl -s -o /dev/null \"$(printf %s \"$location\" | sed 's/code=[^&]*/code=forged/')\"\n");
  ProcessResult login = Run({"login", "--open"});
  EXPECT_EQ(login.status, 1);
  EXPECT_TRUE(login.err.starts_with(
      "File storage keeps OAuth tokens unencrypted, protected by account-only filesystem "
      "permissions.\nError: oauth error invalid_grant"))
      << login.err;
  EXPECT_EQ(login.out.find("Logged in."), std::string::npos);
  // After the refused exchange no tokens from the earlier login remain stored, while config.json
  // is kept.
  EXPECT_FALSE(Stored("file"));
  EXPECT_TRUE(testing::Exists(home / "config/lumora-tovelin/config.json"));
  // The earlier session is gone locally; the server still knows it until it expires.
  EXPECT_TRUE(sandbox.Active(before->RefreshToken));
}

TEST_F(LoginE2E, ALogoutThatTheServerRefusesStillRemovesLocally) {
  Sandbox sandbox({"--approve", "auto"});
  DeviceLogin(sandbox, "file");
  std::optional<client::Config> tokens = Stored("file");
  ASSERT_TRUE(tokens);
  // Scripts the sandbox to answer the next revoke request with 503; the sandbox acknowledges the
  // script with 204.
  EXPECT_EQ(sandbox
                .Post("/_sandbox/script",
                      R"({"path":"/api/auth/oauth2/revoke","answers":[{"status":503,"body":""}]})",
                      "application/json")
                .status,
            204);
  ProcessResult logout = Run({"logout"});
  // Logout still exits 0: local removal succeeds, and the refused revocation only produces the
  // warning on stderr.
  EXPECT_EQ(logout.status, 0);
  EXPECT_EQ(logout.out, "Logged out; local credentials removed.\n");
  EXPECT_EQ(logout.err,
            "Server revocation was not confirmed: oauth request failed: HTTP 503. Disconnect the "
            "CLI in Lumora Auth to revoke remaining access.\n");
  EXPECT_FALSE(Stored("file"));
  EXPECT_TRUE(sandbox.Active(tokens->RefreshToken)) << "the refused revocation changed nothing";
}

}  // namespace
}  // namespace tovelin
