/*
 * Tests the flag grammar through a send-like FlagSet with one string and one boolean flag: a table
 * of accepted forms, each error's message and diagnostics, the help words, and the usage layout
 * with defaults.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tovelin::platform {
namespace {

// Everything one parse produces, copied out so that the FlagSet and its stream can end with
// ParseSend.
struct Parsed {
  Error err;
  std::string title;
  bool stdinFlag = false;
  bool stdinSet = false;
  std::vector<std::string> rest;
  std::string diagnostics;
};

Parsed ParseSend(std::vector<std::string> args) {
  std::ostringstream err;
  FlagSet flags("send", err);
  std::string& title = flags.String("title", "", "Document title");
  bool& stdinFlag = flags.Bool("stdin", false, "Read from standard input");
  Parsed p;
  p.err = flags.Parse(args);
  // Read through the references that String and Bool returned, after Parse filled them.
  p.title = title;
  p.stdinFlag = stdinFlag;
  p.stdinSet = flags.WasSet("stdin");
  p.rest = flags.Args();
  p.diagnostics = err.str();
  return p;
}

TEST(Flags, Grammar) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string title;
    bool stdinFlag;
    V rest;
    bool stdinSet;  // given at all, whatever its value
  };
  // Each row gives the arguments, then the expected title, stdin value, remaining arguments and
  // whether stdin appeared; for example {"--stdin", "--", "--title", "x"} sets stdin, drops "--"
  // and leaves the rest unparsed.
  const Case cases[] = {
      {{"-title", "a"}, "a", false, {}, false},
      {{"--title=b"}, "b", false, {}, false},
      {{"--title="}, "", false, {}, false},
      {{"--title", "-x"}, "-x", false, {}, false},  // a value may begin with a dash
      {{"-stdin", "--title", "a", "--title", "z"}, "z", true, {}, true},
      {{"--stdin=false"}, "", false, {}, true},
      {{"--stdin=T"}, "", true, {}, true},
      {{"--stdin", "false"}, "", true, {"false"}, true},  // booleans take values only after "="
      {{"word", "--stdin"}, "", false, {"word", "--stdin"}, false},
      {{"-", "--stdin"}, "", false, {"-", "--stdin"}, false},
      {{"--stdin", "--", "--title", "x"}, "", true, {"--title", "x"}, true},
  };
  for (const Case& c : cases) {
    Parsed p = ParseSend(c.args);
    ASSERT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.stdinFlag, c.stdinFlag);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.stdinSet, c.stdinSet);
  }
}

// Flags print in name order, so stdin comes before title; neither shows a default because one is
// empty and the other false.
const char kSendUsage[] =
    "Usage of send:\n"
    "  -stdin\n    \tRead from standard input\n"
    "  -title string\n    \tDocument title\n";

TEST(Flags, ErrorsAreWrittenThenUsageThenReturned) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--title"}, "flag needs an argument: -title"},
      {{"--stdin=maybe"}, "invalid boolean value \"maybe\" for -stdin: parse error"},
      {{"---title"}, "bad flag syntax: ---title"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, message] : cases) {
    Parsed p = ParseSend(args);
    EXPECT_EQ(p.err.Message(), message);
    // The diagnostic stream holds the message, a newline, then the full usage.
    EXPECT_EQ(p.diagnostics, message + "\n" + kSendUsage);
  }
}

TEST(Flags, HelpWordsPrintUsageAndReturnHelp) {
  for (const char* word : {"-h", "-help", "--h", "--help"}) {
    // The unknown "--nope" after the help word is never reached, because help stops parsing, so no
    // error message precedes the usage.
    Parsed p = ParseSend({word, "--nope"});
    EXPECT_TRUE(errors::Is(p.err, ErrHelp)) << word;
    EXPECT_EQ(p.diagnostics, kSendUsage);
  }
}

TEST(Flags, UsageShowsDefaults) {
  std::ostringstream err, out;
  FlagSet flags("hooks codex install", err);
  flags.String("ttl", "3d", "Retention");
  flags.Bool("upload-plans", true, "Upload plans");
  // A false boolean gets no default note, a true one does, and a string default is quoted.
  flags.Bool("open", false, "Open it");
  flags.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of hooks codex install:\n"
            "  -open\n    \tOpen it\n"
            "  -ttl string\n    \tRetention (default \"3d\")\n"
            "  -upload-plans\n    \tUpload plans (default true)\n");
}

}  // namespace
}  // namespace tovelin::platform
