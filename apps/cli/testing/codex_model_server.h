// A scripted model for the real Codex CLI: the OpenAI Responses API on 127.0.0.1, which
// answers each model request of a turn with the next scripted final answer, streamed as
// server-sent events the way the hosted API streams them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace tovelin::testing {

class CodexModelServer {
 public:
  // One answer per model request, in order; the last one repeats.
  explicit CodexModelServer(std::vector<std::string> answers);

  // The provider's base URL for config.toml; Codex posts to it plus "/responses".
  std::string BaseURL() const { return server_.URL("/v1"); }
  // The model requests received so far (Codex also probes other paths, which get 404).
  std::vector<ReceivedRequest> ModelRequests() const;

 private:
  Reply Answer(const ReceivedRequest& request);

  std::vector<std::string> answers_;
  std::mutex mu_;
  size_t served_ = 0;
  HTTPServer server_;  // last: it calls Answer from its own threads until destroyed first
};

// The event stream of one response whose only output is an assistant message holding `text`,
// marked as the turn's final answer.
std::string ResponsesStream(const std::string& responseID, const std::string& text);

}  // namespace tovelin::testing
