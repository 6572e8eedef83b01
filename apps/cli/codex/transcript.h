// Plan recovery from a Codex session transcript (JSON Lines): the final answer of one turn,
// rendered without citations and plan tags when it holds a proposed plan.
#pragma once
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace tovelin::codex {

using platform::Error;
using platform::Result;

inline constexpr size_t kMaxTranscriptLine = 8 << 20;
inline constexpr size_t kTranscriptBufferStart = 64 << 10;

// Empty when the turn was not a plan turn or its answer holds no plan.
Result<std::string> recoverPlan(const std::string& path, std::string_view sessionID,
                                std::string_view turnID);
Result<std::string> renderPlanReply(std::string_view answer);

}  // namespace tovelin::codex
