/*
 * Tests ParseStop against what the notify hook makes of the same turn. NotifyReply parses the
 * matching notification, with the session id as thread id, and ExpectReply compares every Reply
 * field. So a Stop reply must equal a notify reply, key included. Input builds hook events, and
 * Transcript writes a small transcript whose collaboration mode and final answer decide whether a
 * plan is recovered.
 */
#include "codex/stop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "platform/json.h"
#include "testing/testing.h"

namespace tovelin::codex {
namespace {

using platform::json::QuoteString;
using testing::TempDir;
using testing::WriteFile;

const char kPlanAnswer[] = "Plan:\n<proposed_plan>\n1. Build\n</proposed_plan>\n";

// A Stop hook input; an empty value leaves its member out.
std::string Input(const std::string& message, const std::string& transcript = "",
                  const std::string& event = "Stop", const std::string& session = "sess-1",
                  const std::string& turn = "turn-1") {
  // Members passed true are left out when empty. cwd and last_assistant_message are always
  // written, and model is an extra member that the parser must skip.
  platform::json::Writer w;
  w.BeginObject()
      .Member("hook_event_name", event, true)
      .Member("session_id", session, true)
      .Member("turn_id", turn, true)
      .Member("cwd", "/srv/app")
      .Member("last_assistant_message", message)
      .Member("transcript_path", transcript, true)
      .Member("model", "gpt")
      .EndObject();
  return w.str();
}

// There are three JSONL records: the session id, a turn context with the collaboration mode, and
// the assistant's final answer. In plan mode, kPlanAnswer is recovered with its proposed_plan tag
// lines removed, giving "Plan:\n1. Build\n".
std::string Transcript(const std::string& mode, const std::string& answer) {
  return R"({"type":"session_meta","payload":{"id":"sess-1"}})"
         "\n"
         R"({"type":"turn_context","payload":{"turn_id":"turn-1","collaboration_mode":{"mode":")" +
         mode + R"("}}})" + "\n" +
         R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":"final_answer","content":[{"type":"output_text","text":)" +
         QuoteString(answer) + "}]}}\n";
}

// What the notify hook makes of the same turn.
Reply NotifyReply(const std::string& message) {
  return *ParseNotification(
      encodeNotification({"agent-turn-complete", "sess-1", "turn-1", "/srv/app", message}), "3d");
}

void ExpectReply(const Result<Reply>& got, const Reply& want) {
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->deliver, want.deliver);
  EXPECT_EQ(got->content, want.content);
  EXPECT_EQ(got->title, want.title);
  EXPECT_EQ(got->ttl, want.ttl);
  EXPECT_EQ(got->idempotencyKey, want.idempotencyKey);
}

class ParseStopTest : public ::testing::Test {
 protected:
  // ParseStop with plan uploads on or off, keeping what it warns.
  Result<Reply> Parse(const std::string& input, bool plans) {
    // Clears the stream so each call's warnings are checked alone.
    warnings.str("");
    return ParseStop(input, "3d", plans, &warnings);
  }
  TempDir tmp;
  std::ostringstream warnings;
};

TEST_F(ParseStopTest, TheSuppliedReplyIsDeliveredLikeANotification) {
  Result<Reply> got = Parse(Input("  Done.\n"), false);
  ExpectReply(got, NotifyReply("  Done.\n"));
  EXPECT_TRUE(got->deliver);
  EXPECT_EQ(got->title, "Codex · app");
  EXPECT_EQ(warnings.str(), "");
}

