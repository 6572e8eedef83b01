// Cancellation with an optional deadline, passed to everything that blocks: HTTP transfers,
// lock waits, polls and back-off sleeps. A Context is a cheap shared handle; cancelling a
// parent cancels every context derived from it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/errors.h"

namespace tovelin::platform {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded once it has ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or until `until`, whichever is first. Returns Err().
  Error WaitUntil(Clock::time_point until) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);
};

// A child context and the function that cancels it (safe to call more than once).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// A child context that also ends `timeout` from now.
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Clock::duration timeout);

// Waits for `d` or for the context to end, whichever is first; returns the context's error
// when it ended first.
Error SleepFor(const Context& ctx, Clock::duration d);

// Process interrupt handling. BlockInterrupts must run before any thread starts, so that every
// thread inherits the blocked mask; StartInterruptWatcher then cancels `cancel` on the first
// SIGINT and absorbs the later ones. RestoreInterrupts gives SIGINT its default action back.
void BlockInterrupts();
void StartInterruptWatcher(std::function<void()> cancel);
void RestoreInterrupts();

}  // namespace tovelin::platform
