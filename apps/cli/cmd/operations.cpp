/*
 * Backs the slot table, the shared context and the stdin reader with function-local statics, built
 * on first call and returned by reference so tests can reassign them. Also implements the two
 * default system probes.
 */
#include "cmd/operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace tovelin::cli {

Operations& ops() {
  // This slot has no default initialiser in the struct, so it is filled in here.
  static Operations slots = [] {
    Operations o;
    o.defaultStdinIsTerminal = defaultStdinIsTerminal;
    return o;
  }();
  return slots;
}

platform::Context& processContext() {
  static platform::Context ctx = platform::Context::Background();
  return ctx;
}

std::istream*& stdinReader() {
  static std::istream* reader = &std::cin;
  return reader;
}

Result<std::string> defaultExecutablePath() {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return platform::Fail(platform::SysError("readlink", "/proc/self/exe", errno));
  // readlink neither NUL-terminates nor reports truncation, so a result that fills all 4096 bytes
  // may be cut short and is treated as ENAMETOOLONG.
  if (static_cast<size_t>(n) >= path.size()) {
    return platform::Fail(platform::SysError("readlink", "/proc/self/exe", ENAMETOOLONG));
  }
  path.resize(static_cast<size_t>(n));
  return path;
}

Result<bool> defaultStdinIsTerminal() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0)
    return platform::Fail(platform::SysError("stat", "/dev/stdin", errno));
  return S_ISCHR(st.st_mode);
}

}  // namespace tovelin::cli
