/*
 * Implements `hooks codex ...`: runHooks resolves the Codex home once and dispatches on the
 * subcommand. install checks the retention, requires stored tokens and a working credential store,
 * then registers this executable. stop reads one Stop event from standard input, parses it under
 * the installed retention and plan preference, and uploads the reply. notify serves the older
 * notify path and chains the previous notifier. test runs the offline simulation and uploads only
 * with --upload; uninstall removes the hook.
 */
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "client/document_sources.h"
#include "cmd/commands.h"
#include "cmd/hook_simulation.h"
#include "cmd/operations.h"
#include "platform/flags.h"

namespace tovelin::cli {

namespace errors = platform::errors;

namespace {

constexpr const char* kDefaultTTL = "3d";
const Error ErrReadStopInput = errors::New("read Codex Stop hook input");

// Reads to the end but at most limit bytes, so that an oversized event still reaches the
// parser and is refused there by its size.
Result<std::string> readLimited(std::istream& in, size_t limit) {
  std::string data;
  if (&in == &std::cin) {
    // Straight from the descriptor: the hook runs after every agent turn and must start and
    // finish quickly, without the stream library's per-character path.
    char buf[64 << 10];
    // Reads until end of input or the limit; each read asks for no more than remains, so data
    // never grows past limit.
    while (data.size() < limit) {
      ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, limit - data.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::Fail(ErrReadStopInput);
      // Zero bytes means end of input; an empty input comes back as an empty string for the parser
      // to judge.
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }
  char buf[64 << 10];
  // For other streams, gcount also covers a final short read that set eof or fail; only bad()
  // counts as a read error.
  while (data.size() < limit && in) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, limit - data.size())));
    data.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return platform::Fail(ErrReadStopInput);
  return data;
}

// The retention and plan preference that deliveries use: the installation's, else defaults.
struct Preferences {
  // The whole loaded state is kept because notify also needs its found flag, Command and Previous
  // fields.
  codex::LoadedState loaded;
  std::string ttl = kDefaultTTL;
  bool uploadPlans = true;
};

Result<Preferences> loadPreferences(const std::string& home) {
  Result<codex::LoadedState> loaded = ops().LoadState(home);
  if (!loaded) return platform::Fail(loaded.error());
  Preferences p;
  p.loaded = *loaded;
  // Without an installation the defaults stand: 3d retention and plans included.
  if (loaded->found) {
    p.ttl = loaded->state.TTL;
    p.uploadPlans = loaded->state.UploadPlans;
  }
  return p;
}

Error runStop(const std::string& home, const Args& args, std::ostream& out, std::ostream& err) {
  // Codex reads the hook's standard output as its answer; it gets an empty object on every
  // path, failures included, which reach the user on standard error.
  struct EmptyAnswer {
    std::ostream& out;
    // Written from a destructor so the empty answer follows every return, the early errors
    // included; it is flushed so the answer is written out before the process ends.
    ~EmptyAnswer() { out << "{}\n" << std::flush; }
  } answer{out};
  if (!args.empty()) {
    return errors::New("stop reads one JSON object from standard input; it takes no arguments");
  }
  // The limit is one past the maximum, so an oversized event arrives with kMaxHookInputSize + 1
  // bytes and the parser can refuse it by size; a truncated prefix that still parses never reaches
  // it.
  Result<std::string> input = readLimited(*stdinReader(), codex::kMaxHookInputSize + 1);
  if (!input) return input.error();
  Result<Preferences> prefs = loadPreferences(home);
  if (!prefs) return prefs.error();
  Result<codex::Reply> reply = ops().ParseStop(*input, prefs->ttl, prefs->uploadPlans, &err);
  if (!reply) return reply.error();
  // A turn the parser decides not to deliver ends quietly with success.
  if (!reply->deliver) return Error();
  Result<client::UploadResponse> sent =
      ops().SendNotification(processContext(), reply->content, reply->title, reply->ttl,
                             reply->idempotencyKey);
  if (!sent) return sent.error();
  // The document URL goes to err, since out carries only Codex's answer object.
  err << "Saved Codex reply: " << sent->DocumentURL << "\n";
  return Error();
}

Error runNotify(const std::string& home, const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) return errors::New("notify requires one JSON argument from Codex");
  Result<Preferences> prefs = loadPreferences(home);
  if (!prefs) return prefs.error();
  const codex::State& state = prefs->loaded.state;
  // Migrated installations deliver through the Stop hook; a notify left behind is a no-op.
  if (prefs->loaded.found && state.Command.size() == 4 && state.Command[3] == "stop") {
    return Error();
  }
  Result<codex::Reply> reply = ops().ParseNotification(args[0], prefs->ttl);
  if (!reply) return reply.error();
  // One 60-second deadline covers both the chained previous notifier and the upload.
  auto [ctx, cancel] = platform::WithTimeout(processContext(), std::chrono::seconds(60));
  if (prefs->loaded.found) {
    // A failing previous notifier is reported on err but does not stop delivery.
    if (Error e = ops().Chain(ctx, state.Previous, args[0])) err << e.Message() << "\n";
  }
  if (!reply->deliver) return Error();
  Result<client::UploadResponse> sent = ops().SendNotification(
      ctx, reply->content, reply->title, reply->ttl, reply->idempotencyKey);
  if (!sent) return sent.error();
  // Here the URL goes to out, unlike in runStop, because this path writes no answer object.
  out << "Saved Codex reply: " << sent->DocumentURL << "\n";
  return Error();
}

