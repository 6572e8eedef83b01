// The one-shot HTTP server of the browser login: it listens on 127.0.0.1 at a port that the
// system picks, answers every request through one handler, and closes its listener and every
// open connection at once when asked. A request's head must arrive within the header limit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace tovelin::client {

struct LoopbackRequest {
  std::string method;
  std::string path;    // percent-decoded
  std::string target;  // as it stood in the request line, raw query included
  std::vector<std::string> hosts;  // every Host header, in order
};

struct LoopbackAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Runs once the answer has been written (or its writing failed).
  std::function<void()> afterWrite;
};

class LoopbackServer {
 public:
  // A request that the HTTP parser refuses before any handler sees it (a method it does not
  // know, a target over 8 KiB, a malformed request line) keeps the parser's status and empty
  // body, with the headers of the handler's answer to an empty request added, so that headers
  // the handler sets on every answer are on these too.
  using Handler = std::function<LoopbackAnswer(const LoopbackRequest&)>;

  // Binds 127.0.0.1:0 (IPv4 only). Fails with the system's error.
  static platform::Result<std::unique_ptr<LoopbackServer>> Listen(
      Handler handler, std::chrono::milliseconds headerLimit);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "127.0.0.1:<port>", the text a request's Host header must equal.
  const std::string& Address() const { return address_; }

  // Starts accepting on a task of its own. `onError` receives a failure that ends the accept
  // loop; closing the server is not one.
  void Serve(std::function<void(platform::Error)> onError);

  // Closes the listener and every open connection at once and waits for the server's tasks.
  // Safe to call more than once.
  void Close();

  struct Shared;

 private:
  LoopbackServer(std::shared_ptr<Shared> shared, std::string address)
      : shared_(std::move(shared)), address_(std::move(address)) {}

  std::shared_ptr<Shared> shared_;
  std::string address_;
  std::thread acceptor_;
};

// Reads one request from a connected socket and answers it on the calling thread, exactly as
// each connection's task in the server does; the caller keeps and closes fd.
void AnswerConnection(const LoopbackServer::Handler& handler, int fd,
                      std::chrono::steady_clock::time_point deadline);

}  // namespace tovelin::client
