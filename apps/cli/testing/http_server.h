// A real HTTP (or HTTPS) server on 127.0.0.1 for the tests of everything that talks to the
// network: it answers every request through one handler and keeps what it received.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovelin::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as they stood in the request line
  std::string path;
  // As cpp-httplib hands them over: in name order, percent-decoded, and without the
  // headers that were sent with an empty value.
  Headers headers;
  std::string body;

  // The first value of the named header (ASCII case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  Headers headers;
  // Held back this long before answering; cut short when the server stops.
  std::chrono::milliseconds delay{0};
  // Announces the whole body but sends only this many bytes, then drops the connection.
  std::optional<size_t> cutAfter;
};

// A server that keeps each request exactly as it arrived, bytes of a multipart body included
// (cpp-httplib takes those apart), and answers every one with the same status and JSON body.
// Requests must carry a Content-Length.
class RecordingServer {
 public:
  RecordingServer(int status, std::string body);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;
  std::string URL() const;
  // Head (request line and headers) and body of every request so far.
  std::vector<std::pair<std::string, std::string>> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A handler that answers the n-th request with the n-th reply; the last one repeats.
std::function<Reply(const ReceivedRequest&)> Replies(std::vector<Reply> replies);

// A raw exchange with a server on 127.0.0.1: the request is sent as it stands and the answer
// read until the server closes the connection (or `timeout` passes).
struct RawAnswer {
  int status = 0;  // 0 when no status line arrived
  Headers headers;
  std::string body;
  std::string raw;

  std::optional<std::string> Header(std::string_view name) const;
};
RawAnswer SendRaw(int port, const std::string& request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

class HTTPServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;
  // kTLS serves a throw-away self-signed certificate for localhost and 127.0.0.1, which no
  // client trusts.
  enum class Transport { kPlain, kTLS };

  explicit HTTPServer(Handler handler, Transport transport = Transport::kPlain);
  // Answers every request with the same reply.
  explicit HTTPServer(Reply reply, Transport transport = Transport::kPlain);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string URL(std::string_view path = "") const;
  int port() const;
  std::vector<ReceivedRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovelin::testing
