// The login and logout handlers with every operation they reach replaced, so that the order of
// the steps and the exact output can be seen.
#include <gtest/gtest.h>

#include <sstream>

#include "client/oauth.h"
#include "cmd/commands.h"
#include "cmd/operations.h"
#include "testing/testing.h"

namespace tovelin::cli {
namespace {

using namespace std::chrono_literals;
using client::Config;
using client::DeviceAuthorization;
using client::TokenResponse;
using testing::Swap;
namespace errors = platform::errors;

// Settings as loaded in most tests: store "os", base URL, client ID "c1" and an earlier session's
// tokens, expiry and scope, which a new login must not keep.
const Config kStored{"os", "https://tovelin.example", "c1", "old-at", "old-rt",
                     "2030-01-01T00:00:00Z", "old scope"};

// Each Swap puts a lambda in place of one ops() operation; every lambda appends to calls, so tests
// can assert the exact order of steps, and the fields below hold the answers and errors a test
// sets before calling Login or Logout.
class LoginLogout : public ::testing::Test {
 protected:
  Error Login(Args args) { return runLogin(args, out, err); }
  Error Logout(Args args) { return runLogout(args, out, err); }

  // By default the settings are found and equal kStored; assigning an empty LoadedConfig makes
  // them not found.
  std::optional<client::LoadedConfig> loaded = client::LoadedConfig{kStored, true};
  Error loadError, preflightError, clearError, revokeError, openError;
  // The access token carries surrounding spaces and there is no refresh token or scope; the first
  // test expects "new-at" to be saved, so the saved token is trimmed.
  Result<TokenResponse> answer = TokenResponse{" new-at ", "", "Bearer", 3600, ""};
  // The complete verification URI is empty by default, so the plain URI is what gets shown and
  // opened.
  DeviceAuthorization device{"dc", "WDJB-MJHT", "https://auth.example/device", "", 600, 5};
  std::vector<std::string> calls;
  Config preflighted, saved, revoked;
  // Filled from the contexts that login and revoke receive, to check their time limits.
  std::optional<platform::Clock::time_point> loginDeadline, revokeDeadline;
  std::ostringstream out, err;

  Swap<std::function<Result<client::LoadedConfig>()>> load{
      ops().LoadConfigOptional, [this]() -> Result<client::LoadedConfig> {
        calls.push_back("load");
        // loadError wins over loaded, so one test can move from missing settings to unreadable
        // ones.
        if (loadError) return platform::Fail(loadError);
        // When loaded is nullopt, value_or yields an empty LoadedConfig, whose found flag is
        // false.
        return loaded.value_or(client::LoadedConfig{});
      }};
  Swap<std::function<Error(const std::string&, const std::string&)>> saveSettings{
      ops().SaveSettings, [this](const std::string& base, const std::string& client) {
        // The brackets expose the exact strings, so " c2 " shows that the client ID is saved
        // untrimmed.
        calls.push_back("save settings [" + base + "] [" + client + "]");
        return Error();
      }};
  Swap<std::function<Result<Config>(const std::string&, const std::string&)>> prepare{
      ops().PrepareLoginSettings,
      [this](const std::string& client, const std::string& store) -> Result<Config> {
        calls.push_back("prepare [" + client + "] " + store);
        // Returns kStored with only the store replaced, so a named store can be seen flowing into
        // the saved config.
        Config c = kStored;
        c.CredentialStore = store;
        return c;
      }};
  Swap<std::function<Error(const Config&)>> preflight{
      ops().PreflightCredentials, [this](const Config& c) {
        calls.push_back("preflight");
        // Kept so a test can check that defaults are filled in before the preflight check.
        preflighted = c;
        return preflightError;
      }};
  Swap<std::function<Error(const Config&)>> saveConfig{ops().SaveConfig, [this](const Config& c) {
                                                         calls.push_back("save config");
                                                         saved = c;
                                                         return Error();
                                                       }};
  Swap<std::function<Error()>> clear{ops().ClearAuth, [this] {
                                       calls.push_back("clear");
                                       return clearError;
                                     }};
  Swap<std::function<Error(const platform::Context&, std::string_view, const Config&)>> revoke{
      ops().RevokeAuth, [this](const platform::Context& ctx, std::string_view issuer,
                               const Config& c) {
        calls.push_back("revoke " + std::string(issuer));
        revoked = c;
        revokeDeadline = ctx.Deadline();
        return revokeError;
      }};
  Swap<std::function<Result<DeviceAuthorization>(const platform::Context&, std::string_view,
                                                 const Config&)>>
      start{ops().StartDeviceAuthorization,
            [this](const platform::Context& ctx, std::string_view,
                   const Config&) -> Result<DeviceAuthorization> {
              calls.push_back("start");
              // Device logins never reach the browser lambda, so the login deadline is also
              // captured here.
              loginDeadline = ctx.Deadline();
              return device;
            }};
  Swap<std::function<Result<TokenResponse>(const platform::Context&, std::string_view,
                                           const Config&, const DeviceAuthorization&)>>
      poll{ops().PollDeviceAuthorization,
           [this](const platform::Context&, std::string_view, const Config&,
                  const DeviceAuthorization& d) {
             calls.push_back("poll " + d.DeviceCode);
             return answer;
           }};
  Swap<std::function<Result<TokenResponse>(const platform::Context&, std::string_view,
                                           const std::function<Error(const std::string&)>&,
                                           const Config&)>>
      browser{ops().LoginBrowser,
              [this](const platform::Context& ctx, std::string_view issuer,
                     const std::function<Error(const std::string&)>& onURL,
                     const Config&) -> Result<TokenResponse> {
                calls.push_back("browser " + std::string(issuer));
                loginDeadline = ctx.Deadline();
                // Calls onURL as a browser login would, so the handler prints the URL and opens it
                // here; an error from onURL ends the login.
                if (Error e = onURL("https://auth.example/api/auth/oauth2/authorize?x=1")) {
                  return platform::Fail(e);
                }
                return answer;
              }};
  Swap<std::function<Error(const std::string&)>> open{ops().OpenBrowser,
                                                      [this](const std::string& url) {
                                                        calls.push_back("open " + url);
                                                        return openError;
                                                      }};
};

TEST_F(LoginLogout, BrowserLoginSavesOnlyTheNewTokens) {
  auto before = platform::Clock::now();
  ASSERT_FALSE(Login({})) << err.str();
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "preflight",
                                             "browser " + client::AuthIssuer, "save config"}));
  EXPECT_EQ(out.str(),
            "Authorization URL: https://auth.example/api/auth/oauth2/authorize?x=1\n"
            "Waiting for authorization on this computer...\nLogged in.\n");
  EXPECT_EQ(err.str(), "");
  // Only the new answer is saved: the old refresh token and scope are cleared, not carried over,
  // and the access token is trimmed.
  EXPECT_EQ(saved.AccessToken, "new-at");
  EXPECT_EQ(saved.RefreshToken, "") << "an answer without a refresh token stores none";
  EXPECT_EQ(saved.Scope, "");
  EXPECT_FALSE(saved.ExpiresAt.empty());
  EXPECT_EQ(saved.ClientID, "c1");
  ASSERT_TRUE(loginDeadline);
  // The deadline must be more than 9 minutes after the start and no more than 10 minutes from now,
  // leaving room for the test's own running time.
  EXPECT_GT(*loginDeadline, before + 9min);
  EXPECT_LE(*loginDeadline, platform::Clock::now() + 10min);
}

