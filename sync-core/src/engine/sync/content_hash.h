// Content hashes: SHA-256 in lower-case hex, as Drive names a file's content ("sha256:<hex>"),
// for what an upload sends and what placing writes.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sync-core/src/engine/sync/sync.h"

namespace sync_core::sync {

// A SHA-256 digest being fed.
using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A SHA-256 digest, begun. Error::LocalFile when none can be made.
Result<Digest> sha256_digest();
// Begins `context` afresh; false when there is none or it cannot begin.
bool restart(Digest& context);
// Ends `context` and returns what it was fed as lower-case hex; empty when ending it failed.
std::string hex_of(Digest& context);

// An upload's content, hashed as the upload reads it. A resumed upload's answer describes the item
// as it is now, which is not always what was sent: another computer may have put a newer version
// over it since the upload went through.
class HashedContent final : public remote::Reader {
 public:
  HashedContent(std::unique_ptr<remote::Reader> content, std::uint64_t size);

  // A file that ends before the size it had when it was opened was changed while it was read
  // (saved again in place): a failure to read it, which the upload reports as the file's, never
  // as the service's.
  base::Result<std::size_t, std::string> read(std::span<char> into) override;

  // An upload sent again from the start is hashed again; going back anywhere else makes the hash
  // useless, and the upload still goes on.
  base::Result<void, std::string> seek(std::uint64_t position) override;

  // The hash of the whole content ("sha256:" and hex digits), read through to its size now; the
  // content is then back at its start for the upload. None when hashing failed. Errors: the
  // content's, reading or going back.
  base::Result<std::optional<std::string>, std::string> whole_hash();

  // Whether `answer`, of the same size as the `size` bytes sent, names another version: when the
  // service gives a SHA-256 hash and the upload read the whole content once, forwards, another
  // hash.
  bool other_hash(const RemoteItem& answer, std::uint64_t size);

 private:
  void start();
  std::string hex_digest();

  std::unique_ptr<remote::Reader> content_;
  std::uint64_t size_;
  Digest context_;
  std::uint64_t at_ = 0;
  bool forwards_ = false;
};

// `open`, with each file's content behind a HashedContent, which the file then owns.
Open hashing(const Open& open);

// Whether the answer to an upload of `file` names a version other than the one sent: another size,
// or another hash.
bool overtaken_by(const LocalFile& file, const RemoteItem& answer);

// Whether the local file holds the content of Drive's `item`: the same size and, whatever the size,
// the same hash (two empty files need none). Reads the file through and leaves it at its start.
Result<bool> holds(LocalFile& file, const RemoteItem& item);

}  // namespace sync_core::sync
