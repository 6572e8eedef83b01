#include "client/callback_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <list>
#include <set>

#include "platform/context.h"
#include "platform/text.h"

namespace tovelin::client {

using platform::Error;
using platform::Fail;
namespace errors = platform::errors;

namespace {

// Generous for a redirect from the authorization server, cookies included; a peer that sends
// more is cut off rather than buffered.
constexpr size_t kMaxRequestBytes = 1 << 20;
// Connections served at once. Further ones wait in the listener's queue rather than being
// turned away, so that a crowd of idle connections delays the browser's callback but cannot
// refuse it.
constexpr size_t kMaxConnections = 64;

std::string addressText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// One accepted connection as cpp-httplib's stream: every read shares one deadline, counted
// from the connection's start, and the bytes received are capped. cpp-httplib reads a request
// head one byte at a time, so the stream receives in blocks and hands them out from its buffer
// rather than making two system calls for every byte.
class connectionStream : public httplib::Stream {
 public:
  connectionStream(int fd, platform::Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  bool is_readable() const override { return next_ < end_ || wait(POLLIN); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (next_ == end_) {
      if (read_ >= kMaxRequestBytes || !wait(POLLIN)) return -1;
      ssize_t n;
      do {
        n = recv(fd_, buffer_, std::min(sizeof buffer_, kMaxRequestBytes - read_), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      read_ += static_cast<size_t>(n);
      next_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size = std::min(size, end_ - next_);
    std::memcpy(ptr, buffer_ + next_, size);
    next_ += size;
    return static_cast<ssize_t>(size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    endpoint(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    endpoint(getsockname, ip, port);
  }
  int socket() const override { return fd_; }

 private:
  bool wait(short events) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - platform::Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      int ready = poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  }

  void endpoint(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    std::string text = addressText(addr);
    size_t colon = text.rfind(':');
    ip = text.substr(0, colon);
    port = std::stoi(text.substr(colon + 1));
  }

  int fd_;
  platform::Clock::time_point deadline_;
  size_t read_ = 0;  // received in all
  char buffer_[4096];
  size_t next_ = 0, end_ = 0;  // the part of buffer_ not yet handed out
};

// Each connection is answered on a task of its own; this carries the answer's after-write
// action from the handler to the end of the exchange.
thread_local std::function<void()> pendingAfterWrite;
thread_local bool handlerAnswered = false;

// cpp-httplib parses and answers; the accept loop and the sockets stay ours, so that closing
// can reach every connection at once.
class requestParser : public httplib::Server {
 public:
  explicit requestParser(LoopbackServer::Handler handler) {
    set_keep_alive_max_count(1);
    set_error_handler(HandlerWithResponse(
        [handler](const httplib::Request&, httplib::Response& res) {
          if (!handlerAnswered) {
            for (auto& [name, value] : handler(LoopbackRequest{}).headers) {
              if (!res.has_header(name)) res.set_header(name, value);
            }
          }
          return HandlerResponse::Unhandled;
        }));
    set_pre_routing_handler([handler = std::move(handler)](const httplib::Request& req,
                                                           httplib::Response& res) {
      handlerAnswered = true;
      LoopbackRequest request{req.method, req.path, req.target, {}};
      auto [first, last] = req.headers.equal_range("Host");
      for (auto it = first; it != last; ++it) request.hosts.push_back(it->second);
      LoopbackAnswer answer = handler(request);
      res.status = answer.status;
      std::string contentType;
      for (auto& [name, value] : answer.headers) {
        if (platform::EqualFoldASCII(name, "Content-Type")) {
          contentType = value;
        } else {
          res.set_header(name, value);
        }
      }
      res.set_content(answer.body, contentType);
      pendingAfterWrite = std::move(answer.afterWrite);
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  void Answer(int fd, platform::Clock::time_point deadline) {
    connectionStream stream(fd, deadline);
    handlerAnswered = false;
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
    if (auto after = std::exchange(pendingAfterWrite, nullptr)) after();
  }
};

}  // namespace

struct LoopbackServer::Shared {
  Shared(Handler handler, std::chrono::milliseconds limit)
      : parser(std::move(handler)), headerLimit(limit) {}

  // A connection's task; `done` is its last word, after which it touches nothing shared.
  struct worker {
    std::thread thread;
    bool done = false;
  };

  // Joins the tasks that have finished; the caller holds no lock.
  void reap() {
    std::list<worker> finished;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto it = workers.begin(); it != workers.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), workers, it);
        it = next;
      }
    }
    for (worker& w : finished) w.thread.join();
  }

  requestParser parser;
  std::chrono::milliseconds headerLimit;
  int listener = -1;
  std::mutex mu;
  std::condition_variable changed;  // a connection ended, or the server closed
  bool closed = false;
  std::set<int> connections;  // open, each owned by its task
  std::list<worker> workers;
};

platform::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(
    Handler handler, std::chrono::milliseconds headerLimit) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(platform::SysError("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    close(fd);
    return Fail(platform::SysError("listen tcp", "127.0.0.1:0", code));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  auto shared = std::make_shared<Shared>(std::move(handler), headerLimit);
  shared->listener = fd;
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(shared, addressText(bound)));
}

void AnswerConnection(const LoopbackServer::Handler& handler, int fd,
                      std::chrono::steady_clock::time_point deadline) {
  requestParser(handler).Answer(fd, deadline);
}

LoopbackServer::~LoopbackServer() { Close(); }

void LoopbackServer::Serve(std::function<void(Error)> onError) {
  Shared* shared = shared_.get();
  acceptor_ = std::thread([shared, address = address_, onError = std::move(onError)] {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(shared->mu);
        shared->changed.wait(lock, [shared] {
          return shared->closed || shared->connections.size() < kMaxConnections;
        });
        if (shared->closed) return;
      }
      int fd = accept4(shared->listener, nullptr, nullptr, SOCK_CLOEXEC);
      int code = errno;
      shared->reap();
      std::unique_lock<std::mutex> lock(shared->mu);
      if (shared->closed) {
        if (fd >= 0) close(fd);
        return;
      }
      if (fd < 0) {
        // Running out of descriptors or an aborted handshake passes; try again shortly.
        if (code == EINTR || code == ECONNABORTED || code == EMFILE || code == ENFILE ||
            code == ENOBUFS || code == ENOMEM || code == EPROTO) {
          shared->changed.wait_for(lock, backoff, [shared] { return shared->closed; });
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        lock.unlock();
        onError(platform::SysError("accept tcp", address, code));
        return;
      }
      backoff = std::chrono::milliseconds(5);
      shared->connections.insert(fd);
      Shared::worker& w = shared->workers.emplace_back();
      w.thread = std::thread([shared, fd, &w] {
        shared->parser.Answer(fd, platform::Clock::now() + shared->headerLimit);
        std::lock_guard<std::mutex> guard(shared->mu);
        shared->connections.erase(fd);
        close(fd);
        shared->changed.notify_all();
        w.done = true;
      });
    }
  });
}

void LoopbackServer::Close() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (!shared_->closed) {
      shared_->closed = true;
      // Shutting down (not closing) wakes every blocked accept, read and write, while each
      // descriptor stays with the task that closes it, so no number is reused under a task.
      shutdown(shared_->listener, SHUT_RDWR);
      for (int fd : shared_->connections) shutdown(fd, SHUT_RDWR);
    }
  }
  shared_->changed.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  // Nothing accepts any more, so the list only shrinks now.
  for (Shared::worker& w : shared_->workers) w.thread.join();
  shared_->workers.clear();
  if (shared_->listener >= 0) {
    close(shared_->listener);
    shared_->listener = -1;
  }
}

}  // namespace tovelin::client
