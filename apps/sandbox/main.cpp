// tovelin-sandbox: the stand-in service on a loopback address, for end-to-end tests and the
// demo: the authorization server under /api/auth, the document API at /api/documents, the
// documents at /d/<id> and the library at /library, and the test controls under /_sandbox/.
// One line on standard output says where it listens; standard error names the data directory
// and logs every request without its query or body. SIGINT or SIGTERM ends it; a temporary
// data directory goes with it, one given with -data stays for the next start.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/flags.h"
#include "platform/text.h"
#include "sandbox/listen_address.h"
#include "sandbox/sandbox.h"

namespace {

using namespace tovelin;
constexpr const char* kName = "tovelin-sandbox";
constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;

// Whole seconds from 1 to a century; nullopt otherwise.
std::optional<std::chrono::seconds> parseSeconds(const std::string& s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxSeconds) return std::nullopt;
  return std::chrono::seconds(n);
}

std::vector<std::string> splitClientIDs(const std::string& list) {
  std::vector<std::string> ids;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string_view id = platform::TrimSpace(std::string_view(list).substr(start, comma - start));
    if (!id.empty()) ids.emplace_back(id);
    start = comma + 1;
  }
  return ids;
}

// The whole program but for the process set-up; returns the exit status.
int run(const std::vector<std::string>& args) {
  platform::FlagSet flags(kName, std::cerr);
  std::string& listen = flags.String("listen", "127.0.0.1:8787",
                                     "loopback address to serve on: 127.x.y.z:PORT or "
                                     "[::1]:PORT; port 0 picks a free one");
  std::string& approve = flags.String("approve", "manual",
                                      "auto approves every authorization at once; manual waits "
                                      "for the consent and device pages");
  std::string& accessTTL = flags.String("access-ttl", "3600", "access-token lifetime in seconds");
  std::string& deviceInterval = flags.String(
      "device-interval", "5", "polling interval handed out with device codes, seconds");
  std::string& deviceTTL = flags.String("device-ttl", "600", "device-code lifetime in seconds");
  std::string& clientIDs = flags.String("client-ids", "lumora-tovelin-cli",
                                        "comma-separated public client IDs that are accepted");
  std::string& dataDir = flags.String("data", "",
                                      "directory (mode 0700) that keeps the documents across "
                                      "restarts; empty for a temporary one removed at exit");
  if (platform::Error err = flags.Parse(args)) {
    return platform::errors::Is(err, platform::ErrHelp) ? 0 : 2;
  }
  auto usage = [&](const std::string& message) {
    std::cerr << kName << ": " << message << "\n";
    flags.PrintUsage(std::cerr);
    return 2;
  };
  if (!flags.Args().empty())
    return usage("unexpected argument " + platform::Quote(flags.Args()[0]));

  sandbox::Options options;
  if (approve == "auto") {
    options.approval = sandbox::Approval::kAuto;
  } else if (approve != "manual") {
    return usage("invalid value " + platform::Quote(approve) +
                 " for -approve: want auto or manual");
  }
  const std::pair<const char*, std::string*> durations[] = {
      {"access-ttl", &accessTTL}, {"device-interval", &deviceInterval}, {"device-ttl", &deviceTTL}};
  std::chrono::seconds* targets[] = {&options.accessTTL, &options.deviceInterval,
                                     &options.deviceTTL};
  for (size_t i = 0; i < std::size(durations); ++i) {
    auto seconds = parseSeconds(*durations[i].second);
    if (!seconds) {
      return usage("invalid value " + platform::Quote(*durations[i].second) + " for -" +
                   durations[i].first + ": want whole seconds from 1");
    }
    *targets[i] = *seconds;
  }
  options.clientIDs = splitClientIDs(clientIDs);
  if (options.clientIDs.empty()) return usage("-client-ids names no client");

  auto address = sandbox::ParseListenAddress(listen);
  if (!address) {
    std::cerr << kName << ": " << address.error().Message() << "\n";
    return 1;
  }
  options.listen = *address;
  options.dataDir = dataDir;

  // Blocked before any thread starts, so that only the watcher below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto log = [](std::string_view line) {
    std::string text = std::string(kName) + ": " + std::string(line) + "\n";
    // One write per line, so that lines from concurrent requests never interleave.
    (void)!write(STDERR_FILENO, text.data(), text.size());
  };
  auto service = sandbox::Sandbox::Listen(std::move(options), log);
  if (!service) {
    std::cerr << kName << ": " << service.error().Message() << "\n";
    return 1;
  }
  sandbox::Sandbox& sb = **service;
  std::cout << kName << " listening on " << sb.address().Origin() << std::endl;
  log("documents in " + sb.DataDir() + (sb.TemporaryData() ? " (removed at exit)" : ""));

  std::atomic<bool> done = false;
  std::atomic<bool> signalled = false;
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (!done) {
      signalled = true;
      sb.Stop();
    }
  });
  sb.Serve();
  done = true;
  // Wakes the watcher when serving ended without a signal.
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  if (!signalled) {
    std::cerr << kName << ": serving on " << listen << " ended unexpectedly\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Answers go to connections that a client may already have dropped.
  signal(SIGPIPE, SIG_IGN);
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
