// The body of a document upload, read into the document it describes, and the document API's
// refusals: a status with {"code", "message"}.
//
// Text: Content-Type application/json, an object with "content" (a string, not blank),
// "title" (a string) and "ttlSeconds" (one of the four retentions). Image: multipart/form-data
// with exactly the parts "file" (a file name and an image/png, image/jpeg, image/gif or
// image/webp part type), "title" and "ttlSeconds" (the retention in decimal), in any order.
// Content over 1 MiB is refused as too large; the title is stored trimmed, "Untitled" when
// nothing is left of it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "sandbox/document_store.h"
#include "sandbox/reply.h"

namespace tovelin::sandbox {

inline constexpr size_t kMaxContentBytes = size_t{1} << 20;
// Room for a full document in JSON escapes or multipart framing.
inline constexpr size_t kMaxRequestBytes = size_t{8} << 20;

struct APIError {
  int status;
  std::string code;  // "invalid_request", "unsupported_media_type", "document_too_large", ...
  std::string message;
};

// The refusal as it goes on the wire, JSON and uncacheable.
Reply ErrorReply(const APIError& error);

// contentType is the request's Content-Type header.
std::expected<NewDocument, APIError> ReadDocumentRequest(std::string_view contentType,
                                                         std::string_view body);

}  // namespace tovelin::sandbox
