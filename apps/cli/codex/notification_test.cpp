/*
 * Tests the notify hook's parser, the canonical JSON writer and the chaining of a previous
 * notifier. The parse tests build input through encodeNotification and check delivery, content,
 * title, ttl and idempotency key, including size limits and malformed text. The canonical tests
 * compare canonicalJSON output with the expected rewritten form. The ChainTest fixture puts a
 * temporary bin directory first on PATH and points NOTIFIER_OUT into it, so shell-script notifiers
 * report their arguments, working directory, descriptors or child pids through a file that the
 * test reads back.
 */
#include "codex/notification.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "testing/testing.h"

namespace tovelin::codex {
namespace {

using namespace std::chrono_literals;
using platform::Context;

const char kWarning[] = "previous Codex notifier failed; Tovelin delivery is still attempted";

// Fixes the thread and turn ids, so the key of every turn built here depends on them alone,
// whatever the message or directory.
std::string Turn(std::string message, std::string cwd = "/srv/app") {
  return encodeNotification(
      {"agent-turn-complete", "thread-1", "turn-1", std::move(cwd), std::move(message)});
}

TEST(ParseNotificationTest, ATurnOfAThreadIsDeliveredUnderItsOwnKey) {
  const std::string json = Turn("  Done.\n");
  EXPECT_EQ(json, R"({"type":"agent-turn-complete","thread-id":"thread-1","turn-id":"turn-1",)"
                  R"("cwd":"/srv/app","last-assistant-message":"  Done.\n"})");
  Result<Reply> got = ParseNotification(json, "7d");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->deliver);
  EXPECT_EQ(got->content, "  Done.\n");
  EXPECT_EQ(got->title, "Codex · app");
  EXPECT_EQ(got->ttl, "7d");
  // SHA-256 of "thread-1\nturn-1".
  EXPECT_EQ(got->idempotencyKey,
            "codex-87e44bb73c8a9e250a181c8b31726f82e2aedc782b0e881d4a1ace0b3e538de3");
  // Another message or directory for the same turn is still the same delivery.
  EXPECT_EQ(ParseNotification(Turn("Other", "/"), "")->idempotencyKey, got->idempotencyKey);
}

// Names match whatever their case, and of two names that map to the same field the later wins:
// "Last-Assistant-Message" is overwritten by "last-assistant-message". A null cwd leaves it empty,
// which gives the plain title, and an unknown member such as "extra" is skipped.
TEST(ParseNotificationTest, MembersAreMatchedLeniently) {
  Result<Reply> got = ParseNotification(
      R"({"TYPE":"agent-turn-complete","Last-Assistant-Message":"old","last-assistant-message":
          "new","cwd":null,"extra":{"x":[1]},"thread-id":"t","turn-id":"u"})",
      "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->content, "new");
  EXPECT_EQ(got->title, "Codex");
}

TEST(ParseNotificationTest, NothingToDeliver) {
  // The type must match exactly, so a trailing space fails. A message of only white space, U+3000
  // included, counts as blank. Even a bare null is accepted. Each case is a successful Reply with
  // deliver false, not an error.
  const std::string cases[] = {
      R"({"type":"agent-turn-complete ","last-assistant-message":"hi"})",
      R"({"type":"approval-requested","last-assistant-message":"hi"})",
      R"({"type":"agent-turn-complete","last-assistant-message":" \n\t\u3000"})",
      R"({"type":"agent-turn-complete"})",
      "{}",
      "null",
  };
  for (const std::string& json : cases) {
    Result<Reply> got = ParseNotification(json, "1h");
    ASSERT_TRUE(got) << json << ": " << got.error().Message();
    EXPECT_FALSE(got->deliver) << json;
  }
}

