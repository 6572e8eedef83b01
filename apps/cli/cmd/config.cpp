/*
 * Handles the `config` command. runConfig checks that a subcommand is present and routes `set` to
 * runConfigSet; help goes to out, and usage after a missing or unknown subcommand goes to err.
 * runConfigSet parses --base-url and --client-id, rejects stray arguments and the case where both
 * are blank, and hands both values to ops().SaveSettings.
 */
#include "cmd/commands.h"
#include "cmd/operations.h"
#include "platform/flags.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tovelin::cli {

namespace errors = platform::errors;

namespace {

void printConfigUsage(std::ostream& w) {
  w << "Usage:\n  lumora-tovelin config set [--base-url URL] [--client-id ID]\n";
}

// Supplies the host of the default base URL for the flag's help text; if that URL does not parse,
// the whole string is shown instead.
std::string defaultHost() {
  Result<platform::URL> u = platform::ParseURL(client::DefaultBaseURL);
  return u ? u->host : client::DefaultBaseURL;
}

Error runConfigSet(const Args& rest, std::ostream& out, std::ostream& err) {
  platform::FlagSet flags("config set", err);
  std::string& baseURL =
      flags.String("base-url", "", "Tovelin HTTPS origin (defaults to " + defaultHost() + ")");
  std::string& clientID = flags.String("client-id", "", "Dedicated public OAuth client ID");
  if (Error e = flags.Parse(rest)) return e;
  if (!flags.Args().empty()) {
    return errors::New("unexpected arguments: " + platform::BracketList(flags.Args()));
  }
  // Both are checked with IsBlank, so a run that sets only one flag passes, and SaveSettings
  // receives the other as given (empty when omitted).
  if (platform::IsBlank(baseURL) && platform::IsBlank(clientID)) {
    return errors::New("--base-url or --client-id is required");
  }
  if (Error e = ops().SaveSettings(baseURL, clientID)) return e;
  out << "Configuration saved.\n";
  return Error();
}

}  // namespace

Error runConfig(const Args& rest, std::ostream& out, std::ostream& err) {
  if (rest.empty()) {
    printConfigUsage(err);
    return errors::New("config subcommand required");
  }
  const std::string& sub = rest[0];
  if (sub == "-h" || sub == "help" || sub == "--help") {
    printConfigUsage(out);
    return Error();
  }
  // Drops the word `set` so the flag parser sees only flags; e.g. [set, --client-id, x] becomes
  // [--client-id, x].
  if (sub == "set") return runConfigSet(Args(rest.begin() + 1, rest.end()), out, err);
  printConfigUsage(err);
  return errors::New("unknown config subcommand " + platform::Quote(sub));
}

}  // namespace tovelin::cli
