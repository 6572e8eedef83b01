/*
 * Table tests for TrimSpace, IsBlank, Quote, BracketList, ValidUTF8 and CleanPath, pairing each
 * input with its exact expected output.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace tovelin::platform {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\n file \r\v\f"), "file");
  // Each of these four code points is in IsSpaceRune's set, so all are trimmed from both ends.
  EXPECT_EQ(TrimSpace("\u00a0\u2003os\u3000\u2029"), "os");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace("\u200b"), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  // Trimming stops at the invalid byte and keeps it.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_TRUE(IsBlank("\u2028 "));
}

TEST(Text, QuoteEscapesLikeMessagesExpect) {
  const std::pair<std::string, std::string> cases[] = {
      {"-help", "\"-help\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\xff", "\"\\xff\""},
      {"\u2028", "\"\\u2028\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(Text, BracketListAndUTF8Repair) {
  EXPECT_EQ(BracketList({"a", "b c"}), "[a b c]");
  EXPECT_EQ(BracketList({}), "[]");
  EXPECT_EQ(ValidUTF8("ok\xe2\x82x\xc0"), "ok\ufffd\ufffdx\ufffd");
  // The surrogate is rejected, and each of its three bytes is then replaced separately.
  EXPECT_EQ(ValidUTF8("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");  // encoded surrogate
}

TEST(Text, CleanPathIsLexical) {
  // ".." survives only in relative paths, and "..x" is an ordinary name that stays.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},
      {"/a/b/../../..", "/"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/..", "a"},
      {"./", "."},
      {"/home/u/.codex/", "/home/u/.codex"},
      {"/srv/my site/..x", "/srv/my site/..x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace tovelin::platform