TEST(ParseNotificationTest, SizeLimitsAndMalformedInput) {
  // The braces take two bytes, so "{" + tooLongText + "}" is one byte over kMaxNotificationSize,
  // while the padded object in the case before it is exactly at the limit.
  const std::string tooLongText(kMaxNotificationSize + 1 - 2, ' ');
  // A reply of exactly kMaxReplySize bytes passes and one byte more fails. Empty text, a top-level
  // array, a number where a string member is expected, and text after the object are all refused
  // as invalid JSON.
  const struct {
    std::string json;
    std::string error;  // empty: delivered
  } cases[] = {
      {Turn(std::string(kMaxReplySize, 'x')), ""},
      {Turn(std::string(kMaxReplySize + 1, 'x')), "reply exceeds Tovelin's 1 MiB upload limit"},
      {"{" + std::string(kMaxNotificationSize - 2, ' ') + "}", ""},
      {"{" + tooLongText + "}", "Codex notification exceeds the supported size"},
      {"", "invalid Codex notification JSON"},
      {"[]", "invalid Codex notification JSON"},
      {R"({"type":"agent-turn-complete","turn-id":7})", "invalid Codex notification JSON"},
      {R"({"type":"agent-turn-complete"} {})", "invalid Codex notification JSON"},
  };
  for (const auto& c : cases) {
    Result<Reply> got = ParseNotification(c.json, "");
    if (c.error.empty()) {
      // Printing the size instead of the text keeps a multi-megabyte input out of the failure
      // output.
      EXPECT_TRUE(got) << c.json.size() << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.json.size();
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// The directory is cleaned first. A result of "/" or "." gives plain "Codex", as "//", "a/.." and
// "/.." show. Otherwise the text after the last slash is named, so "//a//b/../c//" gives "c" and
// "..", with no slash, names itself.
TEST(ParseNotificationTest, TitleNamesTheLastElementOfTheCleanedDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Codex"},
      {"/", "Codex"},
      {".", "Codex"},
      {"//", "Codex"},
      {"a/..", "Codex"},
      {"/..", "Codex"},
      {"/srv/app/.", "Codex · app"},
      {"/home/user/work/site/", "Codex · site"},
      {"//a//b/../c//", "Codex · c"},
      {"../x", "Codex · x"},
      {"..", "Codex · .."},
      {"/srv/my app", "Codex · my app"},
  };
  for (const auto& [cwd, title] : cases) {
    Result<Reply> got = ParseNotification(Turn("hi", cwd), "");
    ASSERT_TRUE(got) << cwd;
    EXPECT_EQ(got->title, title) << cwd;
  }
}

// With only the thread id present, the key hashes the canonical form of the whole notification. So
// a and b, which differ in member order and white space, get one key.
TEST(ParseNotificationTest, WithoutBothIDsTheWholeTextIsTheKey) {
  const std::string a =
      R"({"type":"agent-turn-complete","thread-id":"t","last-assistant-message":"hi"})";
  const std::string b =
      "{ \"last-assistant-message\" : \"hi\",\n  \"thread-id\":\"t\", \"type\":"
      "\"agent-turn-complete\" }";
  Result<Reply> first = ParseNotification(a, "");
  Result<Reply> second = ParseNotification(b, "");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->idempotencyKey, second->idempotencyKey);
  // SHA-256 of {"last-assistant-message":"hi","thread-id":"t","type":"agent-turn-complete"}.
  EXPECT_EQ(first->idempotencyKey,
            "codex-e93c7de85698b71ab8b4d77ae3f7bf6ac5a274cb5827c57e57e7dae3fbb566ef");
}

TEST(CanonicalJSONTest, GenericValuesWrittenAgain) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({ "b" : 1 , "a" : { "d":[ ], "c":{} } })", R"({"a":{"c":{},"d":[]},"b":1})"},
      // Equal names: the later wins; names differing in case are different members.
      {R"({"k":1,"K":2,"k":3})", R"({"K":2,"k":3})"},
      {"[1.0, -0.0, 0, 1e2, 2.50, 0.1, 1e-6, 1e-7, 1.5e-10, 1e20, 1e21, -1.25e+300]",
       "[1,-0,0,100,2.5,0.1,0.000001,1e-7,1.5e-10,100000000000000000000,1e+21,-1.25e+300]"},
      // "-0" is the same double as "-0.0".
      {"[-0, -0.0, 0, -0e0]", "[-0,-0,0,-0]"},
      // Integers travel as doubles: beyond 2^53 they round.
      {"[9007199254740993, 12345678901234567890, -9223372036854775808]",
       "[9007199254740992,12345678901234567000,-9223372036854776000]"},
      {R"(["<a> & b", "\u2028", "\u00e9\t\"\\/"])",
       R"(["\u003ca\u003e \u0026 b","\u2028","é\t\"\\/"])"},
      {"\"\xff\"", "\"\xef\xbf\xbd\""},
      {"true", "true"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalJSON(in), want) << in;
}

