#include "codex/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codex/transcript_line.h"
#include "platform/text.h"
#include "privatefile/privatefile.h"

namespace tovelin::codex {

namespace {

using platform::Fail;
namespace errors = platform::errors;

const Error ErrNotAccessible = errors::New("transcript is not an accessible regular file");
const Error ErrCannotOpen = errors::New("cannot open transcript");
const Error ErrCannotInspect = errors::New("cannot inspect transcript");
const Error ErrSessionMismatch = errors::New("transcript session does not match Stop event");
const Error ErrUnreadable = errors::New("transcript is unreadable or a record exceeds 8 MiB");
const Error ErrTurnNotFound = errors::New("matching transcript session and turn not found");
const Error ErrIncompleteCitation = errors::New("incomplete citation markup");
const Error ErrNestedPlan = errors::New("nested proposed plan");
const Error ErrUnmatchedClose = errors::New("unmatched proposed plan closing tag");
const Error ErrIncompletePlan = errors::New("incomplete proposed plan");

constexpr uint64_t kReadChunk = 512 << 10;

constexpr std::string_view kCitationOpen = "<oai-mem-citation>";
constexpr std::string_view kCitationClose = "</oai-mem-citation>";
constexpr std::string_view kPlanOpen = "<proposed_plan>";
constexpr std::string_view kPlanClose = "</proposed_plan>";

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool matchesSession(const TranscriptRecord& meta, std::string_view sessionID) {
  if (meta.id.empty() && meta.sessionID.empty()) return false;
  return (meta.id.empty() || meta.id == sessionID) &&
         (meta.sessionID.empty() || meta.sessionID == sessionID);
}

bool startsTurn(const TranscriptLine& line) {
  if (line.type == EnvelopeType::kTurnContext) return true;
  return line.type == EnvelopeType::kEventMsg &&
         (line.record.type == "task_started" || line.record.type == "turn_started");
}

// Removes every citation, opening tag through the first closing tag after it, as if the text
// were searched again from its start after each removal, but in one pass: a removal can only
// create a new opening tag where the kept text meets the rest.
Result<std::string> removeCitations(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    size_t tail = std::min(out.size(), kCitationOpen.size() - 1);
    std::string seam = out.substr(out.size() - tail);
    seam += rest.substr(0, kCitationOpen.size() - 1);
    size_t afterOpen;  // in rest
    if (size_t at = seam.find(kCitationOpen); at != std::string::npos) {
      out.resize(out.size() - (tail - at));
      afterOpen = kCitationOpen.size() - (tail - at);
    } else if (at = rest.find(kCitationOpen); at != std::string_view::npos) {
      out += rest.substr(0, at);
      afterOpen = at + kCitationOpen.size();
    } else {
      out += rest;
      return out;
    }
    size_t close = rest.find(kCitationClose, afterOpen);
    if (close == std::string_view::npos) return Fail(ErrIncompleteCitation);
    rest.remove_prefix(close + kCitationClose.size());
  }
}

}  // namespace

std::function<Error(const std::string&)> checkTranscriptPath = [](const std::string& path) {
  return privatefile::CheckPath(path, false);
};

Result<std::string> renderPlanReply(std::string_view answer) {
  Result<std::string> text = removeCitations(answer);
  if (!text) return text;
  std::string out;
  bool inside = false;
  bool seen = false;
  for (size_t pos = 0; pos < text->size();) {
    size_t lf = text->find('\n', pos);
    size_t end = lf == std::string::npos ? text->size() : lf + 1;
    std::string_view line = std::string_view(*text).substr(pos, end - pos);
    pos = end;
    std::string_view trimmed = platform::TrimSpace(line);
    if (trimmed == kPlanOpen) {
      if (inside) return Fail(ErrNestedPlan);
      inside = seen = true;
    } else if (trimmed == kPlanClose) {
      if (!inside) return Fail(ErrUnmatchedClose);
      inside = false;
    } else {
      out += line;
    }
  }
  if (inside) return Fail(ErrIncompletePlan);
  if (!seen) return std::string();
  return out;
}

