/*
 * Runs real shell commands through RunProcess to check stdin feeding, separate stdout and stderr,
 * exit codes, the output cap, a child that ignores its input and the deadline kill. Also checks
 * that LookPath takes only absolute PATH entries holding executable files.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "testing/testing.h"

namespace tovelin::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, FeedsInputAndCollectsBothStreams) {
  auto run = RunProcess({{"sh", "-c", "tr a-z A-Z; echo oops >&2; exit 3"}, "hello"});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitStatus, 3);
  EXPECT_EQ(run->out, "HELLO");
  EXPECT_EQ(run->err, "oops\n");
  EXPECT_FALSE(run->timedOut);
}

TEST(RunProcess, OutputPastTheLimitIsDroppedAndFlagged) {
  ProcessSpec spec{{"sh", "-c", "head -c 5000 /dev/zero"}};
  spec.outputLimit = 4096;
  auto run = RunProcess(spec);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), 4096u);
  EXPECT_TRUE(run->outputExceeded);
}

TEST(RunProcess, AChildThatIgnoresItsInputIsAnExitNotADeath) {
  // As in the program itself, a closed pipe is an error of the write.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // true exits without reading the 1 MiB input. With SIGPIPE ignored, the failing write just
  // closes the pipe, so the run still reports exit 0.
  auto run = RunProcess({{"true"}, std::string(1 << 20, 'x')});
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitStatus, 0);
}

TEST(RunProcess, ADeadlineKillsTheChildAndWhatItStarted) {
  // The background sleep keeps the output pipes open after the shell closes its own copies.
  // Reading therefore runs into the 200 ms deadline and the group kill follows, and a timed-out
  // run reports -1.
  ProcessSpec spec{{"sh", "-c", "sleep 299 & exec 1>&- 2>&-; sleep 299"}};
  spec.timeout = 200ms;
  auto run = RunProcess(spec);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timedOut);
  EXPECT_EQ(run->exitStatus, -1);
}

TEST(LookPath, SkipsRelativeEntriesAndNeedsExecutables) {
  testing::TempDir dir;
  testing::WriteFile(dir / "tool", "#!/bin/sh\n", 0755);
  testing::WriteFile(dir / "plain", "", 0644);
  {
    testing::EnvVar path("PATH", "relative:" + dir.path());
    EXPECT_EQ(LookPath("tool"), dir / "tool");
    EXPECT_EQ(LookPath("plain"), "");
  }
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  testing::EnvVar path("PATH", ":.:relative");
  EXPECT_EQ(LookPath("tool"), "") << "never the current directory";
  auto run = RunProcess({{"tool"}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "exec tool: no such file or directory");
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
}  // namespace tovelin::platform
