#include "client/credentials.h"

namespace tovelin::client {

// Token storage arrives with the credential stores; until then no session is ever stored.
Error loadCredentials(Config&) { return Error(); }
Error saveCredentials(const Config&) {
  return platform::errors::New("credential storage is not available in this build");
}

}  // namespace tovelin::client
