// Raw bytes on a real loopback connection to the browser login's request handling: cpp-httplib's
// parser over the server's capped, deadline-bound stream, and the callback handler behind it.
// Whatever arrives, the answer is an HTTP/1.1 status line with the fixed headers, or nothing at
// all. The connection is answered on this thread, as a connection task of the server would
// answer it, so that an input costs a few system calls rather than a server and its threads.
// The server's own accept loop, its connection cap and its closing are left to its tests.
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

int listener = -1;
sockaddr_in listenAddress{};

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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(listener >= 0);
  listenAddress.sin_family = AF_INET;
  listenAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof listenAddress;
  FUZZ_CHECK(bind(listener, reinterpret_cast<sockaddr*>(&listenAddress), len) == 0);
  FUZZ_CHECK(listen(listener, 1) == 0);
  FUZZ_CHECK(getsockname(listener, reinterpret_cast<sockaddr*>(&listenAddress), &len) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(peer >= 0);
  // An interrupted connect goes on by itself: wait for it to finish and take its outcome.
  if (connect(peer, reinterpret_cast<sockaddr*>(&listenAddress), sizeof listenAddress) != 0) {
    FUZZ_CHECK(errno == EINTR);
    pollfd p{peer, POLLOUT, 0};
    FUZZ_CHECK(Retry([&] { return poll(&p, 1, 10000); }) == 1);
    int err = 0;
    socklen_t len = sizeof err;
    FUZZ_CHECK(getsockopt(peer, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
  }
  int fd = static_cast<int>(Retry([] { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
  FUZZ_CHECK(fd >= 0);
  // The input is queued before the server reads, as much as the socket buffers hold (far more
  // than any seed); the rest is cut, as from a peer that stops sending.
  for (size_t sent = 0; sent < size;) {
    ssize_t n = Retry(
        [&] { return send(peer, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);

  client::callbackHandler handler("S", "https://i", [](client::callback) {});
  handler.SetAddress(kAddress);
  // The peer has said all it will, so a server that waits for the deadline has hung.
  const auto start = std::chrono::steady_clock::now();
  client::AnswerConnection(
      [&handler](const client::LoopbackRequest& request) { return handler(request); }, fd,
      start + 10s);
  FUZZ_CHECK(std::chrono::steady_clock::now() - start < 5s);

  // Whatever the server wrote is already waiting on the loopback connection.
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = Retry([&] { return recv(peer, buf, sizeof buf, MSG_DONTWAIT); });
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  // Reset rather than closed in order: a connection per input would otherwise leave the
  // ephemeral ports waiting in TIME_WAIT faster than they come free.
  linger abort{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(peer);
  close(fd);
  FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
  // Whether the handler or the HTTP parser wrote the answer, it keeps a browser from caching,
  // framing or rendering it.
  if (!answer.empty()) {
    for (const char* header :
         {"\r\nCache-Control: no-store\r\n", "\r\nReferrer-Policy: no-referrer\r\n",
          "\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"}) {
      FUZZ_CHECK(answer.find(header) != std::string::npos);
    }
  }
  return 0;
}
