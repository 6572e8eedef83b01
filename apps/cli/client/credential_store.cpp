/*
 * Picks where tokens are kept and reaches the desktop keyring through libsecret. storeFor checks
 * the configured name and returns a file store for "file" or "systemd-creds", and otherwise an
 * osCredentialStore. That store's calls go through the replaceable keyring table. Each keyring
 * call opens the Secret Service, takes the login collection or the default alias, unlocks it and
 * finds items by service and username attributes.
 */
#include "client/credential_store.h"

#include <libsecret/secret.h>

#include <cstring>

#include "client/credential_files.h"
#include "client/oauth.h"
#include "platform/digest.h"

namespace tovelin::client {

namespace errors = platform::errors;
using platform::Fail;

// Returned for an absent entry by the keyring functions and by the file stores alike, so callers
// can test for it with errors::Is.
const Error ErrCredentialNotFound = errors::New("secret not found in keyring");

namespace {

constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
// The collection behind /org/freedesktop/secrets/aliases/default.
constexpr const char* kDefaultAlias = SECRET_COLLECTION_DEFAULT;
constexpr const char* kContentType = "text/plain; charset=utf8";

// Owns one GObject reference.
template <typename T>
struct GRef {
  T* ptr = nullptr;
  GRef() = default;
  explicit GRef(T* p) : ptr(p) {}
  // Copying is deleted so the reference is dropped exactly once, in the destructor; assigning ptr
  // hands a reference over to it.
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (ptr) g_object_unref(ptr);
  }
};

Error FromGError(GError* error, const char* fallback) {
  // Takes ownership of error and frees it; without an error or message, the fallback text is used.
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return errors::New(text);
}

GHashTable* Attributes(const std::string& service, const std::string& account) {
  // The table frees nothing and points into the two strings, so it must be unreffed while they
  // still exist, as each caller does.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(account.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  return attrs;
}

Result<SecretService*> Service() {
  GError* error = nullptr;
  SecretService* svc =
      secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                              SECRET_SERVICE_LOAD_COLLECTIONS),
                              nullptr, &error);
  if (svc == nullptr) return Fail(FromGError(error, "Secret Service unavailable"));
  return svc;
}

Error Unlock(SecretService* svc, gpointer object) {
  // A single list node on the stack holding the object, so there is nothing to free.
  GList objects = {object, nullptr, nullptr};
  GError* error = nullptr;
  // Unlocking may prompt the user; the call waits for the answer however long it takes.
  secret_service_unlock_sync(svc, &objects, nullptr, nullptr, &error);
  if (error) return FromGError(error, "unlock failed");
  return Error();
}

// The "login" collection when the service lists it, otherwise the default alias.
Result<SecretCollection*> Collection(SecretService* svc) {
  GList* collections = secret_service_get_collections(svc);
  SecretCollection* found = nullptr;
  for (GList* l = collections; l != nullptr; l = l->next) {
    if (std::strcmp(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)), kLoginCollection) == 0) {
      // Takes a reference of its own before the list and the references it holds are freed.
      found = SECRET_COLLECTION(g_object_ref(l->data));
      break;
    }
  }
  g_list_free_full(collections, g_object_unref);
  if (found) return found;
  GError* error = nullptr;
  found =
      secret_collection_for_alias_sync(svc, kDefaultAlias, SECRET_COLLECTION_NONE, nullptr, &error);
  if (found == nullptr) return Fail(FromGError(error, "no default keyring collection"));
  return found;
}

struct Opened {
  GRef<SecretService> service;
  // Members are destroyed in reverse order, so the collection is unreffed before the service.
  GRef<SecretCollection> collection;
};

// On failure, whatever references were already stored stay in opened and are dropped by its GRef
// members.
Error Open(Opened& opened) {
  Result<SecretService*> svc = Service();
  if (!svc) return svc.error();
  opened.service.ptr = *svc;
  Result<SecretCollection*> coll = Collection(*svc);
  if (!coll) return coll.error();
  opened.collection.ptr = *coll;
  return Unlock(opened.service.ptr, opened.collection.ptr);
}

// The first item with both attributes, or nullptr.
Result<SecretItem*> FindItem(Opened& opened, const std::string& service,
                             const std::string& account) {
  GHashTable* attrs = Attributes(service, account);
  GError* error = nullptr;
  GList* items = secret_collection_search_sync(opened.collection.ptr, nullptr, attrs,
                                               SECRET_SEARCH_NONE, nullptr, &error);
  g_hash_table_unref(attrs);
  if (error) return Fail(FromGError(error, "search failed"));
  // Only the first match is kept, with its own reference, which the caller then owns.
  SecretItem* first = items ? SECRET_ITEM(g_object_ref(items->data)) : nullptr;
  g_list_free_full(items, g_object_unref);
  return first;
}

