// The hooks handler with the operations it reaches replaced; the real program against the
// sandbox service is exercised in the end-to-end tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/commands.h"
#include "cmd/hook_simulation.h"
#include "cmd/operations.h"
#include "testing/testing.h"

namespace tovelin::cli {
namespace {

using client::Config;
using client::UploadResponse;
using testing::Swap;
namespace errors = platform::errors;

using SendResult = Result<UploadResponse>;

// Builds a Stop-era state: the stop command, no previous notifier, no replaced assignment, and the
// given retention and plan preference.
codex::State stopState(std::string ttl = "1d", bool plans = false) {
  return codex::State{{"/usr/bin/lumora-tovelin", "hooks", "codex", "stop"}, {}, "", ttl, plans};
}

// Runs runHooks in-process with each operation it reaches replaced by a fake. Each fake appends a
// line to calls and returns the matching fixture field (loaded, state, parsed, answer or
// chainError). A test sets those fields first, then checks both the order of the calls and what
// was printed.
class HooksCommand : public ::testing::Test {
 protected:
  Error Hooks(Args args) { return runHooks(args, out, err); }

  // Signed in with both tokens. The install test blanks them to check the login requirement.
  Result<Config> loaded = Config{"file", "https://tovelin.example", "c1", "at", "rt"};
  // A default LoadedState acts as "not installed": stop falls back to defaults, and test refuses
  // to run.
  Result<codex::LoadedState> state = codex::LoadedState{};
  // The reply every parser fake returns. Its own ttl and key, not the state's, are what reach the
  // send fake.
  Result<codex::Reply> parsed = codex::Reply{"reply", "Codex", "1d", "codex-k", true};
  SendResult answer = UploadResponse{"d1", "Codex", "", "", 86400, "https://t.example/d/d1", ""};
  Error chainError;
  std::vector<std::string> calls;
  // Default standard input is a minimal Stop event, which appears verbatim in the stop fake's call
  // line.
  std::istringstream input{R"({"hook_event_name":"Stop"})"};
  std::ostringstream out, err;

