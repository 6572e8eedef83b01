// Scripted answers for the tests of the real client: a test queues answers for a path, and
// the next requests to that path get them, one each and in order, instead of the real
// handling (or after it, with "process"), which alone resumes once the queue is empty. This is
// how a test makes the service slow, unavailable, odd or broken in transit in a way that the
// real protocol never would.
//
// The control endpoint, POST and DELETE /_sandbox/script, only listens to this machine
// (control.h).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "sandbox/listen_address.h"
#include "sandbox/reply.h"

namespace tovelin::sandbox {

inline constexpr const char* kScriptPath = "/_sandbox/script";

struct ScriptedAnswer {
  enum class Action {
    kRespond,
    // The status line and headers announce a body of the reply's length (at least one byte),
    // then the connection closes before any of it: an answer broken off in transit.
    kDrop,
  };
  Action action = Action::kRespond;
  // The real handling runs first and its answer is thrown away: the service did the work, but
  // the client hears something else (or nothing usable).
  bool process = false;
  Reply reply;
  std::chrono::milliseconds delay{0};
};

struct ScriptRequest {
  std::string path;
  std::vector<ScriptedAnswer> answers;
};

// Reads {"path": "/...", "answers": [{"status": 503, "headers": {"Retry-After": "1"},
// "body": "...", "contentType": "application/json", "delayMs": 0, "process": false,
// "action": "respond"}]}. Every answer member is optional (status 200, no headers, empty body,
// application/json, no delay, no processing, "respond"; the other action is "drop"); an unknown
// member is an error, so that a misspelt one cannot be silently ignored. Paths under
// /_sandbox/ are refused: the controls are never scripted.
platform::Result<ScriptRequest> ParseScript(std::string_view text);

class Script {
 public:
  // Adds the answers behind any already queued for the path.
  void Queue(ScriptRequest request);
  void Clear();

  // The next answer queued for the path, taken off its queue; nullopt when there is none.
  std::optional<ScriptedAnswer> Take(const std::string& path);
  // Holds back the answer's delay, then writes it, or the broken answer of kDrop.
  void Play(const ScriptedAnswer& answer, httplib::Response& res);

  // Ends every delay in progress and makes later ones return at once; for shutting down.
  void Interrupt();

  // The control endpoint's two routes; listen is the address whose text the Host header must
  // equal.
  void RegisterControl(httplib::Server& server, const ListenAddress& listen);

 private:
  void wait(std::chrono::milliseconds delay);

  std::mutex mu_;
  std::condition_variable interrupted_;
  bool stopping_ = false;
  std::map<std::string, std::deque<ScriptedAnswer>> queues_;
};

}  // namespace tovelin::sandbox
