// Takes the configuration lock in a process of its own, reports "locked" (or the error) on
// standard output, and holds the lock until its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "client/config_lock.h"

int main() {
  auto lock = tovelin::client::LockConfig();
  if (!lock) {
    std::printf("error: %s\n", lock.error().Message().c_str());
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
