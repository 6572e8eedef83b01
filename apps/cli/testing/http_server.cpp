/*
 * Provides loopback HTTP test servers and a raw client. HTTPServer wraps cpp-httplib and routes
 * every path of six methods to Impl::Serve. Serve records the request under mu, asks the handler
 * for a Reply, and applies its delay, headers and optional truncated body. TLS uses a certificate
 * generated per server. RecordingServer is a hand-written accept loop on its own thread that
 * stores each request's raw head and body and sends one fixed answer. SendRaw writes bytes to a
 * port and parses whatever comes back. Both destructors stop the listener before joining the
 * serving thread.
 */
#include "testing/http_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tovelin::testing {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The four-iterator std::equal returns false when the lengths differ. Casting to unsigned char
  // keeps tolower defined for bytes above 127.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// cpp-httplib files the peer's and its own address among the request headers.
bool IsPseudoHeader(std::string_view name) {
  for (std::string_view p : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (name == p) return true;
  }
  return false;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both its own issuer and subject, as a self-signed one is.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the local extension is freed.
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for localhost and 127.0.0.1, valid from an hour ago for a day.
std::pair<std::unique_ptr<X509, CertDeleter>, std::unique_ptr<EVP_PKEY, KeyDeleter>> SelfSigned() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("generate test certificate");
  // The version is zero-based: 2 means X.509 v3, which extensions such as subjectAltName need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Offsets are seconds from now: -3600 is an hour ago and 86400 a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("sign test certificate");
  }
  return {std::move(cert), std::move(key)};
}

}  // namespace

std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

struct RecordingServer::Impl {
  int listener = -1;
  int port = 0;
  std::string answer;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::pair<std::string, std::string>> requests;

  void Serve() {
    for (;;) {
      // accept fails once the destructor shuts the listener down, and that ends the thread.
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;  // closed
      std::string data;
      char buf[65536];
      size_t headEnd = std::string::npos, want = 0;
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
          std::string head = data.substr(0, headEnd);
          // The head is lowercased so the Content-Length name matches in any case. The leading
          // CRLF in the search keeps the request line from matching.
          for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          size_t at = head.find("\r\ncontent-length:");
          // 17 is the length of "\r\ncontent-length:". stoul skips spaces, so "Content-Length: 42"
          // gives 42; with no such header the wanted length is 0.
          want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
        }
        // The request is complete once the head, the 4-byte blank line and want body bytes are in.
        // A head ending at 100 with want 42 needs 146 bytes.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
      }
      // A connection that closed before its blank line is not recorded but still gets the answer.
      if (headEnd != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu);
        requests.emplace_back(data.substr(0, headEnd), data.substr(headEnd + 4));
      }
      // MSG_NOSIGNAL turns a vanished client into an error return instead of SIGPIPE.
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }
};

RecordingServer::RecordingServer(int status, std::string body) : impl_(std::make_unique<Impl>()) {
  impl_->answer = "HTTP/1.1 " + std::to_string(status) +
                  " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  impl_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed address leaves port 0, so the system picks a free port, which getsockname reads
  // back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listener, 16) != 0 ||
      getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("recording server bind");
  }
  impl_->port = ntohs(addr.sin_port);
  // The thread gets a raw pointer, and the destructor joins it before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->Serve(); });
}

RecordingServer::~RecordingServer() {
  // shutdown wakes the accept blocked in Serve so the thread can be joined. The descriptor is
  // closed only after the join.
  shutdown(impl_->listener, SHUT_RDWR);
  impl_->thread.join();
  close(impl_->listener);
}

std::string RecordingServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::pair<std::string, std::string>> RecordingServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::function<Reply(const ReceivedRequest&)> Replies(std::vector<Reply> replies) {
  struct state {
    std::mutex mu;
    std::vector<Reply> replies;
    size_t next = 0;
  };
  // The state is shared, so every copy of the returned function advances one counter; the mutex
  // covers concurrent calls.
  auto s = std::make_shared<state>();
  s->replies = std::move(replies);
  return [s](const ReceivedRequest&) {
    std::lock_guard<std::mutex> lock(s->mu);
    // With three replies, requests 1 to 3 get replies 0 to 2, and every later request gets reply
    // 2.
    return s->replies[std::min(s->next++, s->replies.size() - 1)];
  };
}