class ChainTest : public ::testing::Test {
 protected:
  // A notifier script in a directory that is put first on PATH.
  std::string Notifier(const std::string& name, const std::string& body) {
    const std::string path = bin / name;
    testing::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0700);
    return path;
  }
  // Waits for a file that a child writes, for as long as the test is allowed to run.
  std::string AwaitFile(const std::string& path) {
    // Waits for content, not just existence, so a file that is created but not yet written is not
    // read. There is no timeout here.
    while (!testing::Exists(path) || testing::ReadFile(path).empty()) {
      std::this_thread::sleep_for(10ms);
    }
    return testing::ReadFile(path);
  }
  // The state field follows the last ')' of the command name in /proc/<pid>/stat, so a name that
  // contains parentheses does no harm. A zombie ("Z") counts as gone, and so does a process whose
  // stat file cannot be read.
  static bool Gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    return line.substr(line.rfind(')') + 2, 1) == "Z";
  }
  testing::TempDir bin;
  // A bare name such as "notify-me" resolves to the scripts in bin, and the system directories
  // stay on PATH for sh, printf, tr and mv.
  testing::EnvVar path{"PATH", bin.path() + ":/usr/bin:/bin"};
  testing::EnvVar out{"NOTIFIER_OUT", bin / "out"};
};

TEST_F(ChainTest, NoPreviousNotifierRunsNothing) {
  EXPECT_FALSE(Chain(Context::Background(), {}, "{}"));
}

