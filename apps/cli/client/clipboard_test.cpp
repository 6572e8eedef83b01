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

TEST(Clipboard, ReadsTheXClipboard) {
  if (platform::LookPath("Xvfb").empty() || platform::LookPath("xclip").empty()) {
    GTEST_SKIP() << "needs Xvfb and xclip";
  }
  const std::string display = ":" + std::to_string(100 + getpid() % 800);
  testing::Child xvfb({"Xvfb", display, "-nolisten", "tcp"}, {.stderrPath = "/dev/null"});
  // Stopped politely, so that it removes its lock files.
  struct Stop {
    testing::Child& x;
    ~Stop() {
      x.Kill(SIGTERM);
      x.Wait();
    }
  } stop{xvfb};
  testing::EnvVar x("DISPLAY", display);
  testing::EnvVar noWayland("WAYLAND_DISPLAY", std::nullopt);
  // xclip keeps serving the selection from the background; its streams must not hold ours.
  const std::string text = "clipboard text\n  with lines \xe2\x80\xa6\n";
  bool filled = false;
  for (int i = 0; i < 100 && !filled; ++i) {
    filled = testing::Run({"sh", "-c", "xclip -selection clipboard >/dev/null 2>&1"},
                          {.input = text})
                 .status == 0;
    if (!filled) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(filled) << "Xvfb did not come up";
  platform::Result<std::string> got = readSystemClipboard(1 << 20);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, text);
  // More than the limit comes back one byte over it, no more.
  EXPECT_EQ(readSystemClipboard(4).value_or(""), "clipb");
}

TEST(Clipboard, SaysWhatIsMissing) {
  testing::TempDir empty;
  testing::EnvVar path("PATH", empty.path());
  {
    testing::EnvVar x("DISPLAY", std::nullopt);
    testing::EnvVar w("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EQ(readSystemClipboard(10).error().Message(),
              "no desktop clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set");
  }
  testing::EnvVar x("DISPLAY", ":9");
  testing::EnvVar w("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(readSystemClipboard(10).error().Message(),
            "no clipboard utility found (looked for wl-paste, xclip, xsel)");
}

}  // namespace
}  // namespace tovelin::client
