#include "platform/fake/update_fetch.h"

namespace platform::fake {

void FakeUpdateFetch::serve(const std::string& url, long status, std::string body) {
  std::lock_guard lock(mutex_);
  failures_.erase(url);
  answers_[url] = HttpAnswer{status, std::move(body)};
}

void FakeUpdateFetch::fail(const std::string& url, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[url] = std::move(error);
}

Status<HttpAnswer> FakeUpdateFetch::get(const std::string& url, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  requests_.push_back(url);
  if (auto failure = failures_.find(url); failure != failures_.end()) return std::unexpected(failure->second);
  auto answer = answers_.find(url);
  if (answer == answers_.end()) return HttpAnswer{404, ""};
  if (answer->second.body.size() > max_bytes) return std::unexpected("the answer is too large");
  return answer->second;
}

std::vector<std::string> FakeUpdateFetch::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace platform::fake
