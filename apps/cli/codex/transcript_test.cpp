/*
 * Tests plan recovery from Codex session transcripts. They cover four areas: renderPlanReply on
 * answer text, recoverPlan on transcript files written into a temporary directory (its path checks
 * and its line size limit included), TranscriptReader splitting lines within a fixed extent, and
 * the two line decoders agreeing line by line. Small helpers build JSONL lines as strings, and
 * table-driven tests run each case under SCOPED_TRACE. Two tests replace a global for a while
 * through testing::Swap: checkTranscriptPath, to replace the file between the check and the read,
 * and validEscapes, to run each escape scanner variant.
 */
#include "codex/transcript.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "codex/transcript_line.h"
#include "platform/json.h"
#include "privatefile/privatefile.h"
#include "testing/testing.h"

namespace tovelin::codex {
namespace {

using platform::json::QuoteString;
using testing::TempDir;
using testing::WriteFile;

// Every recoverPlan call asks for this session and turn; cases use other ids such as "sess-2" or
// "turn-2" to show what does not match.
const char kSession[] = "sess-1";
const char kTurn[] = "turn-1";

// ---- transcript lines ----

std::string Meta(const std::string& id, const std::string& sessionID = "") {
  // Both ids are spliced in unquoted, so callers pass plain ids. With the default, "session_id" is
  // an empty string, and Meta("") names no session at all.
  return R"({"timestamp":"2025-06-01T10:00:00Z","type":"session_meta","payload":{"id":")" + id +
         R"(","session_id":")" + sessionID + R"(","cwd":"/srv/app"}})";
}
// The "settings" member inside collaboration_mode has no field in TranscriptRecord, so only "mode"
// reaches the record.
std::string Context(const std::string& turn, const std::string& mode) {
  return R"({"type":"turn_context","payload":{"turn_id":")" + turn +
         R"(","collaboration_mode":{"mode":")" + mode + R"(","settings":{"model":"m"}}}})";
}
// The cases show that a task_started line of another turn ends the turn being read, and that a
// turn known only from such a line is not found.
std::string Started(const std::string& turn) {
  return R"({"type":"event_msg","payload":{"type":"task_started","turn_id":")" + turn + R"("}})";
}
// The text goes through QuoteString, so line feeds and plan tags survive as JSON escapes; role and
// phase are spliced in raw.
std::string Message(const std::string& role, const std::string& phase, const std::string& text) {
  return R"({"type":"response_item","payload":{"type":"message","role":")" + role +
         R"(","phase":")" + phase + R"(","content":[{"type":"output_text","text":)" +
         QuoteString(text) + "}]}}";
}
// In the cases, only the assistant's final_answer messages are rendered; user and commentary
// messages carrying plan tags are passed over.
std::string Answer(const std::string& text) { return Message("assistant", "final_answer", text); }
// A response_item with no content array, used for bulky lines such as the size-limit test.
std::string ToolOutput(const std::string& output) {
  return R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":)" +
         QuoteString(output) + "}}";
}

// Every line gets its own line feed, so the result ends with one, and an empty entry becomes a
// blank line.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Rendering drops the two tag lines and keeps the others: "Here is the plan.\n" is kept,
// "<proposed_plan>\n" is dropped, "1. Build\n" is kept and the closing tag is dropped, giving
// kRendered.
const std::string kPlanAnswer = "Here is the plan.\n<proposed_plan>\n1. Build\n</proposed_plan>\n";
const std::string kRendered = "Here is the plan.\n1. Build\n";

// ---- renderPlanReply ----

struct RenderCase {
  const char* name;
  std::string answer;
  std::string rendered;  // or the error below
  // Empty means the case must succeed; otherwise this is the exact error message expected.
  std::string error = "";
};

