#include "client/upload.h"

#include "platform/timefmt.h"

namespace tovelin::client {

std::string UploadError::Message() const {
  if (Code == "upload_quota_exceeded") {
    platform::Result<platform::SystemTime> resets = platform::ParseRFC3339(ResetsAt);
    return "Tovelin daily upload limit reached; retry after " +
           (resets ? platform::FormatRFC3339(*resets) : std::string("00:00 UTC"));
  }
  if (StatusCode == 401 || StatusCode == 403) {
    return "Tovelin upload authorization denied; check auth status and log in again if "
           "necessary";
  }
  return "upload failed: HTTP " + std::to_string(StatusCode);
}

}  // namespace tovelin::client
