/*
 * Holds the owner and mode tests and the mode setter used by the private-file checks; each returns
 * an empty Error on success and a SysError with errno when lstat or chmod fails.
 */
#include "privatefile/permissions_unix.h"

#include <unistd.h>

#include <cerrno>

#include "privatefile/privatefile.h"

namespace tovelin::privatefile {

using platform::SysError;

Error checkOwner(const struct stat& st) {
  if (st.st_uid != geteuid()) return ErrNotOwner;
  return Error();
}

Error checkPermissions(const std::string& path, bool dir) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
  // Only the nine rwx bits count; set-user-ID, set-group-ID and sticky take no part.
  unsigned want = dir ? kDirMode : kFileMode;
  // The test is equality, not a subset, so 0400 is refused just as 0644 is.
  if ((st.st_mode & 0777) != want) return ErrUnsafePermissions;
  return Error();
}

Error setPermissions(const std::string& path, bool dir) {
  if (chmod(path.c_str(), dir ? kDirMode : kFileMode) != 0) {
    return SysError("chmod", path, errno);
  }
  return Error();
}

}  // namespace tovelin::privatefile
