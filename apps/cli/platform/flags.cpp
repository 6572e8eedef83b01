/*
 * Registers flags in a name-sorted map and parses argument lists against it. String and Bool must
 * run before Parse, which fills the registered values, marks them set and keeps the unparsed rest
 * for Args. Every parse failure goes through Fail, which writes the message and then the usage to
 * the error stream before returning it; help words print usage and return ErrHelp unless a flag of
 * that name was registered.
 */
#include "platform/flags.h"

#include "platform/text.h"

namespace tovelin::platform {

const Error ErrHelp = errors::New("flag: help requested");

namespace {

// The accepted spellings of a boolean value.
bool ParseBool(const std::string& s, bool& out) {
  // Only these six spellings each way are accepted; "yes" or "TrUe" is rejected.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // Comma expression: stores the value, then reports success.
    if (s == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

std::string& FlagSet::String(const std::string& name, std::string defaultValue, std::string help) {
  // operator[] creates the entry or reuses one of the same name, so registering a name twice
  // overwrites its type, help and default.
  Flag& f = flags_[name];
  f.isBool = false;
  f.help = std::move(help);
  f.defaultText = defaultValue;
  f.stringValue = std::move(defaultValue);
  return f.stringValue;
}

bool& FlagSet::Bool(const std::string& name, bool defaultValue, std::string help) {
  Flag& f = flags_[name];
  f.isBool = true;
  f.help = std::move(help);
  f.defaultText = defaultValue ? "true" : "false";
  f.boolValue = defaultValue;
  return f.boolValue;
}

Error FlagSet::Fail(std::string message) {
  *err_ << message << "\n";
  PrintUsage(*err_);
  return errors::New(std::move(message));
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any word without a leading dash ends the flags and stays in Args.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects forms such as "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits: "--title=a=b" gives name title and value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help words are checked only after the lookup misses, so a registered flag named h or help
      // parses normally.
      if (name == "help" || name == "h") {
        PrintUsage(*err_);
        return ErrHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    f.set = true;
    if (f.isBool) {
      // A bare boolean means true; in "--stdin false" the word "false" is the next argument and
      // ends the flags.
      if (!hasValue) {
        f.boolValue = true;
      } else if (!ParseBool(value, f.boolValue)) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return Fail("flag needs an argument: -" + name);
      // Takes the next argument whatever it looks like, so "--title -x" sets "-x".
      value = args[i++];
    }
    // Overwrites any earlier value, so the last repetition wins.
    f.stringValue = value;
  }
  // i points at the first non-flag, or just past "--".
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

bool FlagSet::WasSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    out << "  -" << name;
    if (!f.isBool) out << " string";
    out << "\n    \t";
    for (char c : f.help) {
      out << c;
      // Indents each continuation line of multi-line help to the same column.
      if (c == '\n') out << "    \t";
    }
    if (f.isBool) {
      // A false boolean default is not shown.
      if (f.defaultText != "false") out << " (default " << f.defaultText << ")";
    } else if (!f.defaultText.empty()) {
      out << " (default " << Quote(f.defaultText) << ")";
    }
    out << "\n";
  }
}

}  // namespace tovelin::platform
