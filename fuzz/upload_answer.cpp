// The document API's answer: a refusal keeps its status and Retry-After and has a message, a
// success always has a document URL, and an answer whose body broke off is never a success.
#include <charconv>

#include "client/upload.h"
#include "fuzz.h"

namespace client = tovelin::client;
namespace platform = tovelin::platform;
namespace errors = tovelin::platform::errors;

// Pieces: the status in decimal (a trailing "!" for a body that broke off), the Retry-After
// value, then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces = tovelin::fuzz::Pieces(data, size);
  pieces.resize(std::max<size_t>(pieces.size(), 3));
  platform::HTTPResponse response;
  std::from_chars(pieces[0].data(), pieces[0].data() + pieces[0].size(), response.status);
  if (pieces[0].ends_with('!')) response.bodyError = errors::New("connection reset");
  response.headers = {{"retry-after", pieces[1]}};
  response.body = tovelin::fuzz::Rest(pieces, 2);

  platform::Result<client::UploadResponse> answer = client::decodeUploadAnswer(response);
  bool success = response.status >= 200 && response.status <= 299;
  if (answer) {
    FUZZ_CHECK(success && !response.bodyError);
    FUZZ_CHECK(!answer->DocumentURL.empty());
    return 0;
  }
  FUZZ_CHECK(!answer.error().Message().empty());
  if (const auto* refusal = errors::As<client::UploadError>(answer.error())) {
    FUZZ_CHECK(!success);
    FUZZ_CHECK(refusal->StatusCode == response.status);
    FUZZ_CHECK(refusal->RetryAfter == pieces[1]);
  } else {
    const auto* failed = errors::As<client::uploadRequestError>(answer.error());
    FUZZ_CHECK(success && failed != nullptr);
    // Whatever went wrong after a 2xx, the document may exist.
    FUZZ_CHECK(failed->retry && failed->uncertain);
  }
  return 0;
}
