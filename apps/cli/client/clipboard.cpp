/*
 * Reads the desktop clipboard's text by running a clipboard utility directly from an argument
 * list, with no shell in between. Which utilities are tried depends on the display variables that
 * are set, with the Wayland one ahead of the two X ones. The first utility found on PATH decides
 * the result, whether it succeeds or fails. Its output is capped at one byte over the caller's
 * limit, and its standard error becomes the wording of any failure.
 */
#include "client/clipboard.h"

#include <cstdlib>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"

namespace tovelin::client {

namespace errors = platform::errors;
using platform::Fail;

namespace {

constexpr std::chrono::seconds kClipboardLimit{10};

// An empty value counts as unset, so DISPLAY="" offers no X utilities.
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

platform::Result<std::string> readSystemClipboard(size_t limit) {
  std::vector<std::vector<std::string>> candidates;
  if (set("WAYLAND_DISPLAY")) candidates.push_back({"wl-paste", "--no-newline"});
  if (set("DISPLAY")) {
    candidates.push_back({"xclip", "-selection", "clipboard", "-o"});
    candidates.push_back({"xsel", "--clipboard", "--output"});
  }
  if (candidates.empty()) {
    return Fail(errors::New("no desktop clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set"));
  }
  for (std::vector<std::string>& argv : candidates) {
    std::string program = platform::LookPath(argv[0]);
    // Only a utility that is not installed is skipped; once one is found, its outcome is returned
    // and later candidates are never tried.
    if (program.empty()) continue;
    const std::string name = argv[0];
    argv[0] = program;
    // The cap is limit + 1: with limit 4 and a clipboard of "clipboard text", "clipb" comes back,
    // five bytes, which tells the caller that there was more.
    platform::ProcessSpec command{
        .argv = argv, .timeout = kClipboardLimit, .outputLimit = limit + 1};
    platform::Result<platform::ProcessOutput> ran = platform::RunProcess(command);
    // A failure to start the process is returned as is; a nonzero exit is handled below.
    if (!ran) return Fail(ran.error());
    if (ran->timedOut) {
      return Fail(errors::New(name + " did not answer within " +
                              std::to_string(kClipboardLimit.count()) + " seconds"));
    }
    if (ran->exitStatus != 0) {
      std::string_view detail = platform::TrimSpace(ran->err);
      // What the utilities answer when nothing has been copied: an empty clipboard, not a fault.
      if (detail.find("target STRING not available") != std::string_view::npos ||
          detail.find("Nothing is copied") != std::string_view::npos ||
          detail.find("No selection") != std::string_view::npos) {
        return std::string();
      }
      // With standard error "cannot reach the selection owner" this reads "xclip failed: cannot
      // reach the selection owner"; with nothing on standard error and exit 3 it reads "xclip
      // failed: exit status 3".
      return Fail(errors::New(name + " failed" +
                              (detail.empty() ? ": exit status " + std::to_string(ran->exitStatus)
                                              : ": " + platform::ValidUTF8(detail))));
    }
    return std::move(ran->out);
  }
  // Reached only when no candidate is installed, so each argv[0] still holds the bare name, giving
  // for example "wl-paste, xclip, xsel".
  std::string names;
  for (const auto& argv : candidates) names += (names.empty() ? "" : ", ") + argv[0];
  return Fail(errors::New("no clipboard utility found (looked for " + names + ")"));
}

}  // namespace tovelin::client
