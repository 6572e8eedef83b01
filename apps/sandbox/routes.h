// The one way the sandbox's endpoints are added to its server: every route first lets an
// answer scripted for its path (script.h) stand in for it, and a last catch-all gives
// scripted answers to any other path and method, or 404. An endpoint registered here can be
// scripted without further work.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "sandbox/reply.h"
#include "sandbox/script.h"

namespace tovelin::sandbox {

using Handler = std::function<Reply(const httplib::Request&)>;

class Routes {
 public:
  Routes(httplib::Server& server, Script& script) : server_(server), script_(script) {}

  // path is matched exactly (it is not a pattern) against the decoded request path.
  Routes& Get(const std::string& path, Handler handler);
  Routes& Post(const std::string& path, Handler handler);
  // Every path of one more segment below prefix ("/d/" matches "/d/x", not "/d/" or "/d/x/y").
  Routes& GetBelow(const std::string& prefix, Handler handler);

  // Registers the catch-all; call it after every route, since the server tries them in order.
  void Fallback();

 private:
  httplib::Server::Handler wrap(Handler handler);

  httplib::Server& server_;
  Script& script_;
};

}  // namespace tovelin::sandbox
