/*
 * Checks the parser against a table of texts and their decoded pairs, then the first-wins,
 * presence and repeat queries, and the media-type test for Content-Type headers.
 */
#include "sandbox/form.h"

#include <gtest/gtest.h>

namespace tovelin::sandbox {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SandboxForm, ParseDecodesEveryPairInOrderKeepingRepeats) {
  // The cases cover '+' as a space, escapes including an encoded NUL kept as a byte, empty
  // segments skipped, a name without '=' taken as an empty value, and only the first '=' splitting
  // name from value.
  const struct {
    std::string text;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"scope=offline_access+tovelin.upload", {{"scope", "offline_access tovelin.upload"}}},
      {"redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb%3Fx%3D1",
       {{"redirect_uri", "http://127.0.0.1:9/cb?x=1"}}},
      {"a=1&a=1", {{"a", "1"}, {"a", "1"}}},  // identical repeats are still two
      {"&&a&b=&=c&", {{"a", ""}, {"b", ""}, {"", "c"}}},
      {"k=%2B%25%00", {{"k", std::string("+%\0", 3)}}},
      {"a=b=c", {{"a", "b=c"}}},
  };
  for (const auto& c : cases) {
    auto form = ParseForm(c.text);
    ASSERT_TRUE(form) << c.text << ": " << form.error().Message();
    EXPECT_EQ(form->pairs, c.pairs) << c.text;
  }
  // Each bad text has a truncated or non-hexadecimal escape, in a value or in a name.
  for (std::string bad : {"a=%", "a=%4", "a=%zz", "%g1=x"}) {
    EXPECT_FALSE(ParseForm(bad)) << bad;
  }
}

TEST(SandboxForm, EmptyMeansAbsentAndRepeatsAreFound) {
  // state has an empty value, so Get gives "" just as for an absent name, while Has still tells
  // the two apart; code occurs twice and Get takes the first.
  auto form = ParseForm("state=&code=x&scope=a&code=y");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->Get("code"), "x");
  EXPECT_EQ(form->Get("state"), "");
  EXPECT_TRUE(form->Has("state"));
  EXPECT_FALSE(form->Has("missing"));
  EXPECT_EQ(form->Repeated(), "code");
  // Equal values under different names are no repeat.
  EXPECT_EQ(ParseForm("a=1&b=1")->Repeated(), "");
}

TEST(SandboxForm, ContentTypeIsDecidedByTheMediaTypeAlone) {
  EXPECT_TRUE(IsFormContentType("application/x-www-form-urlencoded"));
  EXPECT_TRUE(IsFormContentType("Application/X-WWW-Form-Urlencoded; charset=UTF-8"));
  EXPECT_FALSE(IsFormContentType("application/json"));
  EXPECT_FALSE(IsFormContentType("multipart/form-data; boundary=x"));
  EXPECT_FALSE(IsFormContentType(""));
}

}  // namespace
}  // namespace tovelin::sandbox
