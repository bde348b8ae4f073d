// The HTTPS implementation of Remote over libcurl (Http).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.h"
#include "sync-core/src/client/http_client.h"
#include "sync-core/src/client/remote.h"

namespace sync_core::remote {

// The HTTPS client of the Drive file API; one per workspace session, used by one thread.
//
// Before any request, an operation refuses (Refused) an item id "", "." or ".." (as an item, a
// parent or a destination folder: such ids are bad data) and a name that is not UTF-8 text. A
// request that changes something and loses its answer is Offline, never sent again.
class Http : public Remote {
 public:
  // `base` is the Drive service address (trailing "/" removed). Offline when no client can be
  // built. Requests time out after 120 s; redirects are never followed; every request goes over
  // https (see http::Tls for the development configuration), else it is Offline unsent. Answers
  // read whole are bounded by `limits`: listings and feed pages by the large one, everything else
  // by the small one; an answer beyond its bound is Offline, like one that does not decode.
  static Result<std::unique_ptr<Http>> create(std::string_view base, std::string session,
                                              std::string user_agent, http::Tls tls = {},
                                              http::AnswerLimits limits = {});

  // Replaces the session token from the next request on; callable from any thread.
  void set_session(std::string session);
  const std::string& base() const { return base_; }

  // The common step of every request: adds the bearer token, sends, and maps a status outside
  // 200..299 through status_error. A transport failure is Offline with its description.
  Result<http::Response> send(http::Request request, const http::Stream* stream = nullptr);
  // Sends and reads the answer as one node; an undecodable body is Offline.
  Result<RemoteItem> node(http::Request request);

  Result<RemoteItem> upload_new(const Destination& destination, std::string_view name,
                                Reader& content, std::uint64_t size, Resume& resume) override;
  Result<RemoteItem> upload_over(const ItemId& item, std::string_view expected_version,
                                 Reader& content, std::uint64_t size, Resume& resume) override;
  Result<RemoteItem> create_folder(const Destination& destination, std::string_view name) override;
  Result<RemoteItem> get(const ItemId& item) override;
  Result<FeedPage> feed(const std::optional<std::string>& since, std::uint32_t limit) override;
  Result<std::vector<RemoteItem>> list(const ItemId& parent) override;
  Result<> trash(const ItemId& item) override;
  Result<RemoteItem> rename(const ItemId& item, std::string_view name) override;
  Result<RemoteItem> move_to(const ItemId& item, const Destination& destination) override;
  Result<std::uint64_t> download(const ItemId& item, const std::optional<std::string>& version,
                                 const std::optional<Range>& range, Sink& sink) override;

 private:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Upload;

  Http(std::string base, std::string session, http::Client client);
  // Refused unless the name is UTF-8 text.
  static Result<> text_name(std::string_view name);
  // Refused for an id that cannot go into an address ("", ".", ".."), and for a destination folder
  // with such an id.
  static Result<> check_id(std::string_view id);
  static Result<> check_destination(const Destination& destination);
  static Result<std::string> node_path(std::string_view id, std::string_view rest = "");
  std::string url(std::string_view path, const Pairs& query = {}) const;
  Result<RemoteItem> tus(const Pairs& query, const Pairs& metadata, Reader& content,
                         std::uint64_t size, Resume& resume);
  Result<http::Response> exchange(http::Request request, const http::Stream* stream = nullptr);
  Result<> create_upload(Upload& upload);
  Result<bool> resume_upload(Upload& upload, const std::string& location);
  Result<RemoteItem> send_chunks(Upload& upload);
  Result<> send_chunk(Upload& upload);
  Result<> reread_offset(Upload& upload);
  Result<> count_stall(Upload& upload, std::uint64_t sent_at);
  Result<> restart_upload(Upload& upload, std::string_view why);
  std::optional<std::string> upload_address(std::string_view location) const;

  std::string base_;
  std::optional<base::Url> base_url_;
  http::Client client_;
  std::mutex session_lock_;
  std::string session_;  // guarded by session_lock_
};

}  // namespace sync_core::remote
