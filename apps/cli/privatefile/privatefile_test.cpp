/*
 * Tests the owner-only file functions on real entries in a temporary directory. Each test sets up
 * a file, directory, link, FIFO or foreign-owned entry and calls the function under test. It
 * matches the error by identity or by message, then checks contents, modes and listings and that
 * no temporary is left.
 */
#include "privatefile/privatefile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/testing.h"

namespace tovelin::privatefile {
namespace {

using platform::errors::Is;
using testing::Exists;
using testing::ListDir;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override { chmod(tmp.path().c_str(), 0700); }
  // No ".tovelin-" temporary may outlive a call.
  void ExpectNoTemporaries() {
    for (const std::string& name : ListDir(tmp.path())) {
      // rfind at position 0 matches only at the start, so this tests for the prefix.
      EXPECT_NE(name.rfind(kTempPrefix, 0), 0u) << name;
    }
  }
  TempDir tmp;
};

TEST_F(PrivateFile, MissingPathGivesTheSystemNotFoundError) {
  // Check, Read and Remove all start with lstat, whose failure comes back as the system error.
  Error err = Check(tmp / "absent", false);
  EXPECT_TRUE(platform::IsNotExist(err)) << err.Message();
  EXPECT_TRUE(platform::IsNotExist(Read(tmp / "absent").error()));
  EXPECT_TRUE(platform::IsNotExist(Remove(tmp / "absent")));
}

TEST_F(PrivateFile, WriteCreatesAndReplacesWithMode0600) {
  const std::string path = tmp / "config.json";
  // Secure gives the temporary mode 0600 before the rename, so the new target has that mode.
  ASSERT_FALSE(Write(path, "one")) << "create";
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_FALSE(Write(path, "two"));
  EXPECT_EQ(*Read(path), "two");
  ASSERT_FALSE(Write(path, ""));
  EXPECT_EQ(*Read(path), "");
  ExpectNoTemporaries();
}

TEST_F(PrivateFile, RefusedTargetsAreLeftUntouched) {
  const std::string open = tmp / "open.json";
  WriteFile(open, "keep", 0644);
  const std::string target = tmp / "target.json";
  WriteFile(target, "secret", 0600);
  const std::string link = tmp / "link.json";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string dir = tmp / "dir";
  testing::MakeDir(dir);
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string foreign = tmp / "foreign.json";
  WriteFile(foreign, "theirs", 0600);
  ASSERT_EQ(chown(foreign.c_str(), testing::OtherUser(), static_cast<gid_t>(-1)), 0);

  // Each case fails in Check before Write creates a temporary and before Read or Remove touch the
  // file. 0644 is not 0600, lstat sees the link itself, a directory and a FIFO are not regular
  // files, and the owner is not the effective user.
  const std::pair<std::string, Error> cases[] = {
      {open, ErrUnsafePermissions}, {link, ErrUnexpectedType}, {dir, ErrUnexpectedType},
      {fifo, ErrUnexpectedType},    {foreign, ErrNotOwner},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_TRUE(Is(Write(path, "new"), want)) << path;
    EXPECT_TRUE(Is(Read(path).error(), want)) << path;
    EXPECT_TRUE(Is(Remove(path), want)) << path;
    EXPECT_TRUE(Exists(path)) << path;
  }
  EXPECT_EQ(ReadFile(open), "keep");
  EXPECT_EQ(Mode(open), 0644u);
  EXPECT_EQ(ReadFile(target), "secret");
  EXPECT_EQ(ReadFile(foreign), "theirs");
  EXPECT_EQ(Write(open, "x").Message(),
            "unsafe permissions; use 0700 for private directories and 0600 for files");
  EXPECT_EQ(Write(link, "x").Message(), "refusing a symlink or unexpected file type");
  EXPECT_EQ(Write(foreign, "x").Message(), "private file must belong to the current user");
  ExpectNoTemporaries();
}

TEST_F(PrivateFile, SecureTightensOwnEntriesButNotLinksOrOthers) {
  const std::string path = tmp / "open.json";
  WriteFile(path, "x", 0644);
  ASSERT_FALSE(Secure(path, false));
  EXPECT_EQ(Mode(path), 0600u);
  // Stricter than expected is refused as well, until secured.
  chmod(path.c_str(), 0400);
  EXPECT_TRUE(Is(Check(path, false), ErrUnsafePermissions));
  ASSERT_FALSE(Secure(path, false));

  const std::string link = tmp / "link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_TRUE(Is(Secure(link, false), ErrUnexpectedType));
  // A regular file asked for as a directory fails the type test before any chmod.
  EXPECT_TRUE(Is(Secure(path, true), ErrUnexpectedType));

  const std::string foreign = tmp / "foreign";
  WriteFile(foreign, "x", 0644);
  ASSERT_EQ(chown(foreign.c_str(), testing::OtherUser(), static_cast<gid_t>(-1)), 0);
  // The owner test fails before setPermissions runs, so the mode stays 0644.
  EXPECT_TRUE(Is(Secure(foreign, false), ErrNotOwner));
  EXPECT_EQ(Mode(foreign), 0644u);
}

TEST_F(PrivateFile, SpecialBitsTakeNoPartInThePermissionCheck) {
  const std::string path = tmp / "f";
  WriteFile(path, "x", 0600);
  // 0600 | 04000 is 04600, and masking with 0777 leaves 0600.
  for (unsigned extra : {01000u, 04000u, 02000u}) {
    ASSERT_EQ(chmod(path.c_str(), 0600 | extra), 0);
    EXPECT_FALSE(Check(path, false)) << std::oct << extra;
  }
  const std::string dir = tmp / "d";
  testing::MakeDir(dir, 0700);
  ASSERT_EQ(chmod(dir.c_str(), 01700), 0);
  EXPECT_FALSE(Check(dir, true));
}

TEST_F(PrivateFile, WriteChecksOnlyTypeAndOwnerOfTheParent) {
  const std::string shared = tmp / "shared";
  testing::MakeDir(shared, 0755);
  // Write runs only CheckPath on the parent, so a 0755 directory passes.
  EXPECT_FALSE(Write(shared + "/f.json", "x"));
  EXPECT_TRUE(Is(Check(shared, true), ErrUnsafePermissions));
  // Every prefix already exists, so EnsureDir only runs Secure, which sets 0700.
  ASSERT_FALSE(EnsureDir(shared));
  EXPECT_EQ(Mode(shared), 0700u);

  const std::string foreign = tmp / "foreign";
  testing::MakeDir(foreign, 0700);
  ASSERT_EQ(chown(foreign.c_str(), testing::OtherUser(), static_cast<gid_t>(-1)), 0);
  EXPECT_TRUE(Is(Write(foreign + "/f.json", "x"), ErrNotOwner));
  // The owner test on the parent fails before CreateTemp, so nothing is created.
  EXPECT_TRUE(ListDir(foreign).empty());

  const std::string linkDir = tmp / "linkdir";
  ASSERT_EQ(symlink(shared.c_str(), linkDir.c_str()), 0);
  // ParentDir yields the link itself, which lstat refuses, so nothing lands in its target.
  EXPECT_TRUE(Is(Write(linkDir + "/g.json", "x"), ErrUnexpectedType));
  EXPECT_FALSE(Exists(shared + "/g.json"));
}

TEST_F(PrivateFile, FailedWriteKeepsThePreviousContentAndNoTemporary) {
  const std::string path = tmp / "config.json";
  ASSERT_FALSE(Write(path, "previous"));
  // A file-size limit makes the write of the temporary file itself fail with EFBIG.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes the write past the limit fail with an error instead of ending the
  // process.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = Write(path, "much longer than four bytes");
  // The limits are restored before the assertions, since a failing ASSERT returns at once.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(err);
  // The error names the temporary, not the target, so the write failed before the rename.
  EXPECT_TRUE(err.Message().starts_with("write " + tmp.path() + "/.tovelin-")) << err.Message();
  EXPECT_EQ(ReadFile(path), "previous");
  ExpectNoTemporaries();
}

TEST_F(PrivateFile, EnsureDirCreatesParentsAndRefusesLinksAndFiles) {
  const std::string deep = tmp / "a/b/c";
  ASSERT_FALSE(EnsureDir(deep));
  EXPECT_EQ(Mode(deep), 0700u);
  EXPECT_EQ(Mode(tmp / "a"), 0700u);

  const std::string link = tmp / "link";
  ASSERT_EQ(symlink(deep.c_str(), link.c_str()), 0);
  // mkdir on the link meets EEXIST and stat follows the link to a directory, so the loop passes;
  // Secure's lstat then refuses the link.
  EXPECT_TRUE(Is(EnsureDir(link), ErrUnexpectedType));

  const std::string file = tmp / "file";
  WriteFile(file, "x", 0600);
  Error err = EnsureDir(file);
  EXPECT_TRUE(err);
  // EEXIST on something that is not a directory is reported as ENOTDIR.
  EXPECT_EQ(err.Message(), "mkdir " + file + ": not a directory");
}

}  // namespace
}  // namespace tovelin::privatefile
