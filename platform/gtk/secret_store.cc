#include <libsecret/secret.h>

#include "platform/gtk/glib_types.h"
#include "platform/gtk/services.h"

namespace platform::gtk {
namespace {

// The error's own message names the service's failure, never the secret.
std::unexpected<std::string> secret_failure(std::string_view what, GError* error) {
  return std::unexpected(std::string(what) + ": " + take_error_text(error));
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

  Status<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&schema_, nullptr, &error, "service", s.c_str(),
                                                "account", a.c_str(), nullptr);
    if (error != nullptr) return secret_failure("Couldn't read from the credential store", error);
    if (secret == nullptr) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return value;
  }

  Status<> write(std::string_view service, std::string_view account, std::string_view secret) override {
    if (secret.find('\0') != std::string_view::npos)
      return std::unexpected(std::string("a secret cannot hold a NUL byte"));
    const std::string s(service), a(account), value(secret);
    const std::string label = s + " " + a;
    GError* error = nullptr;
    secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                               &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return secret_failure("Couldn't write to the credential store", error);
    return {};
  }

  Status<> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    secret_password_clear_sync(&schema_, nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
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
