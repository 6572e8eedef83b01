// The whole stand-in service on one loopback address: the authorization server, the document
// API and pages, the test controls and the catch-all, on one cpp-httplib server. main runs
// one; the tests run one in-process on port 0.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/errors.h"
#include "sandbox/auth_server.h"
#include "sandbox/document_service.h"
#include "sandbox/document_store.h"
#include "sandbox/script.h"

namespace tovelin::sandbox {

// Receives one line per request: method, path without query, status.
using RequestLog = std::function<void(std::string_view line)>;

class Sandbox {
 public:
  // Opens the data directory, binds options.listen (port 0 picks a free one) and sets
  // everything up; nothing is served until Serve. A binding error reads "listen ADDRESS:
  // <the system's reason>", such as "address already in use". Serve must have returned before
  // the Sandbox is destroyed, which removes a temporary data directory.
  static platform::Result<std::unique_ptr<Sandbox>> Listen(Options options, RequestLog log = {});

  // The bound address, real port included.
  const ListenAddress& address() const { return address_; }
  // Where the documents are, and whether the directory goes with the Sandbox.
  const std::string& DataDir() const { return store_->dir(); }
  bool TemporaryData() const { return store_->temporary(); }

  // Serves until Stop; returns at once when Stop came first.
  void Serve();
  // Ends Serve and every scripted delay in progress; from any thread, at any time, repeatedly.
  void Stop();

 private:
  Sandbox(std::unique_ptr<httplib::Server> server, std::unique_ptr<DocumentStore> store,
          Options options);

  std::unique_ptr<httplib::Server> server_;
  ListenAddress address_;
  Script script_;
  std::unique_ptr<DocumentStore> store_;
  AuthServer auth_;
  DocumentService documents_;

  std::mutex mu_;
  bool serving_ = false;
  bool stopping_ = false;
  bool served_ = false;  // Serve's accept loop has ended
};

}  // namespace tovelin::sandbox
