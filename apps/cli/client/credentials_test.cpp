/*
 * Tests the token record end to end through SaveConfig, LoadConfig and LoadSettings, using the
 * file store in a temporary config home. It covers how the stored JSON is read, how store failures
 * are worded, ClearAuth, merging a token answer, the expiry margin, and the login guard against
 * stranding tokens. The probe tests swap the systemd-creds runner to observe each entry name and
 * force bad answers.
 */
#include "client/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/credential_files.h"
#include "client/credential_store.h"
#include "client/oauth.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using namespace std::chrono;
using platform::errors::Is;

const char kInvalid[] =
    "invalid credentials in selected store; run `lumora-tovelin logout` then log in again";

class Session : public ::testing::Test {
 protected:
  // The store defaults to "file"; passing another name yields the same origin and client under
  // that store.
  Config Settings(std::string store = "file") { return Config{store, "https://a.example", "cli"}; }
  std::string EntryFile(const Config& cfg) {
    // Opening the file store creates its directory, so the entry path below can be written into.
    EXPECT_TRUE(newFileCredentialStore("file"));  // the store's directory
    return tmp / ("lumora-tovelin/credentials/file/" + credentialAccount(cfg) + ".json");
  }
  testing::TempDir tmp;
  testing::EnvVar xdg{"XDG_CONFIG_HOME", tmp.path()};
};

TEST_F(Session, SaveAndLoadThroughTheSettings) {
  Config cfg = Settings();
  cfg.AccessToken = "at<1>";
  cfg.RefreshToken = "rt&";
  ASSERT_FALSE(SaveConfig(cfg));
  // Compact, empty members left out, the same escaping as config.json; the file only
  // ever holds public settings.
  EXPECT_EQ(testing::ReadFile(EntryFile(cfg)),
            R"({"accessToken":"at\u003c1\u003e","refreshToken":"rt\u0026"})");
  // The token must not appear in config.json.
  EXPECT_EQ(testing::ReadFile(tmp / "lumora-tovelin/config.json").find("at<1>"), std::string::npos);
  Result<Config> loaded = LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, cfg);
  EXPECT_TRUE(NeedsRefresh(*loaded, now())) << "no expiry means refresh";
  // Settings without tokens come back without them, and the store is not touched.
  EXPECT_EQ(LoadSettings()->config.AccessToken, "");
}

TEST_F(Session, StoredRecordsFollowTheReadingRules) {
  Config cfg = Settings();
  ASSERT_FALSE(SaveConfig(cfg));
  // The expected values show how the record is read: keys match regardless of case, values keep
  // their spaces, and unknown keys are ignored. "{}" and "null" yield no tokens. Arrays, plain
  // text and wrongly typed values are rejected.
  const std::pair<std::string, std::optional<Config>> cases[] = {
      {R"({"ACCESSTOKEN":" a ","refreshToken":"r","expiresAt":"2030-01-02T03:04:05Z","scope":"s","x":1})",
       Config{"file", "https://a.example", "cli", " a ", "r", "2030-01-02T03:04:05Z", "s"}},
      {"{}", Settings()},
      {"null", Settings()},
      {"[]", std::nullopt},
      {"plain text", std::nullopt},
      {R"({"accessToken":1})", std::nullopt},
  };
  for (const auto& [stored, want] : cases) {
    // Each case overwrites the same entry file before loading.
    testing::WriteFile(EntryFile(cfg), stored);
    Result<Config> loaded = LoadConfig();
    if (want) {
      ASSERT_TRUE(loaded) << stored << ": " << loaded.error().Message();
      EXPECT_EQ(*loaded, *want) << stored;
    } else {
      ASSERT_FALSE(loaded) << stored;
      EXPECT_EQ(loaded.error().Message(), kInvalid);
      EXPECT_TRUE(testing::Exists(EntryFile(cfg))) << "never deleted automatically";
    }
  }
}

TEST_F(Session, StoreFailuresAreWordedForTheUser) {
  Config cfg = Settings();
  ASSERT_FALSE(SaveConfig(cfg));
  // Mode 0644 is refused both when reading the entry and when writing it.
  testing::WriteFile(EntryFile(cfg), "{}", 0644);
  EXPECT_EQ(LoadConfig().error().Message(),
            "read file credential store: unsafe permissions; use 0700 for private directories "
            "and 0600 for files; run `lumora-tovelin doctor --credential-store file`");
  cfg.AccessToken = "a";
  EXPECT_EQ(SaveConfig(cfg).Message(),
            "save tokens in file credential store: write private credential file: unsafe "
            "permissions; use 0700 for private directories and 0600 for files; run "
            "`lumora-tovelin doctor --credential-store file`");
}