Result<std::string> recoverPlan(const std::string& path, std::string_view sessionID,
                                std::string_view turnID) {
  // The path comes from the hook input, where a NUL byte would cut it short at the system call
  // and name another file.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
      checkTranscriptPath(path)) {
    return Fail(ErrNotAccessible);
  }
  // Without blocking, in case a FIFO took the file's place since the check; the status of
  // what was opened decides.
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return Fail(ErrCannotOpen);
  struct stat st;
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    return Fail(ErrCannotInspect);
  }

  TranscriptReader reader(file.get(), static_cast<uint64_t>(st.st_size));
  TranscriptLineDecoder decoder;
  bool sessionSeen = false;
  bool inTurn = false;
  bool turnContextSeen = false;
  bool planMode = false;
  std::string answer;
  std::string_view text;
  while (reader.Next(&text)) {
    Result<TranscriptLine> line = decoder.Decode(text);
    if (!line) return Fail(line.error());
    const TranscriptRecord& record = line->record;
    if (line->type == EnvelopeType::kSessionMeta) {
      if (!matchesSession(record, sessionID)) return Fail(ErrSessionMismatch);
      sessionSeen = true;
    } else if (startsTurn(*line)) {
      if (inTurn && record.turnID != turnID) break;
      inTurn = record.turnID == turnID;
      if (inTurn && line->type == EnvelopeType::kTurnContext) {
        turnContextSeen = true;
        planMode = record.collaborationMode == "plan";
      }
    } else if (inTurn && line->type == EnvelopeType::kResponseItem && record.type == "message" &&
               record.role == "assistant" && record.phase == "final_answer") {
      answer.clear();
      for (const ContentItem& item : record.content) {
        if (item.type == "output_text") answer += item.text;
      }
    }
  }
  if (reader.err()) return Fail(reader.err());
  if (!sessionSeen || !turnContextSeen) return Fail(ErrTurnNotFound);
  if (!planMode) return std::string();
  return renderPlanReply(answer);
}

TranscriptReader::TranscriptReader(int fd, uint64_t extent)
    : fd_(fd),
      remaining_(extent),
      buffer_(
          std::make_unique_for_overwrite<char[]>(kTranscriptBufferStart + kTranscriptLinePadding)),
      capacity_(kTranscriptBufferStart) {}

bool TranscriptReader::Next(std::string_view* line) {
  if (err_) return false;
  while (true) {
    char* base = buffer_.get();
    size_t stop = end_;
    if (const void* lf = std::memchr(base + scanned_, '\n', end_ - scanned_)) {
      stop = static_cast<size_t>(static_cast<const char*>(lf) - base);
    } else if (remaining_ > 0) {
      scanned_ = end_;
      if (!Fill()) return false;
      continue;
    } else if (start_ == end_) {
      return false;
    } else {
      // The last line has no line feed after it; what follows it must still read as white
      // space to the decoder.
      std::memset(base + end_, ' ', kTranscriptLinePadding);
    }
    size_t length = stop - start_;
    if (length > 0 && base[stop - 1] == '\r') --length;
    *line = std::string_view(base + start_, length);
    start_ = scanned_ = std::min(stop + 1, end_);
    return true;
  }
}

bool TranscriptReader::Fill() {
  char* base = buffer_.get();
  // Reading a chunk at a time to the front of the buffer keeps the bytes in the cache from the
  // read through the decoding. A short unfinished line costs little to move there; a long one
  // stays where it is until the buffer is full behind it.
  size_t partial = end_ - start_;
  if (start_ > 0 && (partial <= kReadChunk || capacity_ - end_ < kReadChunk)) {
    std::memmove(base, base + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (end_ == capacity_) {
    // A full buffer without a line feed holds a line longer than the limit allows.
    if (capacity_ >= kMaxTranscriptLine) {
      err_ = ErrUnreadable;
      return false;
    }
    size_t grown = std::min(2 * capacity_, kMaxTranscriptLine);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown + kTranscriptLinePadding);
    std::memcpy(bigger.get(), base, end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>({capacity_ - end_, kReadChunk, remaining_}));
  ssize_t n;
  do {
    n = read(fd_, buffer_.get() + end_, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    err_ = ErrUnreadable;
    return false;
  }
  // A file that shrank since it was opened ends where it now ends.
  remaining_ = n == 0 ? 0 : remaining_ - static_cast<uint64_t>(n);
  end_ += static_cast<size_t>(n);
  return true;
}

}  // namespace tovelin::codex