TEST_F(LoginLogout, WithoutSettingsTheDefaultsAreUsed) {
  // Settings not found, so login uses an empty store with the default base URL and client ID.
  loaded = client::LoadedConfig{};
  ASSERT_FALSE(Login({}));
  EXPECT_EQ(preflighted, (Config{"", client::DefaultBaseURL, client::DefaultClientID}));
}

TEST_F(LoginLogout, AClientIDIsSavedBeforeAuthorizingAndKeptOnFailure) {
  // A failing authorization shows that the client ID was saved first and stays saved.
  answer = platform::Fail(errors::New("context canceled"));
  EXPECT_EQ(Login({"--client-id", " c2 "}).Message(), "context canceled");
  // Save comes before load, so the loaded config already holds the new client ID.
  EXPECT_EQ(calls, (std::vector<std::string>{"save settings [] [ c2 ]", "load", "preflight",
                                             "browser " + client::AuthIssuer}));
  EXPECT_EQ(out.str().find("Logged in."), std::string::npos);
}

TEST_F(LoginLogout, ANamedStoreIsPreparedAndTheFileStoreWarns) {
  // With a named store, prepare takes the place of both the settings save and the load.
  ASSERT_FALSE(Login({"--credential-store=file", "--client-id", "c2"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare [c2] file", "preflight",
                                             "browser " + client::AuthIssuer, "save config"}));
  EXPECT_EQ(err.str(),
            "File storage keeps OAuth tokens unencrypted, protected by account-only filesystem "
            "permissions.\n");
  EXPECT_EQ(saved.CredentialStore, "file");
}

TEST_F(LoginLogout, NothingIsAuthorizedBeforeTheChecksPass) {
  // Argument errors are returned before any operation is called.
  EXPECT_EQ(Login({"--device", "stray"}).Message(), "unexpected arguments: [stray]");
  EXPECT_TRUE(calls.empty());

  // An HTTP base URL fails validation after load but before preflight.
  loaded->config.BaseURL = "http://tovelin.example";
  EXPECT_EQ(Login({}).Message(),
            "base URL requires HTTPS; HTTP is allowed only for literal loopback addresses");
  loaded->config.BaseURL = kStored.BaseURL;

  calls.clear();
  preflightError = errors::New("write probe failed");
  // A failing preflight stops the login before start, so nothing is printed.
  EXPECT_EQ(Login({"--device"}).Message(), "write probe failed");
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "preflight"}));
  EXPECT_EQ(out.str(), "");
}

