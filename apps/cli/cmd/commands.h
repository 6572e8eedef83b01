// Process entry, dispatch and the command handlers. Every handler takes the arguments after
// its command word and the two writers: results and requested usage go to `out`, usage after
// a usage error and the flag parser's diagnostics to `err`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tovelin::cli {

using Args = std::vector<std::string>;
using platform::Error;

Error run(const Args& args, std::ostream& out, std::ostream& err);
Error runCommand(const Args& args, std::ostream& out, std::ostream& err);
void printUsage(std::ostream& w);
void printVersion(std::ostream& w);

Error runAuth(const Args& rest, std::ostream& out, std::ostream& err);
Error runLogin(const Args& rest, std::ostream& out, std::ostream& err);
Error runLogout(const Args& rest, std::ostream& out, std::ostream& err);
Error runConfig(const Args& rest, std::ostream& out, std::ostream& err);
Error runDoctor(const Args& rest, std::ostream& out, std::ostream& err);
Error runSend(const Args& rest, std::ostream& out, std::ostream& err);
Error runHooks(const Args& rest, std::ostream& out, std::ostream& err);

Error printAuthStatus(std::ostream& w);
void printAuthUsage(std::ostream& w);

}  // namespace tovelin::cli
