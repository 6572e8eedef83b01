/*
 * Checks ParseQuery on valid queries, including empty items, repeats and escapes, and on malformed
 * ones that must fail.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace tovelin::platform {
namespace {

TEST(ParseQueryTest, PairsInOrderWithRepeatsAndEscapes) {
  const struct {
    std::string query;
    QueryPairs pairs;
  } cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a&&b=", {{"a", ""}, {"b", ""}}},
      {"x+y=%41%2b%2F+z", {{"x y", "A+/ z"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"%E2%80%A6=%00", {{"\xE2\x80\xA6", std::string(1, '\0')}}},
  };
  for (const auto& c : cases) {
    Result<QueryPairs> got = ParseQuery(c.query);
    ASSERT_TRUE(got) << c.query << ": " << got.error().Message();
    EXPECT_EQ(*got, c.pairs) << c.query;
  }
  // Each bad query has a short, empty or non-hex escape, or a ';', and one of those ';' stands
  // alone after '&'.
  for (const char* bad : {"a=%4", "a=%", "a=%zz", "%g1=x", "a=1;b=2", "a=1&;"}) {
    EXPECT_FALSE(ParseQuery(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovelin::platform
