// The built program run as a process, with a private HOME and configuration directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "client/credential_store.h"
#include "testing/testing.h"

namespace tovelin {
namespace {

using testing::ProcessResult;

// Full top-level usage as the binary prints it; tests below compare against it byte for byte.
const char kUsage[] =
    "Usage:\n"
    "  lumora-tovelin login [--client-id ID] [--device] [--open] [--credential-store "
    "os|systemd-creds|file]\n"
    "  lumora-tovelin doctor [--credential-store os|systemd-creds|file]\n"
    "  lumora-tovelin hooks codex install [--ttl 1h|1d|3d|7d] [--upload-plans=true|false]\n"
    "  lumora-tovelin hooks codex stop|test|uninstall\n"
    "  lumora-tovelin logout\n"
    "  lumora-tovelin auth status\n"
    "  lumora-tovelin config set [--base-url URL] [--client-id ID]\n"
    "  lumora-tovelin send [--title TITLE] [--file PATH | --stdin | --clipboard] [--ttl "
    "1h|1d|3d|7d] [--open]\n"
    "  lumora-tovelin version\n";

class Cli : public ::testing::Test {
 protected:
  // HOME and XDG_CONFIG_HOME point into the temporary directory. std::map::merge keeps existing
  // keys, so a caller's env adds variables but cannot override these two.
  ProcessResult Run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), TOVELIN_CLI_BINARY);
    testing::ProcessOptions options;
    options.env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"}};
    options.env.merge(env);
    return testing::Run(args, options);
  }
  // The configuration directory the binary uses under the redirected XDG_CONFIG_HOME.
  std::string dir() { return home / "config/lumora-tovelin"; }
  std::string configFile() { return dir() + "/config.json"; }
  testing::TempDir home;
};

// With no command, usage and the error go to standard error and the exit status is 1.
TEST_F(Cli, NoCommand) {
  ProcessResult r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kUsage) + "Error: command required\n");
}

