// Content sniffing for a body that arrives without a declared type: the WHATWG MIME Sniffing
// rules for a resource of unknown type, with the scriptable markup rows included, as HTTP
// libraries apply them to the first 512 bytes.
#pragma once

#include <string>
#include <string_view>

namespace tovelin::platform {

// The content type that the first 512 bytes of data suggest. Text types carry a charset;
// bytes that match no signature and contain a control byte that text never holds give
// "application/octet-stream". Empty data counts as text. Never returns "".
std::string SniffContentType(std::string_view data);

}  // namespace tovelin::platform
