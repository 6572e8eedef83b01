// The flag grammar: any argument list either fails or leaves values and operands that, written
// again as "-name=value" flags before "--", parse to the same values and operands.
#include <sstream>

#include "fuzz.h"
#include "platform/flags.h"

using tovelin::platform::FlagSet;

namespace {

// The four flags' values plus operands; the defaulted == lets a reparse be compared with the first
// parse in one check.
struct Parsed {
  std::string ttl, title;
  bool json = false, open = true;
  std::vector<std::string> operands;
  bool operator==(const Parsed&) const = default;
};

// A new FlagSet per call, so values and WasSet never carry over between parses; the references
// from String and Bool are read only after Parse. A non-null set receives the explicitly given
// flag names in a fixed order.
tovelin::platform::Error Parse(const std::vector<std::string>& args, Parsed& out,
                               std::vector<std::string>* set) {
  std::ostringstream err;
  FlagSet flags("send", err);
  std::string& ttl = flags.String("ttl", "1d", "retention");
  std::string& title = flags.String("title", "", "the title\non two lines");
  bool& json = flags.Bool("json", false, "JSON output");
  bool& open = flags.Bool("open", true, "open the document");
  tovelin::platform::Error result = flags.Parse(args);
  out = {ttl, title, json, open, flags.Args()};
  if (set != nullptr) {
    for (const char* name : {"ttl", "title", "json", "open"}) {
      if (flags.WasSet(name)) set->push_back(name);
    }
  }
  // A failure always explains itself with the usage.
  if (result) FUZZ_CHECK(err.str().find("Usage of send:") != std::string::npos);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = tovelin::fuzz::Pieces(data, size);
  // Pieces turns empty input into one empty string; clearing makes it an empty argument list
  // instead.
  if (size == 0) args.clear();

  Parsed first;
  std::vector<std::string> set;
  if (Parse(args, first, &set)) return 0;
  FUZZ_CHECK(first.operands.size() <= args.size());
  // Operands must be a suffix of the arguments, compared from the back.
  FUZZ_CHECK(std::equal(first.operands.rbegin(), first.operands.rend(), args.rbegin()));

  // Only flags that were set are written, so the rest keep their defaults; the spellings mix one
  // and two dashes and "1", "F", "=false" forms, and "--" keeps operands beginning with "-" as
  // operands.
  std::vector<std::string> again;
  for (const std::string& name : set) {
    if (name == "ttl") again.push_back("-ttl=" + first.ttl);
    if (name == "title") again.push_back("--title=" + first.title);
    if (name == "json") again.push_back(first.json ? "-json" : "-json=false");
    if (name == "open") again.push_back(first.open ? "--open=1" : "--open=F");
  }
  again.push_back("--");
  again.insert(again.end(), first.operands.begin(), first.operands.end());
  Parsed second;
  FUZZ_CHECK(!Parse(again, second, nullptr));
  FUZZ_CHECK(second == first);
  return 0;
}
