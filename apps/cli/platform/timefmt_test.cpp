/*
 * Checks RFC 3339 formatting and parsing with a list of accepted texts and their instants and a
 * list of rejected texts.
 */
#include "platform/timefmt.h"

#include <gtest/gtest.h>

namespace tovelin::platform {
namespace {

using namespace std::chrono;

TEST(TimeFormat, FormatsUTCWithWholeSeconds) {
  // The 900 ms is floored away, not rounded up.
  SystemTime t = sys_days{2030y / 1 / 2} + 3h + 4min + 5s + 900ms;
  EXPECT_EQ(FormatRFC3339(t), "2030-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339(SystemTime{}), "1970-01-01T00:00:00Z");
  // Every four-digit year fits.
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("9999-12-31T23:59:59Z")), "9999-12-31T23:59:59Z");
}

TEST(TimeFormat, ParsesOffsetsAndFractions) {
  SystemTime base = sys_days{2030y / 1 / 2} + 3h + 4min + 5s;
  // The -03:30 entry names a local time on the previous day; subtracting the offset crosses
  // midnight.
  const std::pair<const char*, SystemTime> ok[] = {
      {"2030-01-02T03:04:05Z", base},
      {"2030-01-02T05:04:05+02:00", base},
      {"2030-01-01T23:34:05-03:30", base},
      {"2030-01-02T03:04:05.25Z", base + 250ms},
  };
  for (const auto& [text, want] : ok) {
    auto got = ParseRFC3339(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
  // Each bad text breaks one rule: a space for T, no zone, a lower-case z, hour 24, an empty
  // fraction, or an offset without a colon.
  for (const char* bad : {"", "2030-01-02", "2030-01-02 03:04:05Z", "2030-02-30T00:00:00Z",
                          "2030-01-02T03:04:05", "2030-01-02T03:04:05z", "2030-01-02T24:00:00Z",
                          "2030-01-02T03:04:05.Z", "2030-01-02T03:04:05+0200", "soon"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovelin::platform
