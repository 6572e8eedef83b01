// The clipboard reader against a real X server (Xvfb) whose clipboard xclip fills.
#include "client/clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/process.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using namespace std::chrono_literals;

// Round trip through a real X clipboard; the second check asks for 4 bytes and expects exactly 5.
TEST(Clipboard, ReadsTheXClipboard) {
  if (!testing::XServer::Available()) GTEST_SKIP() << "needs Xvfb and xclip";
  testing::XServer x;
  testing::EnvVar display("DISPLAY", x.display());
  // With WAYLAND_DISPLAY unset, xclip is the first candidate rather than wl-paste.
  testing::EnvVar noWayland("WAYLAND_DISPLAY", std::nullopt);
  const std::string text = "clipboard text\n  with lines \xe2\x80\xa6\n";
  ASSERT_TRUE(x.SetClipboard(text)) << "Xvfb did not come up";
  platform::Result<std::string> got = readSystemClipboard(1 << 20);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, text);
  // More than the limit comes back one byte over it, no more.
  EXPECT_EQ(readSystemClipboard(4).value_or(""), "clipb");
}

TEST(Clipboard, AFailingUtilityIsWordedByItsOwnError) {
  // A stand-in xclip: a real one fails this way only on a broken X connection.
  testing::TempDir bin;
  testing::WriteFile(bin / "xclip", "#!/bin/sh\necho 'cannot reach the selection owner' >&2\nexit 3\n",
                     0700);
  // PATH holds only the script's directory, so the xclip found is the script, and xsel cannot be
  // reached.
  testing::EnvVar path("PATH", bin.path());
  testing::EnvVar x("DISPLAY", ":9");
  testing::EnvVar w("WAYLAND_DISPLAY", std::nullopt);
  // The message is the utility's name plus its trimmed standard error; the exit status is not
  // mentioned because standard error was not empty.
  EXPECT_EQ(readSystemClipboard(10).error().Message(),
            "xclip failed: cannot reach the selection owner");
}

// Clipboard text full of command substitutions, backticks, pipes and redirections must come back
// byte for byte. A DISPLAY value with "; touch" in it must not run anything either. The marker
// file staying absent shows that nothing interpreted either string.
TEST(Clipboard, TheUtilityRunsWithoutAShellAndWhatItPrintsIsText) {
  testing::TempDir bin;
  const std::string marker = bin / "ran";
  const std::string copied = "$(touch " + marker + ")\n`touch " + marker + "`; touch " + marker +
                             " | touch${IFS}" + marker + " &'\"#>" + marker + "\n";
  testing::WriteFile(bin / "copied", copied);
  testing::WriteFile(
      bin / "xclip",
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + bin / "args" + "\ncat " + bin / "copied" + "\n",
      0700);
  // The system directories come after the script's own, so the script's sh, printf and cat resolve
  // while its xclip is still found first.
  testing::EnvVar path("PATH", bin.path() + ":/usr/bin:/bin");
  testing::EnvVar x("DISPLAY", ":0; touch " + marker);
  testing::EnvVar w("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(readSystemClipboard(1 << 10).value_or("failed"), copied);
  // One argument per line proves that xclip received exactly these three words, each as an
  // argument of its own.
  EXPECT_EQ(testing::ReadFile(bin / "args"), "-selection\nclipboard\n-o\n");
  EXPECT_FALSE(testing::Exists(marker));
}

TEST(Clipboard, NothingCopiedIsAnEmptyClipboard) {
  if (!testing::XServer::Available()) GTEST_SKIP() << "needs Xvfb and xclip";
  testing::XServer fresh;  // nothing was ever copied on this one
  testing::EnvVar display("DISPLAY", fresh.display());
  testing::EnvVar noWayland("WAYLAND_DISPLAY", std::nullopt);
  platform::Result<std::string> got;
  // A fresh Xvfb may not accept connections yet. The loop retries up to 100 times, 50 ms apart,
  // only while the error mentions "Can't open display"; any other outcome ends it at once.
  for (int i = 0; i < 100; ++i) {
    got = readSystemClipboard(10);
    if (got || got.error().Message().find("Can't open display") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
}

TEST(Clipboard, SaysWhatIsMissing) {
  testing::TempDir empty;
  testing::EnvVar path("PATH", empty.path());
  {
    testing::EnvVar x("DISPLAY", std::nullopt);
    testing::EnvVar w("WAYLAND_DISPLAY", std::nullopt);
    // With neither variable set there are no candidates at all, so PATH is never searched.
    EXPECT_EQ(readSystemClipboard(10).error().Message(),
              "no desktop clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set");
  }
  testing::EnvVar x("DISPLAY", ":9");
  testing::EnvVar w("WAYLAND_DISPLAY", "wayland-0");
  // With both variables set and an empty PATH, every candidate is listed, the Wayland one first.
  EXPECT_EQ(readSystemClipboard(10).error().Message(),
            "no clipboard utility found (looked for wl-paste, xclip, xsel)");
}

}  // namespace
}  // namespace tovelin::client
