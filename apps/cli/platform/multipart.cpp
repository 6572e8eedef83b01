/*
 * Builds and reads multipart bodies. MultipartWriter appends each part to out_ as a delimiter
 * line, header lines, a blank line and the raw body; Finish adds the closing delimiter and moves
 * the buffer out. ParseMultipart splits a body at each delimiter into header pairs and body bytes,
 * which FormName and FileName read back through Content-Disposition.
 */
#include "platform/multipart.h"

#include "platform/media_type.h"
#include "platform/random.h"
#include "platform/text.h"

namespace tovelin::platform {

Result<std::string> NewMultipartBoundary() { return RandomHex(30); }

void MultipartWriter::AddPart(const PartHeaders& headers, std::string_view body) {
  // The CRLF before "--" belongs to the delimiter, not to the previous body, so the first part
  // opens with a bare "--". ParseMultipart strips that same CRLF when it splits.
  out_ += any_ ? "\r\n--" : "--";
  out_ += boundary_;
  out_ += "\r\n";
  for (const auto& [name, value] : headers) out_ += name + ": " + value + "\r\n";
  out_ += "\r\n";
  out_ += body;
  any_ = true;
}

std::string MultipartWriter::Finish() {
  out_ += any_ ? "\r\n--" : "--";
  out_ += boundary_;
  out_ += "--\r\n";
  return std::move(out_);
}

std::optional<std::string> MultipartPart::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names match without letter case, and the first of several headers with one name wins.
    if (EqualFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> dispositionParam(const MultipartPart& part, const char* param) {
  std::optional<std::string> header = part.Header("Content-Disposition");
  if (!header) return std::nullopt;
  Result<MediaType> parsed = ParseMediaType(*header);
  // Only form-data counts: an unparsable header or another type gives nullopt, just as a missing
  // header does.
  if (!parsed || parsed->type != "form-data") return std::nullopt;
  auto it = parsed->params.find(param);
  if (it == parsed->params.end()) return std::nullopt;
  return it->second;
}

Error malformed(std::string_view why) { return errors::New("multipart: " + std::string(why)); }

}  // namespace

std::optional<std::string> MultipartPart::FormName() const { return dispositionParam(*this, "name"); }
std::optional<std::string> MultipartPart::FileName() const {
  return dispositionParam(*this, "filename");
}

Result<std::vector<MultipartPart>> ParseMultipart(std::string_view body,
                                                  std::string_view boundary) {
  if (boundary.empty()) return Fail(malformed("empty boundary"));
  const std::string delimiter = "\r\n--" + std::string(boundary);
  // The first delimiter may open the body, without the line break before it.
  size_t at;
  // A body may open with the delimiter minus its CRLF. For boundary "xyz", the delimiter
  // "\r\n--xyz" is 7 bytes, so at becomes 5; otherwise any preamble before the first full
  // delimiter is skipped.
  if (body.starts_with(std::string_view(delimiter).substr(2))) {
    at = delimiter.size() - 2;
  } else {
    size_t found = body.find(delimiter);
    if (found == std::string_view::npos) return Fail(malformed("no opening boundary"));
    at = found + delimiter.size();
  }
  std::vector<MultipartPart> parts;
  for (;;) {
    // After a delimiter: "--" ends the body; otherwise optional padding and a line break.
    if (body.substr(at).starts_with("--")) return parts;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (!body.substr(at).starts_with("\r\n")) return Fail(malformed("bad boundary line"));
    at += 2;
    size_t next = body.find(delimiter, at);
    if (next == std::string_view::npos) return Fail(malformed("no closing boundary"));
    std::string_view part = body.substr(at, next - at);
    MultipartPart parsed;
    // A part starting with CRLF has no headers, and its body begins 2 bytes in; otherwise it
    // begins 4 bytes past the blank line's start.
    size_t headersEnd = part.starts_with("\r\n") ? 0 : part.find("\r\n\r\n");
    if (headersEnd == std::string_view::npos) return Fail(malformed("part without header end"));
    std::string_view head = part.substr(0, headersEnd);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? "" : head.substr(eol + 2);
      size_t colon = line.find(':');
      // A header line needs a non-empty name before its colon. The value is trimmed, and the name
      // keeps its case for Header to fold.
      if (colon == std::string_view::npos || colon == 0) {
        return Fail(malformed("malformed header line"));
      }
      parsed.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(TrimSpace(line.substr(colon + 1))));
    }
    parsed.body = part.substr(headersEnd + (headersEnd == 0 ? 2 : 4));
    parts.push_back(std::move(parsed));
    // Parsing resumes just past the delimiter, where "--" ends the body and anything after it is
    // ignored.
    at = next + delimiter.size();
  }
}

}  // namespace tovelin::platform
