// Plan recovery from a Codex session transcript (JSON Lines): the final answer of one turn,
// rendered without citations and plan tags when it holds a proposed plan.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace tovelin::codex {

using platform::Error;
using platform::Result;

inline constexpr size_t kMaxTranscriptLine = 8 << 20;
inline constexpr size_t kTranscriptBufferStart = 64 << 10;

// The check of the transcript's path before it is opened; replaceable, so that a test can put
// something else in the file's place between the check and the open, as a racing process could.
extern std::function<Error(const std::string& path)> checkTranscriptPath;

// Empty when the turn was not a plan turn or its answer holds no plan.
Result<std::string> recoverPlan(const std::string& path, std::string_view sessionID,
                                std::string_view turnID);
Result<std::string> renderPlanReply(std::string_view answer);

// The lines of the first `extent` bytes of an open file, through one buffer that starts at
// kTranscriptBufferStart and grows up to kMaxTranscriptLine. A line ends at a line feed, a
// carriage return before it is dropped, and a last line without one counts.
class TranscriptReader {
 public:
  TranscriptReader(int fd, uint64_t extent);

  // False at the end or on an error (err() then says which). The line stays valid until the
  // next call and is followed by at least kTranscriptLinePadding readable bytes.
  bool Next(std::string_view* line);
  // "transcript is unreadable or a record exceeds 8 MiB", or empty.
  const Error& err() const { return err_; }

 private:
  bool Fill();

  int fd_;
  uint64_t remaining_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t start_ = 0;    // first byte of the next line
  size_t scanned_ = 0;  // no line feed before this
  size_t end_ = 0;      // end of the bytes read
  Error err_;
};

}  // namespace tovelin::codex
