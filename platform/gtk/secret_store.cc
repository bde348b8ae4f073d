#include <libsecret/secret.h>

#include "platform/gtk/glib_types.h"
#include "platform/gtk/services.h"

namespace platform::gtk {
namespace {

// The error's own message names the service's failure, never the secret.
std::unexpected<std::string> secret_failure(std::string_view what, GError* error) {
  return std::unexpected(std::string(what) + ": " + take_error_text(error));
}

constexpr const char* kReadFailure = "Couldn't read from the credential store";

// The secret of the first unlocked item among `items`, none without items; a failure when the only
// ones found are locked.
Status<std::optional<std::string>> secret_of(GList* items) {
  bool locked = false;
  for (GList* at = items; at != nullptr; at = at->next) {
    SecretItem* item = SECRET_ITEM(at->data);
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    locked |= value == nullptr;
    if (value == nullptr) continue;
    const gchar* text = secret_value_get_text(value);
    std::optional<std::string> secret;
    if (text != nullptr) secret = text;
    secret_value_unref(value);  // wipes the copy libsecret made
    if (secret) return secret;
  }
  if (locked) return std::unexpected(std::string(kReadFailure) + ": the keyring is locked");
  return std::nullopt;
}

bool any_locked(SecretService* secrets) {
  GList* collections = secret_service_get_collections(secrets);
  bool locked = false;
  for (GList* at = collections; at != nullptr; at = at->next)
    locked |= secret_collection_get_locked(SECRET_COLLECTION(at->data)) != FALSE;
  g_list_free_full(collections, g_object_unref);
  return locked;
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string schema_name) : schema_name_(std::move(schema_name)) {
    schema_.name = schema_name_.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  // Searches without unlocking: an unlock would put up a prompt, and an item it could not unlock
  // would come back as no secret at all. A locked match, or no match while a collection is locked,
  // is a failure to try again later, never "nothing stored".
  Status<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    GRef<SecretService> secrets = GRef<SecretService>::adopt(
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error));
    if (error != nullptr) return secret_failure(kReadFailure, error);
    GHashTable* attributes =
        secret_attributes_build(&schema_, "service", s.c_str(), "account", a.c_str(), nullptr);
    GList* items = secret_service_search_sync(
        secrets.get(), &schema_, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) return secret_failure(kReadFailure, error);
    auto found = secret_of(items);
    g_list_free_full(items, g_object_unref);
    if (!found || *found || !any_locked(secrets.get())) return found;
    return std::unexpected(std::string(kReadFailure) + ": the keyring is locked");
  }

  Status<> write(std::string_view service, std::string_view account,
                 std::string_view secret) override {
    if (secret.find('\0') != std::string_view::npos)
      return std::unexpected(std::string("a secret cannot hold a NUL byte"));
    const std::string s(service), a(account), value(secret);
    const std::string label = s + " " + a;
    GError* error = nullptr;
    secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                               nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    if (error != nullptr) return secret_failure("Couldn't write to the credential store", error);
    return {};
  }

  Status<> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    secret_password_clear_sync(&schema_, nullptr, &error, "service", s.c_str(), "account",
                               a.c_str(), nullptr);
    if (error != nullptr) return secret_failure("Couldn't remove from the credential store", error);
    return {};
  }

 private:
  std::string schema_name_;
  SecretSchema schema_{};
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_store(std::string schema_name) {
  return std::make_shared<LibsecretStore>(std::move(schema_name));
}

}  // namespace platform::gtk
