/*
 * Parses and stores scripted answers that stand in for sandbox endpoints. ParseScript checks a
 * JSON script and turns it into a path and a list of answers. The POST control endpoint queues
 * these answers by path; Take hands them out one request at a time, in order; and Play delays each
 * answer, then writes the response or deliberately breaks it. One mutex guards the queues and the
 * stopping flag. Interrupt wakes every Play that is waiting out a delay.
 */
#include "sandbox/script.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/json.h"
#include "platform/text.h"
#include "sandbox/control.h"

namespace tovelin::sandbox {

namespace errors = platform::errors;
namespace json = platform::json;
using platform::Error;
using platform::Fail;

namespace {

// Upper bound for delayMs, one minute. The error message in parseAnswer spells out the same
// number, so change both together.
constexpr int64_t kMaxDelayMs = 60000;

// Rejects any member whose name matches none of known, compared ASCII case-insensitively, so a
// misspelled key fails instead of being ignored. An empty Error means every member is known.
Error checkMembers(const json::Value& object, std::string_view where,
                   std::initializer_list<std::string_view> known) {
  for (const auto& [name, value] : object.members) {
    bool found = false;
    for (std::string_view k : known) found = found || platform::EqualFoldASCII(name, k);
    if (!found)
      return errors::New(std::string(where) + ": unknown member " + platform::Quote(name));
  }
  return Error();
}

// Characters allowed in an HTTP token, as header names require. The explicit '\0' test is needed
// because strchr also finds the string's terminating null, which would otherwise count as a token
// character.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Headers that the server writes itself from the answer, and that a second copy would
// contradict.
bool isFramingHeader(std::string_view name) {
  for (std::string_view h : {"Content-Length", "Content-Type", "Transfer-Encoding", "Connection"}) {
    if (platform::EqualFoldASCII(name, h)) return true;
  }
  return false;
}

platform::Result<ScriptedAnswer> parseAnswer(const json::Value& v) {
  using Kind = json::Value::Kind;
  if (v.kind != Kind::kObject) return Fail(errors::New("each answer must be an object"));
  if (Error err = checkMembers(
          v, "answer",
          {"action", "process", "status", "headers", "body", "contentType", "delayMs"})) {
    return Fail(err);
  }
  ScriptedAnswer answer;
  // The type used when the script names none; the status keeps Reply's default of 200.
  answer.reply.contentType = "application/json";
  // Every member treats JSON null the same as absent, which keeps the default.
  if (const json::Value* m = v.Find("action"); m && m->kind != Kind::kNull) {
    if (m->kind == Kind::kString && m->text == "respond") {
      answer.action = ScriptedAnswer::Action::kRespond;
    } else if (m->kind == Kind::kString && m->text == "drop") {
      answer.action = ScriptedAnswer::Action::kDrop;
    } else {
      return Fail(errors::New("action must be \"respond\" or \"drop\""));
    }
  }
  if (const json::Value* m = v.Find("process"); m && m->kind != Kind::kNull) {
    if (m->kind != Kind::kBool) return Fail(errors::New("process must be true or false"));
    answer.process = m->boolean;
  }
  if (const json::Value* m = v.Find("status"); m && m->kind != Kind::kNull) {
    if (m->kind != Kind::kInt || m->integer < 200 || m->integer > 599) {
      return Fail(errors::New("status must be an integer from 200 to 599"));
    }
    answer.reply.status = static_cast<int>(m->integer);
  }
  if (const json::Value* m = v.Find("headers"); m && m->kind != Kind::kNull) {
    if (m->kind != Kind::kObject) return Fail(errors::New("headers must be an object"));
    for (const auto& [name, value] : m->members) {
      // A name must be a non-empty token and not a framing header. For example, "X-Test" passes,
      // while "Content-Length" or "Bad Name" (it has a space) fails.
      bool nameOK = !name.empty() && !isFramingHeader(name);
      for (char c : name) nameOK = nameOK && isTokenChar(c);
      if (!nameOK) return Fail(errors::New("header name not allowed: " + platform::Quote(name)));
      // Values must be strings without CR, LF or NUL, so one value cannot end its header line and
      // start another header.
      if (value.kind != Kind::kString || value.text.find_first_of("\r\n") != std::string::npos ||
          value.text.find('\0') != std::string::npos) {
        return Fail(
            errors::New("header " + platform::Quote(name) + " must be a string on one line"));
      }
      answer.reply.headers.emplace_back(name, value.text);
    }
  }
  if (const json::Value* m = v.Find("body"); m && m->kind != Kind::kNull) {
    if (m->kind != Kind::kString) return Fail(errors::New("body must be a string"));
    answer.reply.body = m->text;
  }
  if (const json::Value* m = v.Find("contentType"); m && m->kind != Kind::kNull) {
    if (m->kind != Kind::kString || m->text.find_first_of("\r\n") != std::string::npos) {
      return Fail(errors::New("contentType must be a string on one line"));
    }
    answer.reply.contentType = m->text;
  }
  if (const json::Value* m = v.Find("delayMs"); m && m->kind != Kind::kNull) {
    if (m->kind != Kind::kInt || m->integer < 0 || m->integer > kMaxDelayMs) {
      return Fail(errors::New("delayMs must be an integer from 0 to 60000"));
    }
    answer.delay = std::chrono::milliseconds(m->integer);
  }
  return answer;
}

}  // namespace

platform::Result<ScriptRequest> ParseScript(std::string_view text) {
  using Kind = json::Value::Kind;
  auto root = json::Parse(text);
  if (!root) return Fail(errors::Wrap("parse script", root.error()));
  if (root->kind != Kind::kObject) return Fail(errors::New("script must be a JSON object"));
  if (Error err = checkMembers(*root, "script", {"path", "answers"})) return Fail(err);
  ScriptRequest request;
  const json::Value* path = root->Find("path");
  if (!path || path->kind != Kind::kString || !path->text.starts_with("/")) {
    return Fail(errors::New("path must be a string that begins with \"/\""));
  }
  // Refusing the control prefix keeps a script from replacing the endpoints that queue and clear
  // scripts.
  if (path->text.starts_with(kControlPrefix)) {
    return Fail(errors::New("the control endpoints are not scriptable"));
  }
  request.path = path->text;
  const json::Value* answers = root->Find("answers");
  if (!answers || answers->kind != Kind::kArray || answers->items.empty()) {
    return Fail(errors::New("answers must be a non-empty array"));
  }
  for (const json::Value& item : answers->items) {
    auto answer = parseAnswer(item);
    if (!answer) return Fail(answer.error());
    request.answers.push_back(std::move(*answer));
  }
  return request;
}

void Script::Queue(ScriptRequest request) {
  std::lock_guard<std::mutex> lock(mu_);
  // Answers are appended to any already queued for the path, so two scripts for one path play in
  // the order they were posted.
  auto& queue = queues_[request.path];
  for (ScriptedAnswer& answer : request.answers) queue.push_back(std::move(answer));
}

void Script::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  queues_.clear();
}

