/*
 * Turns an upload's Content-Type and body into a NewDocument or an APIError. ReadDocumentRequest
 * chooses the reader by media type: application/json goes to readText, multipart/form-data with a
 * non-empty boundary goes to readImage, and anything else is 415. Both readers check the request's
 * shape first, then the 1 MiB content cap, then emptiness. Both pass the title through
 * storedTitle. ErrorReply turns any APIError into the JSON body that goes on the wire.
 */
#include "sandbox/document_request.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/media_type.h"
#include "platform/multipart.h"
#include "platform/text.h"

namespace tovelin::sandbox {

namespace json = platform::json;

namespace {

// These are the only retentions accepted, in seconds: one hour, one day, three days and seven
// days. Any other value is refused with kRetentionRule.
constexpr std::array<int64_t, 4> kRetentions = {3600, 86400, 259200, 604800};
// The comparison with these is exact. It works because the parsed type comes back lower-cased and
// without parameters, as the image test's "IMAGE/GIF" and "image/webp; q=1" cases show.
constexpr std::array<std::string_view, 4> kImageTypes = {"image/png", "image/jpeg", "image/gif",
                                                         "image/webp"};
// Every JSON upload is stored under this type, whatever charset the request's Content-Type named.
constexpr const char* kTextType = "text/plain; charset=utf-8";

std::unexpected<APIError> invalid(std::string message) {
  return std::unexpected(APIError{400, "invalid_request", std::move(message)});
}

std::unexpected<APIError> tooLarge() {
  return std::unexpected(APIError{413, "document_too_large", "the document exceeds 1 MiB"});
}

bool knownRetention(int64_t seconds) {
  for (int64_t r : kRetentions) {
    if (r == seconds) return true;
  }
  return false;
}

// Both readers use this one message, so a bad retention reads the same in JSON and in multipart.
const char* kRetentionRule = "ttlSeconds must be one of 3600, 86400, 259200, 604800";

// Trims the surrounding white space: " \n Plan\t " is stored as "Plan", and " \t" leaves nothing,
// so it is stored as "Untitled".
std::string storedTitle(std::string_view title) {
  std::string_view trimmed = platform::TrimSpace(title);
  return trimmed.empty() ? "Untitled" : std::string(trimmed);
}

// Each field's presence and kind is checked in turn, so the first problem found is the one
// reported. The size cap comes before the blank test, so more than 1 MiB of spaces answers 413,
// not 400.
std::expected<NewDocument, APIError> readText(std::string_view body) {
  using Kind = json::Value::Kind;
  auto root = json::Parse(body);
  if (!root) return invalid("the body is not JSON: " + root.error().Message());
  if (root->kind != Kind::kObject) return invalid("the body must be a JSON object");
  const json::Value* content = root->Find("content");
  const json::Value* title = root->Find("title");
  const json::Value* ttl = root->Find("ttlSeconds");
  if (!content || content->kind != Kind::kString) return invalid("content must be a string");
  if (!title || title->kind != Kind::kString) return invalid("title must be a string");
  // A value whose kind is not kInt, such as the string "3600", fails before knownRetention is
  // asked.
  if (!ttl || ttl->kind != Kind::kInt || !knownRetention(ttl->integer)) {
    return invalid(kRetentionRule);
  }
  // The cap counts the bytes of the decoded string, not of the raw JSON. An escaped "<" takes six
  // bytes on the wire, yet 1 MiB of them still fits.
  if (content->text.size() > kMaxContentBytes) return tooLarge();
  if (platform::IsBlank(content->text)) return invalid("content is empty");
  return NewDocument{storedTitle(title->text), kTextType, content->text, ttl->integer};
}

// Every part must carry a form-data name of file, title or ttlSeconds, and each name may appear
// only once. The loop points a slot at each part, so the checks after it read the parts without
// searching again.
std::expected<NewDocument, APIError> readImage(std::string_view body, std::string_view boundary) {
  auto parts = platform::ParseMultipart(body, boundary);
  if (!parts) return invalid("malformed multipart body: " + parts.error().Message());
  const platform::MultipartPart* file = nullptr;
  const platform::MultipartPart* title = nullptr;
  const platform::MultipartPart* ttl = nullptr;
  for (const platform::MultipartPart& part : *parts) {
    std::optional<std::string> name = part.FormName();
    if (!name) return invalid("a part without a form-data name");
    // slot addresses one of the three locals, or is null for an unknown name.
    const platform::MultipartPart** slot = *name == "file"         ? &file
                                           : *name == "title"      ? &title
                                           : *name == "ttlSeconds" ? &ttl
                                                                   : nullptr;
    if (!slot) return invalid("unexpected part " + platform::Quote(*name));
    // A slot that is already set means the name came twice. That is refused; the later part does
    // not replace the earlier one.
    if (*slot) return invalid("part " + platform::Quote(*name) + " is given more than once");
    *slot = &part;
  }
  if (!file || !title || !ttl) return invalid("the parts file, title and ttlSeconds are required");
  std::optional<std::string> fileName = file->FileName();
  if (!fileName || fileName->empty()) return invalid("the file part has no file name");

  // RFC 7578 makes a part without a type text/plain, which is no image either.
  std::string type;
  // A missing or unparsable Content-Type leaves type empty. An empty type matches no image type,
  // so the request gets 415.
  if (auto header = file->Header("Content-Type")) {
    if (auto media = platform::ParseMediaType(*header)) type = media->type;
  }
  bool image = false;
  for (std::string_view t : kImageTypes) image = image || t == type;
  if (!image) {
    return std::unexpected(
        APIError{415, "unsupported_media_type", "the file must be a PNG, JPEG, GIF or WebP image"});
  }
  // The size is checked only after the type. An oversized SVG therefore answers 415, not 413.
  if (file->body.size() > kMaxContentBytes) return tooLarge();
  if (file->body.empty()) return invalid("the file is empty");

  // The retention must equal one of kRetentions written in decimal. Text such as "3600 " or "1h"
  // matches none, which leaves seconds at zero and gets the request refused.
  int64_t seconds = 0;
  for (int64_t r : kRetentions) {
    if (ttl->body == std::to_string(r)) seconds = r;
  }
  if (seconds == 0) return invalid(kRetentionRule);
  // The title part is raw bytes, so it passes through platform::ValidUTF8 before it is trimmed.
  return NewDocument{storedTitle(platform::ValidUTF8(title->body)), type, file->body, seconds};
}

}  // namespace

// Every refusal has this shape and Cache-Control: no-store. Only the status, taken from the error,
// differs.
Reply ErrorReply(const APIError& error) {
  json::Writer w;
  w.BeginObject().Member("code", error.code).Member("message", error.message).EndObject();
  return Reply{error.status, {{"Cache-Control", "no-store"}}, "application/json", w.str()};
}

std::expected<NewDocument, APIError> ReadDocumentRequest(std::string_view contentType,
                                                         std::string_view body) {
  auto unsupported = std::unexpected(
      APIError{415, "unsupported_media_type", "send application/json or multipart/form-data"});
  // An absent header arrives here as an empty string. It is refused as unsupported without being
  // parsed.
  if (platform::TrimSpace(contentType).empty()) return unsupported;
  auto media = platform::ParseMediaType(contentType);
  if (!media) return unsupported;
  // Only the type decides the reader here; a parameter such as charset plays no part.
  if (media->type == "application/json") return readText(body);
  if (media->type != "multipart/form-data") return unsupported;
  // A missing or empty boundary leaves the body impossible to split. That is answered 400, not
  // 415, because the type itself is acceptable.
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty()) {
    return invalid("multipart/form-data without a boundary");
  }
  return readImage(body, boundary->second);
}

}  // namespace tovelin::sandbox
