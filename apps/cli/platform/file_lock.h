// Whole-file advisory locks (flock), held through an open descriptor: the lock goes when the
// holder releases it, closes the file or exits, and never passes to child processes.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace tovelin::platform {

// Runs its release action once, on Release() or at destruction, whichever comes first.
class ScopedRelease {
 public:
  ScopedRelease() = default;
  explicit ScopedRelease(std::function<void()> release) : release_(std::move(release)) {}
  ScopedRelease(ScopedRelease&& other) noexcept : release_(std::exchange(other.release_, {})) {}
  ScopedRelease& operator=(ScopedRelease&& other) noexcept {
    if (this != &other) {
      Release();
      release_ = std::exchange(other.release_, {});
    }
    return *this;
  }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;
  ~ScopedRelease() { Release(); }

  void Release() {
    if (auto release = std::exchange(release_, {})) release();
  }

 private:
  std::function<void()> release_;
};

enum class LockAttempt { kAcquired, kBusy };

struct FileLockResult {
  LockAttempt attempt;
  ScopedRelease release;  // holds the lock when attempt is kAcquired
};

// Opens (creating with mode 0600 when absent) read-only and close-on-exec, then tries an
// exclusive lock without waiting. System failures come back as SystemError values.
Result<FileLockResult> TryLockFile(const std::string& path);

}  // namespace tovelin::platform
