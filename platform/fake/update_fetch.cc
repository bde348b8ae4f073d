/*
 * Plays the web server for the updater from two tables under one mutex. A request is recorded
 * first, then looked up among the failures and only after that among the answers; an unknown
 * address gets an empty 404.
 */
#include "platform/fake/update_fetch.h"

#include "platform/services/paths.h"

namespace platform::fake {

void FakeUpdateFetch::serve(const std::string& url, long status, std::string body) {
  std::lock_guard lock(mutex_);
  // get looks at failures first, so an old one would hide the new answer.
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
  if (auto failure = failures_.find(url); failure != failures_.end())
    return std::unexpected(failure->second);
  auto answer = answers_.find(url);
  if (answer == answers_.end()) return HttpAnswer{404, ""};
  if (answer->second.body.size() > max_bytes) return std::unexpected("the answer is too large");
  return answer->second;
}

Status<long> FakeUpdateFetch::get_to_file(const std::string& url, const std::filesystem::path& file,
                                          std::size_t max_bytes) {
  // Takes no lock here, since get locks the non-recursive mutex itself. The body is written
  // whatever the status, so a 404 leaves a file too.
  const HttpAnswer answer = VM_TRY(get(url, max_bytes));
  VM_TRY(write_file_atomically(file, answer.body, 0600));
  return answer.status;
}

std::vector<std::string> FakeUpdateFetch::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace platform::fake
