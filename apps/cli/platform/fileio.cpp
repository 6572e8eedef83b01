/*
 * Reads a whole file in 64 KiB chunks, appending to a growing string until read returns 0.
 */
#include "platform/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovelin::platform {

Result<std::string> ReadFile(const std::string& path, bool followLinks) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried; errno is saved below before close can change it.
      if (errno == EINTR) continue;
      int code = errno;
      close(fd);
      return Fail(SysError("read", path, code));
    }
    // End of file; an empty file yields an empty string, not an error.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

}  // namespace tovelin::platform
