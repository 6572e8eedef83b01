// RFC 3339 date-times: written as UTC with whole seconds and a trailing "Z"; read with any
// offset and optional fractional seconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace tovelin::platform {

using SystemTime = std::chrono::system_clock::time_point;

std::string FormatRFC3339(SystemTime t);
Result<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace tovelin::platform
