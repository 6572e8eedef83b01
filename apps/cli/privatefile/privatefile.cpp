#include "privatefile/privatefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#ifdef TOVELIN_KILL_POINTS
#include <signal.h>

#include <cstdlib>
#endif

#include "platform/fileio.h"
#include "platform/random.h"
#include "privatefile/permissions_unix.h"

namespace tovelin::privatefile {

using platform::SysError;
namespace errors = platform::errors;

const Error ErrUnexpectedType = errors::New("refusing a symlink or unexpected file type");
const Error ErrNotOwner = errors::New("private file must belong to the current user");
const Error ErrUnsafePermissions =
    errors::New("unsafe permissions; use 0700 for private directories and 0600 for files");

namespace {

#ifdef TOVELIN_KILL_POINTS
// Built only into the test program of the kill-safety tests: it ends itself with SIGKILL right
// after the Nth step (N from TOVELIN_KILL_AT_WRITE_STEP, counted over the whole process) that
// leaves the disk in a new state, so that a test can stop a command at every such point in
// turn. The steps in between (mode change, flush, close) leave what the step before left.
void afterStep(const char* step, const std::string& path) {
  static const long killAt = [] {
    const char* text = std::getenv("TOVELIN_KILL_AT_WRITE_STEP");
    return text == nullptr ? 0L : std::strtol(text, nullptr, 10);
  }();
  static long steps = 0;
  if (killAt <= 0 || ++steps != killAt) return;
  // Names the point in the test's failure messages.
  std::string note = "killed after " + std::string(step) + " " + path + "\n";
  (void)!::write(STDERR_FILENO, note.data(), note.size());
  ::kill(::getpid(), SIGKILL);
}
#else
inline void afterStep(const char*, const std::string&) {}
#endif

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes and removes the temporary file on every way out of Write; after a successful rename
// the removal finds nothing.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Error Close() {
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return SysError("close", path_, errno);
    return Error();
  }

 private:
  int fd_;
  std::string path_;
};

Result<std::unique_ptr<TempFile>> CreateTemp(const std::string& dir) {
  for (;;) {
    Result<std::string> suffix = platform::RandomHex(8);
    if (!suffix) return platform::Fail(suffix.error());
    std::string path = dir + "/" + kTempPrefix + *suffix;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd >= 0) return std::make_unique<TempFile>(fd, path);
    if (errno != EEXIST) return platform::Fail(SysError("open", path, errno));
  }
}

}  // namespace

Error CheckPath(const std::string& path, bool dir) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
  if (S_ISLNK(st.st_mode)) return ErrUnexpectedType;
  if (dir != S_ISDIR(st.st_mode)) return ErrUnexpectedType;
  if (!dir && !S_ISREG(st.st_mode)) return ErrUnexpectedType;
  return checkOwner(st);
}

Error Check(const std::string& path, bool dir) {
  if (Error err = CheckPath(path, dir)) return err;
  return checkPermissions(path, dir);
}

Error Secure(const std::string& path, bool dir) {
  if (Error err = CheckPath(path, dir)) return err;
  if (Error err = setPermissions(path, dir)) return err;
  return Check(path, dir);
}

Error EnsureDir(const std::string& path) {
  // Create each missing component in turn, as mkdir -p does.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (mkdir(prefix.c_str(), kDirMode) == 0) continue;
    int code = errno;
    struct stat st;
    if (code == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return SysError("mkdir", prefix, code == EEXIST ? ENOTDIR : code);
  }
  return Secure(path, true);
}

Result<std::string> Read(const std::string& path) {
  if (Error err = Check(path, false)) return platform::Fail(err);
  return platform::ReadFile(path, /*followLinks=*/false);
}

Error Write(const std::string& path, std::string_view data) {
  std::string dir = ParentDir(path);
  if (Error err = CheckPath(dir, true)) return err;
  if (Error err = Check(path, false); err && !platform::IsNotExist(err)) return err;

  auto temp = CreateTemp(dir);
  if (!temp) return temp.error();
  TempFile& file = **temp;
  afterStep("create", file.path());

  if (Error err = Secure(file.path(), false)) return err;
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(file.fd(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", file.path(), errno);
    }
    off += static_cast<size_t>(n);
  }
  afterStep("write", file.path());
  if (fsync(file.fd()) != 0) return SysError("fsync", file.path(), errno);
  if (Error err = file.Close()) return err;
  if (rename(file.path().c_str(), path.c_str()) != 0) {
    return errors::Wrap("replace private file", SysError("rename", file.path(), errno));
  }
  afterStep("rename", path);
  return Check(path, false);
}

Error Remove(const std::string& path) {
  if (Error err = Check(path, false)) return err;
  if (unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  afterStep("unlink", path);
  return Error();
}

}  // namespace tovelin::privatefile