// A worked case: "<oai-mem<oai-mem-citation>1</oai-mem-citation>-citation>2</oai-mem-citation>!"
// loses its inner citation and becomes "<oai-mem-citation>2</oai-mem-citation>!", which is a
// citation again and leaves "!". Text outside the plan is kept when a plan exists, but with no
// plan the result is empty.
TEST(RenderPlanReplyTest, Cases) {
  const RenderCase cases[] = {
      {"tag lines are dropped, every other line kept with its line feed",
       "Intro\n<proposed_plan>\n- one\n- two\n</proposed_plan>\nThanks.\n",
       "Intro\n- one\n- two\nThanks.\n"},
      {"tags alone on a line among blanks", " \t<proposed_plan>  \r\nstep\n  </proposed_plan>\t",
       "step\n"},
      {"a tag after other text is ordinary text",
       "See <proposed_plan>\n<proposed_plan>\nstep\n</proposed_plan> done\n</proposed_plan>\n",
       "See <proposed_plan>\nstep\n</proposed_plan> done\n"},
      {"two plans keep both bodies and the text between",
       "<proposed_plan>\na\n</proposed_plan>\nbetween\n<proposed_plan>\nb\n</proposed_plan>\n",
       "a\nbetween\nb\n"},
      {"no plan", "Just an answer.\n", ""},
      {"a citation vanishes and joins the letters around it",
       "x<oai-mem-citation>src 1</oai-mem-citation>y\n<proposed_plan>\nz\n</proposed_plan>",
       "xy\nz\n"},
      {"a citation may span lines and hide a tag",
       "<proposed_plan>\na<oai-mem-citation>\n</proposed_plan>\n</oai-mem-citation>\n</"
       "proposed_plan>\n",
       "a\n"},
      {"a removal that forms a new opening tag removes that citation too",
       "<oai-mem<oai-mem-citation>1</oai-mem-citation>-citation>2</oai-mem-citation>!\n"
       "<proposed_plan>\nz\n</proposed_plan>\n",
       "!\nz\n"},
      {"a citation closes at the first closing tag",
       "a<oai-mem-citation>1</oai-mem-citation>2</oai-mem-citation>\n<proposed_plan>\nz\n</"
       "proposed_plan>",
       "a2</oai-mem-citation>\nz\n"},
      {"incomplete citation", "a<oai-mem-citation>b\n<proposed_plan>\nz\n</proposed_plan>", "",
       "incomplete citation markup"},
      {"nested plan", "<proposed_plan>\n<proposed_plan>\n</proposed_plan>\n</proposed_plan>\n", "",
       "nested proposed plan"},
      {"closing tag first", "</proposed_plan>\n<proposed_plan>\n", "",
       "unmatched proposed plan closing tag"},
      {"plan never closed", "<proposed_plan>\nstep\n", "", "incomplete proposed plan"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = renderPlanReply(c.answer);
    // A non-empty expected error selects the failure branch, and the message must match exactly.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.rendered);
    }
  }
}

// ---- recoverPlan ----

class RecoverPlanTest : public ::testing::Test {
 protected:
  // Writes the case's transcript to the fixture's file and recovers kTurn of kSession from it.
  Result<std::string> Recover(const std::string& content) {
    WriteFile(path, content);
    return recoverPlan(path, kSession, kTurn);
  }
  TempDir tmp;
  // Declared after tmp so that tmp is already constructed when this initializer uses it.
  std::string path = tmp / "rollout.jsonl";
};

struct RecoverCase {
  const char* name;
  std::string transcript;
  std::string plan;  // or the error below
  std::string error = "";
};

