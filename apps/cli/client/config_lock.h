// The configuration lock: one process of the client at a time may read and rewrite the
// settings and tokens. Interactive commands take it at once or fail; hook deliveries wait.
#pragma once

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/file_lock.h"

namespace tovelin::client {

using platform::ScopedRelease;

inline constexpr const char* kLockFileName = "auth.lock";

// "another Tovelin CLI command is active; retry when it finishes"
extern const platform::Error ErrLockBusy;

platform::Result<ScopedRelease> LockConfig();
// Retries LockConfig every 100 ms while it is busy, for at most 10 seconds or until ctx ends.
platform::Result<ScopedRelease> LockConfigContext(const platform::Context& ctx);

}  // namespace tovelin::client
