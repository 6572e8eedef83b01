// One transcript line through both decoders: simdjson never accepts a line that the rules
// layer refuses nor decodes one differently, the combined decoder always agrees with the
// rules, and the wide escape scanner agrees with the baseline one. Each line is copied into a
// buffer that ends exactly at the padding the fast path may read, so a read past it is caught.
#include <cstring>
#include <memory>

#include "codex/transcript_line.h"
#include "fuzz.h"

namespace codex = tovelin::codex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> buffer(new char[size + codex::kTranscriptLinePadding]);
  std::memcpy(buffer.get(), data, size);
  std::memset(buffer.get() + size, ' ', codex::kTranscriptLinePadding);
  std::string_view line(buffer.get(), size);

  tovelin::platform::Result<codex::TranscriptLine> rules = codex::decodeTranscriptLine(line);
  static codex::TranscriptLineDecoder decoder;
  std::optional<codex::TranscriptLine> fast = decoder.DecodeFast(line);
  if (fast) {
    FUZZ_CHECK(rules.has_value());
    FUZZ_CHECK(*fast == *rules);
  }
  tovelin::platform::Result<codex::TranscriptLine> both = decoder.Decode(line);
  FUZZ_CHECK(both.has_value() == rules.has_value());
  if (both) {
    FUZZ_CHECK(*both == *rules);
  } else {
    FUZZ_CHECK(both.error().Message() == rules.error().Message());
  }
  FUZZ_CHECK(codex::validEscapes(line) == codex::validEscapesBaseline(line));
  return 0;
}
