// multipart/form-data: parts that the writer can frame (a boundary of RFC 2046 characters whose
// delimiter no part contains, header names without ':' or line breaks, values as the reader
// trims them) read back as written; any other body either fails or gives parts.
#include <algorithm>
#include <string_view>

#include "fuzz.h"
#include "platform/multipart.h"
#include "platform/text.h"

namespace platform = tovelin::platform;

namespace {

bool BoundaryChars(std::string_view b) {
  static constexpr std::string_view kAllowed =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ";
  return !b.empty() && b.size() <= 70 && !b.ends_with(' ') &&
         b.find_first_not_of(kAllowed) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string boundary = in.ConsumeRandomLengthString(72);
  if (in.ConsumeBool()) {
    // Any bytes as a body, read with that boundary.
    std::string body = in.ConsumeRemainingBytesAsString();
    platform::Result<std::vector<platform::MultipartPart>> parts =
        platform::ParseMultipart(body, boundary);
    if (parts) {
      for (const platform::MultipartPart& part : *parts) {
        (void)part.FormName();
        (void)part.FileName();
      }
    }
    return 0;
  }
  if (!BoundaryChars(boundary)) return 0;
  const std::string delimiter = "\r\n--" + boundary;

  std::vector<platform::MultipartPart> written;
  platform::MultipartWriter writer(boundary);
  while (in.remaining_bytes() > 0 && written.size() < 8) {
    platform::MultipartPart part;
    size_t headers = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < headers; ++i) {
      std::string name = in.ConsumeRandomLengthString(24);
      std::string value = in.ConsumeRandomLengthString(64);
      if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          value.find("\r\n") != std::string::npos || platform::TrimSpace(value) != value) {
        return 0;
      }
      part.headers.emplace_back(std::move(name), std::move(value));
    }
    part.body = in.ConsumeRandomLengthString(256);
    // The part as framed after its boundary line's "\r\n"; only a delimiter inside it can
    // end it early.
    std::string framed = "\r\n";
    for (const auto& [name, value] : part.headers) framed += name + ": " + value + "\r\n";
    framed += "\r\n" + part.body;
    if (framed.find(delimiter) != std::string::npos) return 0;
    writer.AddPart(part.headers, part.body);
    written.push_back(std::move(part));
  }
  std::string body = writer.Finish();

  platform::Result<std::vector<platform::MultipartPart>> read =
      platform::ParseMultipart(body, boundary);
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(read->size() == written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    FUZZ_CHECK((*read)[i].headers == written[i].headers);
    FUZZ_CHECK((*read)[i].body == written[i].body);
  }
  return 0;
}
