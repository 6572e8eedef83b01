#include "cmd/operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace tovelin::cli {

Operations& ops() {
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

Result<bool> defaultStdinIsTerminal() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0)
    return platform::Fail(platform::SysError("stat", "/dev/stdin", errno));
  return S_ISCHR(st.st_mode);
}

}  // namespace tovelin::cli
