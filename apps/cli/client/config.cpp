/*
 * Locates, reads, checks and writes the CLI's settings file. Its path comes from userConfigDir,
 * which is either $XDG_CONFIG_HOME or $HOME/.config. Three JSON members are decoded into Config,
 * then every field is trimmed and defaults are filled in before the credential store name and the
 * base URL are validated. Tokens are not kept in the JSON: readConfig can add them through
 * loadCredentials, and SaveConfig stores them through saveCredentials between its writes of the
 * settings file. SaveSettings merges a new URL or client ID into the current settings and refuses
 * the change while tokens are held.
 */
#include "client/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "client/credentials.h"
#include "platform/build_info.h"
#include "platform/fileio.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"
#include "privatefile/privatefile.h"

namespace tovelin::client {

namespace errors = platform::errors;
using platform::Fail;
using platform::TrimSpace;

const std::string DefaultBaseURL = platform::build::kDefaultBaseURL;
const std::string DefaultClientID = "lumora-tovelin-cli";

namespace {

const Error kErrNotOrigin =
    errors::New("base URL must be an HTTPS origin, without credentials, a path, query or fragment");
const Error kErrNeedsHTTPS =
    errors::New("base URL requires HTTPS; HTTP is allowed only for literal loopback addresses");
const Error kErrBadStore = errors::New("credential store must be os, systemd-creds, or file");

// A non-empty XDG_CONFIG_HOME wins and must be absolute; otherwise HOME=/home/u gives
// /home/u/.config. Empty values count as unset.
Result<std::string> defaultUserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Fail(errors::New("path in $XDG_CONFIG_HOME is relative"));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail(errors::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return std::string(home) + "/.config";
}

std::string TrimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Only these three members are bound to Config; the token fields are filled by loadCredentials
// instead.
Error decodeConfig(std::string_view text, Config& cfg) {
  const platform::json::Field fields[] = {
      {"credentialStore", &cfg.CredentialStore},
      {"baseUrl", &cfg.BaseURL},
      {"clientId", &cfg.ClientID},
  };
  return platform::json::DecodeObject(text, fields);
}

bool hasTokens(const Config& cfg) { return !cfg.AccessToken.empty() || !cfg.RefreshToken.empty(); }

}  // namespace

// Held in a replaceable function variable; configDir, and through it configPath, always call it.
std::function<Result<std::string>()> userConfigDir = defaultUserConfigDir;

Result<std::string> configDir() {
  Result<std::string> base = userConfigDir();
  if (!base) return Fail(errors::Wrap("locate user config dir", base.error()));
  return *base + "/" + kConfigDirName;
}

Result<std::string> configPath() {
  Result<std::string> dir = configDir();
  if (!dir) return dir;
  return *dir + "/" + kConfigFileName;
}

// Empty store and client ID get defaults, but an empty BaseURL stays empty, so ValidateBaseURL
// later rejects it because it has no host.
Config normalizeConfig(Config cfg) {
  cfg.CredentialStore = TrimSpace(cfg.CredentialStore);
  if (cfg.CredentialStore.empty()) cfg.CredentialStore = kDefaultCredentialStore;
  cfg.BaseURL = TrimRightSlashes(TrimSpace(cfg.BaseURL));
  cfg.ClientID = TrimSpace(cfg.ClientID);
  if (cfg.ClientID.empty()) cfg.ClientID = DefaultClientID;
  cfg.AccessToken = TrimSpace(cfg.AccessToken);
  cfg.RefreshToken = TrimSpace(cfg.RefreshToken);
  cfg.ExpiresAt = TrimSpace(cfg.ExpiresAt);
  cfg.Scope = TrimSpace(cfg.Scope);
  return cfg;
}

Error ValidateCredentialStore(std::string_view store) {
  // An empty name is accepted because normalizeConfig replaces it with the default store.
  if (store.empty() || store == "os" || store == "systemd-creds" || store == "file") {
    return Error();
  }
  return kErrBadStore;
}

Error ValidateBaseURL(std::string_view raw) {
  std::string text = TrimRightSlashes(TrimSpace(raw));
  Result<platform::URL> u = platform::ParseURL(text);
  if (!u || u->host.empty() || u->hasUserInfo || !u->path.empty() || u->hasQuery ||
      u->hasFragment || raw.find('#') != std::string_view::npos) {
    return kErrNotOrigin;
  }
  if (u->scheme == "https") return Error();
  if (u->scheme == "http" && platform::IsLoopbackIP(u->host)) return Error();
  return kErrNeedsHTTPS;
}

Error validateOAuthConfig(const Config& cfg) { return ValidateBaseURL(cfg.BaseURL); }

std::string encodePublicSettings(const Config& cfg) {
  platform::json::Writer w(/*indent=*/true);
  // baseUrl is always written, even when empty, while store and client ID are left out when empty;
  // no token is ever written here.
  w.BeginObject()
      .Member("credentialStore", cfg.CredentialStore, /*omitEmpty=*/true)
      .Member("baseUrl", cfg.BaseURL)
      .Member("clientId", cfg.ClientID, /*omitEmpty=*/true)
      .EndObject();
  return w.str();
}

Result<LoadedConfig> readConfig(bool withTokens) {
  Result<std::string> path = configPath();
  if (!path) return Fail(path.error());
  // An ordinary read: config.json's checks apply only when it is written.
  Result<std::string> text = platform::ReadFile(*path);
  if (!text) {
    // A missing file is not an error: found stays false and the Config keeps its defaults.
    if (platform::IsNotExist(text.error())) return LoadedConfig{};
    return Fail(errors::Wrap("read config", text.error()));
  }

  Config cfg;
  if (Error err = decodeConfig(*text, cfg)) return Fail(errors::Wrap("parse config", err));
  // Validation runs on normalized values, so surrounding spaces in the file are not faults.
  cfg = normalizeConfig(cfg);
  if (Error err = ValidateCredentialStore(cfg.CredentialStore)) return Fail(err);
  if (Error err = ValidateBaseURL(cfg.BaseURL)) return Fail(err);
  // LoadSettings passes false and never touches the credential store.
  if (withTokens) {
    if (Error err = loadCredentials(cfg)) return Fail(err);
  }
  return LoadedConfig{cfg, true};
}

Result<Config> LoadConfig() {
  Result<LoadedConfig> loaded = readConfig(true);
  if (!loaded) return Fail(loaded.error());
  if (!loaded->found) {
    return Fail(errors::New("config not found; run `lumora-tovelin login` first"));
  }
  return loaded->config;
}

Result<LoadedConfig> LoadConfigOptional() { return readConfig(true); }

Result<LoadedConfig> LoadSettings() { return readConfig(false); }

Error SaveConfig(const Config& input) {
  Result<std::string> path = configPath();
  if (!path) return path.error();
  Config cfg = normalizeConfig(input);
  // Both checks run before any directory or file is created, so rejected input leaves the disk as
  // it was.
  if (Error err = ValidateBaseURL(cfg.BaseURL)) return err;
  if (Error err = ValidateCredentialStore(cfg.CredentialStore)) return err;

  Result<std::string> dir = configDir();
  if (!dir) return dir.error();
  if (Error err = privatefile::EnsureDir(*dir)) {
    return errors::Wrap("secure config directory", err);
  }
  std::string text = encodePublicSettings(cfg) + "\n";

  // A first save creates config.json before any token is stored, so that tokens never sit in
  // a store that no settings file points to.
  struct stat st;
  // Only ENOENT triggers this early write; any other stat failure falls through to the final
  // write, which reports its own error.
  if (stat(path->c_str(), &st) != 0 && errno == ENOENT) {
    if (Error err = privatefile::Write(*path, text)) return err;
  }
  if (hasTokens(cfg)) {
    if (Error err = saveCredentials(cfg)) return err;
  }
  // This write happens on every save, so config.json is rewritten with the same text after the
  // tokens are stored.
  if (Error err = privatefile::Write(*path, text)) {
    return errors::Wrap("save public settings", err);
  }
  return Error();
}

Error SaveSettings(const std::string& baseURL, const std::string& clientID) {
  Result<LoadedConfig> loaded = readConfig(true);
  if (!loaded) return loaded.error();
  Config cfg = loaded->config;
  // Without a settings file, the merge starts from the build's default URL and client ID.
  if (!loaded->found) {
    cfg = Config{};
    cfg.BaseURL = DefaultBaseURL;
    cfg.ClientID = DefaultClientID;
  }
  const Config previous = cfg;
  // A blank argument keeps the current value.
  if (!platform::IsBlank(baseURL)) cfg.BaseURL = baseURL;
  if (!platform::IsBlank(clientID)) cfg.ClientID = clientID;
  cfg = normalizeConfig(cfg);
  if (Error err = ValidateBaseURL(cfg.BaseURL)) return err;
  if ((cfg.BaseURL != previous.BaseURL || cfg.ClientID != previous.ClientID) &&
      hasTokens(previous)) {
    return errors::New("log out before changing the tovelin URL or OAuth client ID");
  }
  // SaveConfig normalizes again and also checks the store; the tokens loaded above are saved back
  // with the settings.
  return SaveConfig(cfg);
}

}  // namespace tovelin::client
