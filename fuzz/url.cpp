// URL splitting, the origin rule for the service's base URL, the loopback test and query
// strings: no input crashes, an accepted origin is https or loopback http, and escaped query
// pairs read back as written.
#include <string_view>

#include "client/config.h"
#include "fuzz.h"
#include "platform/text.h"
#include "platform/url.h"

namespace platform = tovelin::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  platform::Result<platform::URL> url = platform::ParseURL(text);
  if (url) {
    for (char c : url->scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    for (char c : url->port) FUZZ_CHECK(c >= '0' && c <= '9');
    FUZZ_CHECK(url->hasPort || url->port.empty());
  }
  if (!tovelin::client::ValidateBaseURL(text)) {
    std::string trimmed(platform::TrimSpace(text));
    while (trimmed.ends_with('/')) trimmed.pop_back();
    platform::Result<platform::URL> origin = platform::ParseURL(trimmed);
    FUZZ_CHECK(origin.has_value());
    FUZZ_CHECK(!origin->host.empty() && origin->path.empty() && !origin->hasQuery &&
               !origin->hasFragment && !origin->hasUserInfo);
    FUZZ_CHECK(origin->scheme == "https" ||
               (origin->scheme == "http" && platform::IsLoopbackIP(origin->host)));
  }
  (void)platform::IsLoopbackIP(text);

  platform::Result<platform::QueryPairs> pairs = platform::ParseQuery(text);
  if (pairs) {
    std::string query;
    for (const auto& [name, value] : *pairs) {
      if (!query.empty()) query += '&';
      query += platform::QueryEscape(name) + "=" + platform::QueryEscape(value);
    }
    platform::Result<platform::QueryPairs> again = platform::ParseQuery(query);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *pairs);
  }
  return 0;
}
