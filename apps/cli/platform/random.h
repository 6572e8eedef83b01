#pragma once

#include <cstddef>
#include <string>

#include "platform/errors.h"

namespace tovelin::platform {

// `bytes` bytes from the kernel's cryptographic random source.
Result<std::string> RandomBytes(size_t bytes);
// The same, as lower-case hexadecimal.
Result<std::string> RandomHex(size_t bytes);

// Lower-case hexadecimal of arbitrary bytes.
std::string HexEncode(std::string_view bytes);
// Base64url without padding (RFC 4648, section 5).
std::string Base64URLEncode(std::string_view bytes);

}  // namespace tovelin::platform
