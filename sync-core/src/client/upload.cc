// Resumable uploads of Http over tus 1.0.0: creation, resumption from the service's offset, and
// the content sent in chunks of at most 8 MiB.
#include <algorithm>
#include <charconv>
#include <vector>

#include "base/base64.h"
#include "sync-core/src/client/http.h"
#include "sync-core/src/client/wire.h"

namespace sync_core::remote {
namespace {

constexpr std::uint64_t kChunk = 8 * 1024 * 1024;
// Offset answers that disagree with what was sent are re-read this many times in a row at most;
// a service that keeps losing its place is offline for now.
constexpr int kRereads = 3;

const std::pair<std::string, std::string> kTusVersion{"tus-resumable", "1.0.0"};
const char kShorter[] = "the file got shorter while it was being sent";
const char kAddressGone[] = "the upload address went away";
const char kClaimsUnsent[] = "the service claims bytes that were never sent";

// A header value counts only when it is visible ASCII, blanks and tabs.
std::optional<std::string_view> usable(const http::Response& answer, std::string_view name) {
  const auto value = answer.header(name);
  if (!value) return std::nullopt;
  for (const char c : *value)
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  return value;
}

// A header as a whole unsigned 64-bit decimal number, one leading "+" allowed.
std::optional<std::uint64_t> number_of(const http::Response& answer, std::string_view name) {
  auto value = usable(answer, name);
  if (!value || value->empty()) return std::nullopt;
  if (value->front() == '+') value->remove_prefix(1);
  if (value->empty() || value->front() < '0' || value->front() > '9') return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return number;
}

std::string metadata_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += ',';
    out += key + " " + base::base64::encode(value);
  }
  return out;
}

std::optional<std::uint64_t> offset_of(const http::Response& answer) {
  return number_of(answer, "upload-offset");
}

bool is_gone(long status) { return status == 404 || status == 410; }

}  // namespace

struct Http::Upload {
  const Pairs& query;
  const Pairs& metadata;
  Reader& content;
  std::uint64_t size;
  Resume& resume;
  std::string location = {};
  std::uint64_t offset = 0;    // what the service holds
  std::uint64_t consumed = 0;  // what has been read from the content
  std::optional<std::string> node = {};
  bool restarted = false;  // a fresh upload was started after the address went away
  int stalls = 0;          // chunks in a row after which the service held no more than before
};

Result<RemoteItem> Http::upload_new(const Destination& destination, std::string_view name,
                                    Reader& content, std::uint64_t size, Resume& resume) {
  VM_TRY(text_name(name));
  VM_TRY(check_destination(destination));
  Pairs query;
  if (const auto* folder = std::get_if<Destination::Folder>(&destination.place)) {
    query.emplace_back("parent_id", folder->id);
  } else if (std::holds_alternative<Destination::Mine>(destination.place)) {
    query.emplace_back("scope", "personal");
  } else {
    query.emplace_back("scope", "shared");
  }
  return tus(query, {{"filename", std::string(name)}}, content, size, resume);
}

Result<RemoteItem> Http::upload_over(const ItemId& item, std::string_view expected_version,
                                     Reader& content, std::uint64_t size, Resume& resume) {
  VM_TRY(check_id(item));
  return tus({}, {{"node", item}, {"expect", std::string(expected_version)}}, content, size,
             resume);
}

Result<RemoteItem> Http::tus(const Pairs& query, const Pairs& metadata, Reader& content,
                             std::uint64_t size, Resume& resume) {
  Upload upload{
      .query = query, .metadata = metadata, .content = content, .size = size, .resume = resume};
  const std::optional<std::string> earlier = std::exchange(resume.location, std::nullopt);
  bool resumed = false;
  if (earlier) resumed = VM_TRY(resume_upload(upload, *earlier));
  if (!resumed) VM_TRY(create_upload(upload));
  return send_chunks(upload);
}

