// Child processes with a deadline: the child is fed its standard input, both output streams
// are collected, and a child still running at the deadline is killed and reaped. Children
// start with default signal handling and nothing blocked, whatever the parent has blocked,
// and inherit none of the parent's close-on-exec descriptors (the configuration lock among
// them).
#pragma once

#include <spawn.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"

namespace tovelin::platform {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up with LookPath when it has no slash
  std::string input;
  std::chrono::milliseconds timeout{10000};
  size_t outputLimit = 1 << 20;  // bytes of standard output kept; the rest is read and dropped
  size_t errorLimit = 64 << 10;  // likewise for standard error
};

struct ProcessOutput {
  int exitStatus = -1;  // exit code; -1 when killed by a signal
  bool timedOut = false;
  bool outputExceeded = false;  // standard output went past outputLimit
  std::string out;
  std::string err;
};

// Fails only when the child cannot be started or waited for.
Result<ProcessOutput> RunProcess(const ProcessSpec& spec);

// Runs a program with standard input, output and error on the null device, inheriting the
// environment and working directory, until it exits or ctx ends. Gives the exit code (-1
// when a signal ended it). Fails when the child cannot be started, or with ctx's error when
// ctx ended first; its process group is then killed and the child reaped. Only the child is
// waited for, never what it leaves running.
Result<int> RunSilently(const Context& ctx, const std::vector<std::string>& argv);

// Initialises spawn attributes so that the child starts with default signal handling and
// nothing blocked, in a process group of its own when ownGroup is set.
void InitChildAttributes(posix_spawnattr_t* attr, bool ownGroup);

// The full path of an executable found in the absolute directories of PATH, or empty.
std::string LookPath(const std::string& name);

}  // namespace tovelin::platform
