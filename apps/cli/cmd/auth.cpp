/*
 * Implements the `auth` command. runAuth dispatches on the first argument: help words print usage
 * to standard output, and status prints a report built from the optional configuration. Anything
 * else prints usage to standard error and returns an error.
 */
#include "client/credentials.h"
#include "client/oauth.h"
#include "cmd/commands.h"
#include "cmd/operations.h"
#include "platform/text.h"
#include "platform/timefmt.h"

namespace tovelin::cli {

namespace errors = platform::errors;

void printAuthUsage(std::ostream& w) {
  w << "Usage:\n  lumora-tovelin auth status\nDelete your Lumora account and Tovelin data: "
    << client::AccountDeletionURL() << "\n";
}

// Only a failure to load returns an error; a missing configuration or blank tokens still print a
// report.
Error printAuthStatus(std::ostream& w) {
  Result<client::LoadedConfig> loaded = ops().LoadConfigOptional();
  if (!loaded) return loaded.error();
  if (!loaded->found) {
    w << "Not logged in.\nBase URL: " << client::DefaultBaseURL << "\n";
    return Error();
  }
  const client::Config& cfg = loaded->config;
  w << "Base URL: " << cfg.BaseURL << "\nOAuth client: " << cfg.ClientID
    << "\nCredential store: " << cfg.CredentialStore << "\n";
  // Either token counts as logged in, so a refresh token alone still reports a session.
  if (platform::IsBlank(cfg.AccessToken) && platform::IsBlank(cfg.RefreshToken)) {
    w << "Not logged in.\n";
    return Error();
  }
  Result<platform::SystemTime> expiry = client::TokenExpiresAt(cfg);
  // An unparseable expiry is reported as unknown instead of failing the command.
  if (!expiry) {
    w << "Logged in.\nToken expires: unknown\n";
  } else {
    // An expiry at or before now is reported as expired.
    w << (*expiry > platform::Now() ? "Logged in.\n"
                                  : "Logged in; access token expired and will refresh on send.\n")
      << "Token expires: " << platform::FormatRFC3339(*expiry) << "\n";
  }
  if (!cfg.Scope.empty()) w << "Scope: " << cfg.Scope << "\n";
  return Error();
}

Error runAuth(const Args& rest, std::ostream& out, std::ostream& err) {
  if (rest.empty()) {
    printAuthUsage(err);
    return errors::New("auth subcommand required");
  }
  const std::string& sub = rest[0];
  // Help words ignore any further arguments.
  if (sub == "help" || sub == "--help" || sub == "-h") {
    printAuthUsage(out);
    return Error();
  }
  if (sub == "status") {
    if (rest.size() > 1) {
      return errors::New("unexpected arguments: " +
                         platform::BracketList(Args(rest.begin() + 1, rest.end())));
    }
    return printAuthStatus(out);
  }
  printAuthUsage(err);
  return errors::New("unknown auth subcommand " + platform::Quote(sub));
}

}  // namespace tovelin::cli
