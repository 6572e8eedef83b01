/*
 * Tests the configuration lock against a temporary XDG_CONFIG_HOME. It covers the modes set on
 * first use, busy results while a second process holds the lock, and release when that process
 * exits or is killed. It also covers the waiting form's timeout and cancellation, and the refusal
 * of a symlinked lock file.
 */
#include "client/config_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "privatefile/privatefile.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using namespace std::chrono_literals;
using platform::errors::Is;

class ConfigLockTest : public ::testing::Test {
 protected:
  std::string dir() { return tmp / "lumora-tovelin"; }
  std::string lockFile() { return dir() + "/auth.lock"; }
  // A second real process of the client holding the lock.
  std::unique_ptr<testing::Child> StartHolder() {
    // The program named by TOVELIN_LOCK_HOLDER prints "locked" once it holds the lock and keeps it
    // until its input is closed; reading that line first makes sure the lock is already taken when
    // the test goes on.
    auto child = std::make_unique<testing::Child>(std::vector<std::string>{TOVELIN_LOCK_HOLDER});
    EXPECT_EQ(child->ReadLine(), "locked");
    return child;
  }
  testing::TempDir tmp;
  testing::EnvVar xdg{"XDG_CONFIG_HOME", tmp.path()};
};

TEST_F(ConfigLockTest, FirstUseCreatesThePrivateDirectoryAndAnEmptyLockFile) {
  // Under umask 022 a file made with default modes would be 0644 and a directory 0755, so seeing
  // 0600 and 0700 shows the modes are set explicitly.
  mode_t old = umask(022);
  {
    auto lock = LockConfig();
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_EQ(testing::Mode(dir()), 0700u);
    EXPECT_EQ(testing::Mode(lockFile()), 0600u);
    EXPECT_EQ(testing::ReadFile(lockFile()), "");
    // Not re-entrant within a process.
    EXPECT_TRUE(Is(LockConfig().error(), ErrLockBusy));
    lock->Release();
    lock->Release();  // a second release does nothing
    EXPECT_TRUE(LockConfig());
  }
  umask(old);
  // Releasing ends the lock but leaves the empty file in place.
  EXPECT_TRUE(testing::Exists(lockFile()));
}

TEST_F(ConfigLockTest, AnotherProcessMakesItBusyUntilItLetsGo) {
  auto holder = StartHolder();
  auto busy = LockConfig();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrLockBusy));
  EXPECT_EQ(busy.error().Message(),
            "another Tovelin CLI command is active; retry when it finishes");

  // The waiting form succeeds shortly after the holder ends.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    holder->CloseInput();
  });
  auto start = platform::Clock::now();
  auto waited = LockConfigContext(platform::Context::Background());
  release.join();
  ASSERT_TRUE(waited) << waited.error().Message();
  // The holder lets go after 300 ms, far inside the 10-second limit, so the wait ends with a
  // successful retry and not with the timeout.
  EXPECT_LT(platform::Clock::now() - start, 5s);
  EXPECT_EQ(holder->Wait(), 0);
}

TEST_F(ConfigLockTest, AKilledHolderFreesTheLockAtOnce) {
  auto holder = StartHolder();
  ASSERT_TRUE(Is(LockConfig().error(), ErrLockBusy));
  holder->Kill(SIGKILL);
  // A process ended by a signal reports 128 plus the signal number, 137 for SIGKILL; the next
  // LockConfig succeeds even though the holder did no cleanup.
  EXPECT_EQ(holder->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(LockConfig());
  EXPECT_TRUE(testing::Exists(lockFile()));
}

TEST_F(ConfigLockTest, WaitingEndsWithTheTimeoutMessage) {
  auto holder = StartHolder();
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(250ms);
    c();
  });
  auto cancelled = LockConfigContext(ctx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(),
            "Tovelin credential lock timed out; retry this notification");

  auto start = platform::Clock::now();
  auto timedOut = LockConfigContext(platform::Context::Background());
  auto waited = platform::Clock::now() - start;
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(),
            "Tovelin credential lock timed out; retry this notification");
  // With nothing cancelling it, the wait runs to the 10-second limit; the check allows anything
  // from 9 s up.
  EXPECT_GE(waited, 9s);
}

TEST_F(ConfigLockTest, OddLockFiles) {
  ASSERT_FALSE(privatefile::EnsureDir(dir()));
  // A mode left by another tool is used as it is.
  testing::WriteFile(lockFile(), "", 0644);
  EXPECT_TRUE(LockConfig());
  EXPECT_EQ(testing::Mode(lockFile()), 0644u);

  // A symbolic link is refused, and the waiting form does not retry it.
  unlink(lockFile().c_str());
  ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), lockFile().c_str()), 0);
  EXPECT_EQ(LockConfig().error().Message(), "refusing a symlink or unexpected file type");
  auto start = platform::Clock::now();
  EXPECT_EQ(LockConfigContext(platform::Context::Background()).error().Message(),
            "refusing a symlink or unexpected file type");
  // Returning in under a second shows that the symlink refusal is not treated as busy and is not
  // retried.
  EXPECT_LT(platform::Clock::now() - start, 1s);
  EXPECT_FALSE(testing::Exists(tmp / "elsewhere"));
}

}  // namespace
}  // namespace tovelin::client
