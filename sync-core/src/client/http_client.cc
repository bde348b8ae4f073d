#include "sync-core/src/client/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "base/url.h"

namespace sync_core::http {
namespace {

// The per-request state the libcurl callbacks share.
struct Exchange {
  CURL* handle = nullptr;
  const Stream* stream = nullptr;
  const BodySource* source = nullptr;
  std::size_t limit = 0;        // of a success's body read whole
  std::size_t error_limit = 0;  // of any other body read whole
  std::uint64_t sent = 0;
  Response response = {};
  std::optional<bool> streaming = {};  // decided at the first piece of the body
  std::string stream_error = {};
  bool once = false;  // the request is never sent twice
  int sendings = 0;
};

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 100 Continue, for one): only the final one's headers count.
    exchange.response.headers.clear();
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  exchange.response.headers.emplace_back(base::ascii_lower(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
  return line.size();
}

// Adds a piece to the body read whole, unless the body would grow beyond its limit.
std::size_t keep(Exchange& exchange, std::string_view piece) {
  const std::size_t limit =
      is_success(exchange.response.status) ? exchange.limit : exchange.error_limit;
  if (piece.size() > limit - exchange.response.body.size()) {
    exchange.stream_error = "the answer is larger than " + std::to_string(limit) + " bytes";
    return CURL_WRITEFUNC_ERROR;
  }
  exchange.response.body.append(piece);
  return piece.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view piece(data, size * count);
  if (!exchange.streaming) {
    curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &exchange.response.status);
    exchange.streaming = exchange.stream != nullptr && exchange.stream->wanted(exchange.response);
  }
  if (!*exchange.streaming) return keep(exchange, piece);
  auto written = exchange.stream->write(piece);
  if (!written) {
    exchange.stream_error = std::move(written).error();
    return CURL_WRITEFUNC_ERROR;
  }
  return piece.size();
}

std::size_t on_read(char* into, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t room =
      std::min<std::uint64_t>(size * count, exchange.source->size - exchange.sent);
  if (room == 0) return 0;
  auto got = exchange.source->read({into, room});
  if (!got || *got == 0) {
    exchange.stream_error = got ? "the body ended early" : std::move(got).error();
    return CURL_READFUNC_ABORT;
  }
  exchange.sent += *got;
  return *got;
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr ipv4{};
  return inet_pton(AF_INET, host.c_str(), &ipv4) == 1 && (ntohl(ipv4.s_addr) >> 24) == 127;
}

// Why a request cannot be sent as it stands, or none.
std::optional<std::string> refusal(const Request& request, const std::string& user_agent,
                                   const Tls& tls) {
  if (!is_allowed_address(request.url, tls))
    return "requests go over https only, and this address is not";
  bool headers_ok = is_header_value(user_agent);
  for (const auto& [name, value] : request.headers)
    headers_ok = headers_ok && is_header_value(name) && is_header_value(value);
  if (!headers_ok) return "a request header holds a control character";
  return std::nullopt;
}

// Called before each sending of the request. A second sending within one transfer is libcurl
// sending it again after a reused connection closed without an answer: the service may have
// acted on it, so a request that changes something stops there.
int before_sending(void* user, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (++exchange.sendings == 1 || !exchange.once) return CURL_PREREQFUNC_OK;
  exchange.stream_error = "the connection closed before the answer came";
  return CURL_PREREQFUNC_ABORT;
}

// A body up to this size is read before the request goes out and sent in the same write as the
// request's head (libcurl joins the two below 64 KiB): a small upload then costs the service one
// read, not two, and libcurl no call of the read function per piece.
constexpr std::uint64_t kReadAhead = 64 * 1024;

base::Result<std::string, std::string> read_ahead(const BodySource& source) {
  std::string body(source.size, '\0');
  std::size_t at = 0;
  while (at < body.size()) {
    auto got = source.read({body.data() + at, body.size() - at});
    if (!got) return std::unexpected(std::move(got).error());
    if (*got == 0) return std::unexpected(std::string("the body ended early"));
    at += *got;
  }
  return body;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool is_allowed_address(std::string_view url, const Tls& tls) {
  const auto parsed = base::Url::parse(url);
  if (!parsed) return false;
  const std::string& scheme = parsed->scheme();
  if (scheme == "https" || scheme == "wss") return true;
  return tls.plain_loopback && (scheme == "http" || scheme == "ws") && parsed->host() &&
         is_loopback(*parsed->host());
}

bool is_header_value(std::string_view value) {
  for (const char c : value)
    if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

base::Result<Client, std::string> Client::create(std::string user_agent,
                                                 std::chrono::seconds timeout, Tls tls,
                                                 AnswerLimits limits) {
  global_init();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return std::unexpected(std::string("the HTTP client could not start"));
  return Client(handle, std::move(user_agent), timeout, std::move(tls), limits);
}

Client::Client(void* handle, std::string user_agent, std::chrono::seconds timeout, Tls tls,
               AnswerLimits limits)
    : handle_(handle),
      user_agent_(std::move(user_agent)),
      timeout_(timeout),
      tls_(std::move(tls)),
      limits_(limits) {}

Client::Client(Client&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      user_agent_(std::move(other.user_agent_)),
      timeout_(other.timeout_),
      tls_(std::move(other.tls_)),
      limits_(other.limits_) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
    user_agent_ = std::move(other.user_agent_);
    timeout_ = other.timeout_;
    tls_ = std::move(other.tls_);
    limits_ = other.limits_;
  }
  return *this;
}

Client::~Client() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

base::Result<Response, std::string> Client::send(const Request& request, const Stream* stream) {
  if (auto refused = refusal(request, user_agent_, tls_))
    return std::unexpected(std::move(*refused));
  const bool with_body = request.method == "POST" || request.method == "PATCH";
  std::string ahead;
  const BodySource* source = with_body ? request.source : nullptr;
  if (source != nullptr && source->size <= kReadAhead) {
    ahead = VM_TRY(read_ahead(*source));
    source = nullptr;
  }
  const std::string_view body = request.source != nullptr ? std::string_view(ahead) : request.body;
  CURL* curl = static_cast<CURL*>(handle_);
  // Reset clears the last request's options but keeps the open connection for the next one.
  curl_easy_reset(curl);
  Exchange exchange{.handle = curl,
                    .stream = stream,
                    .source = source,
                    .limit = request.large_answer ? limits_.large : limits_.small,
                    .error_limit = limits_.small};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, tls_.plain_loopback ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (!user_agent_.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(std::chrono::milliseconds(timeout_).count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca{};
  if (!tls_.ca_pem.empty()) {
    ca = {tls_.ca_pem.data(), tls_.ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    // The blob replaces the system's bundle file, but not its folder of certificates.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

  // libcurl sends a request again when a reused connection closes before any answer. The service
  // may have acted on it by then: a folder made twice, an upload created twice, a trashed item
  // reported missing.
  exchange.once = with_body || request.method == "DELETE";
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, before_sending);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (source != nullptr) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(source->size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (with_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    if (request.method != "POST")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    has_type = has_type || base::ascii_lower(name) == "content-type";
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would otherwise label every POST as a form and make large bodies wait for a
  // "100 Continue" that some servers never send.
  if (with_body && !has_type) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if ((code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK) &&
      !exchange.stream_error.empty())
    return std::unexpected(std::move(exchange.stream_error));
  if (code != CURLE_OK)
    return std::unexpected(error_text[0] != '\0' ? std::string(error_text)
                                                 : std::string(curl_easy_strerror(code)));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.response.status);
  return std::move(exchange.response);
}

}  // namespace sync_core::http