TEST_F(Session, ClearAuthDeletesTheEntryAndKeepsThePublicSettings) {
  EXPECT_FALSE(ClearAuth());
  // With no settings, ClearAuth succeeds without creating the config directory.
  EXPECT_FALSE(testing::Exists(tmp / "lumora-tovelin")) << "nothing to clear, nothing created";

  Config cfg = Settings();
  cfg.AccessToken = "a";
  cfg.RefreshToken = "r";
  ASSERT_FALSE(SaveConfig(cfg));
  const std::string before = testing::ReadFile(tmp / "lumora-tovelin/config.json");
  ASSERT_FALSE(ClearAuth());
  EXPECT_FALSE(testing::Exists(EntryFile(cfg)));
  EXPECT_EQ(testing::ReadFile(tmp / "lumora-tovelin/config.json"), before);
  EXPECT_EQ(LoadConfig()->AccessToken, "");
  // A second ClearAuth finds the entry already deleted and still succeeds.
  EXPECT_FALSE(ClearAuth()) << "an entry already gone is fine";
}

TEST_F(Session, ConfigWithTokenMergesAnAnswer) {
  // The clock is fixed at 2030-01-01T00:00:00Z, so a 3600-second lifetime expires at 01:00:00Z.
  testing::Swap<std::function<platform::SystemTime()>> clock(
      now, [] { return platform::SystemTime{sys_days{2030y / 1 / 1}}; });
  Config current{"file",        "https://a.example/",   " cli ",    "old",
                 "old-refresh", "2029-01-01T00:00:00Z", "old-scope"};
  TokenResponse full{" new ", " new-refresh ", "Bearer", 3600, " tovelin.upload "};
  // Token fields are trimmed; the base URL loses its trailing slash and the client ID its spaces,
  // through normalizeConfig.
  EXPECT_EQ(ConfigWithToken(current, full),
            (Config{"file", "https://a.example", "cli", "new", "new-refresh",
                    "2030-01-01T01:00:00Z", "tovelin.upload"}));
  // INT64_MAX would overflow if added to now; it clamps to the last second of year 9999.
  TokenResponse forever{"a", "", "Bearer", INT64_MAX, ""};
  EXPECT_EQ(ConfigWithToken(current, forever).ExpiresAt, "9999-12-31T23:59:59Z");
  TokenResponse sparse{"", "  ", "Bearer", 0, ""};
  // The access token is always replaced, here by empty. A blank refresh token, zero lifetime and
  // blank scope keep the old values.
  EXPECT_EQ(ConfigWithToken(current, sparse),
            (Config{"file", "https://a.example", "cli", "", "old-refresh", "2029-01-01T00:00:00Z",
                    "old-scope"}));
}

TEST_F(Session, ExpiryAndRefreshMargin) {
  const platform::SystemTime t0{sys_days{2030y / 1 / 1}};
  Config cfg = Settings();
  cfg.AccessToken = "a";
  cfg.ExpiresAt = "2030-01-01T00:01:01Z";
  // Expiry 61 seconds after t0 is outside the 60-second margin; at exactly 60 seconds, refresh is
  // due.
  EXPECT_FALSE(NeedsRefresh(cfg, t0)) << "61 seconds away";
  cfg.ExpiresAt = "2030-01-01T00:01:00Z";
  EXPECT_TRUE(NeedsRefresh(cfg, t0)) << "60 seconds away";
  cfg.ExpiresAt = " 2030-01-01T02:00:00+02:00 ";
  // 02:00 at +02:00 is 00:00 UTC, and the surrounding spaces are trimmed first.
  EXPECT_EQ(*TokenExpiresAt(cfg), t0);
  cfg.AccessToken = " ";
  cfg.ExpiresAt = "2031-01-01T00:00:00Z";
  EXPECT_TRUE(NeedsRefresh(cfg, t0)) << "blank token";
  cfg.ExpiresAt = " ";
  EXPECT_EQ(TokenExpiresAt(cfg).error().Message(), "token expiration is missing");
  cfg.ExpiresAt = "tomorrow";
  EXPECT_EQ(TokenExpiresAt(cfg).error().Message().rfind("parse token expiration: ", 0), 0u);
}

