/*
 * Round-trips a three-part body through MultipartWriter and ParseMultipart, checking the exact
 * bytes written and the names, file name, header and bodies read back. Then checks that malformed
 * bodies fail, that a preamble and epilogue are skipped, and that fresh boundaries are 60
 * lower-case hex digits and differ.
 */
#include "platform/multipart.h"

#include <gtest/gtest.h>

#include <regex>

namespace tovelin::platform {
namespace {

TEST(MultipartTest, BuildsTheBodyByteForByteAndReadsItBack) {
  MultipartWriter w("B0");
  // The file body holds CRLF, dashes and a NUL, so it is built with an explicit length of 10.
  // "\r\n--B" followed by NUL is not the delimiter for boundary B0, so the parser must not split
  // there.
  w.AddPart({{"Content-Disposition", R"(form-data; name="file"; filename="a\"b.png")"},
             {"Content-Type", "image/png"}},
            std::string("\x89PNG\r\n--B\0", 10));
  w.AddPart({{"Content-Disposition", R"(form-data; name="title")"}}, "T");
  w.AddPart({{"Content-Disposition", R"(form-data; name="ttlSeconds")"}}, "3600");
  const std::string body = w.Finish();
  // The expected literal contains a NUL, so its length is passed explicitly rather than found at
  // the first zero byte.
  EXPECT_EQ(body, std::string("--B0\r\n"
                              "Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.png\"\r\n"
                              "Content-Type: image/png\r\n\r\n"
                              "\x89PNG\r\n--B\0"
                              "\r\n--B0\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT"
                              "\r\n--B0\r\nContent-Disposition: form-data; name=\"ttlSeconds\"\r\n\r\n"
                              "3600\r\n--B0--\r\n",
                              body.size()));

  Result<std::vector<MultipartPart>> parts = ParseMultipart(body, "B0");
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].FormName(), "file");
  // The backslash-escaped quote inside filename comes back unescaped.
  EXPECT_EQ((*parts)[0].FileName(), "a\"b.png");
  EXPECT_EQ((*parts)[0].Header("content-type"), "image/png");
  EXPECT_EQ((*parts)[0].body, std::string("\x89PNG\r\n--B\0", 10));
  EXPECT_EQ((*parts)[1].FormName(), "title");
  EXPECT_EQ((*parts)[1].FileName(), std::nullopt);
  EXPECT_EQ((*parts)[1].body, "T");
  EXPECT_EQ((*parts)[2].body, "3600");
}

TEST(MultipartTest, MalformedBodiesAndFreshBoundaries) {
  for (const char* bad : {"", "--B\r\nX: y\r\n\r\nbody", "--B\r\nno colon\r\n\r\nx\r\n--B--",
                          "--Bx\r\n\r\nx\r\n--B--", "no boundary at all"}) {
    EXPECT_FALSE(ParseMultipart(bad, "B")) << bad;
  }
  // The delimiter line is followed directly by the blank line, so the part has no headers.
  auto empty = ParseMultipart("preamble\r\n--B\r\n\r\nx\r\n--B--\r\nepilogue", "B");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE((*empty)[0].headers.empty());
  EXPECT_EQ((*empty)[0].body, "x");

  std::string a = NewMultipartBoundary().value(), b = NewMultipartBoundary().value();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{60}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tovelin::platform
