// RFC 3339 and the three HTTP date forms: no input crashes, and an RFC 3339 time within the
// four-digit years reads back from its own formatting, to the whole second.
#include <string_view>

#include "fuzz.h"
#include "platform/timefmt.h"

namespace platform = tovelin::platform;
using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  platform::Result<platform::SystemTime> t = platform::ParseRFC3339(text);
  if (t) {
    const platform::SystemTime first = sys_days{year{0} / January / 1};
    const platform::SystemTime last = sys_days{year{10000} / January / 1};
    if (*t >= first && *t < last) {
      std::string formatted = platform::FormatRFC3339(*t);
      platform::Result<platform::SystemTime> again = platform::ParseRFC3339(formatted);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == floor<seconds>(*t));
    }
  }

  platform::Result<platform::SystemTime> date = platform::ParseHTTPDate(text);
  if (date) {
    // Every form names a whole second of a year that four digits write.
    FUZZ_CHECK(floor<seconds>(*date) == *date);
    FUZZ_CHECK(*date >= sys_days{year{0} / January / 1});
    FUZZ_CHECK(*date < sys_days{year{10000} / January / 1});
  }
  return 0;
}