std::optional<std::string> Http::upload_address(std::string_view location) const {
  // The session token goes with every request to this address, so it must be the service's own.
  // Scheme, host and port are compared one by one: the origin of an address such as "blob:" is
  // that of the address inside it, although requests cannot go to it.
  if (!base_url_) return std::nullopt;
  auto address = base::Url::parse(location, &*base_url_);
  if (!address || address->scheme() != base_url_->scheme() ||
      address->host() != base_url_->host() || address->port() != base_url_->port() ||
      !address->username().empty() || !address->password().empty())
    return std::nullopt;
  return address->href();
}

// Skips the `count` bytes the service already holds by reading them.
static Result<> skip(Reader& content, std::uint64_t count) {
  std::vector<char> scratch(std::min<std::uint64_t>(count, 1 << 20));
  while (count > 0) {
    const std::size_t want = std::min<std::uint64_t>(count, scratch.size());
    auto got = content.read({scratch.data(), want});
    if (!got) return std::unexpected(Error(Error::LocalFile, std::move(got).error()));
    if (*got == 0) return std::unexpected(Error(Error::Refused, kShorter));
    count -= *got;
  }
  return {};
}

Result<bool> Http::resume_upload(Upload& upload, const std::string& location) {
  const auto address = upload_address(location);
  if (!address) return false;
  upload.location = *address;
  auto answer = send({"HEAD", upload.location, {kTusVersion}});
  if (!answer) {
    const Error::Kind kind = answer.error().kind();
    if (kind == Error::SignedOut || kind == Error::Offline)
      return std::unexpected(std::move(answer).error());
    return false;
  }
  const auto offset = offset_of(*answer);
  if (!offset || *offset > upload.size) return false;
  // An upload of another length was made for other content: it is never completed with this one.
  if (const auto length = number_of(*answer, "upload-length"); length && *length != upload.size)
    return false;
  if (const auto node = usable(*answer, "files-node-id")) upload.node = std::string(*node);
  VM_TRY(skip(upload.content, *offset));
  upload.offset = upload.consumed = *offset;
  return true;
}

Result<> Http::create_upload(Upload& upload) {
  const http::Response answer =
      VM_TRY(send({"POST",
                   url("/uploads", upload.query),
                   {kTusVersion,
                    {"upload-length", std::to_string(upload.size)},
                    {"upload-metadata", metadata_text(upload.metadata)}}}));
  if (const auto node = usable(answer, "files-node-id")) upload.node = std::string(*node);
  const auto location = usable(answer, "location");
  if (!location) return std::unexpected(Error(Error::Refused, "no upload address"));
  const auto address = upload_address(*location);
  if (!address)
    return std::unexpected(Error(Error::Refused, "the upload address is not the Drive service's"));
  upload.location = *address;
  if (upload.resume.on_location) VM_TRY(upload.resume.on_location(upload.location));
  return {};
}

Result<RemoteItem> Http::send_chunks(Upload& upload) {
  while (upload.offset < upload.size) VM_TRY(send_chunk(upload));
  if (!upload.node)
    return std::unexpected(Error(Error::Refused, "the upload didn't become a file"));
  return get(*upload.node);
}

