/*
 * Keeps a session's tokens in the selected credential store as one JSON record, separate from the
 * public settings. Every operation first opens the store named by the settings with storeFor. It
 * then addresses the single entry that credentialAccount derives for that record. Load and save
 * translate between the record's four token fields and that entry, and ClearAuth empties them.
 * ConfigWithToken merges a token answer, and NeedsRefresh decides when to renew it.
 * PrepareLoginSettings refuses store or client changes that would leave tokens behind, and
 * PreflightCredentials proves a store works with a throwaway entry.
 */
#include "client/credentials.h"

#include "client/credential_store.h"
#include "client/oauth.h"
#include "platform/json.h"
#include "platform/random.h"
#include "platform/text.h"

namespace tovelin::client {

namespace errors = platform::errors;
using platform::Fail;

const std::string kProbeValue = R"({"accessToken":"tovelin-probe-marker"})";

// The clock ConfigWithToken reads; tests swap it for a fixed instant.
std::function<platform::SystemTime()> now = platform::Now;

namespace {

// A record counts as holding a session if either token is non-empty; expiry and scope alone do not
// count.
bool hasTokens(const Config& cfg) { return !cfg.AccessToken.empty() || !cfg.RefreshToken.empty(); }

}  // namespace

std::string encodeCredentials(const Config& cfg) {
  platform::json::Writer w;
  w.BeginObject()
      .Member("accessToken", cfg.AccessToken, true)
      .Member("refreshToken", cfg.RefreshToken, true)
      .Member("expiresAt", cfg.ExpiresAt, true)
      .Member("scope", cfg.Scope, true)
      .EndObject();
  return w.str();
}

Error loadCredentials(Config& cfg) {
  Result<std::unique_ptr<credentialStore>> store = storeFor(cfg);
  if (!store) return store.error();
  // A missing entry is not an error: cfg is returned unchanged. Other store failures are reworded
  // for the user.
  Result<std::string> value = (*store)->Get(credentialAccount(cfg));
  if (!value) {
    if (errors::Is(value.error(), ErrCredentialNotFound)) return Error();
    return credentialStoreError("read", value.error(), cfg);
  }
  Config stored;
  const platform::json::Field fields[] = {
      {"accessToken", &stored.AccessToken},
      {"refreshToken", &stored.RefreshToken},
      {"expiresAt", &stored.ExpiresAt},
      {"scope", &stored.Scope},
  };
  // A non-null result means decoding failed. The bad entry is left in place and cfg is not
  // modified.
  if (platform::json::DecodeObject(*value, fields)) {
    return errors::New(
        "invalid credentials in selected store; run `lumora-tovelin logout` then log in again");
  }
  // All four fields are replaced, even by empty values, so "{}" clears any tokens cfg held.
  cfg.AccessToken = stored.AccessToken;
  cfg.RefreshToken = stored.RefreshToken;
  cfg.ExpiresAt = stored.ExpiresAt;
  cfg.Scope = stored.Scope;
  return Error();
}

Error saveCredentials(const Config& cfg) {
  Result<std::unique_ptr<credentialStore>> store = storeFor(cfg);
  if (!store) return store.error();
  const std::string entry = credentialAccount(cfg);
  // With tokens, the whole record is written; without any, the entry is deleted, and
  // already-missing counts as success.
  if (hasTokens(cfg)) {
    if (Error err = (*store)->Set(entry, encodeCredentials(cfg))) {
      return credentialStoreError("save tokens in", err, cfg);
    }
    return Error();
  }
  Error err = (*store)->Delete(entry);
  if (err && !errors::Is(err, ErrCredentialNotFound)) {
    return credentialStoreError("delete", err, cfg);
  }
  return Error();
}

Config ConfigWithToken(const Config& current, const TokenResponse& token) {
  Config next = normalizeConfig(current);
  next.AccessToken = platform::TrimSpace(token.AccessToken);
  if (!platform::IsBlank(token.RefreshToken)) {
    next.RefreshToken = platform::TrimSpace(token.RefreshToken);
  }
  if (token.ExpiresIn > 0) {
    // The lifetime comes from the server: an absurd one ends at the last instant that the
    // expiry's four-digit year can hold, instead of overflowing.
    using namespace std::chrono;
    // The last second of 9999-12-31, the latest instant a four-digit year can format.
    const sys_seconds last = sys_days{year{9999} / 12 / 31} + hours(24) - seconds(1);
    const sys_seconds from = floor<seconds>(now());
    // The limit is checked before adding, so from + ExpiresIn is never computed when it could
    // overflow. For example, at 2030-01-01T00:00:00Z an answer of 3600 gives 2030-01-01T01:00:00Z.
    next.ExpiresAt = platform::FormatRFC3339(
        token.ExpiresIn >= (last - from).count() ? last : from + seconds(token.ExpiresIn));
  }
  if (!platform::IsBlank(token.Scope)) next.Scope = platform::TrimSpace(token.Scope);
  return next;
}

Result<platform::SystemTime> TokenExpiresAt(const Config& cfg) {
  std::string_view text = platform::TrimSpace(cfg.ExpiresAt);
  if (text.empty()) return Fail(errors::New("token expiration is missing"));
  Result<platform::SystemTime> t = platform::ParseRFC3339(text);
  if (!t) return Fail(errors::Wrap("parse token expiration", t.error()));
  return t;
}

bool NeedsRefresh(const Config& cfg, platform::SystemTime at) {
  if (platform::IsBlank(cfg.AccessToken)) return true;
  Result<platform::SystemTime> expiry = TokenExpiresAt(cfg);
  // A missing or unparseable expiry forces a refresh. Otherwise refresh starts once expiry is
  // within 60 seconds, the boundary included.
  return !expiry || *expiry <= at + kRefreshMargin;
}

Error ClearAuth() {
  Result<LoadedConfig> loaded = readConfig(false);
  if (!loaded) return loaded.error();
  // With no settings file there is nothing to clear, and nothing gets created.
  if (!loaded->found) return Error();
  Config cfg = loaded->config;
  // If cfg holds no tokens, this deletes the store entry. Only after that does the public config
  // get saved again with empty token fields.
  if (Error err = saveCredentials(cfg)) return err;
  cfg.AccessToken.clear();
  cfg.RefreshToken.clear();
  cfg.ExpiresAt.clear();
  cfg.Scope.clear();
  return SaveConfig(cfg);
}

Result<Config> PrepareLoginSettings(const std::string& clientID, const std::string& store) {
  if (Error err = ValidateCredentialStore(store)) return Fail(err);
  Result<LoadedConfig> loaded = LoadSettings();
  if (!loaded) return Fail(loaded.error());
  Config current = loaded->config;
  if (!loaded->found) {
    current = Config{};
    current.CredentialStore = kDefaultCredentialStore;
    current.BaseURL = DefaultBaseURL;
    current.ClientID = DefaultClientID;
  }
  Config next = current;
  next.CredentialStore = store;
  if (!platform::IsBlank(clientID)) next.ClientID = platform::TrimSpace(clientID);
  const Config wanted = normalizeConfig(next);
  // The old store is read only when the normalized store or client ID actually changes. A
  // same-store login never touches a possibly unreadable entry.
  if (loaded->found &&
      (wanted.CredentialStore != current.CredentialStore || wanted.ClientID != current.ClientID)) {
    if (Error err = loadCredentials(current)) {
      return Fail(errors::Wrap("check previous store before changing backend; log out first", err));
    }
    // Changing while tokens still exist would leave them in an entry that the new settings no
    // longer address.
    if (hasTokens(current)) {
      return Fail(errors::New("log out before changing credential storage or OAuth client ID"));
    }
  }
  return wanted;
}

Error PreflightCredentials(const Config& cfg) {
  Result<std::unique_ptr<credentialStore>> opened = storeFor(cfg);
  if (!opened) return opened.error();
  credentialStore& store = **opened;
  Result<std::string> suffix = platform::RandomHex(16);
  if (!suffix) return suffix.error();
  // A random name, so the probe cannot land on a real account entry.
  const std::string entry = "probe-" + *suffix;

  if (Error err = store.Set(entry, kProbeValue)) {
    // Best-effort removal of anything a failed Set left behind; its own error is dropped in favour
    // of the write error.
    store.Delete(entry);
    return credentialStoreError("write probe", err, cfg);
  }
  Result<std::string> read = store.Get(entry);
  // Delete runs before the read is judged, so the probe is removed even when reading fails or
  // returns other data.
  Error deleted = store.Delete(entry);
  if (!read) return credentialStoreError("read probe", read.error(), cfg);
  if (*read != kProbeValue) return errors::New("credential storage probe did not round-trip");
  if (deleted) return credentialStoreError("delete probe", deleted, cfg);
  return Error();
}

}  // namespace tovelin::client
