// Media types with parameters, as Content-Type and Content-Disposition carry them
// ("multipart/form-data; boundary=x", "form-data; name=\"file\"").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace tovelin::platform {

struct MediaType {
  std::string type;                           // lower case, e.g. "text/plain" or "form-data"
  std::map<std::string, std::string> params;  // names in lower case, values unquoted
};

// A type (a token, or token/token) and its ";"-separated parameters, each a token or a quoted
// string. A repeated parameter, a missing value or a stray character fails.
Result<MediaType> ParseMediaType(std::string_view text);

}  // namespace tovelin::platform
