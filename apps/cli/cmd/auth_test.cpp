/*
 * Runs runAuth with LoadConfigOptional swapped to return the fixture's `loaded` value. Each case
 * edits that value and then checks what was written to out and err.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "client/credentials.h"
#include "client/oauth.h"
#include "cmd/commands.h"
#include "cmd/operations.h"
#include "testing/testing.h"

namespace tovelin::cli {
namespace {

using client::Config;
using testing::Swap;

class AuthCommand : public ::testing::Test {
 protected:
  // Clears both streams so that each check sees only this call's output.
  Error Auth(Args args) {
    out.str("");
    err.str("");
    return runAuth(args, out, err);
  }
  std::string Usage() {
    return "Usage:\n  lumora-tovelin auth status\nDelete your Lumora account and Tovelin data: " +
           client::AccountDeletionURL() + "\n";
  }
  // Base URL, client and scope here must match the `head` text the status test expects.
  client::LoadedConfig loaded{
      Config{"file", "https://tovelin.example", "c1", "at", "rt", "2030-01-02T03:04:05Z",
             "offline_access tovelin.upload"},
      true};
  Swap<std::function<Result<client::LoadedConfig>()>> load{
      ops().LoadConfigOptional, [this]() -> Result<client::LoadedConfig> { return loaded; }};
  std::ostringstream out, err;
};

TEST_F(AuthCommand, SubcommandsAndUsage) {
  EXPECT_EQ(Auth({}).Message(), "auth subcommand required");
  EXPECT_EQ(err.str(), Usage());
  EXPECT_EQ(out.str(), "");
  for (const char* help : {"-h", "help", "--help"}) {
    EXPECT_FALSE(Auth({help, "extra"}));
    EXPECT_EQ(out.str(), Usage());
  }
  EXPECT_EQ(Auth({"stats"}).Message(), "unknown auth subcommand \"stats\"");
  EXPECT_EQ(err.str(), Usage());
  EXPECT_EQ(Auth({"status", "now", "please"}).Message(), "unexpected arguments: [now please]");
  EXPECT_EQ(out.str(), "");
}

TEST_F(AuthCommand, AccountDeletionIsOnTheIssuersOrigin) {
  std::string issuer = client::AuthIssuer;
  // The origin is the issuer cut at the first slash after the scheme's `//`.
  std::string origin = issuer.substr(0, issuer.find('/', issuer.find("//") + 2));
  EXPECT_EQ(client::AccountDeletionURL(), origin + "/account/delete");
}

// Each case sets the tokens, expiry and scope, then expects the fixed head plus a case report.
TEST_F(AuthCommand, StatusReports) {
  const std::string head =
      "Base URL: https://tovelin.example\nOAuth client: c1\nCredential store: file\n";
  const struct {
    std::string access, refresh, expiresAt, scope;
    std::string report;
  } cases[] = {
      {"at", "rt", "2230-01-02T03:04:05Z", "offline_access tovelin.upload",
       "Logged in.\nToken expires: 2230-01-02T03:04:05Z\nScope: offline_access tovelin.upload\n"},
      {"at", "rt", "2020-01-02T11:59:59.5+09:00", "",
       "Logged in; access token expired and will refresh on send.\n"
       "Token expires: 2020-01-02T02:59:59Z\n"},
      {"at", "", "next week", "", "Logged in.\nToken expires: unknown\n"},
      {"", "rt", "", "s", "Logged in.\nToken expires: unknown\nScope: s\n"},
      {" ", "\t", "2230-01-02T03:04:05Z", "s", "Not logged in.\n"},
  };
  for (const auto& c : cases) {
    loaded.config.AccessToken = c.access;
    loaded.config.RefreshToken = c.refresh;
    loaded.config.ExpiresAt = c.expiresAt;
    loaded.config.Scope = c.scope;
    ASSERT_FALSE(Auth({"status"}));
    EXPECT_EQ(out.str(), head + c.report);
  }
  // A default LoadedConfig has found false, so status prints the short report with the default
  // base URL.
  loaded = client::LoadedConfig{};
  ASSERT_FALSE(Auth({"status"}));
  EXPECT_EQ(out.str(), "Not logged in.\nBase URL: " + client::DefaultBaseURL + "\n");
}

}  // namespace
}  // namespace tovelin::cli
