// A signed-in session at rest: the four token fields of Config kept as one compact JSON record
// under the settings' credential entry, and the operations around it.
#pragma once

#include <chrono>
#include <functional>

#include "client/config.h"
#include "platform/timefmt.h"

namespace tovelin::client {

struct TokenResponse;

// The clock, replaceable.
extern std::function<platform::SystemTime()> now;

inline constexpr std::chrono::seconds kRefreshMargin{60};

// Fills the record's token fields from its credential store; a missing entry leaves them.
Error loadCredentials(Config& cfg);
// Stores the record's tokens, or deletes its entry when it holds none.
Error saveCredentials(const Config& cfg);

// The compact JSON of the four token fields, empty ones left out.
std::string encodeCredentials(const Config& cfg);

Config ConfigWithToken(const Config& current, const TokenResponse& token);
Result<platform::SystemTime> TokenExpiresAt(const Config& cfg);
bool NeedsRefresh(const Config& cfg, platform::SystemTime at);

Error ClearAuth();
Result<Config> PrepareLoginSettings(const std::string& clientID, const std::string& store);
Error PreflightCredentials(const Config& cfg);

// The value written by the storage probe; it never grants anything.
extern const std::string kProbeValue;

}  // namespace tovelin::client
