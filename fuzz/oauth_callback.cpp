// The browser login's callback handler on any request: it always answers with its fixed
// security headers, lets at most one callback through, and only one that carries the expected
// state on the expected path and host.
#include <optional>

#include "client/oauth_browser.h"
#include "fuzz.h"
#include "platform/url.h"

namespace client = tovelin::client;
namespace platform = tovelin::platform;

namespace {

const char kAddress[] = "127.0.0.1:5";
const char kState[] = "S";
const char kIssuer[] = "https://i";

std::optional<std::string> Header(const client::LoopbackAnswer& a, std::string_view name) {
  for (const auto& [key, value] : a.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

// Pieces: method, path, target, then every Host header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces = tovelin::fuzz::Pieces(data, size);
  pieces.resize(std::max<size_t>(pieces.size(), 3));
  client::LoopbackRequest request{pieces[0], pieces[1], pieces[2],
                                  {pieces.begin() + 3, pieces.end()}};

  std::optional<client::callback> delivered;
  client::callbackHandler handler(kState, kIssuer,
                                  [&delivered](client::callback c) { delivered = std::move(c); });
  handler.SetAddress(kAddress);

  client::LoopbackAnswer answer = handler(request);
  FUZZ_CHECK(answer.status == 200 || answer.status == 400 || answer.status == 404 ||
             answer.status == 405);
  FUZZ_CHECK(Header(answer, "Cache-Control") == "no-store");
  FUZZ_CHECK(Header(answer, "Referrer-Policy") == "no-referrer");
  FUZZ_CHECK(Header(answer, "Content-Type") == "text/plain; charset=utf-8");
  FUZZ_CHECK(Header(answer, "Content-Security-Policy").has_value());
  FUZZ_CHECK(Header(answer, "X-Content-Type-Options").has_value() ==
             (answer.status == 400 || answer.status == 404));
  FUZZ_CHECK(!delivered.has_value());
  FUZZ_CHECK((answer.afterWrite != nullptr) == (answer.status == 200));
  if (answer.status != 200) return 0;

  FUZZ_CHECK(request.method == "GET" && request.path == "/oauth/callback");
  FUZZ_CHECK(request.hosts.size() == 1 && request.hosts[0] == kAddress);
  size_t mark = request.target.find('?');
  FUZZ_CHECK(mark != std::string::npos);
  platform::Result<platform::QueryPairs> query = platform::ParseQuery(request.target.substr(mark + 1));
  FUZZ_CHECK(query.has_value());
  int states = 0;
  for (const auto& [name, value] : *query) {
    if (name == "state") {
      ++states;
      FUZZ_CHECK(value == kState);
    }
    if (name == "iss") FUZZ_CHECK(value == kIssuer);
  }
  FUZZ_CHECK(states == 1);

  answer.afterWrite();
  FUZZ_CHECK(delivered.has_value());
  FUZZ_CHECK(delivered->code.empty() != !delivered->err);

  // One-shot: the same callback again is refused and delivers nothing more.
  delivered.reset();
  client::LoopbackAnswer again = handler(request);
  FUZZ_CHECK(again.status == 409 && again.afterWrite == nullptr);
  return 0;
}