  Swap<std::istream*> stdinSwap{stdinReader(), &input};
  // A fixed Codex home and executable path, which show up in the state, install and uninstall call
  // lines.
  Swap<std::function<Result<std::string>()>> home{ops().CodexHome,
                                                  [] { return std::string("/home/u/.codex"); }};
  Swap<std::function<Result<std::string>()>> exe{
      ops().executablePath, [] { return std::string("/opt/bin/lumora-tovelin"); }};
  Swap<std::function<Result<Config>()>> load{ops().LoadConfig, [this] {
                                               calls.push_back("load");
                                               return loaded;
                                             }};
  // Never fails. In the install test, the logged-out refusal happens after load and before any
  // call to this fake is recorded.
  Swap<std::function<Error(const Config&)>> preflight{ops().PreflightCredentials,
                                                      [this](const Config&) {
                                                        calls.push_back("preflight");
                                                        return Error();
                                                      }};
  Swap<std::function<Result<codex::LoadedState>(const std::string&)>> loadState{
      ops().LoadState, [this](const std::string& h) {
        calls.push_back("state " + h);
        return state;
      }};
  // Records the plan preference as one of three values, so a test can tell an omitted flag from an
  // explicit false.
  Swap<std::function<Error(const std::string&, const std::string&, const std::string&,
                           std::optional<bool>)>>
      install{ops().Install, [this](const std::string& h, const std::string& path,
                                    const std::string& ttl, std::optional<bool> plans) {
                calls.push_back("install " + h + " " + path + " [" + ttl + "] " +
                                (plans ? (*plans ? "plans" : "no-plans") : "unset"));
                return Error();
              }};
  Swap<std::function<Error(const std::string&)>> uninstall{
      ops().Uninstall, [this](const std::string& h) {
        calls.push_back("uninstall " + h);
        return Error();
      }};
  // Writes a warning when given a stream. This shows which stream the handler passes for parser
  // warnings and that the warning precedes the saved line.
  Swap<std::function<Result<codex::Reply>(std::string_view, std::string_view, bool,
                                          std::ostream*)>>
      parseStop{ops().ParseStop,
                [this](std::string_view in, std::string_view ttl, bool plans, std::ostream* w) {
                  calls.push_back("stop " + std::string(in) + " " + std::string(ttl) +
                                  (plans ? " plans" : " no-plans"));
                  if (w != nullptr) *w << "warned\n";
                  return parsed;
                }};
  Swap<std::function<Result<codex::Reply>(std::string_view, std::string_view)>> parseNotify{
      ops().ParseNotification, [this](std::string_view in, std::string_view ttl) {
        calls.push_back("notification " + std::string(in) + " " + std::string(ttl));
        return parsed;
      }};
  // Returns chainError, so a test can make the previous notifier fail without stopping delivery.
  Swap<std::function<Error(const platform::Context&, const std::vector<std::string>&,
                           const std::string&)>>
      chain{ops().Chain,
            [this](const platform::Context&, const std::vector<std::string>& previous,
                   const std::string& arg) {
              calls.push_back("chain " + std::to_string(previous.size()) + " " + arg);
              return chainError;
            }};
  Swap<std::function<SendResult(const platform::Context&, std::string_view, std::string_view,
                                std::string_view, std::string_view)>>
      send{ops().SendNotification,
           [this](const platform::Context&, std::string_view content, std::string_view title,
                  std::string_view ttl, std::string_view key) {
             calls.push_back("send " + std::string(content) + " [" + std::string(title) + "] " +
                             std::string(ttl) + " " + std::string(key));
             return answer;
           }};
};

// Every malformed invocation must fail with its exact message, and none may reach the installer. A
// recorded call starting with "install" would show that one did. A ttl outside 1h, 1d, 3d and 7d
// is refused here, before install.
TEST_F(HooksCommand, ArgumentRules) {
  struct Case {
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "usage: lumora-tovelin hooks codex install|stop|notify|test|uninstall"},
      {{"codex"}, "usage: lumora-tovelin hooks codex install|stop|notify|test|uninstall"},
      {{"claude", "stop"}, "usage: lumora-tovelin hooks codex install|stop|notify|test|uninstall"},
      {{"codex", "start"}, "unknown Codex hook command; use install, stop, test, or uninstall"},
      {{"codex", "stop", "x"},
       "stop reads one JSON object from standard input; it takes no arguments"},
      {{"codex", "notify"}, "notify requires one JSON argument from Codex"},
      {{"codex", "notify", "{}", "{}"}, "notify requires one JSON argument from Codex"},
      {{"codex", "install", "now"}, "install takes no positional arguments"},
      {{"codex", "install", "--ttl", "2d"}, "ttl must be one of: 1h, 1d, 3d, 7d"},
      {{"codex", "test", "x"}, "test takes no positional arguments"},
      {{"codex", "uninstall", "x"}, "uninstall takes no arguments"},
  };
  for (const Case& c : cases) {
    calls.clear();
    Error e = Hooks(c.args);
    ASSERT_TRUE(e) << ::testing::PrintToString(c.args);
    EXPECT_EQ(e.Message(), c.message) << ::testing::PrintToString(c.args);
    for (const std::string& call : calls) {
      EXPECT_EQ(call.rfind("install", 0), std::string::npos) << call;
    }
  }
}

TEST_F(HooksCommand, StopDeliversWithTheStatePreferencesAndAnswersWithAnEmptyObject) {
  // The installed state holds 1d with plans off, and those reach ParseStop. The send line instead
  // carries the reply's own 1d and codex-k.
  state = codex::LoadedState{stopState("1d", false), true};
  ASSERT_FALSE(Hooks({"codex", "stop"}));
  EXPECT_EQ(out.str(), "{}\n");
  // Stop's standard output holds only {}. Both the parser's warning and the saved link go to
  // standard error.
  EXPECT_EQ(err.str(), "warned\nSaved Codex reply: https://t.example/d/d1\n");
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "state /home/u/.codex", R"(stop {"hook_event_name":"Stop"} 1d no-plans)",
                       "send reply [Codex] 1d codex-k"}));
}

TEST_F(HooksCommand, StopAnswersWithAnEmptyObjectOnEveryPath) {
  // Without state: defaults. Nothing to deliver: success without an upload.
  parsed = codex::Reply{};
  ASSERT_FALSE(Hooks({"codex", "stop"}));
  // With no installation, the parser gets the defaults: 3d with plans on.
  EXPECT_EQ(calls.at(1), R"(stop {"hook_event_name":"Stop"} 3d plans)");
  EXPECT_EQ(calls.size(), 2u);

  // Case 0 fails loading the state, case 1 fails parsing and case 2 fails the upload. Each returns
  // an error, yet standard output is still {} every time.
  for (int failing = 0; failing < 3; ++failing) {
    out.str("");
    parsed = codex::Reply{"reply", "Codex", "3d", "k", true};
    state = codex::LoadedState{};
    answer = UploadResponse{};
    if (failing == 0) state = platform::Fail(errors::New("invalid Tovelin hook retention"));
    if (failing == 1) parsed = platform::Fail(errors::New("invalid Codex Stop hook JSON"));
    if (failing == 2) answer = platform::Fail(errors::New("upload refused"));
    EXPECT_TRUE(Hooks({"codex", "stop"}));
    EXPECT_EQ(out.str(), "{}\n") << failing;
  }
  out.str("");
  // Even an argument error on stop prints {}.
  EXPECT_TRUE(Hooks({"codex", "stop", "extra"}));
  EXPECT_EQ(out.str(), "{}\n");
}

