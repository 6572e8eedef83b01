#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/commands.h"
#include "cmd/operations.h"
#include "platform/context.h"

int main(int argc, char** argv) {
  using namespace tovelin;
  // A child that exits without reading its input, or a reader that closes our output early,
  // must turn into an error of the write, not end the process without a word. Children get
  // default handling back when they start.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that only the watcher ever receives SIGINT.
  platform::BlockInterrupts();
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cli::processContext() = ctx;
  platform::StartInterruptWatcher(cancel);

  cli::Args args(argv + 1, argv + argc);
  platform::Error err = cli::run(args, std::cout, std::cerr);
  std::cout.flush();
  if (err) {
    std::cerr << "Error: " << err.Message() << "\n";
    std::cerr.flush();
    std::_Exit(1);
  }
  platform::RestoreInterrupts();
  return 0;
}
