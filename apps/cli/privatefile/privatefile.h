// Owner-only files: the one place that reads, writes, secures and removes files whose content
// only the signed-in account may see. Every entry must be what the caller expects (never a
// symbolic link), belong to the effective user, and carry exactly mode 0700 (directories) or
// 0600 (files); writes replace the target atomically through a ".tovelin-" temporary file.
#pragma once

#include <string>

#include "platform/errors.h"

namespace tovelin::privatefile {

using platform::Error;
using platform::Result;

inline constexpr unsigned kDirMode = 0700;
inline constexpr unsigned kFileMode = 0600;
inline constexpr const char* kTempPrefix = ".tovelin-";

// Shared errors, recognised by identity.
extern const Error ErrUnexpectedType;  // "refusing a symlink or unexpected file type"
extern const Error ErrNotOwner;        // "private file must belong to the current user"
extern const Error ErrUnsafePermissions;

// Type and owner, without following a final symbolic link. A missing path gives the system's
// not-found error (platform::IsNotExist).
Error CheckPath(const std::string& path, bool dir);
// CheckPath, then the exact mode.
Error Check(const std::string& path, bool dir);
// CheckPath, set the mode to 0700/0600, then Check.
Error Secure(const std::string& path, bool dir);
// Creates the directory and missing parents (mode 0700 under the umask), then Secure.
Error EnsureDir(const std::string& path);
Result<std::string> Read(const std::string& path);
Error Write(const std::string& path, std::string_view data);
Error Remove(const std::string& path);

}  // namespace tovelin::privatefile
