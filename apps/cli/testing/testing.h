// Helpers shared by the tests: temporary directories, environment and variable swaps, files
// with given modes, and real child processes.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovelin::testing {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Replaces a replaceable value for the scope and restores the original afterwards.
template <typename T>
class Swap {
 public:
  Swap(T& slot, T replacement) : slot_(slot), old_(std::move(slot)) {
    slot_ = std::move(replacement);
  }
  ~Swap() { slot_ = std::move(old_); }
  Swap(const Swap&) = delete;
  Swap& operator=(const Swap&) = delete;

 private:
  T& slot_;
  T old_;
};

void WriteFile(const std::string& path, const std::string& data, unsigned mode = 0600);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
unsigned Mode(const std::string& path);  // permission and special bits, without following links
std::vector<std::string> ListDir(const std::string& path);  // sorted, without . and ..
void MakeDir(const std::string& path, unsigned mode = 0700);

// A user ID other than the current one, for files that belong to someone else.
uid_t OtherUser();

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt removes
  std::optional<std::string> input;  // fed on standard input; without it stdin is /dev/null
  bool clearEnv = false;             // start from an empty environment plus `env`
  // A Child's standard error goes to this file instead of the test's own.
  std::optional<std::string> stderrPath;
};

// Runs a program to completion, collecting both output streams.
ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child that keeps running while the test works: it can be read line by line, closed on
// standard input, signalled and reaped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output without its newline, or nullopt at end of output.
  std::optional<std::string> ReadLine();
  void CloseInput();
  void Kill(int sig);
  int Wait();  // exit status, or 128 + signal
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = -1;
};

// A private X server (Xvfb) on a display of its own, stopped politely with the test so that it
// removes its lock files. Available() tells whether Xvfb and xclip are installed.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  static bool Available();
  const std::string& display() const { return display_; }
  // Puts text on the clipboard with xclip, waiting for the server to come up; false if it
  // never did.
  bool SetClipboard(const std::string& text);

 private:
  std::string display_;
  std::unique_ptr<Child> xvfb_;
};

}  // namespace tovelin::testing
