/*
 * Table test for ParseMediaType: accepted inputs with the lower-cased type and unquoted parameters
 * they must yield, then inputs that must fail.
 */
#include "platform/media_type.h"

#include <gtest/gtest.h>

namespace tovelin::platform {
namespace {

TEST(MediaTypeTest, TypesAndParameters) {
  const struct {
    std::string text;
    std::string type;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"text/plain", "text/plain", {}},
      {" Text/HTML ; Charset=UTF-8", "text/html", {{"charset", "UTF-8"}}},
      {"multipart/form-data; boundary=0123abc", "multipart/form-data", {{"boundary", "0123abc"}}},
      {R"(form-data; name="file"; filename="a \"b\" \\c.png")", "form-data",
       {{"name", "file"}, {"filename", R"(a "b" \c.png)"}}},
      {"image/png;", "image/png", {}},
  };
  for (const auto& c : cases) {
    Result<MediaType> got = ParseMediaType(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->type, c.type) << c.text;
    EXPECT_EQ(got->params, c.params) << c.text;
  }
  // Each bad input trips a different check: no token, nothing after the slash, a name without '=',
  // an empty name, a name repeated in other case, an unclosed quote, and a stray character.
  for (const char* bad : {"", "/plain", "text/", "text/plain; charset", "text/plain; =x",
                          "a; b=1; B=2", "text/plain; x=\"open", "text plain"}) {
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovelin::platform
