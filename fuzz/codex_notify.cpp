// Codex's config.toml and its top-level notify: the located assignment is exactly the text
// between its offsets, putting it back changes nothing, and another command put in its place
// is what the next reading finds.
#include <string_view>

#include "codex/config.h"
#include "fuzz.h"

namespace codex = tovelin::codex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  tovelin::platform::Result<codex::NotifyAssignment> notify = codex::parseNotify(content);
  if (!notify) return 0;
  if (notify->start < 0) {
    FUZZ_CHECK(notify->command.empty() && notify->text.empty());
    return 0;
  }
  FUZZ_CHECK(notify->start < notify->end && static_cast<size_t>(notify->end) <= content.size());
  FUZZ_CHECK(content.substr(notify->start, notify->end - notify->start) == notify->text);
  FUZZ_CHECK(codex::replaceNotify(content, notify->start, notify->end, notify->text) == content);

  std::string replaced =
      codex::replaceNotify(content, notify->start, notify->end, "notify = ['/x', \"y z\"]");
  tovelin::platform::Result<codex::NotifyAssignment> again = codex::parseNotify(replaced);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK((again->command == std::vector<std::string>{"/x", "y z"}));
  FUZZ_CHECK(again->start == notify->start);
  return 0;
}