TEST_F(HooksCommand, StopPassesAnOversizedInputOnToBeRefused) {
  // The input runs 100 bytes past the limit. The handler passes on only kMaxHookInputSize + 1
  // bytes, one more than the limit, so the parser can tell the input is oversized. Hooks succeeds
  // here only because this fake returns an empty reply.
  std::istringstream big(std::string(codex::kMaxHookInputSize + 100, 'x'));
  Swap<std::istream*> bigInput{stdinReader(), &big};
  std::string seen;
  Swap<std::function<Result<codex::Reply>(std::string_view, std::string_view, bool,
                                          std::ostream*)>>
      sized{ops().ParseStop, [&](std::string_view in, std::string_view, bool, std::ostream*) {
              seen = in;
              return Result<codex::Reply>(codex::Reply{});
            }};
  ASSERT_FALSE(Hooks({"codex", "stop"}));
  EXPECT_EQ(seen.size(), codex::kMaxHookInputSize + 1);
}

TEST_F(HooksCommand, NotifyChainsThePreviousNotifierThenDelivers) {
  // A notify-era state: the CLI's notify command, one previous notifier, the assignment line it
  // replaced, and a 7d retention.
  codex::State legacy{{"/usr/bin/lumora-tovelin", "hooks", "codex", "notify"},
                      {"notify-send"}, "notify = [\"notify-send\"]", "7d", true};
  state = codex::LoadedState{legacy, true};
  chainError = errors::New("previous Codex notifier failed; Tovelin delivery is still attempted");
  ASSERT_FALSE(Hooks({"codex", "notify", "{\"type\":\"x\"}"}));
  // The order is: load the state, parse the notification with the state's 7d, chain the one
  // previous notifier with the raw argument, then send. The chain error is printed to standard
  // error but not returned, and the saved link goes to standard output.
  EXPECT_EQ(calls, (std::vector<std::string>{"state /home/u/.codex",
                                             "notification {\"type\":\"x\"} 7d",
                                             "chain 1 {\"type\":\"x\"}",
                                             "send reply [Codex] 1d codex-k"}));
  EXPECT_EQ(err.str(), "previous Codex notifier failed; Tovelin delivery is still attempted\n");
  EXPECT_EQ(out.str(), "Saved Codex reply: https://t.example/d/d1\n");
}

TEST_F(HooksCommand, NotifyUnderAStopInstallationDoesNothing) {
  // The state's command ends in stop, so notify returns right after loading the state and never
  // parses even an invalid argument.
  state = codex::LoadedState{stopState(), true};
  ASSERT_FALSE(Hooks({"codex", "notify", "not json"}));
  EXPECT_EQ(calls, std::vector<std::string>{"state /home/u/.codex"});
  EXPECT_EQ(out.str(), "");
}

