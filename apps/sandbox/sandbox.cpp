#include "sandbox/sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "sandbox/document_request.h"
#include "sandbox/routes.h"

namespace tovelin::sandbox {

namespace {

// cpp-httplib reports only that binding failed; binding the same address once more, the
// way it does, recovers the system's reason.
std::string bindFailureReason(const ListenAddress& address) {
  bool v6 = address.host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::ErrnoText(errno);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int code = 0;
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(address.port));
    inet_pton(AF_INET6, address.host.c_str(), &sa->sin6_addr);
    size = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(address.port));
    inet_pton(AF_INET, address.host.c_str(), &sa->sin_addr);
    size = sizeof *sa;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd, 1) != 0) {
    code = errno;
  }
  close(fd);
  return code != 0 ? platform::ErrnoText(code) : "cannot bind";
}

std::string printable(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

platform::Result<std::unique_ptr<Sandbox>> Sandbox::Listen(Options options, RequestLog log) {
  auto store = DocumentStore::Open(options.dataDir, options.now());
  if (!store) {
    return platform::Fail(platform::errors::Wrap(
        "data directory " + (options.dataDir.empty() ? "(temporary)" : options.dataDir),
        store.error()));
  }
  auto server = std::make_unique<httplib::Server>();
  ListenAddress& address = options.listen;
  auto bindFailure = [&] {
    return platform::Fail(
        platform::errors::New("listen " + address.HostPort() + ": " + bindFailureReason(address)));
  };
  if (address.port == 0) {
    int port = server->bind_to_any_port(address.host);
    if (port <= 0) return bindFailure();
    address.port = port;
  } else if (!server->bind_to_port(address.host, address.port)) {
    return bindFailure();
  }
  // Idle connections would otherwise hold up Stop for the default five seconds.
  server->set_keep_alive_timeout(1);
  // No limit at all by default. Forms and scripts are small; a document request may carry
  // 1 MiB of content in JSON escapes or multipart framing. A larger announced body is refused
  // with 413 before any handler runs, and is answered below.
  server->set_payload_max_length(kMaxRequestBytes);
  // cpp-httplib parses multipart/form-data bodies itself and then hands the handler no body
  // bytes, while the document API must parse them its own way and hash them as sent. White
  // space before a header value means nothing in HTTP, yet makes the library take the body as
  // opaque bytes. The library passes its own, mutable request as const, so the change is sound.
  server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto& headers = const_cast<httplib::Headers&>(req.headers);
    if (auto it = headers.find("Content-Type");
        it != headers.end() && it->second.starts_with("multipart/form-data")) {
      it->second.insert(0, " ");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        // Only the library's own refusal of an oversized document request: no handler ran, so
        // the answer has no body and no type yet.
        if (res.status != 413 || req.path != kDocumentsPath || !res.body.empty() ||
            res.has_header("Content-Type")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        WriteReply(
            ErrorReply(APIError{413, "document_too_large", "the request body exceeds 8 MiB"}), res);
        return httplib::Server::HandlerResponse::Handled;
      }));
  if (log) {
    // Only the method, the path without its query and the status: queries and bodies carry
    // codes and tokens, which never reach the log.
    server->set_logger([log](const httplib::Request& req, const httplib::Response& res) {
      log(req.method + " " + printable(req.path) + " " + std::to_string(res.status));
    });
  }
  return std::unique_ptr<Sandbox>(
      new Sandbox(std::move(server), std::move(*store), std::move(options)));
}

Sandbox::Sandbox(std::unique_ptr<httplib::Server> server, std::unique_ptr<DocumentStore> store,
                 Options options)
    : server_(std::move(server)),
      address_(options.listen),
      store_(std::move(store)),
      auth_(options),
      documents_(options, auth_, *store_) {
  script_.RegisterControl(*server_, address_);
  documents_.RegisterControls(*server_, address_);
  Routes routes(*server_, script_);
  auth_.Register(routes);
  documents_.Register(routes);
  routes.Fallback();
}

void Sandbox::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || serving_) return;
    serving_ = true;
  }
  server_->listen_after_bind();
  std::lock_guard<std::mutex> lock(mu_);
  served_ = true;
}

void Sandbox::Stop() {
  script_.Interrupt();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (!serving_) return;
  }
  // stop() does nothing until the accept loop runs, and Serve may only just have begun.
  while (!server_->is_running()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (served_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
}

}  // namespace tovelin::sandbox
