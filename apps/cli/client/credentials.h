// Session tokens at rest: the credential entry of the settings' store.
#pragma once

#include "client/config.h"

namespace tovelin::client {

// Fills the record's token fields from its credential store; a missing entry leaves them.
Error loadCredentials(Config& cfg);
// Stores the record's tokens, or deletes its entry when it holds none.
Error saveCredentials(const Config& cfg);

}  // namespace tovelin::client
