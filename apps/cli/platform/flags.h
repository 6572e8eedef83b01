// The command-line flag grammar shared by every command: one or two leading dashes, values
// after "=" or in the next argument, booleans set by bare presence, parsing stops at the first
// non-flag or after "--", and the last of a repeated flag wins. Errors are written to the
// error writer, followed by the usage, and returned; nothing here exits the process.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tovelin::platform {

// Returned when -h, -help, --h or --help asked for the usage; the front end treats it as
// success.
extern const Error ErrHelp;

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(&err) {}

  // Registers a flag; the returned reference stays valid for the FlagSet's lifetime and is
  // filled by Parse.
  std::string& String(const std::string& name, std::string defaultValue, std::string help);
  bool& Bool(const std::string& name, bool defaultValue, std::string help);

  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag appeared on the command line, whatever its value.
  bool WasSet(const std::string& name) const;

  // "Usage of <name>:" followed by each flag in name order.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    bool isBool = false;
    std::string help;
    std::string defaultText;
    std::string stringValue;
    bool boolValue = false;
    bool set = false;
  };

  Error Fail(std::string message);

  std::string name_;
  std::ostream* err_;
  std::map<std::string, Flag> flags_;  // std::map keeps value addresses stable and sorted
  std::vector<std::string> args_;
};

}  // namespace tovelin::platform
