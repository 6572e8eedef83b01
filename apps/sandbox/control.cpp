/*
 * Decides whether a test control request may run, from its loopback peer and exact Host header,
 * and builds short uncacheable plain-text control answers.
 */
#include "sandbox/control.h"

#include <utility>

#include "platform/url.h"

namespace tovelin::sandbox {

bool ControlAllowed(const httplib::Request& req, const ListenAddress& listen) {
  return platform::IsLoopbackIP(req.remote_addr) &&
         req.get_header_value("Host") == listen.HostPort();
}

Reply ControlText(int status, std::string text) {
  return Reply{
      status, {{"Cache-Control", "no-store"}}, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

}  // namespace tovelin::sandbox
