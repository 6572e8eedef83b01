// Media types with parameters: any text either fails or gives a lower-case type and
// parameters that, written again with every value quoted, parse to the same type and values.
#include <string_view>

#include "fuzz.h"
#include "platform/media_type.h"

namespace platform = tovelin::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Result<platform::MediaType> parsed = platform::ParseMediaType(text);
  if (!parsed) return 0;
  FUZZ_CHECK(!parsed->type.empty());
  for (char c : parsed->type) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));

  std::string again = parsed->type;
  for (const auto& [name, value] : parsed->params) {
    FUZZ_CHECK(!name.empty());
    again += "; " + name + "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') again += '\\';
      again += c;
    }
    again += '"';
  }
  platform::Result<platform::MediaType> reparsed = platform::ParseMediaType(again);
  FUZZ_CHECK(reparsed.has_value());
  FUZZ_CHECK(reparsed->type == parsed->type);
  FUZZ_CHECK(reparsed->params == parsed->params);
  return 0;
}
