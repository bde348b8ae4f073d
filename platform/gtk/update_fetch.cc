#include <curl/curl.h>

#include <mutex>

#include "platform/gtk/services.h"

namespace platform::gtk {
namespace {

struct Sink {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body.size() + bytes > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, bytes);
  return bytes;
}

class CurlFetch final : public UpdateFetch {
 public:
  explicit CurlFetch(std::optional<std::string> ca_pem) : ca_pem_(std::move(ca_pem)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Status<HttpAnswer> get(const std::string& url, std::size_t max_bytes) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(std::string("Couldn't start a request"));
    Sink sink{.body = {}, .max_bytes = max_bytes};
    configure(curl, url, sink);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (sink.too_large) return std::unexpected("The answer from " + url + " is too large");
    if (code != CURLE_OK) return std::unexpected("The request to " + url + " failed: " + curl_easy_strerror(code));
    return HttpAnswer{status, std::move(sink.body)};
  }

 private:
  void configure(CURL* curl, const std::string& url, Sink& sink) const {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // Slow links still finish a large download; a stalled one ends after a minute.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (ca_pem_) {
      curl_blob blob{const_cast<char*>(ca_pem_->data()), ca_pem_->size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
  }

  std::optional<std::string> ca_pem_;
};

}  // namespace

std::shared_ptr<UpdateFetch> make_update_fetch(std::optional<std::string> ca_pem) {
  return std::make_shared<CurlFetch>(std::move(ca_pem));
}

}  // namespace platform::gtk
