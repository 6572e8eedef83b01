// The Stop hook's input with a transcript beside it: parsing never crashes, and a reply to
// deliver has content, a title and a key. Only the transcript written here is ever read.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "codex/stop.h"
#include "fuzz.h"
#include "platform/json.h"
#include "platform/text.h"

namespace codex = tovelin::codex;
namespace json = tovelin::platform::json;

namespace {

std::string dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = tovelin::fuzz::ScratchDir("stop");
  return 0;
}

// Pieces: the hook's JSON, then the transcript. The JSON names the transcript as
// "/transcript.jsonl"; that name stands for the file written here, any other turns recovery off.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces = tovelin::fuzz::Pieces(data, size);
  std::string input = pieces[0];
  std::string transcript = tovelin::fuzz::Rest(pieces, 1);

  std::string named;
  const json::Field fields[] = {{"transcript_path", &named}};
  bool recover = !json::DecodeObject(input, fields) && named == "/transcript.jsonl";
  if (recover) {
    const std::string path = dir + "/transcript.jsonl";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, transcript.data(), transcript.size()) ==
               static_cast<ssize_t>(transcript.size()));
    close(fd);
    // The same text with the real path, escaped as the JSON writer does.
    size_t at = input.find("/transcript.jsonl");
    if (at == std::string::npos) return 0;
    input.insert(at, dir);
    named.clear();
    if (json::DecodeObject(input, fields) || named != path) return 0;
  }

  std::ostringstream warnings;
  tovelin::platform::Result<codex::Reply> reply = codex::ParseStop(input, "7d", recover, &warnings);
  if (reply && reply->deliver) {
    FUZZ_CHECK(!tovelin::platform::IsBlank(reply->content));
    FUZZ_CHECK(reply->title.starts_with("Codex"));
    FUZZ_CHECK(reply->ttl == "7d");
    FUZZ_CHECK(reply->idempotencyKey.starts_with("codex-") && reply->idempotencyKey.size() == 70);
  }
  if (!recover) FUZZ_CHECK(warnings.str().empty());
  return 0;
}