// Trace of the first case: turn-0's answer "old" belongs to another turn. Started(kTurn) and then
// Context(kTurn, "plan") make kTurn a plan turn. The user message, the commentary message and the
// tool output are skipped, and the final answer renders to kRendered. In the other cases, the last
// turn_context of the turn decides the mode and the last final answer is taken, even an empty one.
TEST_F(RecoverPlanTest, Cases) {
  // This one names the session by "id", with session_id left empty.
  const std::string meta = Meta(kSession);
  const RecoverCase cases[] = {
      {"the plan turn's final answer, rendered",
       Lines({meta, Context("turn-0", "default"), Answer("old"), Started(kTurn),
              Context(kTurn, "plan"), Message("user", "", "<proposed_plan>"),
              Message("assistant", "commentary", "<proposed_plan>\nno\n</proposed_plan>"),
              ToolOutput("build ok\n"), Answer(kPlanAnswer)}),
       kRendered},
      {"session named only by session_id",
       Lines({Meta("", kSession), Context(kTurn, "plan"), Answer(kPlanAnswer)}), kRendered},
      {"session_meta naming no session", Lines({Meta(""), Context(kTurn, "plan")}), "",
       "transcript session does not match Stop event"},
      {"another session", Lines({Meta(kSession, "sess-2"), Context(kTurn, "plan")}), "",
       "transcript session does not match Stop event"},
      {"every session_meta is checked",
       Lines({meta, Context(kTurn, "plan"), Answer(kPlanAnswer), Meta("sess-2")}), "",
       "transcript session does not match Stop event"},
      {"reading stops at the next turn",
       Lines({meta, Context(kTurn, "plan"), Answer(kPlanAnswer), Context("turn-2", "plan"),
              Answer("<proposed_plan>\nlater\n</proposed_plan>\n"), "not JSON at all"}),
       kRendered},
      {"a task_started of the next turn also ends it",
       Lines({meta, Context(kTurn, "plan"), Answer(kPlanAnswer), Started("turn-2"),
              Answer("<proposed_plan>\nlater\n</proposed_plan>\n")}),
       kRendered},
      {"the turn's last final answer wins, even an empty one",
       Lines({meta, Context(kTurn, "plan"), Answer(kPlanAnswer), Answer("")}), ""},
      {"a later turn_context of the turn decides the mode",
       Lines({meta, Context(kTurn, "plan"), Context(kTurn, "default"), Answer(kPlanAnswer)}), ""},
      {"a final answer outside the turn is not taken",
       Lines({meta, Answer(kPlanAnswer), Context(kTurn, "plan"), Context("turn-2", "plan"),
              Answer(kPlanAnswer)}),
       ""},
      {"not a plan turn", Lines({meta, Context(kTurn, "default"), Answer(kPlanAnswer)}), ""},
      {"a plan turn without a plan", Lines({meta, Context(kTurn, "plan"), Answer("Done.\n")}), ""},
      {"a turn known only from event_msg", Lines({meta, Started(kTurn), Answer(kPlanAnswer)}), "",
       "matching transcript session and turn not found"},
      {"no session_meta", Lines({Context(kTurn, "plan"), Answer(kPlanAnswer)}), "",
       "matching transcript session and turn not found"},
      {"empty transcript", "", "", "matching transcript session and turn not found"},
      {"member names in any case, CRLF line ends, no final line feed",
       meta + "\r\n" +
           R"({"TYPE":"turn_context","Payload":{"Turn_ID":"turn-1","Collaboration_Mode":{"MODE":"plan"}}})" +
           "\r\n" + Answer(kPlanAnswer),
       kRendered},
      {"blank line inside the turn", Lines({meta, Context(kTurn, "plan"), "", Answer(kPlanAnswer)}),
       "", "invalid transcript JSONL"},
      {"a payload member of the wrong type",
       Lines({meta, Context(kTurn, "plan"),
              R"({"type":"response_item","payload":{"type":"message","content":"text"}})"}),
       "", "invalid transcript record"},
      {"other envelope types are not decoded further",
       Lines({meta, R"({"type":"compacted","payload":{"content":"text"}})", Context(kTurn, "plan"),
              Answer(kPlanAnswer)}),
       kRendered},
      {"a broken citation in the answer",
       Lines({meta, Context(kTurn, "plan"), Answer("<oai-mem-citation>")}), "",
       "incomplete citation markup"},
  };
  // Each case writes over the same fixture file before recovering.
  for (const RecoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = Recover(c.transcript);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.plan);
    }
  }
}

// First proves the file itself recovers, so each refusal below comes from the name or the kind of
// file, not from its content.
TEST_F(RecoverPlanTest, OnlyAnAbsolutePathToAnOwnRegularFileIsRead) {
  WriteFile(path, Lines({Meta(kSession), Context(kTurn, "plan"), Answer(kPlanAnswer)}));
  ASSERT_EQ(*recoverPlan(path, kSession, kTurn), kRendered);

  const std::string link = tmp / "link.jsonl";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  const std::string foreign = tmp / "foreign.jsonl";
  WriteFile(foreign, testing::ReadFile(path));
  // A gid of -1 leaves the group unchanged, so only the owner moves to the other user.
  ASSERT_EQ(chown(foreign.c_str(), testing::OtherUser(), static_cast<gid_t>(-1)), 0);
  const std::string fifo = tmp / "fifo";
  // A FIFO can be named like a transcript but is not a regular file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The relative name would otherwise reach the file.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // A name with a NUL byte names no file, though the text before the NUL names this one.
  const std::string cutShort = path + std::string("\0/absent", 8);
  // Refused names: empty, relative, a symbolic link, a directory, another user's file, a FIFO, an
  // absent file, and a name with a NUL byte inside; each must give the same message.
  for (const std::string& refused : {std::string(), std::string("rollout.jsonl"), link, tmp.path(),
                                     foreign, fifo, tmp / "absent.jsonl", cutShort}) {
    SCOPED_TRACE(refused);
    Result<std::string> got = recoverPlan(refused, kSession, kTurn);
    // The "read: " prefix means an unexpected success can never equal the expected message, and
    // the failure output shows what was read.
    EXPECT_EQ(got ? "read: " + *got : got.error().Message(),
              "transcript is not an accessible regular file");
  }
  // Returns to the saved directory so later tests do not run inside the temporary one; getcwd with
  // a null buffer allocates, hence the free.
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
}

