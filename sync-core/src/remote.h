// The engine's view of the Drive service (Remote) and its HTTPS implementation (Http).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/url.h"
#include "sync-core/src/error.h"
#include "sync-core/src/http_client.h"
#include "sync-core/src/model.h"

namespace sync_core::remote {

// Where a new or moved item goes. "root:shared" is never one.
struct Destination {
  struct Mine {};
  struct Company {};
  struct Folder {
    ItemId id;
  };
  std::variant<Mine, Company, Folder> place;

  // "root:mine" and "root:company" give their roots, "root:shared" gives Error::ReadOnly, and
  // every other id (other "root:" texts included) gives that folder.
  static Result<Destination> from_shown(std::string_view shown);
};

// Content to send, read forwards. Errors are the file system's description.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to into.size() bytes; 0 at the end of the content.
  virtual base::Result<std::size_t, std::string> read(std::span<char> into) = 0;
  // Moves to `position` from the start. Readers that cannot go back keep this default error; an
  // upload that must go back then stops for now and resumes from the service's offset later.
  virtual base::Result<void, std::string> seek(std::uint64_t position);
};

// Content received: written in pieces as it arrives. Errors are the sink's description.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<void, std::string> write(std::string_view piece) = 0;
};

// A reader over bytes held in memory (the caller keeps them alive).
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  base::Result<std::size_t, std::string> read(std::span<char> into) override;
  base::Result<void, std::string> seek(std::uint64_t position) override;

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// A reader over an open file descriptor, which it does not own.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<std::size_t, std::string> read(std::span<char> into) override;
  base::Result<void, std::string> seek(std::uint64_t position) override;

 private:
  int fd_;
};

// A sink that appends to a string.
class StringSink : public Sink {
 public:
  base::Result<void, std::string> write(std::string_view piece) override {
    bytes.append(piece);
    return {};
  }
  std::string bytes;
};

// The resumption record of an upload. `location` is taken out at the start of the upload;
// `on_location` hears the absolute address of each upload the call creates, before any content
// is sent, on the calling thread.
struct Resume {
  std::optional<std::string> location;
  std::function<void(const std::string&)> on_location;
};

// An inclusive byte range: first and last positions.
using Range = std::pair<std::uint64_t, std::uint64_t>;

// The service as the engine sees it. Every operation blocks the calling thread and may fail with
// any Error kind of the file API (SignedOut, StartOver, NotFound, ReadOnly, ChangedElsewhere,
// Refused, Offline), uploads also with LocalFile.
class Remote {
 public:
  virtual ~Remote() = default;
  // Sends exactly `size` bytes of `content` as a new file; resumes `resume.location` when given.
  virtual Result<RemoteItem> upload_new(const Destination& destination, std::string_view name,
                                        Reader& content, std::uint64_t size, Resume& resume) = 0;
  // Sends a new version of `item`, based on `expected_version`.
  virtual Result<RemoteItem> upload_over(const ItemId& item, std::string_view expected_version,
                                         Reader& content, std::uint64_t size, Resume& resume) = 0;
  virtual Result<RemoteItem> create_folder(const Destination& destination, std::string_view name) = 0;
  virtual Result<RemoteItem> get(const ItemId& item) = 0;
  // One page of the change feed after `since` (from the start when none).
  virtual Result<FeedPage> feed(const std::optional<std::string>& since, std::uint32_t limit) = 0;
  // The children of a root or folder, in the service's order.
  virtual Result<std::vector<RemoteItem>> list(const ItemId& parent) = 0;
  virtual Result<> trash(const ItemId& item) = 0;
  virtual Result<RemoteItem> rename(const ItemId& item, std::string_view name) = 0;
  virtual Result<RemoteItem> move_to(const ItemId& item, const Destination& destination) = 0;
  // Streams the content (of `version` when given; only `range` when given) into `sink` and
  // returns the number of bytes written. With a range, an answer other than 206 writes nothing
  // and gives Refused "the server sent the whole file".
  virtual Result<std::uint64_t> download(const ItemId& item, const std::optional<std::string>& version,
                                         const std::optional<Range>& range, Sink& sink) = 0;
};

// Strict decoding of the service's answers: one JSON value with nothing but blanks after it, no
// key twice in an object, required keys present with their types, null only where allowed.
// The error is the reader's description.
base::Result<NodeJson, std::string> decode_node(std::string_view body);
base::Result<FeedJson, std::string> decode_feed(std::string_view body);
base::Result<std::vector<NodeJson>, std::string> decode_items(std::string_view body);
// One object whose `keys` are all required strings, returned in the order of `keys`.
base::Result<std::vector<std::string>, std::string> decode_strings(std::string_view body,
                                                                   std::initializer_list<const char*> keys);

// Turns an answer outside 200..299 into its Error: 401 SignedOut, 403 ReadOnly, 404 NotFound,
// 409 ChangedElsewhere when the body's "message" holds "changed elsewhere" (else Refused with it),
// 410 StartOver, 408 and 429 Offline (a rate limit says "later", not "no"), other 4xx Refused
// with the message, anything else Offline "the server answered <status>".
Error status_error(long status, std::string_view body);

// The HTTPS client of the Drive file API; one per workspace session, used by one thread.
class Http : public Remote {
 public:
  // `base` is the Drive service address (trailing "/" removed). Offline when no client can be
  // built. Requests time out after 120 s; redirects are never followed.
  static Result<std::unique_ptr<Http>> create(std::string_view base, std::string session,
                                              std::string user_agent, http::Tls tls = {});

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
  Result<> restart_upload(Upload& upload);
  std::optional<std::string> upload_address(std::string_view location) const;

  std::string base_;
  std::optional<base::Url> base_url_;
  http::Client client_;
  std::mutex session_lock_;
  std::string session_;
};

}  // namespace sync_core::remote
