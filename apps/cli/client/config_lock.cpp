/*
 * Takes the configuration lock on auth.lock in the configuration directory, creating the private
 * directory first. LockConfig tries once and reports ErrLockBusy while another holder has it.
 * LockConfigContext repeats that try every 100 ms until it succeeds, meets any other error, or its
 * context ends. The returned ScopedRelease keeps the lock until it is released.
 */
#include "client/config_lock.h"

#include <chrono>

#include "client/config.h"
#include "privatefile/privatefile.h"

namespace tovelin::client {

namespace errors = platform::errors;
using platform::Fail;

const Error ErrLockBusy =
    errors::New("another Tovelin CLI command is active; retry when it finishes");

namespace {
constexpr auto kLockWaitLimit = std::chrono::seconds(10);
constexpr auto kLockWaitStep = std::chrono::milliseconds(100);
}  // namespace

Result<ScopedRelease> LockConfig() {
  Result<std::string> dir = configDir();
  if (!dir) return Fail(dir.error());
  if (Error err = privatefile::EnsureDir(*dir)) return Fail(err);
  std::string path = *dir + "/" + kLockFileName;
  // The lock file's mode is neither checked nor changed: it holds nothing.
  if (Error err = privatefile::CheckPath(path, false); err && !platform::IsNotExist(err)) {
    return Fail(err);
  }
  Result<platform::FileLockResult> lock = platform::TryLockFile(path);
  if (!lock) return Fail(errors::Wrap("lock CLI configuration", lock.error()));
  // A busy lock is a normal result of TryLockFile rather than an error, and becomes ErrLockBusy,
  // the only case LockConfigContext retries.
  if (lock->attempt == platform::LockAttempt::kBusy) return Fail(ErrLockBusy);
  return std::move(lock->release);
}

Result<ScopedRelease> LockConfigContext(const platform::Context& ctx) {
  auto [waitCtx, cancel] = platform::WithTimeout(ctx, kLockWaitLimit);
  for (;;) {
    Result<ScopedRelease> lock = LockConfig();
    if (lock || !errors::Is(lock.error(), ErrLockBusy)) {
      cancel();
      return lock;
    }
    // A true result means waitCtx ended, either at the 10-second limit or because the caller's ctx
    // was cancelled; both cases give the same message.
    if (platform::SleepFor(waitCtx, kLockWaitStep)) {
      cancel();
      return Fail(errors::New("Tovelin credential lock timed out; retry this notification"));
    }
  }
}

}  // namespace tovelin::client
