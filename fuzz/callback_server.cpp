// Raw bytes to the browser login's loopback server on a real socket, the callback handler
// behind it: whatever arrives, the server answers with an HTTP/1.1 status line or closes the
// connection, and stays up for the next one.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "client/callback_server.h"
#include "client/oauth_browser.h"
#include "fuzz.h"

namespace client = tovelin::client;
using namespace std::chrono_literals;

namespace {

// The Host header that the handler expects: fixed, so that seeds need not know the port.
const char kAddress[] = "127.0.0.1:5";

std::mutex mu;
std::unique_ptr<client::callbackHandler> current;  // fresh for every input
std::unique_ptr<client::LoopbackServer> server;
int port = 0;

client::LoopbackAnswer Route(const client::LoopbackRequest& request) {
  std::lock_guard<std::mutex> lock(mu);
  return (*current)(request);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto listening = client::LoopbackServer::Listen(Route, 2000ms);
  if (!listening) {
    std::fprintf(stderr, "listen: %s\n", listening.error().Message().c_str());
    std::abort();
  }
  server = std::move(*listening);
  port = std::stoi(server->Address().substr(server->Address().find(':') + 1));
  server->Serve([](tovelin::platform::Error err) {
    std::fprintf(stderr, "serve: %s\n", err.Message().c_str());
    std::abort();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard<std::mutex> lock(mu);
    current = std::make_unique<client::callbackHandler>("S", "https://i", [](client::callback) {});
    current->SetAddress(kAddress);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  // The server may answer and close before reading everything; a reset then is fine.
  for (size_t sent = 0; sent < size;) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);

  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Well past the header limit: a server that neither answers nor closes has hung.
    FUZZ_CHECK(poll(&p, 1, 10000) == 1);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
  return 0;
}
