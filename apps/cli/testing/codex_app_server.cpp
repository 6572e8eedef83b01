/*
 * Drives a `codex app-server` child over two pipes, one JSON-RPC message per line each way. The
 * constructor builds the child's environment and argument list, spawns it with stdin and stdout on
 * pipes and stderr appended to stderrPath, then completes the handshake through Call and an
 * initialized notification. Send writes whole lines, and Next cuts lines out of buffer_, waiting
 * at most kCodexGuard. Call matches the response to its id and queues notifications in
 * notifications_; Await drains that queue before reading more. Runs walks /proc to find
 * descendants of the server by argument list.
 */
#include "testing/codex_app_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tovelin::testing {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent of every live process, from /proc.
std::map<pid_t, pid_t> Parents() {
  std::map<pid_t, pid_t> parents;
  DIR* d = opendir("/proc");
  if (d == nullptr) return parents;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    // Only all-digit entries are processes: strtol stops early on names such as "self", and an
    // empty name is rejected separately.
    long pid = std::strtol(e->d_name, &end, 10);
    if (*e->d_name == '\0' || *end != '\0') continue;
    // The command name in parentheses may hold anything, so the fields after its last ')'.
    std::string stat = Slurp("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // The state and then the parent pid follow the name, so "123 (sh) S 45 ..." yields parent 45.
    // A process that is gone before its stat is read gives no ')' and is skipped.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid) parents[static_cast<pid_t>(pid)] = ppid;
  }
  closedir(d);
  return parents;
}

// Splits the NUL-terminated arguments, so "codex\0app-server\0" becomes {"codex", "app-server"}. A
// process that has already exited gives an empty list.
std::vector<std::string> Argv(pid_t pid) {
  std::string raw = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    argv.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return argv;
}

}  // namespace

CodexAppServer::CodexAppServer(const std::string& codex,
                               const std::map<std::string, std::optional<std::string>>& env,
                               const std::string& stderrPath)
    : stderrPath_(stderrPath) {
  // A server that died while the test writes must fail the test, not kill it.
  signal(SIGPIPE, SIG_IGN);
  // Starts from the test's own environment; the overrides below replace single names or remove
  // them.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  // entries and args must outlive the spawn, since envp and argv point into their buffers.
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {codex, "app-server"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec on every end, so that no other child of the test keeps the connection open.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0 and 1 makes copies without close-on-exec, so only those copies reach the server.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // O_APPEND keeps earlier contents, so the failure messages that quote this file show everything
  // written to it.
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // posix_spawn does not search PATH, so codex must be a path. It returns the error number instead
  // of setting errno.
  int rc = posix_spawn(&pid_, codex.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. After that, out_ reads end of file once the server exits,
  // and writes to in_ fail once the server stops reading.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // A throwing constructor runs no destructor, so both descriptors are closed here.
  if (rc != 0) {
    close(in_);
    close(out_);
    throw std::runtime_error("spawn " + codex + ": " + std::strerror(rc));
  }
  // A failed handshake is recorded as a test failure, not thrown, and construction still
  // completes.
  Call("initialize", {{"clientInfo", {{"name", "tovelin_codex_e2e"}, {"version", "1"}}},
                      // Plan mode on turn/start is an experimental field.
                      {"capabilities", {{"experimentalApi", true}}}});
  // A notification carries no id, so the server sends nothing back for it.
  Send({{"method", "initialized"}});
}

CodexAppServer::~CodexAppServer() {
  if (in_ >= 0) close(in_);
  // Closing the input ends the session; a server that lingers past the guard is killed.
  auto deadline = Clock::now() + kCodexGuard;
  int status = 0;
  // waitpid gives 0 while the server still runs. It is checked every 20 ms until the server exits
  // or the deadline passes; then SIGKILL and a blocking wait reap it.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(20 * 1000);
  }
  close(out_);
}

void CodexAppServer::Send(const json& message) {
  // dump() without indentation puts the object on one line, so the newline can delimit messages.
  std::string line = message.dump() + "\n";
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = write(in_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, a server that closed its stdin shows up here as EPIPE.
    if (n < 0) {
      ADD_FAILURE() << "codex app-server stopped reading: " << std::strerror(errno) << "\n"
                    << Slurp(stderrPath_);
      return;
    }
    written += static_cast<size_t>(n);
  }
}

std::optional<json> CodexAppServer::Next() {
  // The deadline covers the whole call, however many partial reads it takes. Complete lines
  // already in buffer_ are returned without reading.
  auto deadline = Clock::now() + kCodexGuard;
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      // Parsing without exceptions gives a discarded value for bad input; such a line fails the
      // test and is skipped.
      json message = json::parse(line, nullptr, false);
      if (message.is_discarded()) {
        ADD_FAILURE() << "codex app-server wrote a line that is not JSON: " << line;
        continue;
      }
      return message;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out_, POLLIN, 0};
    // A deadline that has already passed counts as a timeout without polling.
    int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ADD_FAILURE() << "codex app-server said nothing for " << kCodexGuard.count() << " s\n"
                    << Slurp(stderrPath_);
      return std::nullopt;
    }
    char buf[64 << 10];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "codex app-server ended\n" << Slurp(stderrPath_);
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

