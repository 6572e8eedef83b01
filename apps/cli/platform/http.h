// HTTP exchanges over libcurl, one fresh connection per request.
//
// Nothing is sent twice by the transport: a request gets its own connection that is closed
// afterwards, redirects come back as the answer, and "Expect: 100-continue" is never sent.
// The answer body is kept up to the request's limit and the rest is never read. Proxy
// settings come from the environment (loopback addresses always go direct) and certificates
// are verified against the system's trust store.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"

namespace tovelin::platform {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method;
  std::string url;
  HTTPHeaders headers;  // sent in this order; an empty value is sent as an empty header
  std::string body;
  // The most answer-body bytes kept; reading stops silently there.
  size_t bodyLimit = 1 << 20;
};

// A request with a URL that curl can parse and a token as method. Its error reads
// "parse \"<url>\": <reason>". Schemes other than http and https are refused when the request
// is sent, as a transport failure.
Result<HTTPRequest> NewRequest(std::string method, std::string url, std::string body = {});

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;  // of the final answer, names as the server wrote them
  std::string body;     // at most the request's bodyLimit bytes
  // Set when the answer's head arrived but its body could not be read to the end or to the
  // limit (connection lost, time limit, context ended); `body` then holds what did arrive.
  Error bodyError;

  // The first value of the named header (ASCII case-insensitive), or "" when absent.
  std::string Header(std::string_view name) const;
};

// A transport failure: no answer arrived, or the body broke off. Its text is
// "<Method> \"<url>\": <reason>", the reason being curl's own text or the context's error.
// A failure caused by the context keeps the context's error as its cause, so that
// errors::Is(err, ErrCanceled) or ErrDeadlineExceeded holds through any wrapping.
class HTTPTransportError : public ErrorNode {
 public:
  // The failures that no later attempt can cure, told apart from all others.
  enum class Kind {
    kOther,
    kHostNotFound,  // the name did not resolve
    kCertificate,   // the server's certificate was not accepted
    kNotTLS,        // an https URL reached a server that does not speak TLS
  };

  HTTPTransportError(std::string method, std::string url, CURLcode code, std::string reason,
                     Error cause = {});
  std::string Message() const override;
  std::vector<Error> Causes() const override;

  CURLcode code() const { return code_; }
  Kind kind() const { return kind_; }

 private:
  std::string method_;
  std::string url_;
  CURLcode code_;
  std::string reason_;
  Error cause_;
  Kind kind_;
};

// Transport settings shared by a family of requests. A plain value: modules keep theirs in a
// replaceable variable, and tests swap in one with a shorter limit.
struct HTTPClient {
  // Covers connecting, sending and reading the whole answer; zero means no limit.
  std::chrono::milliseconds timeout{30000};

  // Performs one exchange. Fails with an HTTPTransportError when no answer arrived; an
  // answer of any status, 3xx included, is a response. Ending `ctx` aborts the exchange.
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& request) const;
};

}  // namespace tovelin::platform
