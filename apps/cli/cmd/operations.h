// The front end's reach into the other modules: every operation a handler calls goes through
// one replaceable slot here, so that tests can substitute any of them.
#pragma once

#include <functional>
#include <istream>
#include <string>

#include "client/config.h"
#include "client/config_lock.h"
#include "client/credentials.h"
#include "client/document_sources.h"
#include "client/oauth_browser.h"
#include "client/oauth_device.h"
#include "client/oauth_token.h"
#include "client/reply_delivery.h"
#include "codex/config.h"
#include "codex/install.h"
#include "codex/notification.h"
#include "codex/stop.h"
#include "platform/context.h"

namespace tovelin::cli {

using platform::Error;
using platform::Result;

// The running program's absolute path, as the system reports it.
Result<std::string> defaultExecutablePath();

// Each member is a std::function that defaults to the real function with the same signature.
// Handlers call through ops(), so assigning a slot redirects every later call in the process.
struct Operations {
  std::function<Result<client::Config>()> LoadConfig = client::LoadConfig;
  // Unlike LoadConfig, this reports through LoadedConfig::found whether any configuration exists;
  // logout uses that to decide whether to revoke at all.
  std::function<Result<client::LoadedConfig>()> LoadConfigOptional = client::LoadConfigOptional;
  std::function<Error(const client::Config&)> SaveConfig = client::SaveConfig;
  std::function<Error(const std::string&, const std::string&)> SaveSettings = client::SaveSettings;
  std::function<Error(const client::Config&)> PreflightCredentials = client::PreflightCredentials;
  std::function<Result<client::Config>(const std::string&, const std::string&)>
      PrepareLoginSettings = client::PrepareLoginSettings;
  // Used by logout, and by run when a locked command's error marks the session invalidated.
  std::function<Error()> ClearAuth = client::ClearAuth;
  // run holds the returned ScopedRelease for the whole of a locked command and releases it
  // afterwards.
  std::function<Result<platform::ScopedRelease>()> LockConfig = client::LockConfig;
  // The result carries the possibly updated config and a refreshed flag; send saves the config
  // when the flag is set, before uploading.
  std::function<Result<client::EnsuredToken>(const platform::Context&, std::string_view,
                                             const client::Config&)>
      EnsureAccessToken = client::EnsureAccessToken;
  // The string_view is the issuer; logout passes client::AuthIssuer.
  std::function<Error(const platform::Context&, std::string_view, const client::Config&)>
      RevokeAuth = client::RevokeAuth;
  std::function<Result<client::DeviceAuthorization>(const platform::Context&, std::string_view,
                                                    const client::Config&)>
      StartDeviceAuthorization = client::StartDeviceAuthorization;
  std::function<Result<client::TokenResponse>(const platform::Context&, std::string_view,
                                              const client::Config&,
                                              const client::DeviceAuthorization&)>
      PollDeviceAuthorization = client::PollDeviceAuthorization;
  std::function<Result<client::TokenResponse>(
      const platform::Context&, std::string_view,
      const std::function<Error(const std::string&)>&, const client::Config&)>
      LoginBrowser = client::LoginBrowser;
  std::function<Error(const std::string&)> OpenBrowser = client::OpenBrowser;
  // As send calls it, the arguments after the context are base URL, access token, the content
  // stream, title and TTL.
  std::function<Result<client::UploadResponse>(const platform::Context&, std::string_view,
                                               std::string_view, std::istream&, std::string_view,
                                               std::string_view)>
      SendStdin = client::SendStdin;
  // Base URL, access token, title and TTL, in that order, as send passes them.
  std::function<Result<client::UploadResponse>(const platform::Context&, std::string_view,
                                               std::string_view, std::string_view,
                                               std::string_view)>
      SendClipboard = client::SendClipboard;
  // Base URL, access token, file path, title and TTL, as send passes them.
  std::function<Result<client::UploadResponse>(const platform::Context&, std::string_view,
                                               std::string_view, std::string_view,
                                               std::string_view, std::string_view)>
      SendFile = client::SendFile;
  // Empty in a default-constructed Operations; ops() sets it to defaultStdinIsTerminal.
  std::function<Result<bool>()> defaultStdinIsTerminal;

  // The Codex integration.
  std::function<Result<std::string>()> CodexHome = codex::Home;
  std::function<Result<codex::LoadedState>(const std::string&)> LoadState = codex::LoadState;
  std::function<Error(const std::string&, const std::string&, const std::string&,
                      std::optional<bool>)>
      Install = codex::Install;
  std::function<Error(const std::string&)> Uninstall = codex::Uninstall;
  std::function<Result<codex::Reply>(std::string_view, std::string_view, bool, std::ostream*)>
      ParseStop = codex::ParseStop;
  std::function<Result<codex::Reply>(std::string_view, std::string_view)> ParseNotification =
      codex::ParseNotification;
  std::function<Error(const platform::Context&, const std::vector<std::string>&,
                      const std::string&)>
      Chain = codex::Chain;
  std::function<Result<client::UploadResponse>(const platform::Context&, std::string_view,
                                               std::string_view, std::string_view,
                                               std::string_view)>
      SendNotification = client::SendNotification;
  // Defaults to resolving /proc/self/exe.
  std::function<Result<std::string>()> executablePath = defaultExecutablePath;
};

// The slots, each initialised to the real operation.
Operations& ops();

// The process-wide context, cancelled by the first interrupt; handlers read it themselves.
platform::Context& processContext();
// Where piped content is read from; standard input unless a test replaces it.
std::istream*& stdinReader();

// Whether standard input is a character device (a null device counts as a terminal).
Result<bool> defaultStdinIsTerminal();

}  // namespace tovelin::cli
