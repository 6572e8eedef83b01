// The rule every test control under /_sandbox/ obeys: it only listens to this machine. The peer
// must be a loopback address and the Host header must name the listen address exactly, so
// that a web page cannot reach a control through a rebound DNS name.
#pragma once

#include <httplib.h>

#include <string>

#include "sandbox/listen_address.h"
#include "sandbox/reply.h"

namespace tovelin::sandbox {

inline constexpr const char* kControlPrefix = "/_sandbox/";

bool ControlAllowed(const httplib::Request& req, const ListenAddress& listen);

// The plain-text refusal of a control request from elsewhere, and other short control answers.
Reply ControlText(int status, std::string text);

}  // namespace tovelin::sandbox
