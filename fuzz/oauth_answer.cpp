// The authorization server's answer: a 2xx body decodes into the token record or fails as a
// parse error, any other status is an OAuthError with that status and a message, and a body
// that broke off is never a success.
#include <charconv>

#include "client/oauth.h"
#include "fuzz.h"

namespace client = tovelin::client;
namespace platform = tovelin::platform;
namespace errors = tovelin::platform::errors;

// Pieces: the status in decimal (a trailing "!" for a body that broke off), then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces = tovelin::fuzz::Pieces(data, size);
  pieces.resize(std::max<size_t>(pieces.size(), 2));
  platform::HTTPResponse response;
  std::from_chars(pieces[0].data(), pieces[0].data() + pieces[0].size(), response.status);
  if (pieces[0].ends_with('!')) response.bodyError = errors::New("connection reset");
  response.body = tovelin::fuzz::Rest(pieces, 1);
  bool success = response.status >= 200 && response.status <= 299;

  client::TokenResponse token;
  auto fields = token.Fields();
  platform::Error err = client::decodeOAuthAnswer(response, fields);
  if (!err) {
    FUZZ_CHECK(success && !response.bodyError);
    (void)client::validateToken(token);
  } else {
    FUZZ_CHECK(!err.Message().empty());
    const auto* refusal = errors::As<client::OAuthError>(err);
    FUZZ_CHECK((refusal != nullptr) == (!success && !response.bodyError));
    if (refusal != nullptr) FUZZ_CHECK(refusal->StatusCode == response.status);
  }
  // Without a record to fill, only the status and the body's arrival decide.
  platform::Error bare = client::decodeOAuthAnswer(response, std::nullopt);
  FUZZ_CHECK(!bare == (success && !response.bodyError));
  return 0;
}