// The real path check passes on the genuine file, then the wrapper deletes it and puts something
// else at the same name before recoverPlan reads it. The expected messages show which step
// refuses: the open for the symbolic link, and the inspection after the open for the FIFO and for
// the other user's file.
TEST_F(RecoverPlanTest, WhatTakesTheFilesPlaceAfterTheCheckIsNotRead) {
  const std::string transcript =
      Lines({Meta(kSession), Context(kTurn, "plan"), Answer(kPlanAnswer)});
  const std::string own = tmp / "own.jsonl";
  WriteFile(own, transcript);
  const struct {
    const char* name;
    std::function<int()> replace;
    std::string error;
  } cases[] = {
      {"a symbolic link to an own transcript", [&] { return symlink(own.c_str(), path.c_str()); },
       "cannot open transcript"},
      // Opening it for reading would wait for a writer that never comes.
      {"a FIFO", [&] { return mkfifo(path.c_str(), 0600); }, "cannot inspect transcript"},
      {"another user's transcript",
       [&] {
         const std::string foreign = tmp / "foreign.jsonl";
         WriteFile(foreign, transcript);
         // Both calls return 0 on success, so the || yields 0 only when both succeed; if chown
         // fails, rename is skipped and the nonzero result fails the EXPECT.
         return chown(foreign.c_str(), testing::OtherUser(), static_cast<gid_t>(-1)) ||
                rename(foreign.c_str(), path.c_str());
       },
       "cannot inspect transcript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten on each pass because the previous case ended by unlinking whatever stood at path.
    WriteFile(path, transcript);
    // racer lives only in the loop body, so each case installs its own wrapper around the check.
    testing::Swap<std::function<Error(const std::string&)>> racer(
        checkTranscriptPath, [&](const std::string& checked) {
          Error err = privatefile::CheckPath(checked, false);
          EXPECT_EQ(unlink(checked.c_str()), 0);
          EXPECT_EQ(c.replace(), 0);
          // Returns the genuine check's verdict, so recoverPlan goes on as though the file had not
          // changed.
          return err;
        });
    Result<std::string> got = recoverPlan(path, kSession, kTurn);
    EXPECT_EQ(got ? "read: " + *got : got.error().Message(), c.error);
    // Removes the replacement, whether a link, a FIFO or a renamed file, so the next case starts
    // with no file at path.
    EXPECT_EQ(unlink(path.c_str()), 0);
  }
}

// ToolOutput("") ends in `""}}`, so inserting at size() - 3 puts the x's between the two quotes of
// "output". Inserting n - 1 - size() of them makes the line n - 1 bytes, and its line feed brings
// it to n.
TEST_F(RecoverPlanTest, ALineMayFillTheLimitButNotExceedIt) {
  // A tool output line of exactly n bytes with its line feed.
  auto sized = [](size_t n) {
    std::string line = ToolOutput("");
    line.insert(line.size() - 3, n - 1 - line.size(), 'x');
    return line;
  };
  const std::string head = Lines({Meta(kSession), Context(kTurn, "plan")});
  const std::string tail = Lines({Answer(kPlanAnswer)});

  // Far past the first buffer, and the whole limit.
  for (size_t n : {size_t{200} << 10, kMaxTranscriptLine}) {
    SCOPED_TRACE(n);
    Result<std::string> got = Recover(head + sized(n) + "\n" + tail);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, kRendered);
  }
  // One byte over the limit must fail, even though the turn's answer follows.
  Result<std::string> got = Recover(head + sized(kMaxTranscriptLine + 1) + "\n" + tail);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "transcript is unreadable or a record exceeds 8 MiB");
}

