#include "client/reply_delivery.h"

namespace tovelin::client {
using platform::Error;
namespace { const Error kTodo = platform::errors::New("not implemented yet"); }
platform::Result<UploadResponse> SendNotification(const platform::Context&, std::string_view, std::string_view, std::string_view, std::string_view) { return std::unexpected(kTodo); }
Error notificationAuthorizationError(const Error&, std::string_view) { return kTodo; }
}  // namespace tovelin::client
