// The desktop clipboard's text, read by running the clipboard utility that the session offers:
// wl-paste under Wayland, else xclip or xsel under X, the first one installed.
#pragma once

#include <cstddef>
#include <string>

#include "platform/errors.h"

namespace tovelin::client {

// The clipboard's text, at most `limit` bytes and one more (so that a caller can tell that it
// was longer). The utility gets 10 seconds; its standard error words a failure.
platform::Result<std::string> readSystemClipboard(size_t limit);

}  // namespace tovelin::client