Result<std::string> keyringGet(const std::string& service, const std::string& account) {
  Opened opened;
  if (Error err = Open(opened)) return Fail(err);
  Result<SecretItem*> found = FindItem(opened, service, account);
  if (!found) return Fail(found.error());
  if (*found == nullptr) return Fail(ErrCredentialNotFound);
  GRef<SecretItem> item(*found);
  // The item is unlocked too, besides its collection, before its secret is loaded.
  if (Error err = Unlock(opened.service.ptr, item.ptr)) return Fail(err);
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item.ptr, nullptr, &error)) {
    return Fail(FromGError(error, "read secret failed"));
  }
  SecretValue* value = secret_item_get_secret(item.ptr);
  if (value == nullptr) return Fail(errors::New("keyring item holds no secret"));
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // Copied by length, so zero bytes inside the secret survive; the value is unreffed after the
  // copy.
  std::string text(data, length);
  secret_value_unref(value);
  return text;
}

Error keyringSet(const std::string& service, const std::string& account, const std::string& value) {
  Opened opened;
  if (Error err = Open(opened)) return err;
  GHashTable* attrs = Attributes(service, account);
  std::string label = "Password for '" + account + "' on '" + service + "'";
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), kContentType);
  GError* error = nullptr;
  // SECRET_ITEM_CREATE_REPLACE replaces an item with the same attributes, so a repeated Set
  // overwrites rather than adding a duplicate.
  SecretItem* item = secret_item_create_sync(opened.collection.ptr, nullptr, attrs, label.c_str(),
                                             secret, SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  secret_value_unref(secret);
  g_hash_table_unref(attrs);
  if (item == nullptr) return FromGError(error, "create keyring item failed");
  g_object_unref(item);
  return Error();
}

Error keyringDelete(const std::string& service, const std::string& account) {
  Opened opened;
  if (Error err = Open(opened)) return err;
  Result<SecretItem*> found = FindItem(opened, service, account);
  if (!found) return found.error();
  if (*found == nullptr) return ErrCredentialNotFound;
  GRef<SecretItem> item(*found);
  GError* error = nullptr;
  if (!secret_item_delete_sync(item.ptr, nullptr, &error)) {
    return FromGError(error, "delete keyring item failed");
  }
  return Error();
}

}  // namespace

// Replacing these entries redirects every osCredentialStore call.
KeyringOps keyring = {keyringGet, keyringSet, keyringDelete};

Error osCredentialStore::Delete(const std::string& entry) {
  // The entry is used as the username attribute, with kKeyringService as the service attribute.
  return keyring.del(kKeyringService, entry);
}

Result<std::string> osCredentialStore::Get(const std::string& entry) {
  return keyring.get(kKeyringService, entry);
}

Error osCredentialStore::Set(const std::string& entry, const std::string& value) {
  return keyring.set(kKeyringService, entry, value);
}

Result<std::unique_ptr<credentialStore>> storeFor(const Config& cfg) {
  if (Error err = ValidateCredentialStore(cfg.CredentialStore)) return Fail(err);
  // An empty name passes validation and, like "os", goes to the keyring.
  if (cfg.CredentialStore == "file" || cfg.CredentialStore == "systemd-creds") {
    return newFileCredentialStore(cfg.CredentialStore);
  }
  return std::unique_ptr<credentialStore>(new osCredentialStore());
}

std::string credentialAccount(const Config& cfg) {
  // Issuer, base URL and client ID are joined with newlines and hashed, so each combination gets
  // its own entry and changing any one of them looks under a different name.
  return platform::Sha256Hex(AuthIssuer + "\n" + cfg.BaseURL + "\n" + cfg.ClientID);
}

Error credentialStoreError(std::string_view action, Error cause, const Config& cfg) {
  // Normalising first makes an empty store report as os. For example, action "save" with store
  // "file" gives "save file credential store: <cause>" followed by the doctor command with
  // --credential-store file.
  const std::string store = normalizeConfig(cfg).CredentialStore;
  std::string message;
  if (store == "os") {
    message = std::string(action) +
              " OS credential store (no plaintext fallback): " + cause.Message() +
              "; run `lumora-tovelin doctor`; Linux needs D-Bus and an unlocked Secret "
              "Service; for headless use explicitly select --credential-store file or "
              "systemd-creds";
  } else {
    message = std::string(action) + " " + store + " credential store: " + cause.Message() +
              "; run `lumora-tovelin doctor --credential-store " + store + "`";
  }
  return errors::WithCause(std::move(message), std::move(cause));
}

}  // namespace tovelin::client
