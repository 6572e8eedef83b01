/*
 * Dispatches a command line. run takes the configuration lock for commands that touch local
 * settings or tokens and hands the words to runCommand. runCommand answers help and version itself
 * and otherwise finds the first word in a handler table. Before the lock is released, run clears
 * the stored credentials if the error marks the session invalidated, and turns a help request into
 * success.
 */
#include <array>
#include <string_view>

#include "cmd/commands.h"
#include "cmd/operations.h"
#include "platform/build_info.h"
#include "platform/flags.h"
#include "platform/text.h"

namespace tovelin::cli {

namespace errors = platform::errors;

namespace {

// Commands that read or rewrite the settings and tokens run under the configuration lock.
bool takesLock(std::string_view command) {
  // Matching is exact and case-sensitive, so "Config" or "-help" take no lock, and neither do
  // hooks or version.
  static constexpr std::array<std::string_view, 6> kLocked = {"login",  "config", "doctor",
                                                              "logout", "auth",   "send"};
  for (std::string_view c : kLocked) {
    if (command == c) return true;
  }
  return false;
}

}  // namespace

void printUsage(std::ostream& w) {
  w << "Usage:\n"
       "  lumora-tovelin login [--client-id ID] [--device] [--open] [--credential-store "
       "os|systemd-creds|file]\n"
       "  lumora-tovelin doctor [--credential-store os|systemd-creds|file]\n"
       "  lumora-tovelin hooks codex install [--ttl 1h|1d|3d|7d] [--upload-plans=true|false]\n"
       "  lumora-tovelin hooks codex stop|test|uninstall\n"
       "  lumora-tovelin logout\n"
       "  lumora-tovelin auth status\n"
       "  lumora-tovelin config set [--base-url URL] [--client-id ID]\n"
       "  lumora-tovelin send [--title TITLE] [--file PATH | --stdin | --clipboard] [--ttl "
       "1h|1d|3d|7d] [--open]\n"
       "  lumora-tovelin version\n";
}

void printVersion(std::ostream& w) {
  w << "lumora-tovelin " << platform::build::kVersion << " (commit " << platform::build::kRevision
    << ", built " << platform::build::kBuildTime << ")\n";
}

Error runCommand(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    printUsage(err);
    return errors::New("command required");
  }
  const std::string& command = args[0];
  // rest drops the command word; each handler parses only its own arguments.
  const Args rest(args.begin() + 1, args.end());
  if (command == "-h" || command == "help" || command == "--help") {
    printUsage(out);
    return Error();
  }
  if (command == "version" || command == "--version") {
    printVersion(out);
    return Error();
  }
  using Handler = Error (*)(const Args&, std::ostream&, std::ostream&);
  static const std::pair<std::string_view, Handler> kHandlers[] = {
      {"auth", runAuth},     {"login", runLogin},   {"logout", runLogout},
      {"config", runConfig}, {"doctor", runDoctor}, {"send", runSend},
      {"hooks", runHooks},
  };
  // A linear scan of seven entries; a word that matches none falls through to usage on err and an
  // error.
  for (const auto& [name, handler] : kHandlers) {
    if (command == name) return handler(rest, out, err);
  }
  printUsage(err);
  return errors::New("unknown command " + platform::Quote(command));
}

Error run(const Args& args, std::ostream& out, std::ostream& err) {
  // Left empty for commands that take no lock, so the final Release does nothing for them.
  platform::ScopedRelease lock;
  const bool taken = !args.empty() && takesLock(args[0]);
  if (taken) {
    Result<platform::ScopedRelease> locked = ops().LockConfig();
    // A lock failure is returned as it is and the command never runs.
    if (!locked) return locked.error();
    lock = std::move(*locked);
  }
  Error result = runCommand(args, out, err);
  // Tokens that the server no longer honours go while the lock still excludes other commands.
  if (taken && client::InvalidatedSession(result)) {
    if (Error cleanup = ops().ClearAuth()) {
      // The command's error stays first; the result reads "<command error>\nclear revoked
      // credentials: <cause>", and both errors stay matchable.
      result = errors::Join(result, errors::Wrap("clear revoked credentials", cleanup));
    }
  } else if (errors::Is(result, platform::ErrHelp)) {
    result = Error();
  }
  lock.Release();
  return result;
}

}  // namespace tovelin::cli
