// The engine's view of the Drive service: the Remote interface and the content it sends and
// receives.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sync-core/src/vocabulary/error.h"
#include "sync-core/src/vocabulary/model.h"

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
// is sent, on the calling thread. When it fails (the caller could not keep the address), the upload
// ends there with its error, and no content is sent.
struct Resume {
  std::optional<std::string> location;
  std::function<Result<>(const std::string&)> on_location;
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
  virtual Result<RemoteItem> create_folder(const Destination& destination,
                                           std::string_view name) = 0;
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
  virtual Result<std::uint64_t> download(const ItemId& item,
                                         const std::optional<std::string>& version,
                                         const std::optional<Range>& range, Sink& sink) = 0;
};

}  // namespace sync_core::remote