// ---- TranscriptReader ----

std::vector<std::string> ReadAll(int fd, uint64_t extent) {
  TranscriptReader reader(fd, extent);
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.Next(&line)) lines.emplace_back(line);
  EXPECT_FALSE(reader.err()) << reader.err().Message();
  return lines;
}

// CRLF ends lose their CR, a bare CR inside a line stays ("x\rx"), and the final "last\r" without
// a line feed still comes back as "last". With an extent of 6, only "one\r\n\n" is read, giving
// "one" and ""; with 2, the cut-off "on" is returned as a line.
TEST(TranscriptReaderTest, LinesOfAnyLengthUpToTheExtentGivenAtOpen) {
  TempDir tmp;
  const std::string path = tmp / "t.jsonl";
  const std::string big(300 << 10, 'b');
  const std::string content =
      "one\r\n\n" + big + "\r\nx\rx\n" + std::string(70 << 10, 'c') + "\nlast\r";
  WriteFile(path, content);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // Appended after the size was taken: never read.
  WriteFile(path, content + "\nappended\n");

  EXPECT_EQ(ReadAll(fd, st.st_size),
            (std::vector<std::string>{"one", "", big, "x\rx", std::string(70 << 10, 'c'), "last"}));
  // Rewinds so that each new reader starts at byte 0 of the file.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(ReadAll(fd, 6), (std::vector<std::string>{"one", ""}));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(ReadAll(fd, 2), (std::vector<std::string>{"on"}));
  close(fd);
}

// ---- the two line decoders ----

// A line as the reader hands it over: with readable bytes after it.
struct Padded {
  // Adds kTranscriptLinePadding line feeds, the readable bytes that Decode and DecodeFast require
  // after the line.
  explicit Padded(std::string_view line) : bytes(line) {
    bytes.append(kTranscriptLinePadding, '\n');
  }
  std::string_view line() const {
    // The view excludes the padding, so the decoders see only the line itself while the bytes
    // after it stay readable.
    return std::string_view(bytes).substr(0, bytes.size() - kTranscriptLinePadding);
  }
  std::string bytes;
};

