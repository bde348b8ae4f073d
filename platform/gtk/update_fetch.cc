/*
 * Fetches update data over HTTPS with libcurl, into memory or into a file. Both ways fill a Sink
 * and share one path: a fresh curl handle is configured, run and freed, while curl passes each
 * received chunk to a callback that enforces the size limit. The callback can only tell curl to
 * stop, so it leaves the reason in the Sink, which is read once the transfer ends.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/gtk/services.h"

namespace platform::gtk {
namespace {

// Where a body goes: into `body`, or into the file `fd`.
struct Sink {
  // When this is null, the bytes go to `fd`.
  std::string* body = nullptr;
  int fd = -1;
  std::size_t max_bytes = 0;
  std::size_t received = 0;
  bool too_large = false;
  bool write_failed = false;
};

bool write_all(int fd, const char* data, std::size_t bytes) {
  while (bytes > 0) {
    // A write may take only part of the data: of 16384 bytes, 4096 may be written and 12288 remain
    // for the next round. An interrupted call is repeated; a result of zero counts as failure, so
    // the loop cannot spin.
    const ssize_t written = ::write(fd, data, bytes);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    bytes -= std::size_t(written);
  }
  return true;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  // Checked before storing, so nothing of the chunk that crosses the limit is kept. With a limit
  // of 1024 and 1000 received, 24 more bytes pass and 25 end the transfer.
  if (sink->received + bytes > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->received += bytes;
  if (sink->body != nullptr) {
    sink->body->append(data, bytes);
  } else if (!write_all(sink->fd, data, bytes)) {
    sink->write_failed = true;
    return 0;
  }
  return bytes;
}

class CurlFetch final : public UpdateFetch {
 public:
  CurlFetch(std::optional<std::string> ca_pem, std::chrono::milliseconds deadline)
      : ca_pem_(std::move(ca_pem)), deadline_(deadline) {
    static std::once_flag once;
    // curl's global setup must run once per process, before the first handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  // An HTTP error such as 404 is still a successful result here; the caller has to look at the
  // status.
  Status<HttpAnswer> get(const std::string& url, std::size_t max_bytes) override {
    std::string body;
    Sink sink{.body = &body, .max_bytes = max_bytes};
    const long status = VM_TRY(perform(url, sink));
    return HttpAnswer{status, std::move(body)};
  }

  Status<long> get_to_file(const std::string& url, const std::filesystem::path& file,
                           std::size_t max_bytes) override {
    // An existing file is emptied, a symbolic link as the last path component is refused, and a
    // new file is readable by its owner only.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return std::unexpected("Couldn't create " + file.string() + ": " + std::strerror(errno));
    Sink sink{.fd = fd, .max_bytes = max_bytes};
    auto status = perform(url, sink);
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    // A failed request is reported ahead of a failed flush, being the earlier cause.
    if (status && !flushed) return std::unexpected("Couldn't write " + file.string());
    return status;
  }

 private:
  Status<long> perform(const std::string& url, Sink& sink) const {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(std::string("Couldn't start a request"));
    configure(curl, url, sink);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Both flags come before `code`, because curl reports either stop as the same general write
    // error.
    if (sink.too_large) return std::unexpected("The answer from " + url + " is too large");
    if (sink.write_failed) return std::unexpected("Couldn't write the answer from " + url);
    if (code != CURLE_OK)
      return std::unexpected("The request to " + url + " failed: " + curl_easy_strerror(code));
    return status;
  }

  void configure(CURL* curl, const std::string& url, Sink& sink) const {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects need their own limit, or an https address could lead on to another protocol.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl's timeouts from using signals, which are unsuitable in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer ends after a minute; one that trickles a byte now and then ends at the
    // deadline, so it cannot hold the update thread for ever.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // Covers the whole request, connecting and redirects included; curl takes zero as no limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(deadline_.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (ca_pem_) {
      // curl copies the certificates, so the local blob may go out of scope before the transfer
      // starts.
      curl_blob blob{const_cast<char*>(ca_pem_->data()), ca_pem_->size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
      // Drops the default certificate folder too, so that only the given authorities count.
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
  }

  std::optional<std::string> ca_pem_;
  std::chrono::milliseconds deadline_;
};

}  // namespace

std::shared_ptr<UpdateFetch> make_update_fetch(std::optional<std::string> ca_pem,
                                               std::chrono::milliseconds deadline) {
  return std::make_shared<CurlFetch>(std::move(ca_pem), deadline);
}

}  // namespace platform::gtk
