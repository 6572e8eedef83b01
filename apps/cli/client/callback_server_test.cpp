#include "client/callback_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/http_server.h"

namespace tovelin::client {
namespace {

using namespace std::chrono_literals;

int Connect(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

LoopbackServer::Handler Echo() {
  return [](const LoopbackRequest& r) {
    return LoopbackAnswer{.status = 200, .headers = {}, .body = r.method + " " + r.target};
  };
}

TEST(LoopbackServerTest, AHeadThatDoesNotArriveInTimeIsCutOff) {
  auto server = LoopbackServer::Listen(Echo(), 200ms);
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->Serve([](platform::Error) {});
  EXPECT_TRUE((*server)->Address().starts_with("127.0.0.1:"));

  // Half a request line, then nothing: the connection ends without an answer.
  int slow = Connect((*server)->Address());
  send(slow, "GET /oauth/cal", 14, MSG_NOSIGNAL);
  pollfd p{slow, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[64];
  EXPECT_LE(recv(slow, buf, sizeof buf, 0), 0);
  close(slow);

  // A whole request within the limit is answered.
  int port = std::stoi((*server)->Address().substr(10));
  testing::RawAnswer answer = testing::SendRaw(
      port, "GET /oauth/callback?a=%41 HTTP/1.1\r\nHost: " + (*server)->Address() + "\r\n\r\n");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "GET /oauth/callback?a=%41");
}

TEST(LoopbackServerTest, AHeadPastTheByteCapIsCutOffLongBeforeTheTimeLimit) {
  auto server = LoopbackServer::Listen(Echo(), 60s);
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->Serve([](platform::Error) {});

  // 2 MiB of one header that never ends: the server stops reading at its cap and ends the
  // connection, long before the head's time limit, without answering the request.
  int fd = Connect((*server)->Address());
  const std::string head = "GET /oauth/callback HTTP/1.1\r\nX-Pad: " + std::string(2 << 20, 'a');
  for (size_t sent = 0; sent < head.size();) {
    pollfd w{fd, POLLOUT, 0};
    if (poll(&w, 1, 10000) != 1) break;
    ssize_t n = send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  for (char buf[4096];;) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "still open after 10 s";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_FALSE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

TEST(LoopbackServerTest, ACrowdOfIdleConnectionsDelaysTheCallbackButDoesNotTurnItAway) {
  // No idle connection reaches the limit during the test; only their peers end them.
  auto server = LoopbackServer::Listen(Echo(), 60s);
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->Serve([](platform::Error) {});
  const std::string& address = (*server)->Address();

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(Connect(address));
  int browser = Connect(address);
  const std::string request =
      "GET /oauth/callback?code=c HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
  ASSERT_EQ(send(browser, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // While every place is taken the browser waits: it is neither answered nor cut off.
  pollfd p{browser, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0);

  for (int fd : idle) close(fd);
  std::string answer;
  for (char buf[4096];;) {
    p = {browser, POLLIN, 0};
    ssize_t n = poll(&p, 1, 10000) == 1 ? recv(browser, buf, sizeof buf, 0) : 0;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(browser);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nGET /oauth/callback?code=c")) << answer;
}

}  // namespace
}  // namespace tovelin::client
