// An answer as the sandbox's handlers compute it, before it goes onto the connection.
#pragma once

#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

namespace tovelin::sandbox {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;  // no Content-Type header when empty
  std::string body;
};

inline void WriteReply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.contentType.empty()) {
    res.set_content(reply.body, reply.contentType);
  } else {
    res.body = reply.body;
  }
}

}  // namespace tovelin::sandbox