// Nests depth arrays as the payload of an "x" line: 2000 levels decode, 20000 are refused as
// invalid JSONL.
std::string Nested(int depth) {
  return R"({"type":"x","payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

struct LineCase {
  std::string line;
  std::string error;  // empty when the line decodes
};

// Both decoders agree on every line: simdjson never accepts what the rules layer refuses and
// never decodes differently, and whatever it leaves to the rules layer comes out the same.
TEST(TranscriptLineTest, BothDecodersAgree) {
  const std::string jsonl = "invalid transcript JSONL";
  const std::string record = "invalid transcript record";
  // Rows with an empty error show what the rules layer accepts: member names in any case, repeated
  // members, nulls, unknown members, invalid UTF-8, lone surrogates, a leading BOM, out-of-range
  // numbers and deep nesting. "record" rows have a wrongly shaped payload in one of the four
  // types. "jsonl" rows fail in the envelope or the JSON syntax, including empty and blank lines.
  const LineCase cases[] = {
      {Context("t1", "plan"), ""},
      {R"({"TYPE":"turn_context","Payload":{"Turn_Id":"t1","COLLABORATION_MODE":{"Mode":"plan"}}})",
       ""},
      {R"({"type":"Turn_Context","payload":7})", ""},  // the type's value is compared exactly
      {R"({"type":"event_msg","type":"response_item","payload":{"role":"user","ROLE":"assistant"}})",
       ""},
      {R"({"type":"event_msg","payload":{"type":"a"},"payload":{"turn_id":"t"}})", ""},
      {R"({"type":"event_msg","payload":{"type":"task_started"},"payload":null})", ""},
      {R"({"type":"event_msg","type":null,"payload":{}})", ""},
      {R"({"type":"turn_context","payload":{"collaboration_mode":{"mode":"plan"},"collaboration_mode":{}}})",
       ""},
      {R"({"type":"turn_context","payload":{"collaboration_mode":{"mode":"plan"},"collaboration_mode":null}})",
       ""},
      {R"({"type":"response_item","payload":{"type":null,"content":null,"collaboration_mode":null,"id":null}})",
       ""},
      {R"({"type":"response_item","payload":{"content":[null,{"type":"output_text","text":"a","x":[1]}]}})",
       ""},
      {R"({"type":"response_item","payload":{"content":[{"text":"a"}],"content":[{"text":"b"}]}})",
       ""},
      {R"({"type":"response_item","payload":{"content":[{"text":"a\n\"b\"\\ \u00e9 \ud83d\ude00 \/ \u0000"}]}})",
       ""},
      {R"({"\u0074ype":"session_meta","payload":{"i\u0064":"s"}})", ""},
      {R"({"type":"x","payload":{"output":"\ud83d\ude00 \" \\"}})", ""},
      {R"({"type":"compacted","payload":"text"})", ""},
      {R"({"type":"other","payload":{"content":"text","id":1}})", ""},
      {"{\"type\":\"x\",\"payload\":{\"output\":\"\xff\xfe\"}}", ""},
      {"{\"type\":\"response_item\",\"payload\":{\"content\":[{\"text\":\"a\xc3\x28z\xed\xa0\x80\"}"
       "]}}",
       ""},
      {"\xEF\xBB\xBF{\"type\":\"session_meta\",\"payload\":{\"id\":\"s\"}}", ""},
      {R"({"type":"x","payload":{"n":123456789012345678901234567890,"m":-0,"k":1E+2,"f":1e-400}})",
       ""},
      {R"({"type":"x"}  )"
       "\t\r",
       ""},
      {"null", ""},
      {Nested(2000), ""},
      {R"({"type":"session_meta"})", record},
      {R"({"type":"event_msg","payload":null})", record},
      {R"({"type":"turn_context","payload":[]})", record},
      {R"({"type":"response_item","payload":{"content":"text"}})", record},
      {R"({"type":"response_item","payload":{"content":[1]}})", record},
      {R"({"type":"response_item","payload":{"content":[{"text":1}]}})", record},
      {R"({"type":"turn_context","payload":{"collaboration_mode":"plan"}})", record},
      {R"({"type":"turn_context","payload":{"collaboration_mode":{"mode":true}}})", record},
      {R"({"type":"session_meta","payload":{"id":1,"id":"s"}})", record},
      {R"({"type":1,"payload":{}})", jsonl},
      {R"({"type":"x","payload":{"output":"\x"}})", jsonl},
      {R"({"type":"x","payload":{"output":"\ud800"}})", ""},
      {R"({"type":"x","payload":{"output":"\udc00"}})", ""},
      {R"({"type":"x","payload":{"output":"\ud800\u0041"}})", ""},
      {R"({"type":"response_item","payload":{"content":[{"type":"output_text","text":"a\ud83d"}]}})",
       ""},
      {R"({"type":"x","payload":{"output":"\u12"}})", jsonl},
      {R"({"type":"x","payload":{"output":"\u12g4"}})", jsonl},
      {R"({"type":"x","payload":{"output":"tab	inside"}})", jsonl},
      {R"({"type":"x","payload":{"n":1e400}})", jsonl},
      {R"({"type":"x","payload":{"n":01}})", jsonl},
      {R"({"type":"x","payload":{"a":[1,]}})", jsonl},
      {R"({"type":"x","payload":{"a" 1}})", jsonl},
      {R"({"type":"x","payload":{1:2}})", jsonl},
      {R"({"type":"x","payload":tru})", jsonl},
      {R"({"type":"x","payload":nul})", jsonl},
      {R"({"type":"x","payload":[1 2]})", jsonl},
      {R"({"type":"x","payload":1\u0030})", jsonl},
      {R"({"type":"x",})", jsonl},
      {R"({"type":"x"} x)", jsonl},
      {R"({"type":"x"}})", jsonl},
      {R"({"type":"x"}{})", jsonl},
      {R"({"type":"x")", jsonl},
      {R"({"type":"x","payload":"unclosed})", jsonl},
      {R"(["type","x"])", jsonl},
      {R"("session_meta")", jsonl},
      {"", jsonl},
      {" \t", jsonl},
      {Nested(20000), jsonl},
  };
  // One decoder is reused for every case, so no state left by one line may change how the next
  // decodes.
  TranscriptLineDecoder decoder;
  for (const LineCase& c : cases) {
    // The trace is cut to 120 bytes because the deepest nesting case is 40000 bytes long.
    SCOPED_TRACE(c.line.substr(0, 120));
    Padded padded(c.line);
    // The rules decoder takes the line unpadded.
    Result<TranscriptLine> rules = decodeTranscriptLine(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(rules) << rules.error().Message();
    } else {
      ASSERT_FALSE(rules);
      EXPECT_EQ(rules.error().Message(), c.error);
    }
    // DecodeFast may decline any line, but whatever it accepts must be accepted by the rules layer
    // and decoded identically.
    if (std::optional<TranscriptLine> fast = decoder.DecodeFast(padded.line())) {
      ASSERT_TRUE(rules) << "simdjson accepted a line that the rules refuse";
      EXPECT_TRUE(*fast == *rules);
    }
    // The combined path must match the rules layer in both the outcome and the error message.
    Result<TranscriptLine> both = decoder.Decode(padded.line());
    ASSERT_EQ(both.has_value(), rules.has_value());
    if (both) {
      EXPECT_TRUE(*both == *rules);
    } else {
      EXPECT_EQ(both.error().Message(), rules.error().Message());
    }
  }
}

