#pragma once

#include <string>
#include <string_view>

namespace tovelin::platform {

// SHA-256 of the bytes: the 32 raw bytes, or 64 lower-case hexadecimal digits.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

}  // namespace tovelin::platform
