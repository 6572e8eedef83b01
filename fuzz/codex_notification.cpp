// The legacy notify hook's JSON: parsing never crashes, a reply to deliver has content, a
// title and a key derived from the turn, and the canonical form of any JSON is its own
// canonical form.
#include <string_view>

#include "codex/notification.h"
#include "fuzz.h"
#include "platform/text.h"

namespace codex = tovelin::codex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tovelin::platform::Result<codex::Reply> reply = codex::ParseNotification(text, "1d");
  if (reply && reply->deliver) {
    FUZZ_CHECK(!tovelin::platform::IsBlank(reply->content));
    FUZZ_CHECK(reply->title.starts_with("Codex"));
    FUZZ_CHECK(reply->ttl == "1d");
    FUZZ_CHECK(reply->idempotencyKey.starts_with("codex-") && reply->idempotencyKey.size() == 70);
  }
  if (reply && !reply->deliver) FUZZ_CHECK(reply->content.empty());

  std::string canonical = codex::canonicalJSON(text);
  FUZZ_CHECK(codex::canonicalJSON(canonical) == canonical);
  return 0;
}
