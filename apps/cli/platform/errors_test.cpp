/*
 * Tests error values: emptiness as success, the message shapes of Wrap, WithCause and Join,
 * identity-based Is, first-match As, and SystemError wording. CodeError is a typed node defined
 * here so that As has a type of its own to find.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovelin::platform {
namespace {

// A minimal typed node with a public field, so a test can read back which node As returned.
class CodeError : public ErrorNode {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Errors, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_TRUE(errors::New("x"));
}

TEST(Errors, WrapPrefixesAndKeepsTheCauseReachable) {
  Error sentinel = errors::New("busy");
  Error wrapped = errors::Wrap("read config", errors::Wrap("open", sentinel));
  EXPECT_EQ(wrapped.Message(), "read config: open: busy");
  EXPECT_TRUE(errors::Is(wrapped, sentinel));
  // Identity, not text: another error with the same words is a different error.
  EXPECT_FALSE(errors::Is(wrapped, errors::New("busy")));
}

TEST(Errors, WithCauseKeepsItsOwnWordingAndTheCause) {
  Error cause = errors::Make<CodeError>(7);
  Error err = errors::WithCause("fixed advice", cause);
  EXPECT_EQ(err.Message(), "fixed advice");
  ASSERT_NE(errors::As<CodeError>(err), nullptr);
  EXPECT_EQ(errors::As<CodeError>(err)->code, 7);
}

TEST(Errors, JoinPutsTwoLinesFirstFirstAndFindsBoth) {
  Error a = errors::New("command failed");
  Error b = errors::Wrap("clear revoked credentials", errors::Make<CodeError>(3));
  Error joined = errors::Join(a, b);
  EXPECT_EQ(joined.Message(), "command failed\nclear revoked credentials: code 3");
  EXPECT_TRUE(errors::Is(joined, a));
  EXPECT_EQ(errors::As<CodeError>(joined)->code, 3);
  EXPECT_EQ(errors::Join(Error(), a).Message(), "command failed");
}

TEST(Errors, AsFindsTheFirstNodeOfThatType) {
  Error inner = errors::Make<CodeError>(1);
  // The join puts code 2 first, so the depth-first search returns it before the inner 1.
  Error outer = errors::Wrap("x", errors::Join(errors::Make<CodeError>(2), inner));
  EXPECT_EQ(errors::As<CodeError>(outer)->code, 2);
  EXPECT_EQ(errors::As<CodeError>(errors::New("plain")), nullptr);
}

TEST(Errors, SystemErrorNamesOperationAndPath) {
  Error err = errors::Wrap("read config", SysError("open", "/x/config.json", ENOENT));
  // The expected reason depends on ErrnoText lower-casing the system text.
  EXPECT_EQ(err.Message(), "read config: open /x/config.json: no such file or directory");
  EXPECT_TRUE(IsNotExist(err));
  // A SystemError with another code is not a missing entry.
  EXPECT_FALSE(IsNotExist(SysError("open", "/x", EACCES)));
}

}  // namespace
}  // namespace tovelin::platform
