// Scripted answers for the tests of the real client: a test queues answers for a path, and
// the next requests to that path get them, one each and in order, instead of the real
// handling, which resumes once the queue is empty. This is how a test makes the service slow,
// unavailable or odd in a way that the real protocol never would.
//
// The control endpoint, POST and DELETE /_sandbox/script, only listens to this machine: the
// peer must be a loopback address and the Host header must name the listen address exactly,
// so that a web page cannot reach it through a rebound DNS name.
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
  // What happens to the request. Only answering exists so far; the JSON member "action"
  // names it, so that other behaviours (dropping the connection) can join without a new
  // shape.
  enum class Action { kRespond };
  Action action = Action::kRespond;
  Reply reply;
  std::chrono::milliseconds delay{0};
};

struct ScriptRequest {
  std::string path;
  std::vector<ScriptedAnswer> answers;
};

// Reads {"path": "/...", "answers": [{"status": 503, "headers": {"Retry-After": "1"},
// "body": "...", "contentType": "application/json", "delayMs": 0}]}. Every answer member is
// optional (status 200, no headers, empty body, application/json, no delay); an unknown
// member is an error, so that a misspelt one cannot be silently ignored.
platform::Result<ScriptRequest> ParseScript(std::string_view text);

class Script {
 public:
  // Adds the answers behind any already queued for the path.
  void Queue(ScriptRequest request);
  void Clear();

  // When an answer is queued for the request's path, takes it, holds back its delay, writes
  // it and returns true; otherwise returns false and leaves the response alone.
  bool Play(const httplib::Request& req, httplib::Response& res);

  // Ends every delay in progress and makes later ones return at once; for shutting down.
  void Interrupt();

  // The control endpoint's two routes; listen is the address whose text the Host header must
  // equal.
  void RegisterControl(httplib::Server& server, const ListenAddress& listen);

 private:
  std::optional<ScriptedAnswer> next(const std::string& path);
  void wait(std::chrono::milliseconds delay);

  std::mutex mu_;
  std::condition_variable interrupted_;
  bool stopping_ = false;
  std::map<std::string, std::deque<ScriptedAnswer>> queues_;
};

}  // namespace tovelin::sandbox