Error runInstall(const std::string& home, const Args& args, std::ostream& out,
                 std::ostream& err) {
  platform::FlagSet flags("hooks codex install", err);
  std::string& ttl = flags.String("ttl", kDefaultTTL, "Retention: 1h, 1d, 3d, or 7d");
  bool& uploadPlans = flags.Bool(
      "upload-plans", true,
      "Include proposed plans in replies (preserves the saved preference when omitted)");
  if (Error e = flags.Parse(args)) return e;
  if (!flags.Args().empty()) return errors::New("install takes no positional arguments");
  // An invalid retention is rejected before anything is written; the seconds value itself is not
  // used.
  if (Result<int64_t> seconds = client::NormalizeTTL(ttl); !seconds) return seconds.error();

  Result<client::Config> cfg = ops().LoadConfig();
  if (!cfg) return cfg.error();
  // Either an access token or a refresh token is enough to go on.
  if (cfg->AccessToken.empty() && cfg->RefreshToken.empty()) {
    return errors::New("log in to Tovelin before installing the hook");
  }
  if (Error e = ops().PreflightCredentials(*cfg)) return e;

  Result<std::string> exe = ops().executablePath();
  if (!exe) return exe.error();
  // plans holds a value only when --upload-plans appears on the command line; otherwise Install
  // receives nullopt, which per the flag's help keeps the saved preference.
  std::optional<bool> plans;
  if (flags.WasSet("upload-plans")) plans = uploadPlans;
  if (Error e = ops().Install(home, *exe, ttl, plans)) return e;
  out << "Tovelin Stop hook installed. Restart Codex and review/trust the new hook to enable "
         "delivery.\n"
         "Run `lumora-tovelin hooks codex test` for a local simulation, or add --upload for a "
         "real test document.\n";
  return Error();
}

Error runUninstall(const std::string& home, const Args& args, std::ostream& out) {
  if (!args.empty()) return errors::New("uninstall takes no arguments");
  if (Error e = ops().Uninstall(home)) return e;
  out << "Tovelin hook removed. Restart Codex to load the updated configuration.\n";
  return Error();
}

Error runTest(const std::string& home, const Args& args, std::ostream& out, std::ostream& err) {
  platform::FlagSet flags("hooks codex test", err);
  bool& upload = flags.Bool("upload", false, "Send a real synthetic test document to Tovelin");
  if (Error e = flags.Parse(args)) return e;
  if (!flags.Args().empty()) return errors::New("test takes no positional arguments");
  Result<codex::LoadedState> loaded = ops().LoadState(home);
  if (!loaded) return loaded.error();
  // test needs the installed state for its retention and plan setting.
  if (!loaded->found) return errors::New("install the Tovelin Codex hook first");
  Result<codex::Reply> reply =
      simulateCodexHook(loaded->state.TTL, loaded->state.UploadPlans);
  if (!reply) return errors::WithCause("Tovelin hook simulation failed", reply.error());
  // Without --upload nothing is sent; with it, the simulated reply is uploaded like a real one,
  // under a new turn id on each run.
  if (!upload) {
    out << "Local simulation passed. No upload or previous notifier was invoked.\n";
    return Error();
  }
  Result<client::UploadResponse> sent = ops().SendNotification(
      processContext(), reply->content, reply->title, reply->ttl, reply->idempotencyKey);
  if (!sent) return sent.error();
  out << "Test document: " << sent->DocumentURL << "\n";
  return Error();
}

}  // namespace

Error runHooks(const Args& rest, std::ostream& out, std::ostream& err) {
  // At least `codex` and a command word are required; e.g. [codex] alone or [other, stop] gets
  // this usage error.
  if (rest.size() < 2 || rest[0] != "codex") {
    return errors::New("usage: lumora-tovelin hooks codex install|stop|notify|test|uninstall");
  }
  // The Codex home is resolved before dispatch, so every subcommand, uninstall included, fails
  // when it cannot be found.
  Result<std::string> home = ops().CodexHome();
  if (!home) return home.error();
  const std::string& command = rest[1];
  const Args args(rest.begin() + 2, rest.end());
  if (command == "install") return runInstall(*home, args, out, err);
  if (command == "stop") return runStop(*home, args, out, err);
  if (command == "notify") return runNotify(*home, args, out, err);
  if (command == "test") return runTest(*home, args, out, err);
  if (command == "uninstall") return runUninstall(*home, args, out);
  return errors::New("unknown Codex hook command; use install, stop, test, or uninstall");
}

}  // namespace tovelin::cli
