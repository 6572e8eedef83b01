/*
 * Keeps uploaded documents in one directory as pairs of files named by a random ID: a content file
 * holding the bytes and a JSON record holding the metadata. Open picks the directory and calls
 * load, which rebuilds the in-memory maps from the records and drops interrupted writes, expired
 * documents and content that has no record. When no directory is given, Open makes a private
 * temporary one, which the destructor empties and removes. Create, Fetch, List and Clear each hold
 * the mutex, and the first three purge expired documents first. The keys map sends a repeated
 * Create with the same idempotency key back to its stored document, and serials give List its
 * order.
 */
#include "sandbox/document_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/json.h"
#include "platform/random.h"
#include "platform/timefmt.h"
#include "privatefile/privatefile.h"

namespace tovelin::sandbox {

namespace errors = platform::errors;
namespace json = platform::json;
using platform::Error;
using platform::Fail;

namespace {

// An ID is this many random bytes written as hex, so 32 characters, which is the only length idOf
// accepts.
constexpr size_t kIDBytes = 16;
constexpr const char* kRecordSuffix = ".json";
constexpr const char* kContentSuffix = ".data";

std::string formatTime(SystemTime t) {
  return platform::FormatRFC3339(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

platform::Result<SystemTime> parseTime(std::string_view text) {
  auto t = platform::ParseRFC3339(text);
  if (!t) return Fail(t.error());
  return std::chrono::time_point_cast<SystemTime::duration>(*t);
}

// The ID of a file name "<id><suffix>" where id has the form this store gives out; "" otherwise.
std::string idOf(std::string_view name, std::string_view suffix) {
  // For example, a 32-character lowercase hex name followed by ".json" yields the ID, while
  // "abc.json" gives "" because its length is 3.
  if (!name.ends_with(suffix)) return "";
  std::string_view id = name.substr(0, name.size() - suffix.size());
  if (id.size() != kIDBytes * 2) return "";
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return std::string(id);
}

platform::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Fail(platform::SysError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so only a nonzero errno tells the two
  // apart.
  errno = 0;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int code = errno;
  closedir(d);
  if (code != 0) return Fail(platform::SysError("read", dir, code));
  // Sorting makes load visit entries in the same order whatever order the file system returns them
  // in.
  std::sort(names.begin(), names.end());
  return names;
}

std::string encodeRecord(const Document& d) {
  json::Writer w(/*indent=*/true);
  w.BeginObject()
      .Member("id", d.id)
      .Member("idempotencyKey", d.idempotencyKey)
      .Member("requestContentType", d.request.contentType)
      .Member("requestSha256", d.request.bodySha256)
      .Member("title", d.title)
      .Member("contentType", d.contentType)
      .Key("bytes")
      .Int(d.bytes)
      .Key("ttlSeconds")
      .Int(d.ttlSeconds)
      .Member("createdAt", formatTime(d.createdAt))
      .Member("expiresAt", formatTime(d.expiresAt))
      .Key("serial")
      .Int(static_cast<int64_t>(d.serial))
      .EndObject();
  // The record file ends with a newline.
  return w.str() + "\n";
}

platform::Result<Document> decodeRecord(std::string_view text, const std::string& id) {
  Document d;
  std::string createdAt, expiresAt;
  int64_t serial = 0;
  // The times and the serial go into locals so they can be checked before they are stored in the
  // document.
  const std::array<json::Field, 11> fields = {{
      {"id", &d.id},
      {"idempotencyKey", &d.idempotencyKey},
      {"requestContentType", &d.request.contentType},
      {"requestSha256", &d.request.bodySha256},
      {"title", &d.title},
      {"contentType", &d.contentType},
      {"bytes", &d.bytes},
      {"ttlSeconds", &d.ttlSeconds},
      {"createdAt", &createdAt},
      {"expiresAt", &expiresAt},
      {"serial", &serial},
  }};
  if (Error err = json::DecodeObject(text, fields)) return Fail(err);
  // A record is accepted only if the ID inside it matches the name of its file.
  if (d.id != id) return Fail(errors::New("the record names another document"));
  // The title may be empty, but the key and content type may not, the byte count may not be
  // negative, and the serial must be positive.
  if (d.idempotencyKey.empty() || d.contentType.empty() || d.bytes < 0 || serial <= 0) {
    return Fail(errors::New("incomplete record"));
  }
  auto created = parseTime(createdAt);
  if (!created) return Fail(errors::Wrap("createdAt", created.error()));
  auto expires = parseTime(expiresAt);
  if (!expires) return Fail(errors::Wrap("expiresAt", expires.error()));
  d.createdAt = *created;
  d.expiresAt = *expires;
  // The serial was checked to be positive above, so the cast keeps its value.
  d.serial = static_cast<uint64_t>(serial);
  return d;
}

platform::Result<std::string> newTemporaryDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tovelin-sandbox-XXXXXX";
  // mkdtemp creates it with mode 0700, as an owner-only directory must be.
  if (mkdtemp(pattern.data()) == nullptr) {
    return Fail(platform::SysError("mkdtemp", pattern, errno));
  }
  return pattern;
}

Error removeIfPresent(const std::string& path) {
  Error err = privatefile::Remove(path);
  // A file that is already gone counts as removed, so removal can be repeated without error.
  return err && !platform::IsNotExist(err) ? err : Error();
}

}  // namespace

platform::Result<std::unique_ptr<DocumentStore>> DocumentStore::Open(const std::string& dir,
                                                                     SystemTime now) {
  std::unique_ptr<DocumentStore> store;
  if (dir.empty()) {
    auto temp = newTemporaryDir();
    if (!temp) return Fail(temp.error());
    // true marks the directory as temporary, so the destructor will delete it.
    store.reset(new DocumentStore(*temp, true));
  } else {
    // An existing directory is used only as it stands: its mode is never changed behind the
    // back of whoever made it.
    Error err = privatefile::Check(dir, true);
    // A missing directory is created; any other error from Check makes Open fail.
    if (platform::IsNotExist(err)) err = privatefile::EnsureDir(dir);
    if (err) return Fail(err);
    store.reset(new DocumentStore(dir, false));
  }
  // load runs before the store is returned, so no other thread can reach it yet and no lock is
  // taken.
  if (Error err = store->load(now)) return Fail(err);
  return store;
}

DocumentStore::~DocumentStore() {
  if (!temporary_) return;
  if (auto names = listDir(dir_)) {
    // Errors are ignored here; rmdir succeeds only if every unlink did.
    for (const std::string& name : *names) unlink((dir_ + "/" + name).c_str());
  }
  rmdir(dir_.c_str());
}

std::string DocumentStore::path(const std::string& id, const char* suffix) const {
  return dir_ + "/" + id + suffix;
}

Error DocumentStore::load(SystemTime now) {
  auto names = listDir(dir_);
  if (!names) return names.error();
  std::vector<std::string> contents;
  for (const std::string& name : *names) {
    if (name.starts_with(privatefile::kTempPrefix)) {
      // A write that a crash interrupted.
      (void)removeIfPresent(dir_ + "/" + name);
      continue;
    }
    // Content files are only collected at this point, because whether each one has a record is
    // known only after every name has been seen.
    if (std::string id = idOf(name, kContentSuffix); !id.empty()) {
      contents.push_back(id);
      continue;
    }
    std::string id = idOf(name, kRecordSuffix);
    if (id.empty()) continue;
    std::string recordPath = path(id, kRecordSuffix);
    auto fail = [&](const Error& err) { return errors::Wrap("load " + recordPath, err); };
    auto text = privatefile::Read(recordPath);
    // A record that cannot be read or decoded makes the whole load fail instead of being skipped.
    if (!text) return fail(text.error());
    auto document = decodeRecord(*text, id);
    if (!document) return fail(document.error());
    // A document counts as expired at exactly expiresAt, the same rule that purgeExpired uses.
    if (now >= document->expiresAt) {
      (void)remove(*document);
      continue;
    }
    std::string contentPath = path(id, kContentSuffix);
    if (Error err = privatefile::Check(contentPath, false)) return fail(err);
    struct stat st;
    if (stat(contentPath.c_str(), &st) != 0) {
      return fail(platform::SysError("stat", contentPath, errno));
    }
    // The content file must exist and have exactly the byte count stored in the record.
    if (st.st_size != document->bytes) return fail(errors::New("the content has another size"));
    // Two records that carry the same idempotency key make the load fail.
    if (keys_.contains(document->idempotencyKey)) {
      return fail(errors::New("idempotency key of another document"));
    }
    keys_[document->idempotencyKey] = id;
    // For example, if documents with serials 3 and 7 are loaded, the next Create gets serial 8.
    nextSerial_ = std::max(nextSerial_, document->serial + 1);
    documents_[id] = std::move(*document);
  }
  for (const std::string& id : contents) {
    // Content whose record was never written: an upload that a crash interrupted.
    if (!documents_.contains(id)) (void)removeIfPresent(path(id, kContentSuffix));
  }
  return Error();
}

void DocumentStore::purgeExpired(SystemTime now) {
  // erase returns the following iterator, so the loop can remove entries while it walks the map.
  for (auto it = documents_.begin(); it != documents_.end();) {
    if (now < it->second.expiresAt) {
      ++it;
      continue;
    }
    // A file that cannot be removed now is gone for every reader all the same.
    (void)remove(it->second);
    // Dropping the key lets a later Create use it for a new document.
    keys_.erase(it->second.idempotencyKey);
    it = documents_.erase(it);
  }
}

Error DocumentStore::remove(const Document& document) {
  // The record first: content without a record is cleared at the next start.
  Error record = removeIfPresent(path(document.id, kRecordSuffix));
  Error content = removeIfPresent(path(document.id, kContentSuffix));
  // An error from the record is reported before one from the content.
  return record ? record : content;
}

platform::Result<std::pair<DocumentStore::Outcome, Document>> DocumentStore::Create(
    const std::string& key, const RequestFingerprint& request, NewDocument document,
    SystemTime now) {
  std::lock_guard<std::mutex> lock(mu_);
  purgeExpired(now);
  // A known key writes nothing. It returns the stored document, marked as a replay if the content
  // type and body hash match the stored fingerprint, and as a reused key otherwise.
  if (auto it = keys_.find(key); it != keys_.end()) {
    const Document& existing = documents_.at(it->second);
    bool same = existing.request.contentType == request.contentType &&
                existing.request.bodySha256 == request.bodySha256;
    return std::pair(same ? Outcome::kReplayed : Outcome::kKeyReused, existing);
  }
  std::string id;
  // A new ID is drawn until it matches no loaded document.
  do {
    auto hex = platform::RandomHex(kIDBytes);
    if (!hex) return Fail(hex.error());
    id = std::move(*hex);
  } while (documents_.contains(id));

  Document d;
  d.id = id;
  d.idempotencyKey = key;
  d.request = request;
  d.title = std::move(document.title);
  d.contentType = std::move(document.contentType);
  d.bytes = static_cast<int64_t>(document.content.size());
  d.ttlSeconds = document.ttlSeconds;
  // For example, with now at 10:00:05.7 and a TTL of 60, createdAt is 10:00:05 and expiresAt is
  // 10:01:05.
  d.createdAt = std::chrono::floor<std::chrono::seconds>(now);
  d.expiresAt = d.createdAt + std::chrono::seconds(document.ttlSeconds);
  d.serial = nextSerial_;

  // Content is written before the record, so a crash between the two writes leaves only content,
  // which the next load removes.
  if (Error err = privatefile::Write(path(id, kContentSuffix), document.content)) {
    return Fail(errors::Wrap("store document", err));
  }
  if (Error err = privatefile::Write(path(id, kRecordSuffix), encodeRecord(d))) {
    (void)removeIfPresent(path(id, kContentSuffix));
    return Fail(errors::Wrap("store document", err));
  }
  // The serial and the maps change only after both writes succeed, so a failed Create leaves
  // memory as it was.
  ++nextSerial_;
  keys_[key] = id;
  documents_[id] = d;
  return std::pair(Outcome::kCreated, std::move(d));
}

platform::Result<std::optional<std::pair<Document, std::string>>> DocumentStore::Fetch(
    const std::string& id, SystemTime now) {
  std::lock_guard<std::mutex> lock(mu_);
  purgeExpired(now);
  auto it = documents_.find(id);
  // An unknown or expired ID gives an empty optional, not an error.
  if (it == documents_.end()) return std::nullopt;
  auto content = privatefile::Read(path(id, kContentSuffix));
  if (!content) return Fail(content.error());
  return std::pair(it->second, std::move(*content));
}

std::vector<Document> DocumentStore::List(SystemTime now) {
  std::lock_guard<std::mutex> lock(mu_);
  purgeExpired(now);
  std::vector<Document> out;
  for (const auto& [id, document] : documents_) out.push_back(document);
  // The highest serial comes first, so the newest document is listed first.
  std::sort(out.begin(), out.end(),
            [](const Document& a, const Document& b) { return a.serial > b.serial; });
  return out;
}

Error DocumentStore::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the first error is returned, and the maps are cleared even if some files could not be
  // removed.
  Error first;
  for (const auto& [id, document] : documents_) {
    Error err = remove(document);
    if (!first) first = err;
  }
  documents_.clear();
  keys_.clear();
  return first;
}

}  // namespace tovelin::sandbox
