// The service side of documents: the document API (POST ORIGIN/api/documents), a document at
// ORIGIN/d/<id>, the library at ORIGIN/library, and the test controls that look at the
// documents and delete the account.
//
// An upload needs a live bearer access token from the authorization server and an
// Idempotency-Key of 1 to 255 visible ASCII characters. A new key stores the document and
// answers 201; the same key with the same request (content type and body bytes) answers 200
// with the same document, storing nothing; the same key with another request answers 422
// idempotency_key_reused. Every answer is JSON: the document's
// {"id", "title", "createdAt", "expiresAt", "ttlSeconds", "documentUrl", "libraryUrl"}, or a
// refusal {"code", "message"} (document_request.h).
#pragma once

#include <httplib.h>

#include <functional>
#include <shared_mutex>
#include <string>

#include "sandbox/auth_server.h"
#include "sandbox/document_store.h"
#include "sandbox/listen_address.h"
#include "sandbox/reply.h"
#include "sandbox/routes.h"

namespace tovelin::sandbox {

inline constexpr const char* kDocumentsPath = "/api/documents";

class DocumentService {
 public:
  // Both must outlive this object.
  DocumentService(const Options& options, AuthServer& auth, DocumentStore& store);

  // The API and the pages. The server must stop before this object goes.
  void Register(Routes& routes);
  // GET /_sandbox/documents (every live document, for counting per key) and
  // POST /_sandbox/account/delete, under the rule of control.h.
  void RegisterControls(httplib::Server& server, const ListenAddress& listen);

  // Every document and token goes; a token issued before then is answered account_deleted.
  platform::Error DeleteAccount();

 private:
  Reply upload(const httplib::Request& req);
  Reply document(const httplib::Request& req);
  Reply library(const httplib::Request& req);
  Reply documentAnswer(int status, const Document& document) const;
  std::string documentURL(const Document& document) const;

  const std::string origin_;
  const std::function<SystemTime()> now_;
  AuthServer& auth_;
  DocumentStore& store_;
  // Held shared by an upload from its token check to its stored document, and exclusively
  // by the account's deletion, so that no upload slips in between the two.
  std::shared_mutex account_;
};

}  // namespace tovelin::sandbox
