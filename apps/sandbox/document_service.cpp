/*
 * Serves document uploads, document pages and the library over the shared Routes, with an
 * AuthServer checking tokens and a DocumentStore keeping documents. upload runs its checks in a
 * fixed order: bearer token, Idempotency-Key, raw size, then body parsing. Only after all of them
 * does it ask the store to create or replay, and every failure becomes a JSON refusal. document,
 * library and the listing control read the store with the time from now_, so expiry applies on
 * each read. DeleteAccount and upload meet on the account_ lock.
 */
#include "sandbox/document_service.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/digest.h"
#include "platform/json.h"
#include "platform/media_type.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "sandbox/control.h"
#include "sandbox/document_request.h"
#include "sandbox/pages.h"

namespace tovelin::sandbox {

namespace json = platform::json;

namespace {

// This is the upper end of the key length rule; the refusal message repeats it as 255.
constexpr size_t kMaxKeyLength = 255;

// FormatRFC3339 is always handed microsecond precision, whatever the tick of SystemTime.
std::string formatTime(SystemTime t) {
  return platform::FormatRFC3339(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

// The token of "Bearer <token>" (the scheme in any letter case), or "".
std::string bearerToken(std::string_view header) {
  // The scheme must be followed by at least one space, and extra spaces before the token are
  // skipped. A space inside or after the token rejects the whole header. For example, "bEaReR
  // abc" gives "abc", while "Bearer", "Bearer " and "Bearer a b" all give "".
  constexpr std::string_view kScheme = "bearer";
  if (header.size() <= kScheme.size() ||
      !platform::EqualFoldASCII(header.substr(0, kScheme.size()), kScheme) ||
      header[kScheme.size()] != ' ') {
    return "";
  }
  std::string_view token = header.substr(kScheme.size());
  // std::min keeps remove_prefix in range when the rest is all spaces. In that case
  // find_first_not_of returns npos, and the whole rest is dropped.
  token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
  return token.find(' ') == std::string_view::npos ? std::string(token) : "";
}

// Each byte must lie in 0x21 to 0x7E. A space, a control byte or any byte of a multi-byte UTF-8
// character fails that test whether char is signed or not.
bool validKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  for (char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// A 401 refusal also carries WWW-Authenticate: Bearer next to the JSON body.
Reply unauthorized(const std::string& code, const std::string& message) {
  Reply reply = ErrorReply(APIError{401, code, message});
  reply.headers.emplace_back("WWW-Authenticate", "Bearer");
  return reply;
}

// Whether the Accept header names text/html with a weight above zero: a browser asking.
bool acceptsHTML(std::string_view accept) {
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    auto media = platform::ParseMediaType(range);
    if (!media || media->type != "text/html") continue;
    auto q = media->params.find("q");
    if (q == media->params.end() || q->second.find_first_not_of("0.") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

DocumentService::DocumentService(const Options& options, AuthServer& auth, DocumentStore& store)
    : origin_(options.listen.Origin()), now_(options.now), auth_(auth), store_(store) {}

// The document handler takes whatever follows "/d/" in the path as the id.
void DocumentService::Register(Routes& routes) {
  routes.Post(kDocumentsPath, [this](const httplib::Request& req) { return upload(req); })
      .GetBelow("/d/", [this](const httplib::Request& req) { return document(req); })
      .Get("/library", [this](const httplib::Request& req) { return library(req); });
}

std::string DocumentService::documentURL(const Document& document) const {
  return origin_ + "/d/" + document.id;
}

// A new document (201) and a replay (200) are both written here. A replay therefore answers with
// the same bytes as the first answer for the same stored document. The tests check this member
// order.
Reply DocumentService::documentAnswer(int status, const Document& document) const {
  json::Writer w;
  w.BeginObject()
      .Member("id", document.id)
      .Member("title", document.title)
      .Member("createdAt", formatTime(document.createdAt))
      .Member("expiresAt", formatTime(document.expiresAt))
      .Key("ttlSeconds")
      .Int(document.ttlSeconds)
      .Member("documentUrl", documentURL(document))
      .Member("libraryUrl", origin_ + "/library")
      .EndObject();
  return Reply{status, {{"Cache-Control", "no-store"}}, "application/json", w.str()};
}

Reply DocumentService::upload(const httplib::Request& req) {
  // The lock is taken before the token check and held until the store returns, so DeleteAccount's
  // exclusive lock waits for this upload.
  std::shared_lock account(account_);
  std::string token = bearerToken(req.get_header_value("Authorization"));
  // An empty token never reaches the auth server; it is treated as unknown.
  switch (token.empty() ? AuthServer::Access::kUnknown : auth_.CheckAccess(token)) {
    case AuthServer::Access::kLive:
      break;
    case AuthServer::Access::kUnknown:
      return unauthorized("unauthorized", "a live bearer access token is required");
    case AuthServer::Access::kAccountDeleted:
      return unauthorized("account_deleted", "the account has been deleted");
  }
  std::string key = req.get_header_value("Idempotency-Key");
  if (!validKey(key)) {
    return ErrorReply(APIError{400, "invalid_request",
                               "Idempotency-Key must be 1 to 255 visible ASCII characters"});
  }
  // A chunked body escapes the server's own limit on the announced length.
  if (req.body.size() > kMaxRequestBytes) {
    return ErrorReply(APIError{413, "document_too_large", "the request body exceeds 8 MiB"});
  }
  // The trimmed type is both parsed and fingerprinted. So "application/json" and
  // "application/json; charset=utf-8" count as different requests under one key.
  std::string contentType(platform::TrimSpace(req.get_header_value("Content-Type")));
  auto document = ReadDocumentRequest(contentType, req.body);
  if (!document) return ErrorReply(document.error());

  // The fingerprint covers the raw body's SHA-256, not the parsed document. Adding a single
  // trailing space to the same JSON therefore gives a different request.
  auto stored = store_.Create(key, RequestFingerprint{contentType, platform::Sha256Hex(req.body)},
                              std::move(*document), now_());
  // A failure inside the store becomes a 500 that carries the store's message.
  if (!stored) return ErrorReply(APIError{500, "internal_error", stored.error().Message()});
  switch (stored->first) {
    case DocumentStore::Outcome::kCreated:
      return documentAnswer(201, stored->second);
    case DocumentStore::Outcome::kReplayed:
      return documentAnswer(200, stored->second);
    case DocumentStore::Outcome::kKeyReused:
      // kKeyReused leaves the switch and falls through to the 422 below.
      break;
  }
  return ErrorReply(APIError{422, "idempotency_key_reused",
                             "the Idempotency-Key was used for a different request"});
}

Reply DocumentService::document(const httplib::Request& req) {
  // The id may be empty; the store alone decides whether it exists.
  std::string id = req.path.substr(std::string_view("/d/").size());
  auto found = store_.Fetch(id, now_());
  // found holds an error when reading fails, and an empty optional when there is no live document.
  // Expired documents therefore also answer 404.
  if (!found) return TextPage(500, "The document cannot be read.");
  if (!*found) return TextPage(404, "No such document; it may have expired.");
  auto& [document, content] = **found;
  // Only text documents can become a page. Images always go out as bytes, whatever Accept says.
  bool text = document.contentType.starts_with("text/");
  Reply reply = text && acceptsHTML(req.get_header_value("Accept"))
                    ? DocumentPage(document.title, content)
                    : DocumentBytes(document.contentType, std::move(content));
  // The same URL answers a browser with a page and a program with the bytes.
  if (text) reply.headers.emplace_back("Vary", "Accept");
  return reply;
}

// The entries keep the order that List returns.
Reply DocumentService::library(const httplib::Request&) {
  std::vector<LibraryEntry> entries;
  for (const Document& d : store_.List(now_())) {
    entries.push_back(LibraryEntry{d.title, documentURL(d), formatTime(d.expiresAt)});
  }
  return LibraryPage(entries);
}

// Tokens go first, then the store is cleared, and the store's error is what the caller gets back.
platform::Error DocumentService::DeleteAccount() {
  std::unique_lock account(account_);
  auth_.DeleteAccount();
  return store_.Clear();
}

// listen is captured by value, so each request is checked against the address given here.
void DocumentService::RegisterControls(httplib::Server& server, const ListenAddress& listen) {
  server.Get(
      "/_sandbox/documents", [this, listen](const httplib::Request& req, httplib::Response& res) {
        // The rule is checked before any store access, so a refused request reads and changes
        // nothing.
        if (!ControlAllowed(req, listen)) return WriteReply(ControlText(403, "Forbidden."), res);
        json::Writer w;
        w.BeginArray();
        for (const Document& d : store_.List(now_())) {
          w.BeginObject()
              .Member("id", d.id)
              .Member("idempotencyKey", d.idempotencyKey)
              .Member("title", d.title)
              .Member("contentType", d.contentType)
              .Key("bytes")
              .Int(d.bytes)
              .Key("ttlSeconds")
              .Int(d.ttlSeconds)
              .EndObject();
        }
        w.EndArray();
        // This listing exposes idempotency keys and sizes, which the public library does not show.
        WriteReply(Reply{200, {{"Cache-Control", "no-store"}}, "application/json", w.str()}, res);
      });
  server.Post("/_sandbox/account/delete",
              [this, listen](const httplib::Request& req, httplib::Response& res) {
                if (!ControlAllowed(req, listen))
                  return WriteReply(ControlText(403, "Forbidden."), res);
                if (platform::Error err = DeleteAccount()) {
                  return WriteReply(ControlText(500, "delete account: " + err.Message()), res);
                }
                // Success is 204, with no body.
                res.status = 204;
              });
}

}  // namespace tovelin::sandbox
