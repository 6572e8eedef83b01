// The owner and mode tests behind the private-file checks.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/errors.h"

namespace tovelin::privatefile {

platform::Error checkOwner(const struct stat& st);
platform::Error checkPermissions(const std::string& path, bool dir);
platform::Error setPermissions(const std::string& path, bool dir);

}  // namespace tovelin::privatefile
