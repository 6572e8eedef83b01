#include "client/reply_delivery.h"

#include <chrono>

#include "client/config.h"
#include "client/config_lock.h"
#include "client/credentials.h"
#include "client/document_sources.h"
#include "client/oauth.h"
#include "client/oauth_token.h"
#include "platform/text.h"

namespace tovelin::client {

namespace errors = platform::errors;
using platform::Error;
using platform::Fail;
using platform::Result;

std::function<std::string()> notificationIssuer = [] { return AuthIssuer; };

namespace {

// Codex waits for its hooks: one bound for the lock wait, the refresh and every upload
// attempt keeps a stuck delivery from holding up the agent.
constexpr auto kDeliveryLimit = std::chrono::seconds(60);

// Ends the operation context on every way out, so that nothing started under it lingers.
class CancelOnExit {
 public:
  explicit CancelOnExit(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  std::function<void()> cancel_;
};

}  // namespace

Result<UploadResponse> SendNotification(const platform::Context& ctx, std::string_view content,
                                        std::string_view title, std::string_view ttl,
                                        std::string_view idempotencyKey) {
  auto [op, cancel] = platform::WithTimeout(ctx, kDeliveryLimit);
  CancelOnExit ending(cancel);
  // Refused before the lock: a reply that can never be sent must not wait behind another
  // command or touch the network.
  if (content.size() > kMaxContent || platform::IsBlank(content)) {
    return Fail(errors::New("reply is empty or exceeds Tovelin's 1 MiB limit"));
  }
  Result<int64_t> seconds = NormalizeTTL(ttl);
  if (!seconds) return Fail(seconds.error());
  // Held until return: a token refreshed here must be saved before the next hook loads it.
  Result<ScopedRelease> lock = LockConfigContext(op);
  if (!lock) return Fail(lock.error());
  Result<Config> loaded = LoadConfig();
  if (!loaded) return Fail(loaded.error());
  Result<EnsuredToken> ensured = EnsureAccessToken(op, notificationIssuer(), *loaded);
  if (!ensured) {
    return Fail(notificationAuthorizationError(
        ensured.error(),
        "Tovelin authorization failed; check auth status and log in again if necessary"));
  }
  const Config& cfg = ensured->config;
  // A rotated refresh token is the only one the server still honours: keep it even when
  // the upload then fails.
  if (ensured->refreshed) {
    if (Error err = SaveConfig(cfg)) return Fail(err);
  }
  Result<UploadResponse> sent = upload(op, cfg.BaseURL, cfg.AccessToken,
                                       textUploadBody(content, title, *seconds),
                                       "application/json", idempotencyKey);
  if (!sent && InvalidatedSession(sent.error())) {
    if (Error cleanup = ClearAuth()) {
      return Fail(errors::Join(
          sent.error(),
          errors::New("Tovelin credential cleanup failed; run lumora-tovelin logout")));
    }
  }
  return sent;
}

Error notificationAuthorizationError(const Error& err, std::string_view message) {
  // Hooks report to Codex, not to a person at a prompt: one fixed sentence says what to do,
  // whatever the token step ran into.
  if (InvalidatedSession(err) && ClearAuth()) {
    return errors::New(
        "Tovelin session revoked; local credential cleanup failed; run lumora-tovelin logout");
  }
  return errors::New(std::string(message));
}

}  // namespace tovelin::client
