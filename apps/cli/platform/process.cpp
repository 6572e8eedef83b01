#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

extern char** environ;

namespace tovelin::platform {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int* out() { return &fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Fd& read, Fd& write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  *read.out() = fds[0];
  *write.out() = fds[1];
  return true;
}

int DecodeStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

void InitChildAttributes(posix_spawnattr_t* attr, bool ownGroup) {
  posix_spawnattr_init(attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    posix_spawnattr_setpgroup(attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attr, flags);
}

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    dirs = end == std::string_view::npos ? "" : dirs.substr(end + 1);
    // Empty and relative entries would pick a program from the current directory.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate.append("/").append(name);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

Result<ProcessOutput> RunProcess(const ProcessSpec& spec) {
  // The program that runs is the one the lookup found, not one a second search might find.
  const std::string program = LookPath(spec.argv[0]);
  if (program.empty()) return Fail(SysError("exec", spec.argv[0], ENOENT));
  Fd inR, inW, outR, outW, errR, errW;
  if (!MakePipe(inR, inW) || !MakePipe(outR, outW) || !MakePipe(errR, errW)) {
    return Fail(SysError("pipe", "", errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inR.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errW.get(), 2);
  posix_spawnattr_t attr;
  // A group of its own, so that a deadline kill reaches whatever the child started too.
  InitChildAttributes(&attr, /*ownGroup=*/true);

  std::vector<char*> argv;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(SysError("exec", spec.argv[0], rc));
  inR.Close();
  outW.Close();
  errW.Close();

  // A child that stops reading must not stall the parent.
  fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  ProcessOutput result;
  size_t written = 0;
  if (spec.input.empty()) inW.Close();
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  while (outR.get() >= 0 || errR.get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (inW.get() >= 0) fds[n++] = {inW.get(), POLLOUT, 0};
    if (outR.get() >= 0) fds[n++] = {outR.get(), POLLIN, 0};
    if (errR.get() >= 0) fds[n++] = {errR.get(), POLLIN, 0};
    int ready = poll(fds, n, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inW.get()) {
        ssize_t w = write(inW.get(), spec.input.data() + written, spec.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == spec.input.size()) {
          inW.Close();
        }
        continue;
      }
      Fd& fd = fds[i].fd == outR.get() ? outR : errR;
      std::string& sink = &fd == &outR ? result.out : result.err;
      size_t limit = &fd == &outR ? spec.outputLimit : spec.errorLimit;
      char buf[16384];
      ssize_t r = read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        size_t keep = std::min(static_cast<size_t>(r), limit - std::min(limit, sink.size()));
        sink.append(buf, keep);
        if (keep < static_cast<size_t>(r) && &fd == &outR) result.outputExceeded = true;
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Close();
      }
    }
  }
  // The child may close its output and still run: the deadline holds for its exit as well.
  int raw = 0;
  for (;;) {
    if (result.timedOut) kill(-pid, SIGKILL);
    pid_t got = waitpid(pid, &raw, result.timedOut ? 0 : WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return Fail(SysError("wait", spec.argv[0], errno));
    if (got == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timedOut = true;
      } else {
        usleep(5000);
      }
    }
  }
  result.exitStatus = result.timedOut ? -1 : DecodeStatus(raw);
  return result;
}

Result<int> RunSilently(const Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(SysError("exec", "", ENOENT));
  if (Error err = ctx.Err()) return Fail(err);
  const std::string program = LookPath(argv[0]);
  if (program.empty()) return Fail(SysError("exec", argv[0], ENOENT));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  // A group of its own, so that ending it also ends what it started in the meantime.
  InitChildAttributes(&attr, /*ownGroup=*/true);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(SysError("exec", argv[0], rc));

  // The pidfd wakes the wait as soon as the child exits; without one (an old kernel) the
  // wait falls back to short naps. Either way the context is looked at between waits, so a
  // cancellation takes effect within one step and a deadline on time.
  constexpr std::chrono::milliseconds kStep{20};
  Fd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  int raw = 0;
  for (;;) {
    pid_t got = waitpid(pid, &raw, WNOHANG);
    if (got == pid) return DecodeStatus(raw);
    if (got < 0 && errno != EINTR) return Fail(SysError("wait", argv[0], errno));
    if (Error err = ctx.Err()) {
      // The group dies while its leader is still unreaped, so its ID cannot have been reused.
      kill(-pid, SIGKILL);
      while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      return Fail(err);
    }
    std::chrono::milliseconds step = kStep;
    if (std::optional<Clock::time_point> deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      step = std::clamp(left, std::chrono::milliseconds(0), kStep);
    }
    if (exited.get() >= 0) {
      pollfd fd{exited.get(), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(step.count()));
    } else {
      ctx.WaitUntil(Clock::now() + step);
    }
  }
}

}  // namespace tovelin::platform