// simdjson leaves the escapes of the strings it skips to a check that works 64 bytes at a time;
// every escape, valid or not, at every place around those blocks, with each variant.
TEST(TranscriptLineTest, EscapesAnywhereAroundTheBlocks) {
  struct Sample {
    std::string text;
    bool loneSurrogate = false;  // read as U+FFFD by the rules layer, never by simdjson
  };
  const Sample samples[] = {
      {R"(\n)"},
      {R"(\\)"},
      {R"(\\\")"},
      {R"(\/\b\f\r\t)"},
      {R"(\u00e9)"},
      {R"(\uD83D\uDE00)"},
      {R"(\ud83d\ude00\u0041)"},
      {R"(\\u12)"},
      {R"(\x)"},
      {R"(\\\x)"},
      {R"(\u12)"},
      {R"(\u12g4)"},
      {R"(\ud83d)", true},
      {R"(\ude00)", true},
      {R"(\ud83d\u0041)", true},
      {R"(\ud83d\\ude00)", true},
      {R"(\U0041)"},
  };
  // Runs the baseline scanner and the widest variant in turn by installing each in validEscapes,
  // the scanner DecodeFast consults.
  for (auto scanner : {validEscapesBaseline, validEscapes}) {
    testing::Swap<bool (*)(std::string_view)> use(validEscapes, scanner);
    // A fresh decoder for each scanner.
    TranscriptLineDecoder decoder;
    for (const Sample& sample : samples) {
      // The prefix `{"type":"x","payload":"` is 23 bytes, so shifts 0 to 130 start the escape at
      // bytes 23 to 153, across the 64 and 128 block boundaries. The shift % 5 trailing z's vary
      // what follows it.
      for (size_t shift = 0; shift <= 130; ++shift) {
        std::string line = R"({"type":"x","payload":")" + std::string(shift, 'a') + sample.text +
                           std::string(shift % 5, 'z') + R"("})";
        SCOPED_TRACE(line);
        Padded padded(line);
        ASSERT_EQ(decoder.DecodeFast(padded.line()).has_value(),
                  decodeTranscriptLine(line).has_value() && !sample.loneSurrogate);
      }
    }
  }
}

// Without this test, a fast path that declined every line would still pass the agreement tests;
// typical lines, including a 1 MiB tool output with escapes and non-ASCII text, must decode on the
// fast path.
TEST(TranscriptLineTest, OrdinaryLinesTakeTheFastPath) {
  TranscriptLineDecoder decoder;
  for (const std::string& line :
       {Meta(kSession), Context(kTurn, "plan"), Started(kTurn), Answer(kPlanAnswer),
        ToolOutput(std::string(1 << 20, 'o') + "\n\t\"quoted\" \\ é"),
        std::string(R"({"type":"x"})")}) {
    SCOPED_TRACE(line.substr(0, 120));
    Padded padded(line);
    std::optional<TranscriptLine> fast = decoder.DecodeFast(padded.line());
    ASSERT_TRUE(fast.has_value());
    EXPECT_TRUE(*fast == *decodeTranscriptLine(line));
  }
}

}  // namespace
}  // namespace tovelin::codex
