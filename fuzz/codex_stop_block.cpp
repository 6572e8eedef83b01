// The Stop block for any command without a marker in it: appended to any config.toml without
// one, it comes off again leaving the original bytes, and where the whole file parses, Codex
// finds our command as the last Stop hook, each argument single-quoted for its shell.
#include <toml++/toml.h>

#include "codex/install.h"
#include "fuzz.h"

namespace codex = tovelin::codex;

namespace {

std::string ShellQuoted(const std::vector<std::string>& command) {
  std::string out;
  for (const std::string& arg : command) {
    if (!out.empty()) out += ' ';
    out += '\'';
    for (char c : arg) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    out += '\'';
  }
  return out;
}

}  // namespace

// Pieces: config.toml, then the command's arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces = tovelin::fuzz::Pieces(data, size);
  const std::string& content = pieces[0];
  std::vector<std::string> command(pieces.begin() + 1, pieces.end());

  tovelin::platform::Result<std::string> block = codex::stopRegistration(command);
  bool marked = false;
  for (const std::string& arg : command) {
    marked = marked || arg.find(codex::kStopBeginMarker) != std::string::npos ||
             arg.find(codex::kStopEndMarker) != std::string::npos;
  }
  // A command holding a marker has no block, so nothing can be installed or removed for it.
  FUZZ_CHECK(block.has_value() == !marked);
  if (!block) {
    FUZZ_CHECK(!codex::removeStop(content, command).has_value());
    return 0;
  }
  FUZZ_CHECK(block->starts_with("\n") && block->ends_with("\n"));
  if (content.find(codex::kStopBeginMarker) != std::string::npos) {
    (void)codex::removeStop(content, command);
    return 0;
  }
  std::string installed = content + *block;
  tovelin::platform::Result<std::string> removed = codex::removeStop(installed, command);
  FUZZ_CHECK(removed.has_value());
  FUZZ_CHECK(*removed == content);

  toml::table doc;
  try {
    doc = toml::parse(installed);
  } catch (const toml::parse_error&) {
    return 0;
  }
  const toml::array* stops = doc["hooks"]["Stop"].as_array();
  FUZZ_CHECK(stops != nullptr && !stops->empty());
  FUZZ_CHECK(stops->back().is_table());
  const toml::node* hook = stops->back().as_table()->get("hooks");
  FUZZ_CHECK(hook != nullptr && hook->is_array() && hook->as_array()->size() == 1);
  const toml::table* entry = hook->as_array()->front().as_table();
  FUZZ_CHECK(entry != nullptr);
  FUZZ_CHECK(entry->get("command") != nullptr && entry->get("command")->is_string());
  FUZZ_CHECK(entry->get("command")->as_string()->get() == ShellQuoted(command));
  return 0;
}