json CodexAppServer::Call(const std::string& method, const json& params) {
  long id = ++nextID_;
  Send({{"id", id}, {"method", method}, {"params", params}});
  while (std::optional<json> message = Next()) {
    // Responses carry no method. Requests from the server carry both a method and an id, and
    // notifications carry a method but no id.
    if (!message->contains("method")) {
      // A response to any other id is dropped. A message without an id reads as -1, which no call
      // uses.
      if (message->value("id", -1L) != id) continue;
      if (message->contains("error")) {
        ADD_FAILURE() << method << " failed: " << (*message)["error"].dump();
        return nullptr;
      }
      return (*message)["result"];
    }
    if (message->contains("id")) {
      // A request from the server (an approval, a question): no scripted turn asks one.
      ADD_FAILURE() << "unexpected request from codex app-server: " << message->dump();
      Send({{"id", (*message)["id"]},
            {"error", {{"code", -32601}, {"message", "not handled by the test"}}}});
      continue;
    }
    // Notifications that arrive before the response are kept, in order, for Await.
    notifications_.push_back(std::move(*message));
  }
  return nullptr;
}

std::optional<json> CodexAppServer::Await(const std::string& method) {
  for (;;) {
    // Queued notifications are searched first, in arrival order; those with another method are
    // discarded.
    while (!notifications_.empty()) {
      json message = std::move(notifications_.front());
      notifications_.pop_front();
      if (message["method"] == method) return message.value("params", json::object());
    }
    std::optional<json> message = Next();
    if (!message) return std::nullopt;
    // Anything with a method is queued, server requests included, and checked on the next pass.
    // Responses are dropped.
    if (message->contains("method")) notifications_.push_back(std::move(*message));
  }
}

bool CodexAppServer::Runs(const std::vector<std::string>& argv) const {
  // One snapshot of /proc, so processes started after it are not seen.
  std::map<pid_t, pid_t> parents = Parents();
  for (const auto& [pid, parent] : parents) {
    // Below the server: some ancestor is it.
    bool below = false;
    // Walks up from the parent until it meets pid_, reaches pid 1 or 0, or leaves the snapshot.
    // For the chain 500 (server), 600, 700, pid 700 starts at 600, and 500 then matches.
    for (pid_t p = parent; p > 1 && !below; ) {
      below = p == pid_;
      auto it = parents.find(p);
      if (it == parents.end()) break;
      p = it->second;
    }
    // The whole argument list must match element by element.
    if (below && Argv(pid) == argv) return true;
  }
  return false;
}

}  // namespace tovelin::testing
