// RFC 3339 date-times: written as UTC with whole seconds and a trailing "Z"; read with any
// offset and optional fractional seconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace tovelin::platform {

// Microseconds, so that every four-digit year fits (nanoseconds end in 2262).
using SystemTime = std::chrono::sys_time<std::chrono::microseconds>;

// The current instant as a SystemTime.
SystemTime Now();

std::string FormatRFC3339(SystemTime t);
Result<SystemTime> ParseRFC3339(std::string_view text);

// An HTTP date in the three forms HTTP allows, tried in this order: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37
// GMT", two-digit years from 69 in the 1900s) and asctime ("Sun Nov  6 08:49:37 1994").
Result<SystemTime> ParseHTTPDate(std::string_view text);

}  // namespace tovelin::platform
