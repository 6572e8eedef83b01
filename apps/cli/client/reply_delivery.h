// Uploading one Codex reply as a text document: the only delivery path of the hooks. It waits
// for the configuration lock, bounds all its work by 60 seconds, and always sends the turn's
// idempotency key so that every delivery of the same turn lands once.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "client/upload.h"
#include "platform/context.h"
#include "platform/errors.h"

namespace tovelin::client {

// The authorization server that refreshes the token: AuthIssuer; replaceable.
extern std::function<std::string()> notificationIssuer;

platform::Result<UploadResponse> SendNotification(const platform::Context& ctx,
                                                  std::string_view content, std::string_view title,
                                                  std::string_view ttl,
                                                  std::string_view idempotencyKey);
// One of two fixed messages whatever the token step reported; clears a revoked session.
platform::Error notificationAuthorizationError(const platform::Error& err,
                                               std::string_view message);

}  // namespace tovelin::client
