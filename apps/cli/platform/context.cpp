/*
 * Provides cancellable contexts that form a tree of shared State objects, each holding the first
 * error, an optional deadline and weak links to its children. Cancel records the first error and
 * passes it down to every live child. A deadline becomes ErrDeadlineExceeded only when some call
 * reads it, and a child takes the earlier of its own deadline and its parent's. A SIGINT watcher
 * thread, fed by BlockInterrupts, turns the first interrupt into a cancel call; sigwait needs
 * SIGINT blocked in every thread, and new threads inherit the mask, so BlockInterrupts must run
 * before other threads start.
 */
#include "platform/context.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tovelin::platform {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;

  // The first error wins and later calls return at once. Children are taken out under the lock but
  // cancelled after it is released, so no child's lock is ever held together with this one;
  // children already destroyed are skipped.
  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel(why);
    }
  }

  // Caller holds mu.
  Error ErrLocked() {
    // Once the deadline has passed, the error is stored and stays even if the clock were read
    // again later.
    if (!err && deadline && Clock::now() >= *deadline) err = ErrDeadlineExceeded;
    return err;
  }
};

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->deadline = deadline;
  if (!parent) return child;
  Error inherited;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    // Example: a parent due in 5 seconds with a child asking for 10 gives the child 5.
    if (parent->deadline && (!child->deadline || *parent->deadline < *child->deadline)) {
      child->deadline = parent->deadline;
    }
    // A parent already done yields a child born with its error, never linked into the parent.
    inherited = parent->ErrLocked();
    if (!inherited) {
      // Drop links to children that are gone, so a long-lived parent does not grow.
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  // Set without the child's lock, since no one else holds the child yet.
  if (inherited) child->err = inherited;
  return child;
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->ErrLocked();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

// Returns the context's error if it ends first, or an empty Error once until passes; a Background
// context simply sleeps.
Error Context::WaitUntil(Clock::time_point until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return Error();
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  for (;;) {
    if (Error err = state_->ErrLocked()) return err;
    Clock::time_point wake = until;
    // Waking at the earlier of until and the deadline lets an expiry be noticed; the error is
    // checked first, so a deadline equal to until reports the error.
    if (state_->deadline) wake = std::min(wake, *state_->deadline);
    if (Clock::now() >= until) return Error();
    state_->cv.wait_until(lock, wake);
  }
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto state = NewChild(parent.state_, std::nullopt);
  std::weak_ptr<Context::State> weak = state;
  // The cancel function holds only a weak link, so it neither keeps the state alive nor does
  // anything once the state is gone.
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Clock::duration timeout) {
  auto state = NewChild(parent.state_, Clock::now() + timeout);
  std::weak_ptr<Context::State> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled);
          }};
}

Error SleepFor(const Context& ctx, Clock::duration d) { return ctx.WaitUntil(Clock::now() + d); }

namespace {
sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void BlockInterrupts() {
  sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartInterruptWatcher(std::function<void()> cancel) {
  std::thread([cancel = std::move(cancel)] {
    sigset_t set = InterruptSet();
    bool first = true;
    for (;;) {
      int sig = 0;
      // A failed wait is retried.
      if (sigwait(&set, &sig) != 0) continue;
      if (first) {
        first = false;
        cancel();
      }
      // Later interrupts are absorbed: the command is already winding down.
    }
  }).detach();
}

// The default action is restored before unblocking, so a SIGINT pending from earlier takes that
// default action.
void RestoreInterrupts() {
  signal(SIGINT, SIG_DFL);
  sigset_t set = InterruptSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tovelin::platform