TEST_F(LoginLogout, DeviceLoginShowsTheURLAndCode) {
  // Empty and whitespace-only complete URIs fall back to the plain URI, since IsBlank treats
  // whitespace as blank; a non-blank complete URI is shown and opened as is.
  const struct {
    std::string complete;
    std::string shown;
  } cases[] = {
      {"", "https://auth.example/device"},
      {" \t", "https://auth.example/device"},
      {"https://auth.example/device?user_code=WDJB-MJHT",
       "https://auth.example/device?user_code=WDJB-MJHT"},
  };
  for (const auto& c : cases) {
    // Output and calls carry over between iterations, so each case resets them.
    out.str("");
    calls.clear();
    device.VerificationURIComplete = c.complete;
    ASSERT_FALSE(Login({"--device", "--open"}));
    EXPECT_EQ(out.str(), "Verification URL: " + c.shown +
                             "\nUser code: WDJB-MJHT\nWaiting for authorization...\nLogged in.\n");
    EXPECT_EQ(calls, (std::vector<std::string>{"load", "preflight", "start", "open " + c.shown,
                                               "poll dc", "save config"}));
  }
}

TEST_F(LoginLogout, RefusalsEndTheLoginWithoutSaving) {
  answer = platform::Fail(errors::New("device authorization was denied"));
  EXPECT_EQ(Login({"--device"}).Message(), "device authorization was denied");
  EXPECT_EQ(out.str().find("Logged in."), std::string::npos);

  calls.clear();
  openError = errors::New("browser URL must be an HTTP(S) URL without credentials");
  // In the device flow an open failure is wrapped with "open browser"; in the browser flow it
  // comes back through onURL and LoginBrowser unwrapped.
  EXPECT_EQ(Login({"--device", "--open"}).Message(),
            "open browser: browser URL must be an HTTP(S) URL without credentials");
  EXPECT_EQ(calls.back(), "open https://auth.example/device");
  EXPECT_EQ(Login({"--open"}).Message(),
            "browser URL must be an HTTP(S) URL without credentials");
  // None of the refused logins reached save config.
  for (const std::string& call : calls) EXPECT_NE(call, "save config");
}

TEST_F(LoginLogout, LogoutRevokesThenAlwaysRemovesLocally) {
  auto before = platform::Clock::now();
  ASSERT_FALSE(Logout({}));
  // Logout loads the settings, revokes at AuthIssuer with them, then clears local credentials.
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "revoke " + client::AuthIssuer, "clear"}));
  EXPECT_EQ(revoked, kStored);
  ASSERT_TRUE(revokeDeadline);
  // The revocation gets about 30 seconds, checked with the same tolerance as the login deadline.
  EXPECT_GT(*revokeDeadline, before + 29s);
  EXPECT_LE(*revokeDeadline, platform::Clock::now() + 30s);
  EXPECT_EQ(out.str(), "Logged out; local credentials removed.\n");
  EXPECT_EQ(err.str(), "");

  out.str("");
  // A refused revocation only warns on stderr; logout still succeeds and clears.
  revokeError = errors::New("oauth error invalid_client");
  ASSERT_FALSE(Logout({}));
  EXPECT_EQ(out.str(), "Logged out; local credentials removed.\n");
  EXPECT_EQ(err.str(),
            "Server revocation was not confirmed: oauth error invalid_client. Disconnect the CLI "
            "in Lumora Auth to revoke remaining access.\n");
}

TEST_F(LoginLogout, LogoutWithoutSettingsOrWithUnreadableOnes) {
  loaded = client::LoadedConfig{};
  ASSERT_FALSE(Logout({}));
  // Without settings there is nothing to revoke, so revoke is skipped silently.
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "clear"}));
  EXPECT_EQ(out.str(), "Logged out; local credentials removed.\n");
  EXPECT_EQ(err.str(), "");

  calls.clear();
  out.str("");
  // Unreadable settings also skip revoke, but the load error is reported as the unconfirmed
  // revocation and clear still runs.
  loadError = errors::New("invalid credentials in selected store");
  ASSERT_FALSE(Logout({}));
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "clear"}));
  EXPECT_EQ(err.str(),
            "Server revocation was not confirmed: invalid credentials in selected store. "
            "Disconnect the CLI in Lumora Auth to revoke remaining access.\n");

  out.str("");
  err.str("");
  // A failed clear is the error logout returns, and then neither the success line nor the
  // revocation warning is printed.
  clearError = errors::New("delete failed");
  EXPECT_EQ(Logout({}).Message(), "delete failed");
  EXPECT_EQ(out.str() + err.str(), "");

  // Logout rejects stray arguments just as login does.
  EXPECT_EQ(Logout({"now"}).Message(), "unexpected arguments: [now]");
}

}  // namespace
}  // namespace tovelin::cli