TEST_F(HooksCommand, NotifyWithABadArgumentDoesNotRunThePreviousNotifier) {
  state = codex::LoadedState{
      codex::State{{"/x", "hooks", "codex", "notify"}, {"prev"}, "", "3d", true}, true};
  parsed = platform::Fail(errors::New("invalid Codex notification JSON"));
  Error e = Hooks({"codex", "notify", "nope"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "invalid Codex notification JSON");
  // Only the state and notification calls are recorded: a bad argument stops the run before the
  // previous notifier runs or anything is sent.
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(HooksCommand, InstallRequiresASignedInUserAndPassesThePlanPreferenceOnlyWhenGiven) {
  // With no tokens, install fails right after loading the settings.
  loaded = Config{"file", "https://tovelin.example", "c1", "", ""};
  Error e = Hooks({"codex", "install"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "log in to Tovelin before installing the hook");
  EXPECT_EQ(calls, std::vector<std::string>{"load"});

  // A refresh token alone, with an empty access token, is enough to install.
  loaded = Config{"file", "https://tovelin.example", "c1", "", "rt"};
  // An omitted --ttl becomes 3d and an omitted plan flag stays unset. The =value form and the
  // single-dash form are both accepted.
  const std::pair<Args, std::string> cases[] = {
      {{}, "[3d] unset"},
      {{"--ttl", "1h", "--upload-plans=false"}, "[1h] no-plans"},
      {{"-upload-plans", "--ttl=7d"}, "[7d] plans"},
      {{"--ttl", " 1h"}, "[ 1h] unset"},  // passed on as given; the installer refuses it
  };
  for (const auto& [args, expected] : cases) {
    calls.clear();
    out.str("");
    Args full{"codex", "install"};
    full.insert(full.end(), args.begin(), args.end());
    ASSERT_FALSE(Hooks(full));
    // The path passed to install is the fake executable path, not this test binary's.
    EXPECT_EQ(calls.back(), "install /home/u/.codex /opt/bin/lumora-tovelin " + expected);
    EXPECT_EQ(out.str(),
              "Tovelin Stop hook installed. Restart Codex and review/trust the new hook to "
              "enable delivery.\nRun `lumora-tovelin hooks codex test` for a local simulation, "
              "or add --upload for a real test document.\n");
  }
}

TEST_F(HooksCommand, UninstallPrintsTheRemovalLine) {
  ASSERT_FALSE(Hooks({"codex", "uninstall"}));
  EXPECT_EQ(calls, std::vector<std::string>{"uninstall /home/u/.codex"});
  EXPECT_EQ(out.str(), "Tovelin hook removed. Restart Codex to load the updated configuration.\n");
}

// The simulation runs the real Stop parser and transcript reader.
class HookSimulation : public HooksCommand {
 protected:
  // Puts the real codex::ParseStop back in place of the fake, so the simulation reads the
  // transcript it generates. The other fakes, including send, stay in place.
  Swap<std::function<Result<codex::Reply>(std::string_view, std::string_view, bool,
                                          std::ostream*)>>
      realStop{ops().ParseStop, codex::ParseStop};
};

TEST_F(HookSimulation, TestRequiresAnInstallation) {
  // The fixture's default state counts as no installation.
  Error e = Hooks({"codex", "test"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "install the Tovelin Codex hook first");
}

TEST_F(HookSimulation, RendersThePlanOrTheSuppliedReplyAndLeavesNoFile) {
  testing::TempDir tmp;
  // TMPDIR points at a fresh directory, so the emptiness check at the end shows that the
  // simulation removed its temporary files.
  testing::EnvVar tmpdir("TMPDIR", tmp.path());
  for (bool plans : {true, false}) {
    // Called directly for both plan preferences. The Test plan section appears only with plans on,
    // while the title, the ttl and the codex- key prefix come through in both cases.
    Result<codex::Reply> reply = simulateCodexHook("7d", plans);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->content,
              plans ? "# Codex Tovelin hook test\n\nMarkdown **forwarding** works.\n"
                      "\n## Test plan\n\n- Read this reply in Tovelin.\n"
                    : "# Codex Tovelin hook test\n\nMarkdown **forwarding** works.\n");
    EXPECT_EQ(reply->title, "Codex");
    EXPECT_EQ(reply->ttl, "7d");
    EXPECT_EQ(reply->idempotencyKey.rfind("codex-", 0), 0u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // Runs through the command with an installed 7d state. With --upload, the simulated content goes
  // through the send fake and the fake's URL is printed.
  state = codex::LoadedState{stopState("7d", true), true};
  ASSERT_FALSE(Hooks({"codex", "test"}));
  EXPECT_EQ(out.str(), "Local simulation passed. No upload or previous notifier was invoked.\n");
  out.str("");
  ASSERT_FALSE(Hooks({"codex", "test", "--upload"}));
  EXPECT_EQ(out.str(), "Test document: https://t.example/d/d1\n");
  EXPECT_EQ(calls.back().rfind("send # Codex Tovelin hook test", 0), 0u);
}

TEST_F(HookSimulation, ARelativeTemporaryDirectoryFailsThePlanRecovery) {
  testing::TempDir tmp;
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // A relative TMPDIR, resolved against the temporary working directory, must make the plan
  // recovery fail.
  testing::EnvVar tmpdir("TMPDIR", ".");
  state = codex::LoadedState{stopState("3d", true), true};
  Error e = Hooks({"codex", "test"});
  // The working directory is restored before the ASSERT, because a failing ASSERT returns early
  // and would leave the process inside the temporary directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(e);
  // Only a generic message is returned, and the directory is left empty.
  EXPECT_EQ(e.Message(), "Tovelin hook simulation failed");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tovelin::cli