// Help words print usage to standard output with status 0, whatever follows them.
TEST_F(Cli, HelpWordsPrintUsageOnStandardOutput) {
  for (const char* word : {"-h", "help", "--help"}) {
    ProcessResult r = Run({word, "extra", "--ignored"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, kUsage) << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST_F(Cli, VersionLine) {
  for (const char* word : {"version", "--version"}) {
    ProcessResult r = Run({word, "extra"});
    EXPECT_EQ(r.status, 0);
    // The version line needs a 40-hex-digit commit and a UTC build time to whole seconds.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("lumora-tovelin [^ ]+ \\(commit [0-9a-f]{40}, built "
                          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\\)\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// A single-dash `-help` is not a top-level help word. Names are quoted with inner quotes escaped,
// and rejection creates no configuration directory.
TEST_F(Cli, UnknownCommandsIncludingOneDashHelp) {
  for (const auto& [word, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"-help", "\"-help\""}, {"Send", "\"Send\""}, {"a\"b", "\"a\\\"b\""}}) {
    ProcessResult r = Run({word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kUsage) + "Error: unknown command " + quoted + "\n");
  }
  EXPECT_FALSE(testing::Exists(dir()));
}

// A flag error prints the message, then the config set usage, and ends with the Error line.
// `-help` inside config set prints the same usage with status 0 and no Error line.
TEST_F(Cli, FlagErrorsPrintDiagnosticUsageAndErrorLine) {
  const std::string usage =
      "Usage of config set:\n  -base-url string\n    \tTovelin HTTPS origin (defaults to ";
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"config", "set", "--nope"}, "flag provided but not defined: -nope"},
           {{"config", "set", "--base-url"}, "flag needs an argument: -base-url"},
           {{"config", "set", "---x"}, "bad flag syntax: ---x"}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(message + "\n" + usage, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nError: " + message + "\n")) << r.err;
  }
  ProcessResult help = Run({"config", "set", "-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind(usage, 0), 0u);
  EXPECT_EQ(help.err.find("Error:"), std::string::npos);
}

// One- and two-dash flags are both accepted. The trailing slash is dropped from the base URL and
// the store defaults to os.
TEST_F(Cli, ConfigSetSavesAndLoadsBack) {
  ProcessResult r = Run({"config", "set", "--base-url", "https://t.example/", "-client-id=c1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Configuration saved.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::ReadFile(configFile()),
            "{\n  \"credentialStore\": \"os\",\n  \"baseUrl\": \"https://t.example\",\n"
            "  \"clientId\": \"c1\"\n}\n");
  // The file is 0600 and its directory 0700, with auth.lock created beside the configuration.
  EXPECT_EQ(testing::Mode(configFile()), 0600u);
  EXPECT_EQ(testing::Mode(dir()), 0700u);
  EXPECT_EQ(testing::ListDir(dir()), (std::vector<std::string>{"auth.lock", "config.json"}));

  // HTTP is accepted for a literal IPv6 loopback, and a later set keeps the earlier client ID.
  r = Run({"config", "set", "--base-url", "http://[::1]:8080"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(testing::ReadFile(configFile()).find("\"baseUrl\": \"http://[::1]:8080\""),
            std::string::npos);
  EXPECT_NE(testing::ReadFile(configFile()).find("\"clientId\": \"c1\""), std::string::npos);
}

// Every refusal exits 1 with nothing on standard output and leaves the saved file byte for byte as
// before.
TEST_F(Cli, ConfigSetRefusalsLeaveTheFileAsItWas) {
  ASSERT_EQ(Run({"config", "set", "--base-url", "https://t.example"}).status, 0);
  const std::string before = testing::ReadFile(configFile());
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"config", "set", "--base-url", "http://localhost:8080"},
            "base URL requires HTTPS; HTTP is allowed only for literal loopback addresses"},
           {{"config", "set", "--base-url", "https://t.example/api"},
            "base URL must be an HTTPS origin, without credentials, a path, query or fragment"},
           {{"config", "set", "--base-url", " ", "--client-id", ""},
            "--base-url or --client-id is required"},
           {{"config", "set", "--client-id", "x", "stray"}, "unexpected arguments: [stray]"},
           {{"config"}, "config subcommand required"},
           {{"config", "get"}, "unknown config subcommand \"get\""}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("Error: " + message + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing::ReadFile(configFile()), before);
  }
}

// A configuration file opened to 0644 makes the next save fail. The mode is left as found, and no
// temporary `.tovelin-` entry remains.
TEST_F(Cli, ConfigSetRefusesAnOpenConfigFile) {
  ASSERT_EQ(Run({"config", "set", "--base-url", "https://t.example"}).status, 0);
  chmod(configFile().c_str(), 0644);
  const std::string before = testing::ReadFile(configFile());
  ProcessResult r = Run({"config", "set", "--client-id", "other"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: save public settings: unsafe permissions; use 0700 for private directories "
            "and 0600 for files\n");
  EXPECT_EQ(testing::ReadFile(configFile()), before);
  EXPECT_EQ(testing::Mode(configFile()), 0644u);
  for (const std::string& name : testing::ListDir(dir())) {
    EXPECT_NE(name.rfind(".tovelin-", 0), 0u) << name;
  }
}

// The holder process prints `locked` once it holds the lock; reading that line first ensures the
// lock is held before the next run.
TEST_F(Cli, ASecondProcessHoldingTheLockMakesLockedCommandsBusy) {
  testing::ProcessOptions options;
  options.env = {{"XDG_CONFIG_HOME", home / "config"}};
  testing::Child holder({TOVELIN_LOCK_HOLDER}, options);
  ASSERT_EQ(holder.ReadLine(), "locked");

  // The locked command fails as busy and does not create the configuration file.
  ProcessResult r = Run({"config", "set", "--client-id", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: another Tovelin CLI command is active; retry when it finishes\n");
  EXPECT_FALSE(testing::Exists(configFile()));
  // Commands that take no lock still run.
  EXPECT_EQ(Run({"version"}).status, 0);
  EXPECT_EQ(Run({"help"}).status, 0);

  // Closing the holder's input lets it exit; after that the same command succeeds.
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(Run({"config", "set", "--client-id", "x"}).status, 0);
}

// Bare `hooks` reports its own usage line, which also lists notify.
TEST_F(Cli, HooksNeedsTheIntegrationAndASubcommand) {
  ProcessResult r = Run({"hooks"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: usage: lumora-tovelin hooks codex install|stop|notify|test|uninstall\n");
}

// Doctor's closing lines after a successful write, read and delete probe.
const char kReady[] =
    "Credential write/read/delete: ready\n"
    "For a remote terminal, use login --device; browser approval still requires usable local "
    "storage.\n";

class Doctor : public Cli {
 protected:
  // Every entry left in the store directories; a probe must never remain.
  std::vector<std::string> StoredEntries() {
    std::vector<std::string> all;
    // Both file-backed stores are listed, so a probe left in either one fails the check.
    for (const char* backend : {"file", "systemd-creds"}) {
      for (const std::string& name : testing::ListDir(dir() + "/credentials/" + backend)) {
        all.push_back(name);
      }
    }
    return all;
  }
  // PATH with the stand-in systemd-creds first (the script itself needs bash and coreutils).
  std::string ToolPath() {
    // The scripted systemd-creds is linked into a private bin directory that comes first on PATH.
    symlink(TOVELIN_FAKE_SYSTEMD_CREDS, (bin / "systemd-creds").c_str());
    return bin.path() + ":/usr/bin:/bin";
  }
  testing::TempDir bin;
};

// The file store warns that tokens are unencrypted, leaves no probe behind, and creates its
// directory as 0700.
TEST_F(Doctor, FileStore) {
  ProcessResult r = Run({"doctor", "--credential-store", "file"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Credential store: file\n"
                               "OAuth tokens are unencrypted; files are restricted to this "
                               "account.\n") +
                       kReady);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(StoredEntries(), std::vector<std::string>{});
  EXPECT_EQ(testing::Mode(dir() + "/credentials/file"), 0700u);
}

// With the scripted tool on PATH the probe succeeds. With an empty PATH the store line is still
// printed before the error and exit 1.
TEST_F(Doctor, SystemdCredsWithAndWithoutTheTool) {
  ProcessResult r = Run({"doctor", "--credential-store=systemd-creds"}, {{"PATH", ToolPath()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Credential store: systemd-creds\n") + kReady);
  EXPECT_EQ(StoredEntries(), std::vector<std::string>{});

  testing::TempDir empty;
  r = Run({"doctor", "--credential-store=systemd-creds"}, {{"PATH", empty.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Credential store: systemd-creds\n");
  EXPECT_EQ(r.err,
            "Error: systemd-creds is unavailable; use --credential-store file for a "
            "dependency-free headless setup\n");
}

TEST_F(Doctor, InterruptsDoNotEndTheProcessAbruptly) {
  // The probe waits on a systemd-creds that hangs; its own 10-second deadline ends it.
  testing::ProcessOptions options;
  options.env = {{"XDG_CONFIG_HOME", home / "config"},
                 {"PATH", ToolPath()},
                 {"FAKE_SYSTEMD_CREDS_MODE", "hang"}};
  testing::Child doctor({TOVELIN_CLI_BINARY, "doctor", "--credential-store", "systemd-creds"},
                        options);
  // Waiting for the first line ensures the probe has started before the signals arrive.
  ASSERT_EQ(doctor.ReadLine(), "Credential store: systemd-creds");
  doctor.Kill(SIGINT);  // cancels the command's context
  doctor.Kill(SIGINT);  // absorbed
  // Status 1 shows the signal was turned into an ordinary error exit.
  EXPECT_EQ(doctor.Wait(), 1) << "an error exit, not death by SIGINT";
  EXPECT_EQ(StoredEntries(), std::vector<std::string>{});
}

// An unknown store name is echoed in the header and then rejected. A positional argument is
// refused before any output.
TEST_F(Doctor, TheConfiguredStoreAndAnUnknownOne) {
  ASSERT_EQ(Run({"config", "set", "--base-url", "https://t.example"}).status, 0);
  ProcessResult r = Run({"doctor", "--credential-store", "memory"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Credential store: memory\n");
  EXPECT_EQ(r.err, "Error: credential store must be os, systemd-creds, or file\n");

  r = Run({"doctor", "extra"});
  EXPECT_EQ(r.err, "Error: doctor takes no positional arguments\n");
  EXPECT_EQ(r.out, "");
}

// Without --credential-store, doctor uses the os store. Afterwards the keyring is searched to
// confirm no probe entry remains.
TEST_F(Doctor, OSStoreAgainstTheKeyring) {
  if (std::getenv("TOVELIN_TEST_KEYRING") == nullptr) {
    GTEST_SKIP() << "needs the test D-Bus session (scripts/with-test-session.sh)";
  }
  ProcessResult r = Run({"doctor"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Credential store: os\n") + kReady);
  testing::ProcessResult left =
      testing::Run({"secret-tool", "search", "--all", "service", "lumora-tovelin-cli"});
  EXPECT_EQ(left.out.find("probe-"), std::string::npos) << left.out;
  EXPECT_EQ(left.err.find("probe-"), std::string::npos) << left.err;
}

TEST_F(Doctor, OSStoreWithoutASessionBusHasNoFallback) {
  // The bus address points at a socket that does not exist. The failure must not fall back to
  // plaintext, and no credentials directory may appear.
  ProcessResult r = Run({"doctor"}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"},
                                     {"DISPLAY", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Credential store: os\n");
  EXPECT_TRUE(r.err.starts_with("Error: write probe OS credential store (no plaintext fallback): "))
      << r.err;
  EXPECT_TRUE(
      r.err.ends_with("; run `lumora-tovelin doctor`; Linux needs D-Bus and an unlocked "
                      "Secret Service; for headless use explicitly select "
                      "--credential-store file or systemd-creds\n"))
      << r.err;
  EXPECT_FALSE(testing::Exists(dir() + "/credentials"));
}

// With tokens stored under the current base URL and client, changing either is refused. Setting
// the same client ID succeeds and leaves the configuration and the token entry untouched.
TEST_F(Cli, ConfigSetKeepsTheClientWhileTokensAreStored) {
  ASSERT_EQ(Run({"config", "set", "--base-url", "https://t.example", "--client-id", "c1"}).status,
            0);
  // A stored session in the file store, under the entry of these settings.
  std::string config = testing::ReadFile(configFile());
  // Four characters, the quoted `"os"`, become `"file"`, so the stored session lives in the file
  // store.
  config.replace(config.find("\"os\""), 4, "\"file\"");
  testing::WriteFile(configFile(), config);
  // Running doctor creates the file store directory where the entry is written next.
  ASSERT_EQ(Run({"doctor", "--credential-store", "file"}).status, 0);
  // The entry name comes from credentialAccount over the store, base URL and client, so it matches
  // what the binary looks up.
  const std::string entry =
      dir() + "/credentials/file/" +
      client::credentialAccount(client::Config{"file", "https://t.example", "c1"}) + ".json";
  testing::WriteFile(entry, R"({"accessToken":"a","refreshToken":"r"})");

  ProcessResult r = Run({"config", "set", "--client-id", "c2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: log out before changing the tovelin URL or OAuth client ID\n");
  EXPECT_EQ(testing::ReadFile(configFile()), config);
  r = Run({"config", "set", "--base-url", "https://other.example"});
  EXPECT_EQ(r.status, 1);

  r = Run({"config", "set", "--client-id", "c1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::ReadFile(configFile()), config);
  EXPECT_EQ(testing::ReadFile(entry), R"({"accessToken":"a","refreshToken":"r"})");
}

}  // namespace
}  // namespace tovelin
