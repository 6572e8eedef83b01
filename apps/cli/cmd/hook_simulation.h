// A local run of the whole Stop path on a synthetic plan-mode transcript, without Codex and
// without the network: the real Stop parser, transcript reader, renderer and key derivation.
#pragma once
#include <string>

#include "codex/notification.h"
#include "platform/errors.h"

namespace tovelin::cli {

// The reply the Stop hook would deliver, checked against the expected rendering; the
// transcript file is removed on every way out.
platform::Result<codex::Reply> simulateCodexHook(const std::string& ttl, bool uploadPlans);

}  // namespace tovelin::cli
