#include "cmd/commands.h"

namespace tovelin::cli {
Error runHooks(const Args&, std::ostream&, std::ostream&) { return ErrNotImplemented; }
}  // namespace tovelin::cli