TEST_F(ChainTest, RunsTheProgramWithItsArgumentsAndTheNotification) {
  // The script writes its argument count, each argument, its working directory and the targets of
  // descriptors 0 to 2 to a temporary file. It then renames that file, so the test never reads a
  // partial result.
  Notifier("notify-me",
           R"sh(printf '%s|' "$#" "$@" "$(pwd)" >"$NOTIFIER_OUT.tmp"
              readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 |
                tr '\n' ' ' >>"$NOTIFIER_OUT.tmp"
              mv "$NOTIFIER_OUT.tmp" "$NOTIFIER_OUT")sh");
  // What a shell would run stays text: the notifier is started without one.
  const std::string marker = bin / "ran";
  // The JSON holds substitutions, backticks, separators, a pipe, ${IFS} and a redirection that
  // would each create marker if a shell read the argument. The final check expects marker never to
  // exist.
  const std::string json = std::string(R"({"type":"agent-turn-complete","a b":"$HOME;'",)") +
                           "\n\"c\":\"$(touch " + marker + ")`touch " + marker + "`;touch " +
                           marker + " | touch${IFS}" + marker + R"(&\"#>)" + marker + "\"}";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A bare name is found on PATH. A full path keeps its extra arguments as given, one with a space
  // and one empty, and the JSON is appended last.
  const struct {
    std::vector<std::string> previous;
    std::string args;
  } cases[] = {
      {{"notify-me"}, "1|" + json + "|"},
      {{bin / "notify-me", "--flag", "two words", ""}, "4|--flag|two words||" + json + "|"},
  };
  for (const auto& c : cases) {
    std::remove((bin / "out").c_str());
    EXPECT_FALSE(Chain(Context::Background(), c.previous, json)) << c.previous[0];
    // The notifier runs in the test's own working directory with all three standard descriptors on
    // /dev/null.
    EXPECT_EQ(testing::ReadFile(bin / "out"), c.args + cwd + "|/dev/null /dev/null /dev/null ");
  }
  EXPECT_FALSE(testing::Exists(marker));
}

TEST_F(ChainTest, AnyFailureOfTheNotifierIsOneWarning) {
  Notifier("fails", "exit 1");
  Notifier("dies", "kill -KILL $$");
  testing::WriteFile(bin / "not-executable", "#!/bin/sh\nexit 0\n", 0600);
  // A nonzero exit, death by SIGKILL, a file without execute permission, a path or name that does
  // not exist, and "./fails" all give the same warning. "./fails" fails because it is looked up
  // from the working directory, not from bin.
  const std::vector<std::string> cases[] = {
      {"fails"}, {"dies"}, {"not-executable"}, {bin / "missing"}, {"missing"}, {"./fails"},
  };
  for (const auto& previous : cases) {
    EXPECT_EQ(Chain(Context::Background(), previous, "{}").Message(), kWarning) << previous[0];
  }
}

TEST_F(ChainTest, ANotifierPastItsLimitIsKilledWithWhatItStarted) {
  // Lowers the limit to one second, so the timeout fires well before the script's five-second
  // sleep ends.
  testing::Swap<std::chrono::milliseconds> limit(previousNotifierLimit, 1s);
  // Had the limit been ignored, the notifier would end well, after five seconds.
  Notifier("slow", R"(sleep 60 & echo $! >"$NOTIFIER_OUT"; sleep 5; exit 0)");
  EXPECT_EQ(Chain(Context::Background(), {"slow"}, "{}").Message(), kWarning);
  // The out file exists only if the script reached its echo before it was killed.
  ASSERT_TRUE(testing::Exists(bin / "out")) << "the notifier did not get going in time";
  // This pid is the background sleep, a grandchild of Chain. The loop below checks that the
  // timeout kills it together with the script.
  const pid_t grandchild = std::stoi(testing::ReadFile(bin / "out"));
  // The kill is sent before Chain returns; dying takes the scheduler a moment.
  for (int i = 0; i < 1000 && !Gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Gone(grandchild));
  // Makes sure the sleep cannot outlive the test if the check failed.
  kill(grandchild, SIGKILL);
}

TEST_F(ChainTest, WhatTheNotifierLeavesBehindIsNotWaitedFor) {
  // The background sleep has its descriptors on /dev/null, and the script exits right away. Chain
  // succeeds without waiting, and the sleep is still alive afterwards.
  Notifier("forks", R"(sleep 30 </dev/null >/dev/null 2>&1 & echo $! >"$NOTIFIER_OUT")");
  EXPECT_FALSE(Chain(Context::Background(), {"forks"}, "{}"));
  const pid_t grandchild = std::stoi(testing::ReadFile(bin / "out"));
  EXPECT_FALSE(Gone(grandchild));
  kill(grandchild, SIGKILL);
}

TEST_F(ChainTest, TheCallersContextEndsItEarlier) {
  // With the limit at one hour, only the caller's context can stop the five-second script.
  testing::Swap<std::chrono::milliseconds> limit(previousNotifierLimit, 1h);
  Notifier("slow", R"(echo started >"$NOTIFIER_OUT"; sleep 5; exit 0)");
  {
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 200ms);
    EXPECT_EQ(Chain(ctx, {"slow"}, "{}").Message(), kWarning);
  }
  std::remove((bin / "out").c_str());
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  // Cancels only after the script has written its file, so the cancel arrives while the notifier
  // is running.
  std::thread interrupt([&, cancel = cancel] {
    AwaitFile(bin / "out");
    cancel();
  });
  EXPECT_EQ(Chain(ctx, {"slow"}, "{}").Message(), kWarning);
  interrupt.join();
  // A caller that has already given up starts nothing.
  std::remove((bin / "out").c_str());
  // ctx is already cancelled, so Chain returns the warning without starting the script, and out is
  // never written.
  EXPECT_EQ(Chain(ctx, {"slow"}, "{}").Message(), kWarning);
  EXPECT_FALSE(testing::Exists(bin / "out"));
}

}  // namespace
}  // namespace tovelin::codex
