#include <chrono>

#include "client/oauth.h"
#include "cmd/commands.h"
#include "cmd/operations.h"
#include "platform/flags.h"
#include "platform/text.h"

namespace tovelin::cli {

namespace errors = platform::errors;

namespace {

// A person approves in a browser; ten minutes is long enough for that and bounds the lock.
constexpr std::chrono::minutes kLoginLimit{10};

}  // namespace

Error runLogin(const Args& rest, std::ostream& out, std::ostream& err) {
  platform::FlagSet flags("login", err);
  bool& open = flags.Bool("open", false, "Open the authorization URL in the system browser");
  bool& device =
      flags.Bool("device", false, "Use device authorization for remote/headless terminals");
  std::string& store = flags.String(
      "credential-store", "",
      "Credential storage: os (default), systemd-creds, or file (unencrypted)");
  std::string& clientID =
      flags.String("client-id", "", "Dedicated public OAuth client ID (saved for later commands)");
  if (Error e = flags.Parse(rest)) return e;
  if (!flags.Args().empty()) {
    return errors::New("unexpected arguments: " + platform::BracketList(flags.Args()));
  }

  client::Config cfg;
  bool exists = true;
  if (!store.empty()) {
    Result<client::Config> prepared = ops().PrepareLoginSettings(clientID, store);
    if (!prepared) return prepared.error();
    cfg = *prepared;
  } else {
    // The client ID is kept even when the authorization that follows fails.
    if (!platform::IsBlank(clientID)) {
      if (Error e = ops().SaveSettings("", clientID)) return e;
    }
    Result<client::LoadedConfig> loaded = ops().LoadConfigOptional();
    if (!loaded) return loaded.error();
    cfg = loaded->config;
    exists = loaded->found;
  }
  if (!exists) {
    cfg = client::Config{};
    cfg.BaseURL = client::DefaultBaseURL;
    cfg.ClientID = client::DefaultClientID;
  }
  if (Error e = client::ValidateBaseURL(cfg.BaseURL)) return e;
  if (cfg.CredentialStore == "file") {
    err << "File storage keeps OAuth tokens unencrypted, protected by account-only filesystem "
           "permissions.\n";
    err.flush();
  }
  // No authorization starts before the store has shown that it can keep the tokens.
  if (Error e = ops().PreflightCredentials(cfg)) return e;

  auto [loginCtx, cancel] = platform::WithTimeout(processContext(), kLoginLimit);
  platform::ScopedRelease release(cancel);
  Result<client::TokenResponse> token;
  if (device) {
    Result<client::DeviceAuthorization> authorization =
        ops().StartDeviceAuthorization(loginCtx, client::AuthIssuer, cfg);
    if (!authorization) return authorization.error();
    const std::string& url = platform::IsBlank(authorization->VerificationURIComplete)
                                 ? authorization->VerificationURI
                                 : authorization->VerificationURIComplete;
    out << "Verification URL: " << url << "\nUser code: " << authorization->UserCode
        << "\nWaiting for authorization...\n";
    // The user acts on these lines while the login waits, wherever the output goes.
    out.flush();
    if (open) {
      if (Error e = ops().OpenBrowser(url)) return errors::Wrap("open browser", e);
    }
    token = ops().PollDeviceAuthorization(loginCtx, client::AuthIssuer, cfg, *authorization);
  } else {
    auto onURL = [&](const std::string& url) -> Error {
      out << "Authorization URL: " << url << "\nWaiting for authorization on this computer...\n";
      out.flush();
      return open ? ops().OpenBrowser(url) : Error();
    };
    token = ops().LoginBrowser(loginCtx, client::AuthIssuer, onURL, cfg);
  }
  if (!token) return token.error();

  // Tokens of an earlier sign-in play no part in the new one.
  cfg.AccessToken.clear();
  cfg.RefreshToken.clear();
  cfg.ExpiresAt.clear();
  cfg.Scope.clear();
  if (Error e = ops().SaveConfig(client::ConfigWithToken(cfg, *token))) return e;
  out << "Logged in.\n";
  return Error();
}

}  // namespace tovelin::cli
