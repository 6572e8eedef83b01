// The document API: every document reaches the service through `upload`, which posts a body
// built by the caller with a bearer token and an idempotency key, retries a bounded number of
// times within 60 seconds, and classifies each failure as final or retryable, and as certain
// or uncertain (the document may exist although no confirmation arrived).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace tovelin::client {

// The service's answer to a successful upload.
struct UploadResponse {
  std::string ID;
  std::string Title;
  std::string CreatedAt;
  std::string ExpiresAt;
  int64_t TTLSeconds = 0;
  std::string DocumentURL;
  std::string LibraryURL;

  std::array<platform::json::Field, 7> Fields();
};

// A refusal by the document service: any status outside 200 to 299.
class UploadError : public platform::ErrorNode {
 public:
  UploadError(int64_t statusCode, std::string retryAfter, std::string code, std::string resetsAt)
      : StatusCode(statusCode),
        RetryAfter(std::move(retryAfter)),
        Code(std::move(code)),
        ResetsAt(std::move(resetsAt)) {}
  // The daily-limit message for "upload_quota_exceeded" (whatever the status), the
  // authorization message for 401 and 403, else "upload failed: HTTP <status>".
  std::string Message() const override;

  int64_t StatusCode;
  std::string RetryAfter;  // the raw "Retry-After" header, empty when absent
  std::string Code;        // "code" of a JSON error body
  std::string ResetsAt;    // "resetsAt" of a JSON error body (RFC 3339)
};

// No usable answer: "Tovelin upload request failed; check your connection", the cause kept
// reachable but not shown.
class uploadRequestError : public platform::ErrorNode {
 public:
  uploadRequestError(platform::Error cause, bool retry, bool uncertain)
      : cause(std::move(cause)), retry(retry), uncertain(uncertain) {}
  std::string Message() const override;
  std::vector<platform::Error> Causes() const override { return {cause}; }

  platform::Error cause;
  bool retry;      // another attempt may succeed
  bool uncertain;  // the service may have created the document
};

// An upload whose outcome cannot be confirmed; its message replaces every other.
class uncertainUploadError : public platform::ErrorNode {
 public:
  explicit uncertainUploadError(platform::Error cause) : cause(std::move(cause)) {}
  std::string Message() const override;
  std::vector<platform::Error> Causes() const override { return {cause}; }

  platform::Error cause;
};

// The transport of the document API (30 seconds per request) and the wait between attempts;
// both replaceable as a whole.
extern platform::HTTPClient uploadHTTPClient;
extern std::function<platform::Error(const platform::Context&, platform::Clock::duration)>
    uploadSleep;

// Up to three attempts with the same key, headers and body, within 60 seconds of the call.
// An empty key asks for a fresh one.
platform::Result<UploadResponse> upload(const platform::Context& ctx, std::string_view baseURL,
                                        std::string_view accessToken, std::string_view body,
                                        std::string_view contentType,
                                        std::string_view idempotencyKey);

// One exchange with the document API.
platform::Result<UploadResponse> uploadOnce(const platform::Context& ctx,
                                            std::string_view baseURL, std::string_view accessToken,
                                            std::string_view body, std::string_view contentType,
                                            std::string_view idempotencyKey);

// What uploadOnce makes of an answer that arrived: the document, or the failure to report.
platform::Result<UploadResponse> decodeUploadAnswer(const platform::HTTPResponse& response);

// The wait a "Retry-After" value asks for: whole seconds (capped, larger meaning "forever"),
// or an HTTP date less `now` (zero when past); anything else gives the fallback.
platform::Clock::duration uploadRetryDelay(std::string_view retryAfter,
                                           platform::Clock::duration fallback,
                                           platform::SystemTime now);

// Failures that no later attempt can cure: the certificate, a server that does not speak TLS,
// a host name that does not exist.
bool permanentUploadTransportError(const platform::Error& err);

}  // namespace tovelin::client
