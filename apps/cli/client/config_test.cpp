/*
 * Tests the configuration rules. These are which base URLs pass ValidateBaseURL and with which
 * message, the accepted credential-store names, and how normalizeConfig trims fields and fills
 * defaults. They also cover where the configuration directory is found, and how config.json is
 * read, validated and written with private modes.
 */
#include "client/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "privatefile/privatefile.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using testing::TempDir;

const char kNotOrigin[] =
    "base URL must be an HTTPS origin, without credentials, a path, query or fragment";
const char kNeedsHTTPS[] =
    "base URL requires HTTPS; HTTP is allowed only for literal loopback addresses";

TEST(ValidateBaseURL, Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://tovelin.example", nullptr},
      {"https://tovelin.example:8443/", nullptr},
      {"  https://tovelin.example//  ", nullptr},
      {"HTTPS://Tovelin.Example", nullptr},
      {"https://tovelin.example:", nullptr},
      {"http://127.0.0.1", nullptr},
      {"http://127.9.8.7:8080", nullptr},
      {"HTTP://[::1]:9000", nullptr},
      {"http://[::ffff:127.0.0.1]", nullptr},
      {"https://[2001:db8::1]:443", nullptr},
      {"http://localhost", kNeedsHTTPS},
      {"http://10.0.0.1", kNeedsHTTPS},
      {"http://[::2]", kNeedsHTTPS},
      {"http://[::ffff:10.0.0.1]", kNeedsHTTPS},
      {"http://127.000.000.001", kNeedsHTTPS},
      {"ftp://tovelin.example", kNeedsHTTPS},
      {"//tovelin.example", kNeedsHTTPS},
      {"https://tovelin.example/api", kNotOrigin},
      {"https://tovelin.example/api/", kNotOrigin},
      {"https://user@tovelin.example", kNotOrigin},
      {"https://user:pw@tovelin.example", kNotOrigin},
      {"https://tovelin.example?", kNotOrigin},
      {"https://tovelin.example/?", kNotOrigin},
      {"https://tovelin.example?a=b", kNotOrigin},
      {"https://tovelin.example#", kNotOrigin},
      {"https://tovelin.example/#/", kNotOrigin},
      {"https://tovelin.example:port", kNotOrigin},
      {"https://tovel in.example", kNotOrigin},
      {"https://", kNotOrigin},
      {"https:tovelin.example", kNotOrigin},
      {"tovelin.example", kNotOrigin},
      {"", kNotOrigin},
      {"https://[::1", kNotOrigin},
      {"https://[zz]", kNotOrigin},
      {"https://exa%zz.example", kNotOrigin},
      {"https://exa%41.example", nullptr},
      {"https://[fe80::1%25eth0]:8443", nullptr},
  };
  for (const auto& [url, want] : cases) {
    Error err = ValidateBaseURL(url);
    EXPECT_EQ(err.Message(), want ? want : "") << url;
  }
}

// Only the exact lower-case names pass, and nothing is trimmed, so " file" and "OS" fail.
TEST(ValidateCredentialStore, AcceptsExactlyTheFourNames) {
  for (const char* ok : {"", "os", "systemd-creds", "file"}) {
    EXPECT_FALSE(ValidateCredentialStore(ok)) << ok;
  }
  for (const char* bad : {"memory", "OS", " file", "keyring"}) {
    EXPECT_EQ(ValidateCredentialStore(bad).Message(),
              "credential store must be os, systemd-creds, or file")
        << bad;
  }
}

TEST(NormalizeConfig, TrimsAndFillsDefaults) {
  // Fields follow declaration order: CredentialStore, BaseURL, ClientID, AccessToken,
  // RefreshToken, ExpiresAt, Scope. Every field is trimmed, including the no-break space after
  // "rt", and a blank client ID becomes DefaultClientID.
  Config in{" \tfile\n", " https://a.example// ", " ", " at ", "rt\u00a0", " x ", " s "};
  Config got = normalizeConfig(in);
  EXPECT_EQ(got, (Config{"file", "https://a.example", DefaultClientID, "at", "rt", "x", "s"}));
  // An empty store becomes "os", but an empty base URL is left empty; the scheme keeps its case
  // while the trailing slash goes.
  EXPECT_EQ(normalizeConfig(Config{}).CredentialStore, "os");
  EXPECT_EQ(normalizeConfig(Config{}).BaseURL, "");
  EXPECT_EQ(normalizeConfig(Config{"", "HTTPS://A/", "Client"}).BaseURL, "HTTPS://A");
}

