// Values fixed when the program is built (see build_info.cpp.in).
#pragma once

namespace tovelin::platform::build {

extern const char* const kVersion;
extern const char* const kRevision;   // 40 lower-case hexadecimal digits
extern const char* const kBuildTime;  // RFC 3339, UTC, trailing "Z"
extern const char* const kDefaultBaseURL;
extern const char* const kAuthIssuer;

}  // namespace tovelin::platform::build
