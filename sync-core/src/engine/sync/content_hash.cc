/*
 * Computes SHA-256 over a file's bytes as they pass through a reader, so an upload needs no second
 * read to learn its hash. `hashing` wraps what an opener returns; reads then feed the digest while
 * `at_` and `forwards_` track whether it has seen one unbroken run from the start. `overtaken_by`
 * uses that running digest after an upload, while `holds` reads the content through itself.
 * Finishing a digest uses it up, so going back to position 0 begins it again.
 */
#include "sync-core/src/engine/sync/content_hash.h"

#include <algorithm>
#include <vector>

namespace sync_core::sync {

Result<Digest> sha256_digest() {
  Digest context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!restart(context)) return std::unexpected(Error(Error::LocalFile, "no SHA-256 digest"));
  return context;
}

bool restart(Digest& context) {
  return context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
}

std::string hex_of(Digest& context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) length = 0;
  constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int at = 0; at < length; ++at) {
    hex.push_back(kHex[digest[at] >> 4]);
    hex.push_back(kHex[digest[at] & 0xF]);
  }
  return hex;
}

HashedContent::HashedContent(std::unique_ptr<remote::Reader> content, std::uint64_t size)
    : content_(std::move(content)), size_(size), context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  start();
}

base::Result<std::size_t, std::string> HashedContent::read(std::span<char> into) {
  auto got = content_->read(into);
  if (!got) return got;
  // An empty `into` also yields 0 bytes, so only a zero read into real space counts as an early
  // end.
  if (*got == 0 && !into.empty() && at_ < size_)
    return std::unexpected(std::string("the file got shorter while it was being read"));
  if (forwards_) forwards_ = EVP_DigestUpdate(context_.get(), into.data(), *got) == 1;
  at_ += *got;
  return got;
}

base::Result<void, std::string> HashedContent::seek(std::uint64_t position) {
  // After 10 bytes, seek(10) keeps the digest, seek(4) drops it and seek(0) begins it again.
  auto moved = content_->seek(position);
  if (moved && position == 0)
    start();
  else if (!moved || position != at_)
    forwards_ = false;
  at_ = position;
  return moved;
}

base::Result<std::optional<std::string>, std::string> HashedContent::whole_hash() {
  if (at_ != 0) VM_TRY(seek(0));
  std::vector<char> buffer(std::min<std::uint64_t>(size_, 1 << 20));
  // Ends even if the file shrinks, since `read` fails on 0 bytes before `size_`; size 0 skips the
  // loop.
  while (at_ < size_) {
    const std::size_t want = std::min<std::uint64_t>(size_ - at_, buffer.size());
    VM_TRY(read({buffer.data(), want}));
  }
  std::optional<std::string> hash;
  if (forwards_) hash = "sha256:" + hex_digest();
  // Also restarts the digest that `hex_digest` finished, so the upload that follows is hashed from
  // its first byte.
  VM_TRY(seek(0));
  return hash;
}

bool HashedContent::other_hash(const RemoteItem& answer, std::uint64_t size) {
  const std::string_view prefix = "sha256:";
  if (!answer.content_hash || !answer.content_hash->starts_with(prefix)) return false;
  // `hex_digest` clears `forwards_`, so a second call returns false here.
  if (!forwards_ || at_ != size) return false;
  return hex_digest() != std::string_view(*answer.content_hash).substr(prefix.size());
}

void HashedContent::start() { forwards_ = restart(context_); }

std::string HashedContent::hex_digest() {
  std::string hex = hex_of(context_);
  forwards_ = false;
  return hex;
}

Open hashing(const Open& open) {
  // Holds `open` by reference: it must outlive the returned function.
  return [&open](const std::string& path) -> Result<LocalFile> {
    LocalFile file = VM_TRY(open(path));
    file.content = std::make_unique<HashedContent>(std::move(file.content), file.size);
    return file;
  };
}

bool overtaken_by(const LocalFile& file, const RemoteItem& answer) {
  if (answer.kind != Kind::File || !answer.content_version) return false;
  if (std::uint64_t(answer.size) != file.size) return true;
  auto* sent = dynamic_cast<HashedContent*>(file.content.get());
  return sent != nullptr && sent->other_hash(answer, file.size);
}

Result<bool> holds(LocalFile& file, const RemoteItem& item) {
  if (item.kind != Kind::File || std::uint64_t(item.size) != file.size) return false;
  if (file.size == 0) return true;
  auto* sent = dynamic_cast<HashedContent*>(file.content.get());
  if (sent == nullptr || !item.content_hash || !item.content_hash->starts_with("sha256:"))
    return false;
  auto hash = sent->whole_hash();
  if (!hash) return std::unexpected(Error(Error::LocalFile, std::move(hash).error()));
  // A hash that could not be computed is none, which never equals the item's, so the answer is
  // false.
  return *hash == item.content_hash;
}

}  // namespace sync_core::sync
