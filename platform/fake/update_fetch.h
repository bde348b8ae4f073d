// FakeUpdateFetch: answers the updater's requests from a table of addresses, records every request
// and fails addresses on demand.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/services/updater.h"

namespace platform::fake {

class FakeUpdateFetch final : public UpdateFetch {
 public:
  void serve(const std::string& url, long status, std::string body);
  // Requests of `url` fail with `error` until served again.
  void fail(const std::string& url, std::string error);

  Status<HttpAnswer> get(const std::string& url, std::size_t max_bytes) override;
  Status<long> get_to_file(const std::string& url, const std::filesystem::path& file,
                           std::size_t max_bytes) override;

  std::vector<std::string> requests() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, HttpAnswer> answers_;    // guarded by mutex_
  std::map<std::string, std::string> failures_;  // guarded by mutex_
  std::vector<std::string> requests_;            // guarded by mutex_
};

}  // namespace platform::fake
