/*
 * Opens or creates the lock file and tries a non-blocking exclusive flock, returning a
 * ScopedRelease that unlocks and closes the descriptor.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tovelin::platform {

Result<FileLockResult> TryLockFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link at the path, and O_CLOEXEC keeps the descriptor, and so the
  // lock, out of exec'd children.
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysError("open", path, errno));
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may change errno.
    int code = errno;
    close(fd);
    // Busy is a normal outcome, not an error; the descriptor is already closed.
    if (code == EWOULDBLOCK) return FileLockResult{LockAttempt::kBusy, {}};
    return Fail(SysError("flock", path, code));
  }
  return FileLockResult{LockAttempt::kAcquired, ScopedRelease([fd] {
                          flock(fd, LOCK_UN);
                          close(fd);
                        })};
}

}  // namespace tovelin::platform