class Settings : public ::testing::Test {
 protected:
  std::string dir() { return tmp / "lumora-tovelin"; }
  std::string file() { return dir() + "/config.json"; }
  // Creates the directory as 0700 if needed and writes config.json there with the given mode.
  void Put(const std::string& text, unsigned mode = 0600) {
    mkdir(dir().c_str(), 0700);
    testing::WriteFile(file(), text, mode);
  }
  TempDir tmp;
  testing::EnvVar xdg{"XDG_CONFIG_HOME", tmp.path()};
};

TEST_F(Settings, ConfigDirFollowsXDGThenHome) {
  EXPECT_EQ(*configPath(), tmp.path() + "/lumora-tovelin/config.json");
  {
    // An empty XDG_CONFIG_HOME counts as unset, so $HOME/.config is used; with neither variable
    // set, or with a relative XDG path, configDir fails.
    testing::EnvVar empty("XDG_CONFIG_HOME", "");
    testing::EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(*configDir(), "/home/someone/.config/lumora-tovelin");
    testing::EnvVar noHome("HOME", std::nullopt);
    EXPECT_EQ(configDir().error().Message(),
              "locate user config dir: neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  testing::EnvVar relative("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(configDir().error().Message(),
            "locate user config dir: path in $XDG_CONFIG_HOME is relative");
}

TEST_F(Settings, MissingFile) {
  EXPECT_EQ(LoadConfig().error().Message(), "config not found; run `lumora-tovelin login` first");
  // Only LoadConfig treats a missing file as an error. The optional loaders return found false and
  // an untouched Config with no defaults, and none of the three creates the directory.
  for (auto load : {LoadConfigOptional, LoadSettings}) {
    auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->found);
    EXPECT_EQ(loaded->config, Config{});
  }
  EXPECT_FALSE(testing::Exists(dir()));
}

TEST_F(Settings, LoadAppliesTheReadingRulesAndNormalises) {
  // Keys match regardless of case and the later of two matches wins, so baseUrl beats BaseURL. A
  // null clientId gets the default, the accessToken in the file is not loaded, and a 0644 mode is
  // accepted for reading.
  Put("{\"CREDENTIALSTORE\":\" file \",\"BaseURL\":\"https://t.example/\",\"baseUrl\":"
      "\"https://u.example/\",\"accessToken\":\"never-read\",\"clientId\":null}",
      0644);
  auto loaded = LoadSettings();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_TRUE(loaded->found);
  EXPECT_EQ(loaded->config, (Config{"file", "https://u.example", DefaultClientID}));
}

TEST_F(Settings, InvalidFilesAreRefused) {
  // The empty object fails because loading also validates the missing base URL. Only a prefix of
  // each message is compared, so the parser's own wording after "parse config: " is not pinned.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", kNotOrigin},
      {R"({"baseUrl":"https://a.example/api"})", kNotOrigin},
      {R"({"baseUrl":"http://localhost"})", kNeedsHTTPS},
      {R"({"baseUrl":"https://a.example","credentialStore":"memory"})",
       "credential store must be os, systemd-creds, or file"},
      {R"({"baseUrl":5})",
       "parse config: json: cannot unmarshal number into field \"baseUrl\" of type string"},
      {R"({"baseUrl":"https://a.example"} trailing)", "parse config: "},
      {"[]", "parse config: "},
  };
  for (const auto& [text, want] : cases) {
    Put(text);
    auto loaded = LoadConfigOptional();
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().Message().substr(0, want.size()), want) << text;
  }
}

TEST_F(Settings, UnreadableFileIsAReadError) {
  mkdir(dir().c_str(), 0700);
  mkdir(file().c_str(), 0700);
  // A directory in the file's place is a read error, not a missing file.
  EXPECT_EQ(LoadSettings().error().Message(), "read config: read " + file() + ": is a directory");
}

TEST_F(Settings, SaveWritesTheExactFormatPrivately) {
  // The empty store is written as "os", the base URL loses its slash and the client ID its spaces;
  // keys come in a fixed order with two-space indents and a final newline.
  ASSERT_FALSE(SaveConfig(Config{"", "https://a.example/", " my-client "}));
  EXPECT_EQ(testing::ReadFile(file()),
            "{\n  \"credentialStore\": \"os\",\n  \"baseUrl\": \"https://a.example\",\n"
            "  \"clientId\": \"my-client\"\n}\n");
  EXPECT_EQ(testing::Mode(file()), 0600u);
  EXPECT_EQ(testing::Mode(dir()), 0700u);
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ClientID, "my-client");
}

TEST_F(Settings, EncodingEscapesHTMLCharacters) {
  EXPECT_EQ(encodePublicSettings(Config{"file", "https://a.example", "a<b>&c\u2028"}),
            "{\n  \"credentialStore\": \"file\",\n  \"baseUrl\": \"https://a.example\",\n"
            "  \"clientId\": \"a\\u003cb\\u003e\\u0026c\\u2028\"\n}");
}

TEST_F(Settings, SaveValidatesBeforeWritingAnything) {
  // Validation runs before anything is created, so no directory exists afterwards.
  EXPECT_EQ(SaveConfig(Config{"", "http://localhost"}).Message(), kNeedsHTTPS);
  EXPECT_EQ(SaveConfig(Config{"memory", "https://a.example"}).Message(),
            "credential store must be os, systemd-creds, or file");
  EXPECT_FALSE(testing::Exists(dir()));
}

TEST_F(Settings, SaveRefusesAnOpenFileAndLeavesIt) {
  const std::string text = "{\"baseUrl\":\"https://a.example\"}";
  Put(text, 0644);
  // Reading takes the 0644 file, but saving refuses to replace it, and its text and mode stay as
  // they were.
  ASSERT_TRUE(LoadConfig());  // reading takes no checks
  EXPECT_EQ(SaveConfig(Config{"", "https://b.example"}).Message(),
            "save public settings: unsafe permissions; use 0700 for private directories and "
            "0600 for files");
  EXPECT_EQ(testing::ReadFile(file()), text);
  EXPECT_EQ(testing::Mode(file()), 0644u);
}

TEST_F(Settings, SaveSecuresTheDirectory) {
  // Saving tightens an existing 0755 directory to 0700, but refuses a configuration directory that
  // is a symbolic link.
  mkdir(dir().c_str(), 0755);
  chmod(dir().c_str(), 0755);
  ASSERT_FALSE(SaveConfig(Config{"", "https://a.example"}));
  EXPECT_EQ(testing::Mode(dir()), 0700u);
  testing::TempDir other;
  testing::EnvVar xdg2("XDG_CONFIG_HOME", other.path());
  symlink(dir().c_str(), (other / "lumora-tovelin").c_str());
  EXPECT_EQ(SaveConfig(Config{"", "https://a.example"}).Message(),
            "secure config directory: refusing a symlink or unexpected file type");
}

TEST_F(Settings, SaveSettingsChangesOnlyTheGivenValues) {
  // An empty base URL or blank client ID keeps the stored value, so the first call gets
  // DefaultBaseURL and the second keeps client-a; an invalid URL is refused and the file is left
  // unchanged.
  ASSERT_FALSE(SaveSettings("", " client-a "));
  auto first = LoadSettings();
  EXPECT_EQ(first->config, (Config{"os", DefaultBaseURL, "client-a"}));
  ASSERT_FALSE(SaveSettings("https://b.example/", "  "));
  EXPECT_EQ(LoadSettings()->config, (Config{"os", "https://b.example", "client-a"}));
  EXPECT_EQ(SaveSettings("https://b.example/x", "").Message(), kNotOrigin);
  EXPECT_EQ(LoadSettings()->config.BaseURL, "https://b.example");
}

}  // namespace
}  // namespace tovelin::client