TEST_F(ParseStopTest, NothingToDeliver) {
  const std::string path = tmp / "rollout.jsonl";
  WriteFile(path, Transcript("default", kPlanAnswer));
  struct Case {
    const char* name;
    std::string input;
    bool plans;
  };
  // A non-"Stop" event, or a blank message with no recovery, ends before the id check, so the ids
  // may be absent. In default mode recovery succeeds with an empty plan, so the blank message
  // still delivers nothing and there is no warning.
  const Case cases[] = {
      {"another event, without ids", Input("Done.", "", "Notification", "", ""), true},
      {"the event name is exact", Input("Done.", "", "stop"), false},
      {"an empty message with plan uploads off, without ids", Input(" \n", path, "Stop", "", ""),
       false},
      {"an empty message and no transcript", Input("", "", "Stop", "", ""), true},
      {"an empty message and a turn that is not a plan turn", Input("", path), true},
      {"an event that is only null", "null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Reply> got = Parse(c.input, c.plans);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->deliver);
    EXPECT_EQ(warnings.str(), "");
  }
}

TEST_F(ParseStopTest, RefusedInputs) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The first input is padded with leading spaces to one byte over kMaxHookInputSize. A blank
  // message with a transcript and plans on still needs both ids, because possible recovery keeps
  // the turn a candidate.
  const Case cases[] = {
      {std::string(kMaxHookInputSize + 1 - Input("Done.").size(), ' ') + Input("Done."),
       "Codex hook input exceeds the supported size"},
      {"{", "invalid Codex Stop hook JSON"},
      {R"({"hook_event_name":"Stop","turn_id":7})", "invalid Codex Stop hook JSON"},
      {R"({"hook_event_name":"Stop"} {})", "invalid Codex Stop hook JSON"},
      {Input("Done.", "", "Stop", "sess-1", ""), "Codex Stop hook requires session_id and turn_id"},
      {Input("Done.", "", "Stop", "", "turn-1"), "Codex Stop hook requires session_id and turn_id"},
      {Input("", "/tmp/rollout.jsonl", "Stop", "", ""),
       "Codex Stop hook requires session_id and turn_id"},
      {Input(std::string(kMaxReplySize + 1, 'x')), "reply exceeds Tovelin's 1 MiB upload limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    Result<Reply> got = Parse(c.input, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Padding to exactly kMaxHookInputSize bytes is accepted, and the leading white space does not
// disturb decoding.
TEST_F(ParseStopTest, TheInputMayFillTheLimit) {
  ExpectReply(
      Parse(std::string(kMaxHookInputSize - Input("Done.").size(), ' ') + Input("Done."), true),
      NotifyReply("Done."));
}

TEST_F(ParseStopTest, MemberNamesMatchInAnyCase) {
  Result<Reply> got = Parse(
      R"({"Hook_Event_Name":"Stop","SESSION_ID":"sess-1","Turn_Id":"turn-1","CWD":"/srv/app",)"
      R"("Last_Assistant_Message":"Done."})",
      false);
  ExpectReply(got, NotifyReply("Done."));
}

TEST_F(ParseStopTest, ThePlanReplacesTheReplyOnlyWhenPlanUploadsAreOn) {
  const std::string path = tmp / "rollout.jsonl";
  WriteFile(path, Transcript("plan", kPlanAnswer));
  // With plans on, the recovered plan replaces a supplied message and also fills in an empty one.
  ExpectReply(Parse(Input("Supplied.", path), true), NotifyReply("Plan:\n1. Build\n"));
  ExpectReply(Parse(Input("", path), true), NotifyReply("Plan:\n1. Build\n"));
  ExpectReply(Parse(Input("Supplied.", path), false), NotifyReply("Supplied."));
  EXPECT_EQ(warnings.str(), "");

  // A plan turn whose answer has no proposed_plan block recovers nothing, so the supplied reply
  // stands without a warning.
  WriteFile(path, Transcript("plan", "No plan here.\n"));
  ExpectReply(Parse(Input("Supplied.", path), true), NotifyReply("Supplied."));
  EXPECT_EQ(warnings.str(), "");
}

TEST_F(ParseStopTest, AFailedRecoveryWarnsAndTheSuppliedReplyStands) {
  const std::string path = tmp / "rollout.jsonl";
  WriteFile(path, Transcript("plan", kPlanAnswer));
  const std::string link = tmp / "link.jsonl";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  const std::string broken = tmp / "broken.jsonl";
  WriteFile(broken, Transcript("plan", "<proposed_plan>\nnever closed\n"));
  struct Case {
    std::string transcript;
    std::string reason;
  };
  // A relative name, a symlink to a valid transcript and a directory are each refused as not an
  // accessible regular file. An unclosed proposed_plan block is a separate failure.
  const Case cases[] = {
      {"rollout.jsonl", "transcript is not an accessible regular file"},
      {link, "transcript is not an accessible regular file"},
      {tmp.path(), "transcript is not an accessible regular file"},
      {broken, "incomplete proposed plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transcript);
    ExpectReply(Parse(Input("Supplied.", c.transcript), true), NotifyReply("Supplied."));
    EXPECT_EQ(warnings.str(),
              "Codex plan recovery unavailable: " + c.reason + "; using supplied reply.\n");
  }
  // With nothing supplied there is still nothing to deliver, and no warning output at all.
  Result<Reply> got = ParseStop(Input("", link), "3d", true, nullptr);
  // Null warnings is allowed. Recovery through the link fails quietly, and the blank message
  // leaves nothing to deliver.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->deliver);
}

}  // namespace
}  // namespace tovelin::codex
