#pragma once

#include <string>

#include "platform/errors.h"

namespace tovelin::platform {

// Reads a whole file with no checks and no size limit; a missing file gives an error for which
// IsNotExist is true. With followLinks false a final symbolic link is refused by the open.
Result<std::string> ReadFile(const std::string& path, bool followLinks = true);

}  // namespace tovelin::platform
