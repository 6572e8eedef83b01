// The documents of the sandbox's one account, in a directory of owner-only files (privatefile):
// "<id>.data" holds the content byte for byte and "<id>.json" its record, written in that
// order, so that a record always has its content and a crash leaves at worst a stray content
// file, cleared at the next start. A document lives until its expiry by the caller's clock;
// an expired one is treated as gone and its files are removed at the next operation.
//
// Idempotency keys are per account and live as long as their document: a key is answered from
// its document while that lives, and is free again once the document has expired or the
// account was deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace tovelin::sandbox {

using SystemTime = std::chrono::system_clock::time_point;

// What identifies one request of an upload attempt, for telling a retry from a different
// request under the same key.
struct RequestFingerprint {
  std::string contentType;  // the Content-Type header, surrounding white space trimmed
  std::string bodySha256;   // lower-case hexadecimal
};

struct NewDocument {
  std::string title;        // as stored: trimmed, never empty
  std::string contentType;  // the type it is served with
  std::string content;
  int64_t ttlSeconds = 0;
};

struct Document {
  std::string id;
  std::string idempotencyKey;
  RequestFingerprint request;
  std::string title;
  std::string contentType;
  int64_t bytes = 0;
  int64_t ttlSeconds = 0;
  SystemTime createdAt;  // whole seconds
  SystemTime expiresAt;
  uint64_t serial = 0;  // creation order, which whole seconds cannot tell
};

class DocumentStore {
 public:
  // Opens dir, creating it (0700) when missing, and loads the documents in it; a record that
  // cannot be read is an error. With dir empty, a fresh directory under $TMPDIR (or /tmp)
  // that is removed with the store.
  static platform::Result<std::unique_ptr<DocumentStore>> Open(const std::string& dir,
                                                               SystemTime now);
  ~DocumentStore();
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;

  const std::string& dir() const { return dir_; }
  bool temporary() const { return temporary_; }

  enum class Outcome {
    kCreated,    // the key was new: the document is stored
    kReplayed,   // the key's live document came from the same request
    kKeyReused,  // the key's live document came from a different request
  };
  // With the key's live document (kReplayed, kKeyReused) or the new one (kCreated). Fails only
  // when the files cannot be written, in which case nothing is stored.
  platform::Result<std::pair<Outcome, Document>> Create(const std::string& key,
                                                        const RequestFingerprint& request,
                                                        NewDocument document, SystemTime now);

  // The live document and its content; nullopt when unknown or expired. Fails when a live
  // document's content cannot be read.
  platform::Result<std::optional<std::pair<Document, std::string>>> Fetch(const std::string& id,
                                                                          SystemTime now);

  // Every live document, newest first.
  std::vector<Document> List(SystemTime now);

  // Removes every document; the first failure to remove a file, if any.
  platform::Error Clear();

 private:
  DocumentStore(std::string dir, bool temporary) : dir_(std::move(dir)), temporary_(temporary) {}
  platform::Error load(SystemTime now);
  // With mu_ held.
  void purgeExpired(SystemTime now);
  platform::Error remove(const Document& document);
  std::string path(const std::string& id, const char* suffix) const;

  const std::string dir_;
  const bool temporary_;

  std::mutex mu_;
  uint64_t nextSerial_ = 1;
  std::map<std::string, Document> documents_;  // by id
  std::map<std::string, std::string> keys_;    // idempotency key to id
};

}  // namespace tovelin::sandbox
