// The legacy notify hook: the notification JSON that Codex passes as the last argument, and
// the user's own notifier chained before the delivery. The Stop hook reuses the parser so
// that both hooks give the same title and idempotency key for the same turn.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"

namespace tovelin::codex {

using platform::Error;
using platform::Result;

inline constexpr size_t kMaxNotificationSize = 8 << 20;
inline constexpr size_t kMaxReplySize = 1 << 20;

struct Notification {
  std::string Type;
  std::string ThreadID;
  std::string TurnID;
  std::string CWD;
  std::string Message;
};

// What a hook hands to the delivery; deliver is false when there is nothing to send.
struct Reply {
  std::string content;
  std::string title;
  std::string ttl;
  std::string idempotencyKey;
  bool deliver = false;
};

// All five members under their JSON keys, compact.
std::string encodeNotification(const Notification& n);
// The JSON decoded into a generic value and written again: members sorted by name (the later
// of two equal names kept), numbers as doubles in their shortest form, no white space. Text
// that does not parse comes back unchanged.
std::string canonicalJSON(std::string_view json);
Result<Reply> ParseNotification(std::string_view json, std::string_view ttl);
// How long the previous notifier may run; replaceable.
extern std::chrono::milliseconds previousNotifierLimit;

// Runs the previous notifier with the JSON as its last argument, for at most 15 seconds.
Error Chain(const platform::Context& ctx, const std::vector<std::string>& previous,
            const std::string& json);

}  // namespace tovelin::codex
