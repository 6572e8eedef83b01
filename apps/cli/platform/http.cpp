#include "platform/http.h"

#include <netdb.h>

#include <openssl/err.h>
#include <openssl/sslerr.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "platform/text.h"
#include "platform/url.h"

namespace tovelin::platform {

namespace {

// How long one wait for socket activity may last before the context is looked at again; the
// upper bound on how late a cancellation is noticed.
constexpr int kPollMillis = 50;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Header values may hold anything but the characters that would end the header line.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "Post", "Get": how the method leads a transport error's text.
std::string MethodWord(std::string_view method) {
  std::string word = ToLowerASCII(method);
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') {
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
  }
  return word;
}

// OpenSSL reasons for a first record that is not TLS at all: the peer answered in plain text.
bool IsNotTLSReason(int reason) {
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_RECORD_LENGTH_MISMATCH || reason == SSL_R_HTTP_REQUEST ||
         reason == SSL_R_HTTPS_PROXY_REQUEST;
}

// curl reports a handshake failure with OpenSSL's packed error code in its text
// ("error:0A00010B:SSL routines::wrong version number"); the code is what tells a plain-text
// peer from a TLS peer that refused us.
bool ReasonSaysNotTLS(std::string_view reason) {
  size_t at = reason.find("error:");
  if (at == std::string_view::npos) return false;
  std::string_view hex = reason.substr(at + 6);
  unsigned long packed = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), packed, 16);
  if (ec != std::errc() || end != hex.data() + 8 || hex.size() == 8 || *end != ':') return false;
  return ERR_GET_LIB(packed) == ERR_LIB_SSL && IsNotTLSReason(ERR_GET_REASON(packed));
}

// curl says only that a name did not resolve; asking once more tells a name that does not
// exist from a resolver that failed for now, which a later attempt may get past.
bool HostDoesNotExist(std::string_view url) {
  Result<URL> parsed = ParseURL(url);
  if (!parsed || parsed->host.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(parsed->host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  return rc == EAI_NONAME;
}

HTTPTransportError::Kind Classify(CURLcode code, std::string_view reason, std::string_view url) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return HostDoesNotExist(url) ? HTTPTransportError::Kind::kHostNotFound
                                   : HTTPTransportError::Kind::kOther;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HTTPTransportError::Kind::kCertificate;
    case CURLE_SSL_CONNECT_ERROR:
      return ReasonSaysNotTLS(reason) ? HTTPTransportError::Kind::kNotTLS
                                      : HTTPTransportError::Kind::kOther;
    default:
      return HTTPTransportError::Kind::kOther;
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the callbacks of one transfer share with the loop that drives it.
struct Transfer {
  const Context* ctx = nullptr;
  size_t limit = 0;
  bool limitReached = false;
  bool headComplete = false;  // the final answer's header block has ended
  int status = 0;
  HTTPHeaders headers;
  std::string body;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = t->limit - t->body.size();
  if (n <= room) {
    t->body.append(data, n);
    return n;
  }
  // Taking less than offered makes curl stop reading; the loop knows this was the limit.
  t->body.append(data, room);
  t->limitReached = true;
  return room;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->headComplete) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers go with it.
    t->headers.clear();
    t->status = 0;
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), t->status);
    }
  } else if (line.empty()) {
    if (t->status >= 200) t->headComplete = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(line.substr(0, colon)),
                            std::string(TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

struct SchemeAndHost {
  std::string scheme;
  std::string host;  // without the brackets of an IPv6 literal
};

// The URL as curl itself reads it, so that what is accepted here is what curl will fetch.
Result<SchemeAndHost> SplitURL(const std::string& url) {
  GlobalInit();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return Fail(errors::New("parse " + Quote(url) + ": out of memory"));
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(errors::New("parse " + Quote(url) + ": " + curl_url_strerror(rc)));
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  SchemeAndHost out{ToLowerASCII(part(CURLUPART_SCHEME)), part(CURLUPART_HOST)};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

}  // namespace

HTTPTransportError::HTTPTransportError(std::string method, std::string url, CURLcode code,
                                       std::string reason, Error cause)
    : method_(std::move(method)),
      url_(std::move(url)),
      code_(code),
      reason_(std::move(reason)),
      cause_(std::move(cause)),
      kind_(Classify(code_, reason_, url_)) {}

std::string HTTPTransportError::Message() const {
  return MethodWord(method_) + " " + Quote(url_) + ": " + (cause_ ? cause_.Message() : reason_);
}

std::vector<Error> HTTPTransportError::Causes() const {
  if (cause_) return {cause_};
  return {};
}

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return "";
}

Result<HTTPRequest> NewRequest(std::string method, std::string url, std::string body) {
  if (!IsToken(method)) return Fail(errors::New("invalid method " + Quote(method)));
  Result<SchemeAndHost> parts = SplitURL(url);
  if (!parts) return Fail(parts.error());
  return HTTPRequest{std::move(method), std::move(url), {}, std::move(body)};
}

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& request) const {
  GlobalInit();
  auto failure = [&](CURLcode code, std::string reason, Error cause = {}) {
    return errors::Make<HTTPTransportError>(request.method, request.url, code, std::move(reason),
                                            std::move(cause));
  };
  if (Error err = ctx.Err()) return Fail(failure(CURLE_ABORTED_BY_CALLBACK, "", err));
  Result<SchemeAndHost> parts = SplitURL(request.url);
  if (!parts) return Fail(failure(CURLE_URL_MALFORMAT, parts.error().Message()));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Fail(
        failure(CURLE_UNSUPPORTED_PROTOCOL, "unsupported protocol scheme " + Quote(parts->scheme)));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || !IsFieldValue(value)) {
      return Fail(failure(CURLE_BAD_FUNCTION_ARGUMENT, "invalid header field " + Quote(name)));
    }
    hasContentType = hasContentType || EqualFoldASCII(name, "Content-Type");
    // In curl's syntax "Name;" sends an empty header, while "Name:" would remove it.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // Without these, curl would announce a form type of its own and wait for a 100 answer.
  if (!hasContentType) addHeader("Content-Type:");
  addHeader("Expect:");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!headers || !easy || !multi) return Fail(failure(CURLE_OUT_OF_MEMORY, "out of memory"));

  Transfer t;
  t.ctx = &ctx;
  t.limit = request.bodyLimit;
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A connection of its own, closed afterwards: curl never replays a body on a stale one.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (parts->host == "localhost" || IsLoopbackIP(parts->host)) {
    // The loopback interface is never reached through a proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  // Driven here rather than by curl_easy_perform, so that an ended context is noticed within
  // one poll interval even while nothing moves on the connection.
  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;  // stands when the context ends first
  CURLMcode mc = CURLM_OK;
  for (int running = 1; mc == CURLM_OK && !ctx.Done();) {
    mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK || running == 0) break;
    mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);
  if (mc != CURLM_OK) return Fail(failure(CURLE_FAILED_INIT, curl_multi_strerror(mc)));
  // Reaching the limit ends the body; it is not a failure.
  if (result == CURLE_WRITE_ERROR && t.limitReached) result = CURLE_OK;

  HTTPResponse response;
  if (result != CURLE_OK) {
    Error cause = ctx.Err();
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    Error err = failure(result, cause ? "" : reason, cause);
    if (!t.headComplete) return Fail(err);
    response.bodyError = err;
  }
  response.status = t.status;
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  return response;
}

}  // namespace tovelin::platform