// The chunk is read from the content while it is sent, so reading the file and the service's
// work on the bytes overlap, and no chunk is ever held whole.
Result<> Http::send_chunk(Upload& upload) {
  const std::uint64_t asked = std::min(kChunk, upload.size - upload.offset);
  std::uint64_t got = 0;
  std::optional<Error> content_failed;
  const http::BodySource source{
      asked, [&](std::span<char> into) -> base::Result<std::size_t, std::string> {
        auto count = upload.content.read(into);
        if (!count)
          content_failed = Error(Error::LocalFile, count.error());
        else if (*count == 0)
          content_failed = Error(Error::Refused, kShorter);
        if (content_failed) return std::unexpected(content_failed->text());
        got += *count;
        upload.consumed += *count;
        return *count;
      }};
  auto sent = exchange({"PATCH",
                        upload.location,
                        {kTusVersion,
                         {"upload-offset", std::to_string(upload.offset)},
                         {"content-type", "application/offset+octet-stream"}},
                        {},
                        &source});
  if (content_failed) return std::unexpected(*content_failed);
  const http::Response answer = VM_TRY(std::move(sent));
  if (is_gone(answer.status)) return restart_upload(upload, kAddressGone);
  const std::uint64_t sent_at = upload.offset;
  if (answer.status == 409) {
    // A refusal of the item itself (a version made elsewhere, a name now taken, a full drive) also
    // comes as a 409: only a service that holds neither what it held where the chunk started nor
    // that plus this chunk was in conflict about the offset.
    Error refused = status_error(answer.status, answer.body);
    if (refused.kind() == Error::ChangedElsewhere) return std::unexpected(std::move(refused));
    const bool restarted = upload.restarted;
    VM_TRY(reread_offset(upload));
    if (upload.restarted == restarted &&
        (upload.offset == sent_at || upload.offset == sent_at + got))
      return std::unexpected(std::move(refused));
    return count_stall(upload, sent_at);
  }
  if (!http::is_success(answer.status))
    return std::unexpected(status_error(answer.status, answer.body));
  if (const auto node = usable(answer, "files-node-id")) upload.node = std::string(*node);
  const auto reported = offset_of(answer);
  if (!reported) {
    upload.offset += asked;
    return {};
  }
  if (*reported != upload.offset + got) {
    VM_TRY(reread_offset(upload));
    return count_stall(upload, sent_at);
  }
  upload.offset = *reported;
  upload.stalls = 0;
  return {};
}

// After a chunk the service did not take as sent: going on is right while the service gets
// further, but one that keeps holding no more than before would have the same bytes sent forever.
Result<> Http::count_stall(Upload& upload, std::uint64_t sent_at) {
  if (upload.offset > sent_at) {
    upload.stalls = 0;
    return {};
  }
  if (++upload.stalls > kRereads)
    return std::unexpected(Error(Error::Offline, "the service lost track of the upload"));
  return {};
}

// The service holds something other than what was sent: ask it where it is, and go on from there
// (going back in the content when it has lost bytes).
Result<> Http::reread_offset(Upload& upload) {
  for (int attempt = 0; attempt < kRereads; ++attempt) {
    const http::Response answer = VM_TRY(exchange({"HEAD", upload.location, {kTusVersion}}));
    if (is_gone(answer.status)) return restart_upload(upload, kAddressGone);
    if (!http::is_success(answer.status))
      return std::unexpected(status_error(answer.status, answer.body));
    const auto offset = offset_of(answer);
    if (!offset || *offset > upload.size) continue;
    // Bytes this upload has not read yet were never sent by it: a service that claims them holds
    // something else, and going on would report a file made of bytes never sent.
    if (*offset > upload.consumed) return restart_upload(upload, kClaimsUnsent);
    if (const auto node = usable(answer, "files-node-id")) upload.node = std::string(*node);
    if (*offset < upload.consumed && !upload.content.seek(*offset))
      return std::unexpected(Error(Error::Offline, "the service lost part of the upload"));
    upload.offset = upload.consumed = *offset;
    return {};
  }
  return std::unexpected(Error(Error::Offline, "the service lost track of the upload"));
}

// The upload address went away (404 or 410), or the service holds what was not sent: it says
// nothing about the item, so the content is sent again once as a fresh upload, reported through
// on_location like any new one. `why` is the failure when that cannot be done.
Result<> Http::restart_upload(Upload& upload, std::string_view why) {
  if (upload.restarted) return std::unexpected(Error(Error::Offline, std::string(why)));
  upload.restarted = true;
  if (auto back = upload.content.seek(0); !back)
    return std::unexpected(Error(Error::Offline, std::string(why)));
  upload.offset = upload.consumed = 0;
  upload.node.reset();
  return create_upload(upload);
}

}  // namespace sync_core::remote
