/*
 * Tests Context cancellation spreading from parent to child but not back, deadline inheritance and
 * its error text, SleepFor returning early or empty, and the interrupt watcher. Each test builds
 * its own contexts from Background, so the tests share only the process-wide interrupt handling
 * that the last one sets up.
 */
#include "platform/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace tovelin::platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsTheContextAndItsChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  EXPECT_FALSE(child.Err());
  cancel();
  EXPECT_TRUE(errors::Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err().Message(), "context canceled");
  cancelChild();  // harmless after the fact
  // A context derived from an ended one starts ended.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(errors::Is(late.Err(), ErrCanceled));
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Err());
  EXPECT_FALSE(parent.Err());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  // The child asked for an hour but keeps the parent's 20 ms deadline, the earlier of the two.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // Returns after about 20 ms rather than an hour, because the inherited deadline ends the child
  // first.
  EXPECT_TRUE(errors::Is(SleepFor(child, 1h), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
}

TEST(Context, SleepForReturnsEarlyOnCancelAndEmptyWhenItRanOut) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(SleepFor(ctx, 1ms));
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // Returns once the other thread cancels after about 20 ms; without that cancel the hour-long
  // wait would hang the test.
  EXPECT_TRUE(errors::Is(SleepFor(ctx, 1h), ErrCanceled));
  canceller.join();
}

TEST(Context, FirstInterruptCancelsAndLaterOnesAreAbsorbed) {
  // Runs before any thread exists, including the watcher, as the header requires.
  BlockInterrupts();
  auto [ctx, cancel] = WithCancel(Context::Background());
  StartInterruptWatcher(cancel);
  // The signal goes to the whole process, and the watcher turns it into the cancel call.
  kill(getpid(), SIGINT);
  EXPECT_TRUE(errors::Is(SleepFor(ctx, 10s), ErrCanceled));
  // The process survives further interrupts while the watcher runs.
  kill(getpid(), SIGINT);
  kill(getpid(), SIGINT);
  // Gives the watcher time to take the later signals; with SIGINT's default action they would end
  // the test process.
  std::this_thread::sleep_for(50ms);
  SUCCEED();
}

}  // namespace
}  // namespace tovelin::platform
