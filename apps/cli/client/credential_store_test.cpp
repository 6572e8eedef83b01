/*
 * Tests how a store is picked by name, how the account entry name is derived, and how store
 * failures are worded. It then runs one round trip through the real desktop keyring. Each call
 * goes through osCredentialStore, and the resulting item is checked both with the secret-tool
 * command and directly through libsecret. The keyring test runs only inside the prepared D-Bus
 * session.
 */
#include "client/credential_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <map>

#include "client/credential_files.h"
#include "client/oauth.h"
#include "platform/digest.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using platform::errors::Is;

// Both the empty name and "os" must give an osCredentialStore; the loop's message names which one
// failed.
TEST(CredentialStore, StoreForChoosesByName) {
  testing::TempDir tmp;
  testing::EnvVar xdg("XDG_CONFIG_HOME", tmp.path());
  for (const char* os : {"", "os"}) {
    auto store = storeFor(Config{os, "https://a.example"});
    ASSERT_TRUE(store);
    EXPECT_NE(dynamic_cast<osCredentialStore*>(store->get()), nullptr) << os;
  }
  // "file " with a trailing space is rejected, so store names are compared as written, not
  // trimmed.
  EXPECT_EQ(storeFor(Config{"file "}).error().Message(),
            "credential store must be os, systemd-creds, or file");
  auto file = storeFor(Config{"file"});
  ASSERT_TRUE(file);
  // The file store's directory sits under XDG_CONFIG_HOME, which points at the temp directory
  // here.
  EXPECT_EQ(dynamic_cast<fileCredentialStore*>(file->get())->directory,
            tmp.path() + "/lumora-tovelin/credentials/file");
  // Nothing of the keyring is touched by choosing it.
  EXPECT_FALSE(testing::Exists(tmp / "lumora-tovelin/credentials/os"));
}

// Only issuer, base URL and client ID feed the account; store name and tokens do not.
TEST(CredentialStore, AccountNamesFollowIssuerOriginAndClient) {
  Config a{"os", "https://a.example", "cli", "token", "refresh"};
  Config sameButStore{"file", "https://a.example", "cli"};
  EXPECT_EQ(credentialAccount(a), credentialAccount(sameButStore));
  // The hashed text is the issuer, base URL and client ID joined by single newlines, in that
  // order.
  EXPECT_EQ(credentialAccount(a), platform::Sha256Hex(AuthIssuer + "\nhttps://a.example\ncli"));
  EXPECT_EQ(credentialAccount(a).size(), 64u);
  EXPECT_NE(credentialAccount(a), credentialAccount(Config{"os", "https://b.example", "cli"}));
  EXPECT_NE(credentialAccount(a), credentialAccount(Config{"os", "https://a.example", "cli2"}));
}

TEST(CredentialStore, ErrorWordingNamesTheStoreAndTheNextStep) {
  Error cause = platform::errors::New("boom");
  // A blank store name (" ") gets the OS wording, the same as "os".
  Error os = credentialStoreError("read", cause, Config{" "});
  EXPECT_EQ(os.Message(),
            "read OS credential store (no plaintext fallback): boom; run `lumora-tovelin "
            "doctor`; Linux needs D-Bus and an unlocked Secret Service; for headless use "
            "explicitly select --credential-store file or systemd-creds");
  // The cause stays wrapped, so Is can still find it behind the added wording.
  EXPECT_TRUE(Is(os, cause));
  EXPECT_EQ(credentialStoreError("write probe", cause, Config{"systemd-creds"}).Message(),
            "write probe systemd-creds credential store: boom; run `lumora-tovelin doctor "
            "--credential-store systemd-creds`");
}

// The desktop keyring: a real gnome-keyring-daemon in the private D-Bus session that
// scripts/with-test-session.sh starts.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this variable the private session is absent, so the test is skipped rather than
    // failed.
    if (std::getenv("TOVELIN_TEST_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs the test D-Bus session (scripts/with-test-session.sh)";
    }
  }
  // The process ID in the name keeps parallel runs from touching each other's item.
  std::string entry = "keyring-test-" + std::to_string(getpid());
};

TEST_F(Keyring, SetGetReplaceDelete) {
  osCredentialStore store;
  // Both Get and Delete of an absent entry must report the shared not-found value.
  EXPECT_TRUE(Is(store.Get(entry).error(), ErrCredentialNotFound));
  EXPECT_TRUE(Is(store.Delete(entry), ErrCredentialNotFound));
  // An Error that tests false means success; the second Set must overwrite, not add.
  ASSERT_FALSE(store.Set(entry, "first"));
  ASSERT_FALSE(store.Set(entry, "second \u00e9"));
  EXPECT_EQ(*store.Get(entry), "second \u00e9");

  // One item, in the form other clients of the keyring expect.
  testing::ProcessResult found = testing::Run(
      {"secret-tool", "search", "--all", "username", entry, "service", "lumora-tovelin-cli"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("label = Password for '" + entry + "' on 'lumora-tovelin-cli'"),
            std::string::npos)
      << found.out;
  EXPECT_NE(found.out.find("secret = second \u00e9"), std::string::npos);
  // Exactly one "label = " line in the search output proves that the second Set replaced the first
  // item.
  const size_t first = found.out.find("label = ");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(found.out.find("label = ", first + 1), std::string::npos) << "replace on set";

  GError* error = nullptr;
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("username"), g_strdup(entry.c_str()));
  g_hash_table_insert(attrs, g_strdup("service"), g_strdup("lumora-tovelin-cli"));
  // Searches through libsecret directly, loading secrets and unlocking, to inspect the stored item
  // itself.
  GList* items = secret_service_search_sync(
      nullptr, nullptr, attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS | SECRET_SEARCH_UNLOCK), nullptr,
      &error);
  g_hash_table_unref(attrs);
  ASSERT_NE(items, nullptr);
  // The keyring's "login" collection holds it, since the service lists one.
  EXPECT_EQ(std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(items->data)))
                .rfind("/org/freedesktop/secrets/collection/login/", 0),
            0u);
  // (gnome-keyring answers every secret's content type with "text/plain", whatever was sent,
  // so the content type cannot be read back here.)
  SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data));
  ASSERT_NE(value, nullptr);
  GHashTable* got = secret_item_get_attributes(SECRET_ITEM(items->data));
  std::map<std::string, std::string> attributes;
  GHashTableIter it;
  gpointer key, val;
  g_hash_table_iter_init(&it, got);
  while (g_hash_table_iter_next(&it, &key, &val)) {
    attributes[static_cast<const char*>(key)] = static_cast<const char*>(val);
  }
  g_hash_table_unref(got);
  // gnome-keyring may record the generic schema it files an item under; nothing else is added.
  attributes.erase("xdg:schema");
  // After dropping the schema key, only service and username remain.
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"service", "lumora-tovelin-cli"},
                                                            {"username", entry}}));
  secret_value_unref(value);
  // Frees the item list and drops each item's reference.
  g_list_free_full(items, g_object_unref);

  // After a successful delete, the entry reads as not found again.
  ASSERT_FALSE(store.Delete(entry));
  EXPECT_TRUE(Is(store.Get(entry).error(), ErrCredentialNotFound));
}

}  // namespace
}  // namespace tovelin::client
