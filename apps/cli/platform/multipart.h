// multipart/form-data bodies (RFC 7578) with CRLF line ends: built in memory for uploads, and
// read back by the sandbox service and the tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace tovelin::platform {

using PartHeaders = std::vector<std::pair<std::string, std::string>>;

// A fresh boundary: 60 lower-case hexadecimal digits from 30 random bytes.
Result<std::string> NewMultipartBoundary();

// Appends parts to "--<boundary>\r\n"...; Finish closes with "\r\n--<boundary>--\r\n".
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}
  // Header lines in the given order, an empty line, then the body.
  void AddPart(const PartHeaders& headers, std::string_view body);
  std::string Finish();

 private:
  std::string boundary_;
  std::string out_;
  bool any_ = false;
};

struct MultipartPart {
  PartHeaders headers;  // names as written
  std::string body;

  // The first value of the named header (ASCII case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // "name" and "filename" of a "form-data" Content-Disposition; nullopt when absent.
  std::optional<std::string> FormName() const;
  std::optional<std::string> FileName() const;
};

// The parts of a body with the given boundary. A preamble before the first delimiter and an
// epilogue after the last are ignored; a body without its closing delimiter fails.
Result<std::vector<MultipartPart>> ParseMultipart(std::string_view body,
                                                  std::string_view boundary);

}  // namespace tovelin::platform
