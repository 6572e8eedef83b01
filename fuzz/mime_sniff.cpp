// Content sniffing: always one of the types it knows, decided by the first 512 bytes alone.
#include <string_view>

#include "fuzz.h"
#include "platform/mime_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string type = tovelin::platform::SniffContentType(bytes);
  FUZZ_CHECK(!type.empty());
  FUZZ_CHECK(type.find('/') != std::string::npos);
  FUZZ_CHECK(type.starts_with("text/") == (type.find("; charset=") != std::string::npos));
  if (size > 512) FUZZ_CHECK(tovelin::platform::SniffContentType(bytes.substr(0, 512)) == type);
  return 0;
}
