/*
 * Tests run's locking and dispatch with the operation slots swapped for fakes. RunTest points the
 * config directory at a temporary one and replaces preflight, the lock, settings saving, browser
 * login and credential clearing with lambdas. These count calls and record whether the lock was
 * held at that moment. A separate test checks the default stdin probe by duplicating /dev/null, a
 * pipe and a regular file onto standard input.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "cmd/commands.h"
#include "cmd/operations.h"
#include "platform/flags.h"
#include "platform/url.h"
#include "testing/testing.h"

namespace tovelin::cli {
namespace {

using platform::errors::Is;
using testing::Swap;

// The lock is held whenever taken exceeds released.
struct LockProbe {
  int taken = 0;
  int released = 0;
  bool heldDuringSave = false;
};

class RunTest : public ::testing::Test {
 protected:
  // Both streams are emptied first, so each check sees only this call's output.
  Error Run(Args args) {
    out.str("");
    err.str("");
    return run(args, out, err);
  }
  // Commands that get past the lock must not reach the real settings or keyring.
  testing::TempDir home;
  // Member order matters: home is constructed before this reads its path.
  testing::EnvVar xdg{"XDG_CONFIG_HOME", home.path()};
  Swap<std::function<Error(const client::Config&)>> preflight{
      ops().PreflightCredentials, [](const client::Config&) { return Error(); }};
  LockProbe probe;
  // Every acquisition succeeds; the returned release action counts releases.
  Swap<std::function<Result<platform::ScopedRelease>()>> lock{
      ops().LockConfig, [this]() -> Result<platform::ScopedRelease> {
        ++probe.taken;
        return platform::ScopedRelease([this] { ++probe.released; });
      }};
  int saves = 0;
  Swap<std::function<Error(const std::string&, const std::string&)>> save{
      ops().SaveSettings, [this](const std::string&, const std::string&) {
        ++saves;
        probe.heldDuringSave = probe.taken > probe.released;
        return Error();
      }};
  // A login gets as far as the browser, which answers with `loginResult`.
  Error loginResult = platform::errors::New("no browser here");
  Swap<std::function<Result<client::TokenResponse>(
      const platform::Context&, std::string_view, const std::function<Error(const std::string&)>&,
      const client::Config&)>>
      browser{ops().LoginBrowser,
              [this](const platform::Context&, std::string_view,
                     const std::function<Error(const std::string&)>&,
                     const client::Config&) -> Result<client::TokenResponse> {
                return platform::Fail(loginResult);
              }};
  int clears = 0;
  bool heldDuringClear = false;
  Error clearResult;
  // Returns clearResult, so a test can make the clean-up itself fail.
  Swap<std::function<Error()>> clear{ops().ClearAuth, [this] {
                                       ++clears;
                                       heldDuringClear = probe.taken > probe.released;
                                       return clearResult;
                                     }};
  std::ostringstream out, err;
};

TEST_F(RunTest, LockedCommandsHoldTheLockAroundTheCommand) {
  // config set gets as far as SaveSettings, which records that the lock was held.
  EXPECT_FALSE(Run({"config", "set", "--client-id", "x"}));
  EXPECT_EQ(out.str(), "Configuration saved.\n");
  EXPECT_TRUE(probe.heldDuringSave);
  EXPECT_EQ(probe.taken, 1);
  EXPECT_EQ(probe.released, 1);
}

TEST_F(RunTest, LockIsReleasedOnFailureAndHelpToo) {
  EXPECT_EQ(Run({"config", "set", "stray"}).Message(), "unexpected arguments: [stray]");
  // The flag parser's help error is turned into success by run, and the usage goes to err.
  EXPECT_FALSE(Run({"config", "set", "-h"}));  // help becomes success
  EXPECT_EQ(err.str(),
            "Usage of config set:\n"
            "  -base-url string\n    \tTovelin HTTPS origin (defaults to " +
                platform::ParseURL(client::DefaultBaseURL)->host +
                ")\n"
                "  -client-id string\n    \tDedicated public OAuth client ID\n");
  // No configuration exists in the temporary directory, so send fails while still under the lock.
  EXPECT_EQ(Run({"send"}).Message(), "config not found; run `lumora-tovelin login` first");
  // Three runs above, each taking and releasing the lock once.
  EXPECT_EQ(probe.taken, 3);
  EXPECT_EQ(probe.released, 3);
  EXPECT_EQ(saves, 0);
}

TEST_F(RunTest, OnlyTheSixLocalStateCommandsLock) {
  for (const char* command : {"auth", "login", "logout", "config", "doctor", "send"}) {
    // Results are ignored here; only the lock counts matter.
    Run({command});
  }
  EXPECT_EQ(probe.taken, 6);
  for (const char* command :
       {"hooks", "version", "--version", "help", "-h", "--help", "Config", "-help", "unknown"}) {
    Run({command});
  }
  // Empty arguments print usage and take no lock.
  Run({});
  EXPECT_EQ(probe.taken, 6);
  EXPECT_EQ(probe.released, 6);
}

TEST_F(RunTest, ALockFailureIsReturnedUnchangedAndTheCommandDoesNotRun) {
  Error busy = platform::errors::New("busy");
  Swap<std::function<Result<platform::ScopedRelease>()>> failing{
      ops().LockConfig, [&]() -> Result<platform::ScopedRelease> { return platform::Fail(busy); }};
  Error got = Run({"config", "set", "--client-id", "x"});
  EXPECT_TRUE(Is(got, busy));
  EXPECT_EQ(got.Message(), "busy");
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(out.str() + err.str(), "");
}

TEST_F(RunTest, AnInvalidatedSessionIsClearedUnderTheLock) {
  // invalid_grant marks the session invalidated, so run clears credentials while still locked.
  loginResult = platform::errors::Make<client::OAuthError>("invalid_grant", "code expired", 400);
  Error got = Run({"login"});
  EXPECT_EQ(got.Message(), "oauth error invalid_grant: code expired");
  EXPECT_EQ(clears, 1);
  EXPECT_TRUE(heldDuringClear);
  EXPECT_EQ(probe.released, 1);

  // A failed clean-up adds its own line after the command's.
  clearResult = platform::errors::New("delete failed");
  got = Run({"login"});
  EXPECT_EQ(got.Message(),
            "oauth error invalid_grant: code expired\nclear revoked credentials: delete failed");
  // The joined error stays matchable both as the clean-up error and as the OAuthError.
  EXPECT_TRUE(Is(got, clearResult));
  EXPECT_NE(platform::errors::As<client::OAuthError>(got), nullptr);

  // Other failures leave the tokens alone.
  clears = 0;
  // access_denied is not an invalidation, so nothing is cleared.
  loginResult = platform::errors::Make<client::OAuthError>("access_denied", "", 0);
  EXPECT_EQ(Run({"login"}).Message(), "oauth error access_denied");
  EXPECT_EQ(clears, 0);
}

TEST_F(RunTest, ConfigSubcommands) {
  const char kUsage[] = "Usage:\n  lumora-tovelin config set [--base-url URL] [--client-id ID]\n";
  EXPECT_EQ(Run({"config"}).Message(), "config subcommand required");
  EXPECT_EQ(err.str(), kUsage);
  EXPECT_FALSE(Run({"config", "help"}));
  EXPECT_EQ(out.str(), kUsage);
  // The tab in the subcommand is shown escaped in the quoted name.
  EXPECT_EQ(Run({"config", "get\t"}).Message(), "unknown config subcommand \"get\\t\"");
  EXPECT_EQ(err.str(), kUsage);
  // Whitespace-only values count as not given, so nothing is saved.
  EXPECT_EQ(Run({"config", "set", "--base-url", " ", "--client-id=\t"}).Message(),
            "--base-url or --client-id is required");
  EXPECT_EQ(saves, 0);
}

// Standard input swapped for the test's duration.
class StdinFrom {
 public:
  // Saves a duplicate of fd 0 and restores it on destruction; the caller still owns and closes fd.
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(DefaultStdinIsTerminal, CharacterDevicesCountNullIncluded) {
  int null = open("/dev/null", O_RDONLY);
  {
    StdinFrom in(null);
    // value_or(false) makes a probe error fail the expectation instead of passing.
    EXPECT_EQ(defaultStdinIsTerminal().value_or(false), true);
  }
  close(null);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    StdinFrom in(fds[0]);
    EXPECT_EQ(defaultStdinIsTerminal().value_or(true), false);
  }
  close(fds[0]);
  close(fds[1]);
  testing::TempDir tmp;
  testing::WriteFile(tmp / "f", "x");
  int file = open((tmp / "f").c_str(), O_RDONLY);
  {
    StdinFrom in(file);
    EXPECT_EQ(defaultStdinIsTerminal().value_or(true), false);
  }
  close(file);
}

}  // namespace
}  // namespace tovelin::cli
