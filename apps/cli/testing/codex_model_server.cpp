/*
 * Scripts the model endpoint. CodexModelServer owns an HTTPServer whose handler, Answer, replies
 * to POST /v1/responses with the next scripted text, which ResponsesStream renders as a
 * server-sent event stream; anything else gets 404. served_ counts model requests under mu_,
 * because the handler runs on server threads. ModelRequests filters the recorded requests down to
 * that endpoint.
 */
#include "testing/codex_model_server.h"

#include <nlohmann/json.hpp>

namespace tovelin::testing {

namespace {

using nlohmann::json;

std::string Event(const json& data) {
  // Forms one server-sent event: an event line with the type, a data line with the JSON, and a
  // blank line that ends it.
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

std::string ResponsesStream(const std::string& responseID, const std::string& text) {
  const std::string itemID = "msg_" + responseID;
  // Codex copies "phase" into the session transcript, where plan recovery looks for the
  // final answer; the hosted models mark their last message this way.
  json message = {{"type", "message"},
                  {"id", itemID},
                  {"role", "assistant"},
                  {"phase", "final_answer"},
                  {"content", json::array()}};
  json done = message;
  done["content"] = json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}});
  json usage = {{"input_tokens", 1},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 1},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 2}};
  // The events run in order: created, item added with empty content, one delta holding the whole
  // text, item done with the full content, and completed with usage.
  return Event({{"type", "response.created"}, {"response", {{"id", responseID}}}}) +
         Event({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", message}}) +
         Event({{"type", "response.output_text.delta"},
                {"item_id", itemID},
                {"output_index", 0},
                {"content_index", 0},
                {"delta", text}}) +
         Event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done}}) +
         Event({{"type", "response.completed"},
                {"response", {{"id", responseID}, {"usage", usage}}}});
}

CodexModelServer::CodexModelServer(std::vector<std::string> answers)
    : answers_(std::move(answers)),
      server_([this](const ReceivedRequest& request) { return Answer(request); }) {}

Reply CodexModelServer::Answer(const ReceivedRequest& request) {
  if (request.method != "POST" || request.path != "/v1/responses") {
    return Reply{.status = 404, .body = R"({"error":{"message":"not scripted"}})"};
  }
  std::lock_guard lock(mu_);
  // The post-increment under the lock gives each concurrent request its own n.
  size_t n = served_++;
  // The index is clamped to the last answer, so with two answers the third request (n = 2) gets
  // answers_[1].
  const std::string& answer = answers_.at(std::min(n, answers_.size() - 1));
  // Ids count from 1, so the first response is resp_1 and its item is msg_resp_1.
  return Reply{.body = ResponsesStream("resp_" + std::to_string(n + 1), answer),
               .contentType = "text/event-stream"};
}

std::vector<ReceivedRequest> CodexModelServer::ModelRequests() const {
  std::vector<ReceivedRequest> out;
  for (ReceivedRequest& r : server_.Requests()) {
    if (r.method == "POST" && r.path == "/v1/responses") out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tovelin::testing
