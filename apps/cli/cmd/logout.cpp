/*
 * Logs out. With no arguments it loads the configuration if one exists and, when it does, asks the
 * issuer to revoke the stored authorisation within a 30-second limit. It then clears the local
 * credentials. A load or revocation failure becomes only a warning on err, printed after the
 * success line; only a failure to clear local credentials is returned.
 */
#include <chrono>

#include "client/oauth.h"
#include "cmd/commands.h"
#include "cmd/operations.h"
#include "platform/text.h"

namespace tovelin::cli {

namespace errors = platform::errors;

Error runLogout(const Args& rest, std::ostream& out, std::ostream& err) {
  if (!rest.empty()) return errors::New("unexpected arguments: " + platform::BracketList(rest));

  Error unconfirmed;
  Result<client::LoadedConfig> loaded = ops().LoadConfigOptional();
  if (!loaded) {
    // An unreadable configuration skips revocation but still lets the local clear run.
    unconfirmed = loaded.error();
  } else if (loaded->found) {
    auto [revokeCtx, cancel] = platform::WithTimeout(processContext(), std::chrono::seconds(30));
    unconfirmed = ops().RevokeAuth(revokeCtx, client::AuthIssuer, loaded->config);
    cancel();
  }
  // The local removal decides the outcome, whatever the server said.
  if (Error e = ops().ClearAuth()) return e;
  out << "Logged out; local credentials removed.\n";
  if (unconfirmed) {
    err << "Server revocation was not confirmed: " << unconfirmed.Message()
        << ". Disconnect the CLI in Lumora Auth to revoke remaining access.\n";
  }
  return Error();
}

}  // namespace tovelin::cli
