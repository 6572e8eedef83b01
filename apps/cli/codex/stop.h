// The Stop hook: the event Codex writes to the hook's standard input becomes a reply to
// deliver, with the turn's proposed plan recovered from the session transcript in plan mode.
#pragma once
#include <ostream>
#include <string>
#include <string_view>

#include "codex/notification.h"
#include "platform/errors.h"

namespace tovelin::codex {

inline constexpr size_t kMaxHookInputSize = 8 << 20;

// warnings may be null; a failed recovery warns there and the supplied reply stands.
Result<Reply> ParseStop(std::string_view input, std::string_view ttl, bool uploadPlans,
                        std::ostream* warnings);

}  // namespace tovelin::codex
