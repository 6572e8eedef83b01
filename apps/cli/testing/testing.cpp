/*
 * Provides the helpers tests share: temporary directories and environment overrides that undo
 * themselves, file checks that throw on failure, and child-process control. Spawn is the common
 * path: it wires pipes or files to the child's standard streams, builds its environment with
 * BuildEnv and starts it with posix_spawnp. Run feeds input and collects stdout and stderr until
 * they close, then reaps. Child keeps a process alive for line-by-line reading, to be reaped by
 * Wait or by its destructor. XServer starts Xvfb on a derived display number and sets its
 * clipboard through xclip.
 */
#include "testing/testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"

extern char** environ;

namespace tovelin::testing {

namespace {

[[noreturn]] void Die(const std::string& what) {
  // Appends the text for the current errno, so a caller that holds an error number from elsewhere
  // sets errno first, as Spawn does.
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::vector<std::string> BuildEnv(const ProcessOptions& options) {
  // The map keeps one value per name and emits entries sorted by name. Overrides win over
  // inherited values, and nullopt removes the name.
  std::map<std::string, std::string> env;
  if (!options.clearEnv) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // A signal death maps to 128 plus the signal number, as shells report it, so SIGKILL (9) gives
  // 137. A status that is neither kind gives -1.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Starts argv with pipes for the requested streams; fds[0] is the child's stdin writer (or
// -1), fds[1] its stdout reader, fds[2] its stderr reader (or -1).
pid_t Spawn(const std::vector<std::string>& argv, const ProcessOptions& options, bool pipeIn,
            bool pipeErr, int fds[3]) {
  int in[2] = {-1, -1}, out[2], err[2] = {-1, -1};
  if (pipeIn && pipe2(in, O_CLOEXEC) != 0) Die("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) Die("pipe");
  if (pipeErr && pipe2(err, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeIn) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    // Without an input pipe the child reads /dev/null and sees end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (pipeErr) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else if (options.stderrPath) {
    posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The child starts with default signal handling and an empty mask, whatever the test has.
  posix_spawnattr_t attr;
  platform::InitChildAttributes(&attr, /*ownGroup=*/false);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = BuildEnv(options);
  auto argp = Pointers(args);
  auto envp = Pointers(env);
  pid_t pid;
  // posix_spawnp searches PATH for argv[0]. The dup2 copies on 0 to 2 do not inherit the pipes'
  // close-on-exec flag.
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends so that its readers see end of file when the child exits.
  if (pipeIn) close(in[0]);
  close(out[1]);
  if (pipeErr) close(err[1]);
  if (rc != 0) {
    // posix_spawnp returns the error instead of setting errno, and Die reads errno.
    errno = rc;
    Die("spawn " + argv[0]);
  }
  fds[0] = pipeIn ? in[1] : -1;
  fds[1] = out[0];
  fds[2] = pipeErr ? err[0] : -1;
  return pid;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovelin-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700. An empty TMPDIR
  // counts as unset.
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

EnvVar::EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is captured before the change, so the destructor can put it back or unset the
  // name if it had none.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

EnvVar::~EnvVar() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void WriteFile(const std::string& path, const std::string& data, unsigned mode) {
  {
    // The stream closes at the end of this block, so the data is written before the mode changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) Die("write " + path);
    out << data;
  }
  // chmod sets the exact mode, which the umask may have narrowed at creation.
  if (chmod(path.c_str(), mode) != 0) Die("chmod " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("read " + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

unsigned Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) Die("lstat " + path);
  // 07777 keeps the permission bits plus setuid, setgid and sticky.
  return st.st_mode & 07777;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void MakeDir(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), mode) != 0) Die("mkdir " + path);
  // mkdir applies the umask, so chmod sets the full requested mode afterwards.
  if (chmod(path.c_str(), mode) != 0) Die("chmod " + path);
}

// Returns a uid other than the caller's: 65534, or 1 when the caller is 65534.
uid_t OtherUser() { return getuid() == 65534 ? 1 : 65534; }

ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int fds[3];
  pid_t pid = Spawn(argv, options, options.input.has_value(), true, fds);
  ProcessResult result;
  std::string input = options.input.value_or("");
  size_t written = 0;
  // Non-blocking writes keep a full stdin pipe from stalling the loop while the child's output
  // waits to be read.
  if (fds[0] >= 0) fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // Empty input closes stdin at once, so the child sees end of file.
  if (fds[0] >= 0 && input.empty()) {
    close(fds[0]);
    fds[0] = -1;
  }
  while (fds[1] >= 0 || fds[2] >= 0 || fds[0] >= 0) {
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      if (fds[i] >= 0) p[n++] = {fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
    }
    if (poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      int fd = p[k].fd;
      if (fd == fds[0]) {
        ssize_t w = write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A write error ends the input, and the rest is not sent.
        if (w < 0 || written == input.size()) {
          close(fd);
          fds[0] = -1;
        }
        continue;
      }
      char buf[8192];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == fds[1] ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else {
        // A read of 0 or an error closes that stream and stops polling it.
        close(fd);
        (fd == fds[1] ? fds[1] : fds[2]) = -1;
      }
    }
  }
  int raw;
  // The child is reaped only after its output has closed; EINTR retries the wait.
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = DecodeStatus(raw);
  return result;
}

Child::Child(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int fds[3];
  // A Child always gets a stdin pipe and no stderr pipe, so its stderr goes to options.stderrPath
  // or to the test's own.
  pid_ = Spawn(argv, options, true, false, fds);
  in_ = fds[0];
  out_ = fds[1];
}

Child::~Child() {
  // An unreaped child is killed and then reaped, so no zombie outlives the object.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

std::optional<std::string> Child::ReadLine() {
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char buf[1024];
    ssize_t r = read(out_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // read blocks until data arrives; end of file or a read error gives nullopt.
    if (r <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(r));
  }
}

void Child::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::Kill(int sig) { kill(pid_, sig); }

int Child::Wait() {
  // The status is cached, so later Wait calls and the destructor do not wait twice.
  if (reaped_) return status_;
  int raw;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = DecodeStatus(raw);
  return status_;
}

XServer::XServer() {
  static int next = 0;
  // Display numbers fall in :100 to :899, spread by pid and a per-process counter. For pid 1000
  // and the first server, 100 + 7000 % 800 = 700, giving :700.
  display_ = ":" + std::to_string(100 + (getpid() * 7 + next++) % 800);
  xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", display_, "-nolisten", "tcp"},
                                  ProcessOptions{.stderrPath = "/dev/null"});
}

XServer::~XServer() {
  // SIGTERM and Wait reap Xvfb, so the Child destructor finds it reaped and kills nothing.
  xvfb_->Kill(SIGTERM);
  xvfb_->Wait();
}

bool XServer::Available() {
  // Both Xvfb and xclip must be on PATH.
  return !platform::LookPath("Xvfb").empty() && !platform::LookPath("xclip").empty();
}

bool XServer::SetClipboard(const std::string& text) {
  // xclip keeps serving the selection from the background; its streams must not hold ours.
  for (int i = 0; i < 100; ++i) {
    // Up to 100 tries 50 ms apart, about 5 s in all, since the constructor does not wait for Xvfb
    // to accept connections.
    ProcessResult r = Run({"sh", "-c", "xclip -selection clipboard >/dev/null 2>&1"},
                          {.env = {{"DISPLAY", display_}}, .input = text});
    if (r.status == 0) return true;
    usleep(50000);
  }
  return false;
}

}  // namespace tovelin::testing