std::optional<std::string> RawAnswer::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

RawAnswer SendRaw(int port, const std::string& request, std::chrono::milliseconds timeout) {
  RawAnswer answer;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connect gives status 0 and an empty raw.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return answer;
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Reading stops at the deadline, on a poll error or timeout, at end of file, or on a read
    // error.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t headEnd = answer.raw.find("\r\n\r\n");
  // Without a status line and a complete head, only raw is filled.
  if (answer.raw.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos) return answer;
  // "HTTP/1.1 " is 9 bytes, so atoi reads the code: "HTTP/1.1 404 Not Found" gives 404.
  answer.status = std::atoi(answer.raw.c_str() + 9);
  answer.body = answer.raw.substr(headEnd + 4);
  size_t line = answer.raw.find("\r\n") + 2;
  while (line < headEnd) {
    size_t end = answer.raw.find("\r\n", line);
    std::string header = answer.raw.substr(line, end - line);
    size_t colon = header.find(':');
    if (colon != std::string::npos) {
      // Spaces after the colon are skipped, so "X-A:  b" gives "b" and "X-A:" gives an empty
      // value.
      size_t value = header.find_first_not_of(' ', colon + 1);
      answer.headers.emplace_back(header.substr(0, colon),
                                  value == std::string::npos ? "" : header.substr(value));
    }
    line = end + 2;
  }
  return answer;
}

struct HTTPServer::Impl {
  Handler handler;
  bool tls = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Set when listen_after_bind returns, so the constructor stops waiting even if the accept loop
  // never ran.
  std::atomic<bool> listenReturned = false;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  std::vector<ReceivedRequest> requests;

  void Serve(const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest got{req.method, req.target, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      if (!IsPseudoHeader(name)) got.headers.emplace_back(name, value);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // The request is recorded before the handler runs, so Requests shows a request whose reply
      // is still being delayed.
      requests.push_back(got);
    }
    // The handler is called outside the lock and may run on several server threads at once.
    Reply reply = handler(got);
    if (reply.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate ends the wait early once the destructor sets stopping.
      stopped.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.cutAfter) {
      res.set_content(reply.body, reply.contentType);
      return;
    }
    size_t size = reply.body.size();
    size_t cut = std::min(*reply.cutAfter, size);
    // The provider announces size bytes but yields only the first cut. With a 100-byte body and
    // cutAfter 40, bytes 0 to 39 go out, then the call at offset 40 returns false and the
    // connection drops. A cutAfter at or above the size sends the whole body.
    res.set_content_provider(
        size, reply.contentType,
        [body = std::move(reply.body), cut](size_t offset, size_t length, httplib::DataSink& sink) {
          if (offset >= cut) return false;  // drops the connection mid-body
          return sink.write(body.data() + offset, std::min(length, cut - offset));
        });
  }
};

HTTPServer::HTTPServer(Reply reply, Transport transport)
    : HTTPServer([reply](const ReceivedRequest&) { return reply; }, transport) {}

HTTPServer::HTTPServer(Handler handler, Transport transport) : impl_(std::make_unique<Impl>()) {
  // Answers go to connections that the client under test may already have dropped.
  signal(SIGPIPE, SIG_IGN);
  impl_->handler = std::move(handler);
  impl_->tls = transport == Transport::kTLS;
  if (impl_->tls) {
    auto [cert, key] = SelfSigned();
    impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("test server setup");
  Impl* impl = impl_.get();
  // The routes hold a raw Impl pointer; the destructor stops the server before impl_ is freed.
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res);
  };
  impl->server->Get(".*", serve)
      .Post(".*", serve)
      .Put(".*", serve)
      .Patch(".*", serve)
      .Delete(".*", serve)
      .Options(".*", serve);
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("test server bind");
  impl->thread = std::thread([impl] {
    impl->server->listen_after_bind();
    impl->listenReturned = true;
  });
  // stop() does nothing until the accept loop runs, so the destructor could not end it.
  while (!impl->server->is_running() && !impl->listenReturned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HTTPServer::~HTTPServer() {
  {
    // stopping is set under mu and announced before stop(), so replies held by a delay wake at
    // once instead of keeping the join waiting.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

std::string HTTPServer::URL(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int HTTPServer::port() const { return impl_->port; }

std::vector<ReceivedRequest> HTTPServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

}  // namespace tovelin::testing
