/*
 * Tests both file backends in a temporary configuration directory. The systemd-creds found on PATH
 * is the program named by TOVELIN_FAKE_SYSTEMD_CREDS, and FAKE_SYSTEMD_CREDS_MODE sets how it
 * behaves. In "log" mode it records each command line in FAKE_SYSTEMD_CREDS_LOG; "fail", "flood"
 * and "hang" make it fail, print too much or not return. The tests cover round trips and modes,
 * entry names, size limits, open files, the tool's arguments and failures, its deadline and its
 * absence.
 */
#include "client/credential_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/context.h"
#include "privatefile/privatefile.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using namespace std::chrono_literals;
using platform::errors::Is;

const char kEntry[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char kToolFailed[] =
    "systemd-creds failed; user-scoped host-key encryption and noninteractive decryption must "
    "be available (systemd 256 or newer)";

// Puts the stand-in systemd-creds (and nothing else) on PATH.
class FakeSystemdCreds {
 public:
  // This directory comes first on PATH, ahead of /usr/bin and /bin, so the linked program is the
  // systemd-creds that lookups find.
  FakeSystemdCreds() { symlink(TOVELIN_FAKE_SYSTEMD_CREDS, (bin / "systemd-creds").c_str()); }
  testing::TempDir bin;
  testing::EnvVar path{"PATH", bin.path() + ":/usr/bin:/bin"};
};

class FileStores : public ::testing::Test {
 protected:
  // Returns nullptr after recording a failed expectation, so callers assert on the result before
  // using it.
  std::unique_ptr<credentialStore> Open(const std::string& backend) {
    auto store = newFileCredentialStore(backend);
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  std::string dir(const std::string& backend) {
    return tmp / ("lumora-tovelin/credentials/" + backend);
  }
  testing::TempDir tmp;
  testing::EnvVar xdg{"XDG_CONFIG_HOME", tmp.path()};
  FakeSystemdCreds tool;
};

TEST_F(FileStores, RoundTripInPrivateFilesNamedAfterTheEntry) {
  for (const std::string backend : {"file", "systemd-creds"}) {
    auto store = Open(backend);
    ASSERT_TRUE(store);
    EXPECT_TRUE(Is(store->Get(kEntry).error(), ErrCredentialNotFound)) << backend;
    EXPECT_TRUE(Is(store->Delete(kEntry), ErrCredentialNotFound)) << backend;
    ASSERT_FALSE(store->Set(kEntry, R"({"accessToken":"a"})")) << backend;
    // A second Set on the same entry must replace the first file.
    ASSERT_FALSE(store->Set(kEntry, R"({"accessToken":"b"})")) << backend;
    EXPECT_EQ(*store->Get(kEntry), R"({"accessToken":"b"})");
    const std::string file = dir(backend) + "/" + kEntry + (backend == "file" ? ".json" : ".cred");
    EXPECT_EQ(testing::Mode(file), 0600u);
    for (const char* d : {"lumora-tovelin", "lumora-tovelin/credentials"}) {
      EXPECT_EQ(testing::Mode(tmp / d), 0700u);
    }
    EXPECT_EQ(testing::Mode(dir(backend)), 0700u);
    const std::string stored = testing::ReadFile(file);
    if (backend == "file") {
      EXPECT_EQ(stored, R"({"accessToken":"b"})");
    } else {
      // Encryption output from the linked program starts with SEALED: and the entry name, which
      // shows the .cred file holds the tool's output and not the plain value.
      EXPECT_EQ(stored.rfind(std::string("SEALED:") + kEntry + ":", 0), 0u) << stored;
    }
    ASSERT_FALSE(store->Delete(kEntry));
    EXPECT_FALSE(testing::Exists(file));
  }
}

TEST_F(FileStores, EntryNamesCannotLeaveTheDirectory) {
  auto store = Open("file");
  for (const char* bad : {"", "a/b", "..", "a.json", "a\\b"}) {
    EXPECT_EQ(store->Set(bad, "x").Message(), "invalid credential entry") << bad;
    EXPECT_EQ(store->Get(bad).error().Message(), "invalid credential entry") << bad;
    EXPECT_EQ(store->Delete(bad).Message(), "invalid credential entry") << bad;
  }
  // None of the refused calls wrote anything.
  EXPECT_EQ(testing::ListDir(dir("file")), std::vector<std::string>{});
}

TEST_F(FileStores, SizeLimits) {
  testing::EnvVar log("FAKE_SYSTEMD_CREDS_MODE", "log");
  testing::EnvVar logFile("FAKE_SYSTEMD_CREDS_LOG", tmp / "calls");
  auto calls = [&] {
    return testing::Exists(tmp / "calls") ? testing::ReadFile(tmp / "calls") : "";
  };
  for (const std::string backend : {"file", "systemd-creds"}) {
    auto store = Open(backend);
    EXPECT_FALSE(store->Set(kEntry, std::string(65536, 'v'))) << backend;
    EXPECT_EQ(store->Get(kEntry)->size(), 65536u);
    // One byte more is refused before the tool runs or anything is written.
    const std::string before = calls();
    EXPECT_EQ(store->Set(kEntry, std::string(65537, 'v')).Message(),
              "credential exceeds storage size limit");
    EXPECT_EQ(calls(), before);
    EXPECT_EQ(store->Get(kEntry)->size(), 65536u) << "the previous value stays";
  }
  // A stored file over 131072 bytes is refused even when it would decrypt.
  const std::string big = dir("file") + "/" + kEntry + ".json";
  // Written straight to disk, bypassing Set's smaller limit on values.
  testing::WriteFile(big, std::string(131073, 'x'));
  EXPECT_EQ(Open("file")->Get(kEntry).error().Message(), "credential file is too large");
  testing::WriteFile(big, std::string(131072, 'x'));
  EXPECT_TRUE(Open("file")->Get(kEntry));
}

TEST_F(FileStores, OpenFilesAreRefusedNotReadOrMissing) {
  auto store = Open("file");
  const std::string file = dir("file") + "/" + kEntry + ".json";
  // Every operation reports a 0644 file as unsafe rather than reading it or treating it as
  // missing, and its text is left alone.
  testing::WriteFile(file, R"({"accessToken":"leaked"})", 0644);
  const char kUnsafe[] = "unsafe permissions; use 0700 for private directories and 0600 for files";
  EXPECT_EQ(store->Get(kEntry).error().Message(), kUnsafe);
  EXPECT_EQ(store->Delete(kEntry).Message(), kUnsafe);
  EXPECT_EQ(store->Set(kEntry, "x").Message(),
            std::string("write private credential file: ") + kUnsafe);
  EXPECT_EQ(testing::ReadFile(file), R"({"accessToken":"leaked"})");
}

TEST_F(FileStores, SystemdCredsCommandLinesAndFailures) {
  testing::EnvVar log("FAKE_SYSTEMD_CREDS_MODE", "log");
  testing::EnvVar logFile("FAKE_SYSTEMD_CREDS_LOG", tmp / "calls");
  auto store = Open("systemd-creds");
  ASSERT_FALSE(store->Set(kEntry, "v"));
  ASSERT_TRUE(store->Get(kEntry));
  // Only encryption adds --with-key=host; both calls pass --user and the entry as --name, with "-"
  // for input and output.
  EXPECT_EQ(testing::ReadFile(tmp / "calls"), std::string("encrypt --user --name=") + kEntry +
                                                  " --with-key=host - -\n" +
                                                  "decrypt --user --name=" + kEntry + " - -\n");

  // A .cred file sealed under another name does not decrypt under this one.
  const std::string other(64, 'e');
  // Moving the .cred file to another entry's name makes decryption fail, because the name was
  // bound at encryption.
  rename((dir("systemd-creds") + "/" + kEntry + ".cred").c_str(),
         (dir("systemd-creds") + "/" + other + ".cred").c_str());
  EXPECT_EQ(store->Get(other).error().Message(), kToolFailed);

  // A failing tool leaves the previous value in place.
  ASSERT_FALSE(store->Set(kEntry, "previous"));
  const std::string cred = dir("systemd-creds") + "/" + kEntry + ".cred";
  const std::string sealed = testing::ReadFile(cred);
  {
    testing::EnvVar fail("FAKE_SYSTEMD_CREDS_MODE", "fail");
    // While the tool fails, Set leaves the sealed file byte for byte as it was, so Get works again
    // once the tool does.
    EXPECT_EQ(store->Set(kEntry, "next").Message(), kToolFailed);
    EXPECT_EQ(store->Get(kEntry).error().Message(), kToolFailed);
  }
  EXPECT_EQ(testing::ReadFile(cred), sealed);
  EXPECT_EQ(*store->Get(kEntry), "previous");
  {
    testing::EnvVar flood("FAKE_SYSTEMD_CREDS_MODE", "flood");
    EXPECT_EQ(store->Set(kEntry, "v").Message(),
              "systemd-creds output exceeded credential size limit");
  }
}

TEST_F(FileStores, AHangingSystemdCredsIsKilledAfterTenSeconds) {
  testing::EnvVar hang("FAKE_SYSTEMD_CREDS_MODE", "hang");
  const std::string tag = std::to_string(getpid());
  // The tag, this process's id, is passed on so that the pgrep below matches only sleeps started
  // for this test.
  testing::EnvVar mine("FAKE_SYSTEMD_CREDS_TAG", tag);
  auto start = platform::Clock::now();
  auto sealed = runSystemdCreds("encrypt", kEntry, "v");
  auto took = platform::Clock::now() - start;
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().Message(), kToolFailed);
  // The lower bound reflects the ten-second deadline; the upper bound shows the process was not
  // left to run on.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 30s);
  // The child and what it started were killed and reaped: no sleeper is left behind.
  testing::ProcessResult ps = testing::Run({"pgrep", "-f", "sleep 300\\." + tag + "$"});
  EXPECT_EQ(ps.out, "");
}

TEST_F(FileStores, WithoutSystemdCredsNothingIsCreated) {
  testing::TempDir empty;
  // A PATH holding only an empty directory hides systemd-creds.
  testing::EnvVar path("PATH", empty.path());
  auto store = newFileCredentialStore("systemd-creds");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(),
            "systemd-creds is unavailable; use --credential-store file for a dependency-free "
            "headless setup");
  EXPECT_FALSE(testing::Exists(tmp / "lumora-tovelin"));
}

}  // namespace
}  // namespace tovelin::client
