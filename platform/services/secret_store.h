// secret_store: secrets kept by the system's credential store, found by service and account. There
// is no plaintext fallback: without a credential store every operation fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/app.h"

namespace platform {

// Blocking; callable from any thread. Errors are readable texts and never contain the secret.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // None when no secret is stored for the pair.
  virtual Status<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) = 0;
  // Stores or replaces the secret. A secret holding a NUL byte is refused.
  virtual Status<> write(std::string_view service, std::string_view account,
                         std::string_view secret) = 0;
  // Removes the secret; succeeds when there was none.
  virtual Status<> remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace platform
