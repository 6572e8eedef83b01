// One line of a Codex session transcript: an envelope with a string "type" and a raw
// "payload", the payload decoded only for the four envelope types that plan recovery reads.
//
// Two decoders give the same result for every line: decodeTranscriptLine, by the program's
// JSON rules, and TranscriptLineDecoder, which lets simdjson do the work for the lines it can
// take and hands every other line to the first, because transcripts run to hundreds of
// mebibytes of tool output that the rules layer would copy string by string.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace tovelin::codex {

using platform::Error;
using platform::Result;

enum class EnvelopeType { kOther, kSessionMeta, kTurnContext, kEventMsg, kResponseItem };

struct ContentItem {
  std::string type;
  std::string text;
  bool operator==(const ContentItem&) const = default;
};

// Every member is optional; an absent or null one stays empty.
struct TranscriptRecord {
  std::string type;
  std::string id;
  std::string sessionID;
  std::string turnID;
  std::string role;
  std::string phase;
  std::string collaborationMode;  // "collaboration_mode": {"mode": ...}
  std::vector<ContentItem> content;
  bool operator==(const TranscriptRecord&) const = default;
};

struct TranscriptLine {
  EnvelopeType type = EnvelopeType::kOther;
  TranscriptRecord record;  // empty for kOther
  bool operator==(const TranscriptLine&) const = default;
};

extern const Error ErrInvalidTranscriptLine;    // "invalid transcript JSONL"
extern const Error ErrInvalidTranscriptRecord;  // "invalid transcript record"

// Bytes that must be readable after a line handed to TranscriptLineDecoder.
inline constexpr size_t kTranscriptLinePadding = 64;

// Fails with ErrInvalidTranscriptLine when the envelope does not decode (an empty line
// included) and ErrInvalidTranscriptRecord when the payload of one of the four types does not.
Result<TranscriptLine> decodeTranscriptLine(std::string_view line);

// Whether every backslash escape in the line is one the rules layer accepts, for the strings
// that simdjson skips without unescaping them, and no \u escape is a lone surrogate: the rules
// layer reads one as U+FFFD, and such rare lines are left to it rather than to simdjson.
// Reads up to 63 bytes past the end of the line.
// The widest variant that the processor runs (AVX2) unless a test swaps in the baseline one.
extern bool (*validEscapes)(std::string_view line);
bool validEscapesBaseline(std::string_view line);

// The same decoding with one simdjson parser reused from line to line.
class TranscriptLineDecoder {
 public:
  TranscriptLineDecoder();
  ~TranscriptLineDecoder();
  TranscriptLineDecoder(const TranscriptLineDecoder&) = delete;
  TranscriptLineDecoder& operator=(const TranscriptLineDecoder&) = delete;

  // The line must be followed by kTranscriptLinePadding readable bytes.
  Result<TranscriptLine> Decode(std::string_view line);
  // The simdjson reading alone: nullopt for every line it leaves to decodeTranscriptLine
  // (invalid UTF-8, anything it cannot prove well-formed, any decoding failure).
  std::optional<TranscriptLine> DecodeFast(std::string_view line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovelin::codex