std::optional<ScriptedAnswer> Script::Take(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = queues_.find(path);
  if (it == queues_.end()) return std::nullopt;
  ScriptedAnswer answer = std::move(it->second.front());
  it->second.pop_front();
  // Erasing an emptied queue keeps every stored queue non-empty. That is what lets front above run
  // without a check.
  if (it->second.empty()) queues_.erase(it);
  return answer;
}

void Script::wait(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  // Waits on the mutex that guards the queues and releases it while asleep. Because of the
  // predicate, a wait that starts after Interrupt returns at once. stopping_ is never reset, so
  // every later delay also ends immediately.
  interrupted_.wait_for(lock, delay, [this] { return stopping_; });
}

void Script::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  interrupted_.notify_all();
}

void Script::Play(const ScriptedAnswer& answer, httplib::Response& res) {
  wait(answer.delay);
  switch (answer.action) {
    case ScriptedAnswer::Action::kRespond:
      WriteReply(answer.reply, res);
      break;
    case ScriptedAnswer::Action::kDrop: {
      res.status = answer.reply.status;
      for (const auto& [name, value] : answer.reply.headers) res.set_header(name, value);
      // cpp-httplib writes the head with this Content-Length, then closes the connection as
      // soon as the provider refuses to give the first byte.
      size_t announced = std::max<size_t>(answer.reply.body.size(), 1);
      // At least one byte is announced, so an empty scripted body never looks complete. For
      // example, body "" announces 1 and body "abc" announces 3; neither is ever sent.
      res.set_content_provider(announced, answer.reply.contentType,
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      break;
    }
  }
}

void Script::RegisterControl(httplib::Server& server, const ListenAddress& listen) {
  auto allowed = [listen](const httplib::Request& req) { return ControlAllowed(req, listen); };
  // Both control handlers go straight onto the server rather than through Routes, so they are
  // never scripted themselves. A 400 carries the parse error's message.
  server.Post(kScriptPath, [this, allowed](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req)) return WriteReply(ControlText(403, "Forbidden."), res);
    auto request = ParseScript(req.body);
    if (!request) return WriteReply(ControlText(400, request.error().Message()), res);
    Queue(std::move(*request));
    res.status = 204;
  });
  server.Delete(kScriptPath, [this, allowed](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req)) return WriteReply(ControlText(403, "Forbidden."), res);
    Clear();
    res.status = 204;
  });
}

}  // namespace tovelin::sandbox
