// Public settings in config.json, the in-memory Config record that every command passes
// around, and the rules for service origins and store names. Tokens travel in the same record
// but live in the credential store that it names, never in config.json.
#pragma once

#include <functional>
#include <string>

#include "platform/errors.h"

namespace tovelin::client {

using platform::Error;
using platform::Result;

struct Config {
  std::string CredentialStore;
  std::string BaseURL;
  std::string ClientID;
  std::string AccessToken;
  std::string RefreshToken;
  std::string ExpiresAt;
  std::string Scope;

  bool operator==(const Config&) const = default;
};

extern const std::string DefaultBaseURL;
extern const std::string DefaultClientID;  // "lumora-tovelin-cli"
inline constexpr const char* kDefaultCredentialStore = "os";
inline constexpr const char* kConfigDirName = "lumora-tovelin";
inline constexpr const char* kConfigFileName = "config.json";

// The user's configuration directory ($XDG_CONFIG_HOME, else $HOME/.config); replaceable.
extern std::function<Result<std::string>()> userConfigDir;

Result<std::string> configDir();
Result<std::string> configPath();

struct LoadedConfig {
  Config config;
  bool found = false;
};

Result<LoadedConfig> readConfig(bool withTokens);
Result<Config> LoadConfig();
Result<LoadedConfig> LoadConfigOptional();
Result<LoadedConfig> LoadSettings();
Error SaveConfig(const Config& cfg);
Error SaveSettings(const std::string& baseURL, const std::string& clientID);

Config normalizeConfig(Config cfg);
Error ValidateBaseURL(std::string_view url);
Error ValidateCredentialStore(std::string_view store);
Error validateOAuthConfig(const Config& cfg);

// config.json's text for the public fields, without the final newline.
std::string encodePublicSettings(const Config& cfg);

}  // namespace tovelin::client
