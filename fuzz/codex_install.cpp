// Install and uninstall on a real Codex home: whenever installing into a config.toml succeeds,
// uninstalling gives back its exact bytes and leaves no installation behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codex/config.h"
#include "codex/install.h"
#include "fuzz.h"

namespace codex = tovelin::codex;

namespace {

// Scratch directory made once per process and shared by every input; each input rewrites its
// config.toml, and every passing input ends with no installation found there.
std::string home;

// O_TRUNC drops the tail of a longer earlier input; a short write fails the property instead of
// being retried.
void WriteFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  close(fd);
}

// Reads back through the same reader the installer uses; a failed read aborts.
std::string Config() {
  tovelin::platform::Result<std::string> text = codex::readConfig(home);
  FUZZ_CHECK(text.has_value());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  home = tovelin::fuzz::ScratchDir("install");
  return 0;
}

// Pieces: config.toml, then the executable's path below "/".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces = tovelin::fuzz::Pieces(data, size);
  const std::string& content = pieces[0];
  // The executable is always absolute: a second piece "opt/x" becomes "/opt/x", and without one it
  // is "/usr/bin/t".
  std::string executable = "/" + (pieces.size() > 1 ? pieces[1] : std::string("usr/bin/t"));

  const std::string config = home + "/config.toml";
  WriteFile(config, content);
  tovelin::platform::Error installed = codex::Install(home, executable, "1d", std::nullopt);
  // A failed install must leave the bytes as written and record no installation.
  if (installed) {
    FUZZ_CHECK(Config() == content);
    FUZZ_CHECK(!codex::LoadState(home).value().found);
    return 0;
  }
  FUZZ_CHECK(codex::LoadState(home).value().found);
  tovelin::platform::Error uninstalled = codex::Uninstall(home);
  if (uninstalled) {
    // The message goes to stderr first so the reason appears beside the crash report.
    std::fprintf(stderr, "uninstall: %s\n", uninstalled.Message().c_str());
    FUZZ_CHECK(!uninstalled);
  }
  FUZZ_CHECK(Config() == content);
  FUZZ_CHECK(!codex::LoadState(home).value().found);
  return 0;
}
