// Codex Stop hooks for twenty turns started at the same moment, with `send` and `auth status`
// among them, while every stored access token is due (the sandbox's access tokens live five
// seconds, and each refresh rotates the refresh token): every turn is uploaded exactly once or
// fails with the lock's documented time-out, the rotated refresh token is never lost, no
// process keeps the configuration lock, and a repeated Stop event of a delivered turn gives
// back the same document.
#include <latch>
#include <regex>
#include <thread>

#include "cmd/sandbox_e2e.h"
#include "platform/digest.h"

namespace tovelin {
namespace {

constexpr int kTurns = 20;
const char kLockBusy[] = "Error: another Tovelin CLI command is active; retry when it finishes\n";
const char kLockTimedOut[] = "Error: Tovelin credential lock timed out; retry this notification\n";

struct Invocation {
  std::vector<std::string> args;
  std::optional<std::string> input;
};

std::string StopEvent(int turn) {
  platform::json::Writer w;
  w.BeginObject().Member("hook_event_name", "Stop").Member("session_id", "session");
  w.Member("turn_id", "turn-" + std::to_string(turn)).Member("cwd", "/work/app");
  w.Member("last_assistant_message", "Reply of turn " + std::to_string(turn) + ".").EndObject();
  return w.str();
}

std::string TurnKey(int turn) {
  return "codex-" + platform::Sha256Hex("session\nturn-" + std::to_string(turn));
}

class ConcurrentHooksE2E : public SandboxE2E {
 protected:
  std::map<std::string, std::optional<std::string>> CodexEnv() {
    auto env = Env();
    env["CODEX_HOME"] = home / "codex";
    return env;
  }
  // Starts all invocations at one moment, each from a thread of its own; results in order.
  std::vector<ProcessResult> RunTogether(const std::vector<Invocation>& all) {
    std::vector<ProcessResult> results(all.size());
    std::latch start(static_cast<std::ptrdiff_t>(all.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < all.size(); ++i) {
      threads.emplace_back([&, i] {
        std::vector<std::string> argv = all[i].args;
        argv.insert(argv.begin(), TOVELIN_SANDBOXED_CLI);
        testing::ProcessOptions options{.env = CodexEnv(), .input = all[i].input};
        start.arrive_and_wait();
        results[i] = testing::Run(argv, options);
      });
    }
    for (std::thread& t : threads) t.join();
    return results;
  }

  // The sandbox's documents by idempotency key.
  std::map<std::string, int> DocumentsPerKey(Sandbox& sandbox) {
    std::string list = sandbox.Get("/_sandbox/documents").body;
    auto parsed = platform::json::Parse(list);
    EXPECT_TRUE(parsed) << list;
    std::map<std::string, int> out;
    for (const auto& item : parsed.value_or(platform::json::Value{}).items) {
      ++out[item.Find("idempotencyKey")->text];
    }
    return out;
  }
};

TEST_F(ConcurrentHooksE2E, SimultaneousStopHooksDeliverEachTurnOnceAndKeepTheRefreshToken) {
  Sandbox sandbox({"--approve", "auto", "--access-ttl", "5"});
  DeviceLogin(sandbox, "file");
  ProcessResult installed =
      testing::Run({TOVELIN_SANDBOXED_CLI, "hooks", "codex", "install"}, {.env = CodexEnv()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::optional<client::Config> before = Stored("file");
  ASSERT_TRUE(before);

  std::vector<Invocation> invocations;
  for (int turn = 0; turn < kTurns; ++turn) {
    invocations.push_back({{"hooks", "codex", "stop"}, StopEvent(turn)});
    if (turn % 7 == 3) {
      invocations.push_back({{"send", "--stdin"}, "sent among the hooks\n"});
      invocations.push_back({{"auth", "status"}, std::nullopt});
    }
  }
  // The second round repeats every Stop event of the first.
  std::map<int, std::string> delivered;  // turn → document URL
  int sent = 0;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ProcessResult> results = RunTogether(invocations);
    int turn = 0;
    for (size_t i = 0; i < invocations.size(); ++i) {
      const ProcessResult& r = results[i];
      const std::string& command = invocations[i].args[0];
      if (command == "hooks") {
        EXPECT_EQ(r.out, "{}\n");
        std::smatch m;
        if (r.status == 0 &&
            std::regex_match(r.err, m, std::regex("Saved Codex reply: (http[^\n]+)\n"))) {
          if (delivered.contains(turn)) {
            EXPECT_EQ(m[1].str(), delivered[turn]) << "turn " << turn << " got a second document";
          }
          delivered[turn] = m[1].str();
        } else {
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(r.err, kLockTimedOut) << "turn " << turn;
        }
        ++turn;
      } else if (r.status == 0) {
        sent += command == "send";
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kLockBusy) << command;
      }
    }
  }

  EXPECT_FALSE(delivered.empty()) << "no hook ever got the lock";
  std::map<std::string, int> documents = DocumentsPerKey(sandbox);
  int hookDocuments = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    EXPECT_EQ(documents[TurnKey(turn)], delivered.contains(turn) ? 1 : 0) << "turn " << turn;
    hookDocuments += documents[TurnKey(turn)];
  }
  int all = 0;
  for (const auto& [key, n] : documents) all += n;
  EXPECT_EQ(all - hookDocuments, sent) << "each successful send made one document";

  // Nobody holds the lock now: a command that does not wait takes it.
  ProcessResult status = Run({"auth", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  // The refresh token was rotated under the hooks, and the saved one is the live one.
  std::optional<client::Config> after = Stored("file");
  ASSERT_TRUE(after);
  EXPECT_NE(after->RefreshToken, before->RefreshToken);
  EXPECT_FALSE(sandbox.Active(before->RefreshToken));
  EXPECT_TRUE(sandbox.Active(after->RefreshToken));
  ProcessResult send = testing::Run({TOVELIN_SANDBOXED_CLI, "send", "--stdin"},
                                    {.env = Env(), .input = "after the hooks\n"});
  EXPECT_EQ(send.status, 0) << send.err;
}

}  // namespace
}  // namespace tovelin
