#include "codex/stop.h"

namespace tovelin::codex {
namespace { const Error kTodo = platform::errors::New("not implemented yet"); }
Result<Reply> ParseStop(std::string_view, std::string_view, bool, std::ostream*) { return std::unexpected(kTodo); }
}  // namespace tovelin::codex
