// The wait that a Retry-After value asks for: never negative, whole seconds as written up to
// the cap, and the fallback for anything that is neither seconds nor an HTTP date.
#include <string_view>

#include "client/upload.h"
#include "fuzz.h"
#include "platform/text.h"

namespace platform = tovelin::platform;
using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::Clock::duration fallback = seconds(7) + nanoseconds(1);
  const platform::SystemTime now = sys_days{year{2030} / March / 4} + hours(5);

  platform::Clock::duration wait = tovelin::client::uploadRetryDelay(text, fallback, now);
  FUZZ_CHECK(wait >= platform::Clock::duration::zero());

  std::string_view value = platform::TrimSpace(text);
  bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    FUZZ_CHECK(wait != fallback);
    std::string_view significant = value.substr(std::min(value.find_first_not_of('0'), value.size()));
    if (significant.size() <= 9) {
      FUZZ_CHECK(wait == seconds(std::stoll(std::string(value))));
    }
  } else if (!platform::ParseHTTPDate(value)) {
    FUZZ_CHECK(wait == fallback);
  } else {
    FUZZ_CHECK(wait != fallback);
  }
  return 0;
}
