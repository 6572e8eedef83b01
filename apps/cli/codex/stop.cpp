/*
 * Turns a Stop hook event into a Reply. It decodes the members, may replace the message with a
 * plan recovered from the transcript, then re-encodes the turn as a notification with session_id
 * as thread id. ParseNotification then applies the blank check, the reply size limit, the title
 * and the key, the same way as for the notify hook.
 */
#include "codex/stop.h"

#include "codex/transcript.h"
#include "platform/json.h"
#include "platform/text.h"

namespace tovelin::codex {

Result<Reply> ParseStop(std::string_view input, std::string_view ttl, bool uploadPlans,
                        std::ostream* warnings) {
  using platform::Fail;
  namespace errors = platform::errors;
  namespace json = platform::json;

  if (input.size() > kMaxHookInputSize) {
    return Fail(errors::New("Codex hook input exceeds the supported size"));
  }
  std::string event, sessionID, turnID, cwd, message, transcriptPath;
  const json::Field fields[] = {
      {"hook_event_name", &event},
      {"session_id", &sessionID},
      {"turn_id", &turnID},
      {"cwd", &cwd},
      {"last_assistant_message", &message},
      {"transcript_path", &transcriptPath},
  };
  if (json::DecodeObject(input, fields)) return Fail(errors::New("invalid Codex Stop hook JSON"));

  // With recovery possible, a blank message is no reason to stop yet, since the plan may supply
  // the content.
  bool recover = uploadPlans && !transcriptPath.empty();
  if (event != "Stop" || (platform::IsBlank(message) && !recover)) return Reply{};
  // Ids are checked only after the event and blank tests, so an unrelated event without ids counts
  // as nothing to deliver.
  if (sessionID.empty() || turnID.empty()) {
    return Fail(errors::New("Codex Stop hook requires session_id and turn_id"));
  }
  if (recover) {
    Result<std::string> plan = recoverPlan(transcriptPath, sessionID, turnID);
    if (!plan) {
      if (warnings != nullptr) {
        *warnings << "Codex plan recovery unavailable: " << plan.error().Message()
                  << "; using supplied reply.\n";
      }
    } else if (!plan->empty()) {
      // An empty plan keeps the supplied message.
      message = std::move(*plan);
    }
  }
  Notification turn{"agent-turn-complete", std::move(sessionID), std::move(turnID), std::move(cwd),
                    std::move(message)};
  return ParseNotification(encodeNotification(turn), ttl);
}

}  // namespace tovelin::codex
