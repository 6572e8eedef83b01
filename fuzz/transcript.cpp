// Plan recovery from a whole transcript file and the rendering of a final answer: neither
// crashes, and what rendering gives holds no citation and no plan tag line.
#include <fcntl.h>
#include <unistd.h>

#include "codex/transcript.h"
#include "fuzz.h"
#include "platform/text.h"

namespace codex = tovelin::codex;

namespace {

std::string path;

void CheckRendered(std::string_view text) {
  FUZZ_CHECK(text.find("<oai-mem-citation>") == std::string_view::npos);
  for (size_t pos = 0; pos < text.size();) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = tovelin::platform::TrimSpace(text.substr(pos, end - pos));
    FUZZ_CHECK(line != "<proposed_plan>" && line != "</proposed_plan>");
    pos = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  path = tovelin::fuzz::ScratchDir("transcript") + "/transcript.jsonl";
  return 0;
}

// Pieces: the session, the turn, then the transcript (or, with one piece, an answer alone).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces = tovelin::fuzz::Pieces(data, size);
  if (pieces.size() < 3) {
    tovelin::platform::Result<std::string> reply =
        codex::renderPlanReply(std::string_view(reinterpret_cast<const char*>(data), size));
    if (reply) CheckRendered(*reply);
    return 0;
  }
  std::string transcript = tovelin::fuzz::Rest(pieces, 2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, transcript.data(), transcript.size()) ==
             static_cast<ssize_t>(transcript.size()));
  close(fd);
  tovelin::platform::Result<std::string> plan = codex::recoverPlan(path, pieces[0], pieces[1]);
  if (plan) CheckRendered(*plan);
  return 0;
}
