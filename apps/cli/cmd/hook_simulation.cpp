/*
 * Runs the Stop parser on a synthetic plan-mode turn. simulateCodexHook writes a three-record
 * transcript to a private temporary file and builds a Stop event that points at it. Both go
 * through ops().ParseStop with the given retention and plan setting. The result is accepted only
 * if the reply is to be delivered with exactly the expected content. The file is closed and
 * unlinked on every return path.
 */
#include "cmd/hook_simulation.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cmd/operations.h"
#include "platform/json.h"

namespace tovelin::cli {

namespace errors = platform::errors;
namespace json = platform::json;

namespace {

// The same session id appears in the transcript's session_meta record and in the Stop event.
constexpr const char* kSessionID = "tovelin-test";
// kReply serves both as the last assistant message and as the text before the plan block;
// kPlanBody is what the plan block adds.
constexpr const char* kReply = "# Codex Tovelin hook test\n\nMarkdown **forwarding** works.\n";
constexpr const char* kPlanBody = "\n## Test plan\n\n- Read this reply in Tovelin.\n";

const Error ErrSimulation = errors::New("Tovelin hook simulation failed");

// Like 20260314T091502.004512300: unique per run, so every test upload is a new document.
std::string turnID() {
  // Uses the realtime clock in UTC with nanoseconds, so two runs within the same second still get
  // different turn ids.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char buf[48];
  // The fields total 25 characters (8 date digits, T, 6 time digits, a dot, 9 nanosecond digits),
  // well within buf.
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09ld", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec);
  return buf;
}

// The three records of a plan turn, members sorted by name as Codex's own would compare.
std::string transcript(const std::string& turn) {
  json::Writer meta;
  meta.BeginObject().Key("payload").BeginObject().Member("id", kSessionID).EndObject();
  meta.Member("type", "session_meta").EndObject();
  json::Writer context;
  context.BeginObject().Key("payload").BeginObject().Key("collaboration_mode").BeginObject();
  context.Member("mode", "plan").EndObject().Member("turn_id", turn).EndObject();
  context.Member("type", "turn_context").EndObject();
  json::Writer answer;
  answer.BeginObject().Key("payload").BeginObject().Key("content").BeginArray().BeginObject();
  answer.Member("text", std::string(kReply) + "<proposed_plan>\n" + kPlanBody +
                            "</proposed_plan>\n");
  answer.Member("type", "output_text").EndObject().EndArray();
  answer.Member("phase", "final_answer").Member("role", "assistant").Member("type", "message");
  answer.EndObject().Member("type", "response_item").EndObject();
  // Produces one JSON object per line, each ending in a newline, matching the .jsonl suffix of the
  // file.
  return meta.str() + "\n" + context.str() + "\n" + answer.str() + "\n";
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

platform::Result<codex::Reply> simulateCodexHook(const std::string& ttl, bool uploadPlans) {
  std::string path = tempDir() + "/tovelin-hook-test-XXXXXX.jsonl";
  // The last 6 characters, `.jsonl`, are kept as a suffix; mkostemps replaces the six X before
  // them and creates the file exclusively.
  int fd = mkostemps(path.data(), 6, O_CLOEXEC);  // mode 0600
  if (fd < 0) return platform::Fail(platform::SysError("create", path, errno));
  struct Cleanup {
    const std::string& path;
    int fd;
    // The unlink also runs after a failed write or close; fd is set to -1 once the descriptor has
    // been closed by hand, so it is not closed twice.
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } cleanup{path, fd};

  const std::string turn = turnID();
  const std::string records = transcript(turn);
  for (size_t done = 0; done < records.size();) {
    ssize_t n = ::write(fd, records.data() + done, records.size() - done);
    // Loops over partial writes and retries on EINTR; any other error returns, and the destructor
    // removes the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Fail(platform::SysError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  // Disarmed before close, because whatever close returns, the descriptor is gone and must not be
  // closed again.
  cleanup.fd = -1;
  if (::close(fd) != 0) return platform::Fail(platform::SysError("close", path, errno));

  json::Writer input;
  input.BeginObject().Member("hook_event_name", "Stop").Member("last_assistant_message", kReply);
  input.Member("session_id", kSessionID).Member("transcript_path", path);
  input.Member("turn_id", turn).EndObject();
  platform::Result<codex::Reply> reply = ops().ParseStop(input.str(), ttl, uploadPlans, nullptr);
  // With plans on, the expected content is kReply followed by kPlanBody, without the proposed_plan
  // tags; with plans off, only kReply.
  const std::string expected = uploadPlans ? std::string(kReply) + kPlanBody : kReply;
  // A parse failure, a decision not to deliver and a rendering mismatch all collapse into
  // ErrSimulation.
  if (!reply || !reply->deliver || reply->content != expected) {
    return platform::Fail(ErrSimulation);
  }
  return reply;
}

}  // namespace tovelin::cli
