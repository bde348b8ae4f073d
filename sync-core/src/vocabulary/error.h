// The error type of the Drive library: its file API, the state database and local files.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace sync_core {

// One failure of the Drive library. Callers act on kind(); text() is for display and is put
// verbatim into user-visible lines, so its wording never changes.
class Error {
 public:
  enum Kind : std::uint8_t {
    SignedOut,  // the Drive session has ended and must be renewed
    StartOver,  // the feed anchor is no longer valid
    NotFound,
    ReadOnly,
    ChangedElsewhere,  // an upload was based on a version Drive no longer has
    Refused,           // carries the service's message
    Offline,           // carries the cause
    LocalStore,        // carries the database's description
    LocalFile,         // carries the file system's description
  };

  Error(Kind kind) : kind_(kind) {}  // NOLINT: kinds convert, as `return Error::NotFound;` reads
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // The message, cause or description carried by Refused, Offline, LocalStore and LocalFile.
  const std::string& detail() const { return detail_; }
  // "signed out", "refused: " + message, "offline: " + cause, ...
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T = void>
using Result = base::Result<T, Error>;

}  // namespace sync_core