TEST_F(Session, PrepareLoginSettingsRefusesToStrandASession) {
  // No settings yet: defaults with the named store, nothing saved.
  auto fresh = PrepareLoginSettings(" new-client ", "file");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (Config{"file", DefaultBaseURL, "new-client"}));
  EXPECT_FALSE(testing::Exists(tmp / "lumora-tovelin"));
  // The store name is validated before any settings are read.
  EXPECT_EQ(PrepareLoginSettings("", "memory").error().Message(),
            "credential store must be os, systemd-creds, or file");

  Config cfg = Settings();
  cfg.AccessToken = "a";
  ASSERT_FALSE(SaveConfig(cfg));
  // The same store and no client ID never reads the store, even an unreadable one.
  chmod(EntryFile(cfg).c_str(), 0644);
  EXPECT_TRUE(PrepareLoginSettings("", "file"));
  EXPECT_EQ(PrepareLoginSettings("", "os").error().Message().rfind(
                "check previous store before changing backend; log out first: read file", 0),
            0u);
  chmod(EntryFile(cfg).c_str(), 0600);
  // Changing either the store or the client ID is refused while the old entry still holds a token.
  for (const auto& [client, store] :
       std::vector<std::pair<std::string, std::string>>{{"", "os"}, {"other", "file"}}) {
    EXPECT_EQ(PrepareLoginSettings(client, store).error().Message(),
              "log out before changing credential storage or OAuth client ID");
  }
  // Naming the current client ID explicitly is not a change.
  EXPECT_TRUE(PrepareLoginSettings("cli", "file"));

  ASSERT_FALSE(ClearAuth());
  auto moved = PrepareLoginSettings("", "systemd-creds");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->CredentialStore, "systemd-creds");
  // PrepareLoginSettings only returns the settings; the saved store is still "file".
  EXPECT_EQ(LoadSettings()->config.CredentialStore, "file") << "nothing saved";
}

TEST_F(Session, PreflightWritesReadsAndDeletesAProbe) {
  Config cfg = Settings();
  ASSERT_FALSE(PreflightCredentials(cfg));
  // A successful probe leaves the store directory empty.
  EXPECT_EQ(testing::ListDir(tmp / "lumora-tovelin/credentials/file"), std::vector<std::string>{});

  // A store that hands back something else is caught, and the probe is still removed.
  testing::TempDir bin;
  symlink(TOVELIN_FAKE_SYSTEMD_CREDS, (bin / "systemd-creds").c_str());
  testing::EnvVar path("PATH", bin.path() + ":/usr/bin:/bin");
  std::vector<std::string> entries;
  // The fake runner echoes input on encrypt and returns a different record on decrypt. It records
  // each entry name it is given.
  testing::Swap<decltype(systemdCredsRunner)> runner(
      systemdCredsRunner,
      [&](const std::string& action, const std::string& entry,
          const std::string& input) -> Result<std::string> {
        entries.push_back(entry);
        return action == "encrypt" ? input : std::string(R"({"accessToken":"other"})");
      });
  EXPECT_EQ(PreflightCredentials(Settings("systemd-creds")).Message(),
            "credential storage probe did not round-trip");
  EXPECT_EQ(testing::ListDir(tmp / "lumora-tovelin/credentials/systemd-creds"),
            std::vector<std::string>{});
  // One encrypt and one decrypt with the same entry name: "probe-" plus 32 lower-case hex digits,
  // 38 characters.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], entries[1]);
  EXPECT_EQ(entries[0].size(), 38u);
  EXPECT_EQ(entries[0].rfind("probe-", 0), 0u);
  EXPECT_EQ(entries[0].find_first_not_of("0123456789abcdef", 6), std::string::npos) << entries[0];
}

TEST_F(Session, PreflightWordsAFailedProbeWrite) {
  testing::TempDir empty;
  testing::EnvVar path("PATH", empty.path());
  // With an empty PATH the expected message is the unavailability text alone, without the "write
  // probe" wording.
  EXPECT_EQ(PreflightCredentials(Settings("systemd-creds")).Message(),
            "systemd-creds is unavailable; use --credential-store file for a dependency-free "
            "headless setup");
  testing::Swap<decltype(systemdCredsRunner)> runner(
      systemdCredsRunner,
      [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
        return platform::Fail(platform::errors::New("tool broke"));
      });
  testing::TempDir bin;
  symlink(TOVELIN_FAKE_SYSTEMD_CREDS, (bin / "systemd-creds").c_str());
  testing::EnvVar path2("PATH", bin.path());
  // A runner failure during the probe's Set is reported as a failed probe write.
  EXPECT_EQ(PreflightCredentials(Settings("systemd-creds")).Message(),
            "write probe systemd-creds credential store: tool broke; run `lumora-tovelin doctor "
            "--credential-store systemd-creds`");
}

TEST(ProbeValue, IsAFixedMarkerThatGrantsNothing) {
  const std::string prefix = R"({"accessToken":")";
  // The token inside the marker is 20 characters, and every character of the value is printable
  // ASCII.
  ASSERT_EQ(kProbeValue.size(), prefix.size() + 20 + 2);
  EXPECT_EQ(kProbeValue.rfind(prefix, 0), 0u);
  EXPECT_TRUE(kProbeValue.ends_with("\"}"));
  for (char c : kProbeValue) EXPECT_TRUE(c >= ' ' && c <= '~');
}

}  // namespace
}  // namespace tovelin::client
