/*
 * Registers sandbox endpoints on the cpp-httplib server. It turns each literal path into a regular
 * expression and wraps each handler, so that an answer scripted for the request path is played in
 * its place. Fallback adds match-all patterns for six methods, so requests with no route can be
 * scripted too.
 */
#include "sandbox/routes.h"

#include <cstring>
#include <optional>

namespace tovelin::sandbox {

namespace {

// The server takes regular expressions; the sandbox's paths are literal.
std::string literalPattern(const std::string& path) {
  std::string out;
  for (char c : path) {
    // Escapes regex metacharacters. For example, "/a.b" becomes "/a\.b", so the dot matches only a
    // dot.
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

httplib::Server::Handler Routes::wrap(Handler handler) {
  // Routes itself is gone by the time requests come; the script outlives the server.
  return [script = &script_, handler = std::move(handler)](const httplib::Request& req,
                                                           httplib::Response& res) {
    std::optional<ScriptedAnswer> answer = script->Take(req.path);
    if (!answer) return WriteReply(handler(req), res);
    // With process set, the real handler still runs for its side effects, but its reply is
    // discarded in favour of the scripted one.
    if (answer->process) (void)handler(req);
    script->Play(*answer, res);
  };
}

Routes& Routes::Get(const std::string& path, Handler handler) {
  server_.Get(literalPattern(path), wrap(std::move(handler)));
  return *this;
}

Routes& Routes::Post(const std::string& path, Handler handler) {
  server_.Post(literalPattern(path), wrap(std::move(handler)));
  return *this;
}

Routes& Routes::GetBelow(const std::string& prefix, Handler handler) {
  server_.Get(literalPattern(prefix) + "[^/]+", wrap(std::move(handler)));
  return *this;
}

void Routes::Fallback() {
  auto notFound = wrap([](const httplib::Request&) {
    return Reply{404, {}, "text/plain; charset=utf-8", "404 page not found\n"};
  });
  server_.Get(".*", notFound)
      .Post(".*", notFound)
      .Put(".*", notFound)
      .Patch(".*", notFound)
      .Delete(".*", notFound)
      .Options(".*", notFound);
}

}  // namespace tovelin::sandbox
