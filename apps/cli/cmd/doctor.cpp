/*
 * Implements `doctor`. It builds the configuration a command would use from the saved settings,
 * the default server and an optional --credential-store override. It prints the chosen store, then
 * reports ready only if ops().PreflightCredentials succeeds on that configuration.
 */
#include "client/config.h"
#include "cmd/commands.h"
#include "cmd/operations.h"
#include "platform/flags.h"

namespace tovelin::cli {

namespace errors = platform::errors;

Error runDoctor(const Args& rest, std::ostream& out, std::ostream& err) {
  platform::FlagSet flags("doctor", err);
  std::string& store =
      flags.String("credential-store", "", "Check os, systemd-creds, or file storage");
  if (Error e = flags.Parse(rest)) return e;
  if (!flags.Args().empty()) return errors::New("doctor takes no positional arguments");

  Result<client::LoadedConfig> loaded = client::LoadSettings();
  if (!loaded) return loaded.error();
  client::Config cfg = loaded->config;
  // An empty base URL means no server was saved; the client ID is reset too, so the default URL is
  // never paired with a saved client ID.
  if (cfg.BaseURL.empty()) {
    cfg.BaseURL = client::DefaultBaseURL;
    cfg.ClientID = client::DefaultClientID;
  }
  // The flag wins over the saved store, and the default applies only when neither names one.
  if (!store.empty()) cfg.CredentialStore = store;
  if (cfg.CredentialStore.empty()) cfg.CredentialStore = client::kDefaultCredentialStore;

  // The store named on the command line is judged by the probe, after this first line.
  out << "Credential store: " << cfg.CredentialStore << "\n";
  if (cfg.CredentialStore == "file") {
    out << "OAuth tokens are unencrypted; files are restricted to this account.\n";
  }
  if (Error e = ops().PreflightCredentials(cfg)) return e;
  out << "Credential write/read/delete: ready\n"
         "For a remote terminal, use login --device; browser approval still requires usable "
         "local storage.\n";
  return Error();
}

}  // namespace tovelin::cli
