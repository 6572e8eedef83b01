// Raw bytes to the browser login's loopback server on a real socket, the callback handler
// behind it: whatever arrives, the server answers with an HTTP/1.1 status line or closes the
// connection within its header limit, and closing it afterwards ends every task it started.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "client/callback_server.h"
#include "client/oauth_browser.h"
#include "fuzz.h"

namespace client = tovelin::client;
using namespace std::chrono_literals;

namespace {

// The Host header that the handler expects: fixed, so that seeds need not know the port.
const char kAddress[] = "127.0.0.1:5";

// libFuzzer's timer signal interrupts the blocking calls here.
template <typename Call>
ssize_t Retry(Call call) {
  ssize_t n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A server for each input: closing it joins its tasks, so nothing of one input is still
  // running when the next starts or when the leak check looks.
  client::callbackHandler handler("S", "https://i", [](client::callback) {});
  handler.SetAddress(kAddress);
  auto server = client::LoopbackServer::Listen(
      [&handler](const client::LoopbackRequest& request) { return handler(request); }, 2000ms);
  FUZZ_CHECK(server.has_value());
  (*server)->Serve([](tovelin::platform::Error err) {
    std::fprintf(stderr, "serve: %s\n", err.Message().c_str());
    std::abort();
  });
  const std::string& address = (*server)->Address();
  int port = std::stoi(address.substr(address.find(':') + 1));

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  // The server may answer and close before reading everything; a reset then is fine.
  for (size_t sent = 0; sent < size;) {
    ssize_t n = Retry([&] { return send(fd, data + sent, size - sent, MSG_NOSIGNAL); });
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);

  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Well past the header limit: a server that neither answers nor closes has hung.
    FUZZ_CHECK(Retry([&] { return poll(&p, 1, 10000); }) == 1);
    ssize_t n = Retry([&] { return recv(fd, buf, sizeof buf, 0); });
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
  (*server)->Close();
  return 0;
}
