// The document API: the service's refusal of an upload, as a typed error that callers find
// in a chain (a 401 "account_deleted" means the stored sign-in is gone).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace tovelin::client {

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

}  // namespace tovelin::client
