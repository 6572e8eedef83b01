// Registering the client as a Codex Stop hook: a marked block appended to config.toml, and
// the migration of the legacy registration as Codex's top-level notify command.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace tovelin::codex {

using platform::Error;
using platform::Result;

inline constexpr std::string_view kStopBeginMarker = "# >>> Lumora Tovelin Stop hook >>>";
inline constexpr std::string_view kStopEndMarker = "# <<< Lumora Tovelin Stop hook <<<";

// The block for this command, from its leading empty line to the end marker's newline; a
// command that holds either marker has none.
Result<std::string> stopRegistration(const std::vector<std::string>& command);
// The content without the block of this command; a missing, edited or doubled block fails.
Result<std::string> removeStop(std::string_view content, const std::vector<std::string>& command);
// uploadPlans is absent when the user did not give the option.
Error Install(const std::string& home, const std::string& executable, const std::string& ttl,
              std::optional<bool> uploadPlans);
// Success without doing anything when nothing is installed.
Error Uninstall(const std::string& home);

}  // namespace tovelin::codex
