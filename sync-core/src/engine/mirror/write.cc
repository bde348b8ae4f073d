// Writing Drive's version of an item onto the disk: downloads through resumable partial files in
// the work folder, document link files, and the one rename that puts either in place.
#include <openssl/evp.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "sync-core/src/engine/mirror/aside.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/mirror/notices.h"
#include "sync-core/src/engine/mirror/place.h"
#include "sync-core/src/engine/mirror/setup.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "sync-core/src/engine/mirror/write.h"
#include "sync-core/src/engine/sync/content_hash.h"
#include "sync-core/src/engine/sync/sent_names.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::mirror {
namespace {

using sync::Digest;
using sync::hex_of;
using sync::sha256_digest;

// The service's domain name, the same in every link file; nothing reads it back.
constexpr std::string_view kLinkApp = "velmora.example";

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out.append(escaped);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Feeds the rest of `file` to `context`; returns the number of bytes read.
Result<std::uint64_t> digest_file(Digest& context, fs::InFile& file) {
  std::string buffer(1 << 16, '\0');
  std::uint64_t total = 0;
  for (;;) {
    auto count = file.read(std::span<char>(buffer));
    if (!count) return std::unexpected(Error(Error::LocalFile, count.error()));
    if (*count == 0) return total;
    EVP_DigestUpdate(context.get(), buffer.data(), *count);
    total += *count;
  }
}

Result<std::string> sha256_of(fs::InFile& file) {
  Digest context = VM_TRY(sha256_digest());
  VM_TRY(digest_file(context, file));
  return hex_of(context);
}

std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

// The SHA-256 (lower-case hex) Drive gives for an item's content as "sha256:<hex>"; none when it
// gives another form or none. Only a hash named so may tell that a download is not Drive's.
std::optional<std::string> expected_sha256(const store::Known& item) {
  if (!item.content_hash || !item.content_hash->starts_with("sha256:")) return std::nullopt;
  return lower_case(std::string_view(*item.content_hash).substr(7));
}

// What may be the SHA-256 of Drive's content: the hex of "sha256:<hex>", or bare hex of its length,
// which a service may give without naming the kind. A file with that SHA-256 holds Drive's
// content; one without may still hold it, as bare hex may be of another kind.
std::optional<std::string> sha256_maybe(const store::Known& item) {
  if (auto named = expected_sha256(item)) return named;
  constexpr std::size_t kHexLength = 64;
  if (!item.content_hash || item.content_hash->size() != kHexLength) return std::nullopt;
  for (const char c : *item.content_hash)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return lower_case(*item.content_hash);
}

// SHA-256 on a thread of its own, one buffer behind the writes: a large download then runs at the
// speed of the network and the disk, not at that speed and the hash's added up.
class BackgroundHash {
 public:
  explicit BackgroundHash(Digest& context) : context_(context), worker_([this] { run(); }) {}
  ~BackgroundHash() { finish(); }
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  void add(std::string_view piece) {
    filling_.append(piece);
    if (filling_.size() >= kBuffer) hand_over();
  }
  // Returns once every byte added is in the hash.
  void finish() {
    if (!worker_.joinable()) return;
    hand_over();
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

 private:
  static constexpr std::size_t kBuffer = std::size_t(1) << 20;

  void hand_over() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !handed_full_; });
    std::swap(filling_, handed_);
    filling_.clear();
    handed_full_ = true;
    changed_.notify_all();
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return handed_full_ || done_; });
      if (!handed_full_) return;
      lock.unlock();
      EVP_DigestUpdate(context_.get(), handed_.data(), handed_.size());
      lock.lock();
      handed_full_ = false;
      changed_.notify_all();
    }
  }

  Digest& context_;
  std::string filling_;  // the caller's
  std::string handed_;   // the worker's while handed_full_, the caller's otherwise
  std::mutex mutex_;
  std::condition_variable changed_;
  bool handed_full_ = false;  // guarded by mutex_
  bool done_ = false;         // guarded by mutex_
  std::thread worker_;        // last: it starts once the rest is made
};

// Downloads at least this large are hashed on a thread of their own; starting one costs more
// than hashing a small file.
constexpr std::uint64_t kHashAside = std::uint64_t(8) << 20;

// A download's bytes go to the partial file and, as they pass, into its content hash: the file
// is never read back to be checked.
class HashingSink final : public remote::Sink {
 public:
  HashingSink(fs::OutFile& out, Digest* context, std::uint64_t coming)
      : out_(out), context_(context) {
    if (context_ != nullptr && coming >= kHashAside) aside_.emplace(*context_);
  }
  base::Result<void, std::string> write(std::string_view piece) override {
    auto wrote = out_.write(piece);
    if (!wrote || context_ == nullptr) return wrote;
    if (aside_)
      aside_->add(piece);
    else
      EVP_DigestUpdate(context_->get(), piece.data(), piece.size());
    return wrote;
  }
  // Returns once every byte written is in the hash.
  void finish() {
    if (aside_) aside_->finish();
  }

 private:
  fs::OutFile& out_;
  Digest* context_;
  std::optional<BackgroundHash> aside_;
};

Result<std::string> sha256_of(std::string_view bytes) {
  Digest context = VM_TRY(sha256_digest());
  EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
  return hex_of(context);
}

// Appends the bytes from `have` on to the partial file `staged`, synced; returns how many came.
Result<std::uint64_t> fetch_rest(remote::Remote& drive, fs::Folder& work, const store::Known& item,
                                 const std::string& staged, std::uint64_t have,
                                 std::uint64_t expected, Digest* digest) {
  auto out = VM_TRY(fs::local(work.open_write(staged, fs::Write::Append)));
  HashingSink sink(*out, digest, expected - have);
  const auto range =
      have > 0 ? std::optional<remote::Range>(remote::Range{have, expected - 1}) : std::nullopt;
  auto got = drive.download(item.id, item.content_version, range, sink);
  sink.finish();
  if (!got) {
    if (out->failure()) return std::unexpected(fs::to_error(*out->failure()));
    const auto kind = got.error().kind();
    if (kind != Error::SignedOut && kind != Error::Offline) {
      out.reset();
      auto ignored = work.remove_file(staged);
      (void)ignored;
    }
    return std::unexpected(got.error());
  }
  VM_TRY(fs::local(out->sync()));
  return *got;
}

// A partial file of `length` bytes whose hash is `got` against Drive's size and hash; one that
// cannot be Drive's content is dropped. A short one is kept to be resumed unless it came `whole`:
// an answer with the whole file that ends before the item does is a body other than Drive's
// content (a cut connection fails the download instead), and Drive's bytes must not be added on.
Result<> check_complete(fs::Folder& work, const std::string& staged, std::string_view path,
                        std::uint64_t length, std::uint64_t expected, bool whole,
                        const std::optional<std::string>& got,
                        const std::optional<std::string>& hash) {
  if (length < expected && !whole)
    return std::unexpected(
        Error(Error::Offline, "the download of " + std::string(path) + " ended early"));
  if (length == expected && got == hash) return {};
  auto ignored = work.remove_file(staged);
  (void)ignored;
  return std::unexpected(
      Error(Error::LocalFile, "the download of " + std::string(path) + " is not what Drive has"));
}

// Fetches what the partial file `staged` lacks of `item` (`kept` bytes there, already in
// `digest`; none when there is no such file) and checks the whole against Drive's size and hash.
Result<> fetch_and_check(remote::Remote& drive, fs::Folder& work, const store::Known& item,
                         const std::string& staged, std::string_view path,
                         std::optional<std::uint64_t> kept, Digest* digest) {
  const std::uint64_t expected = item.size > 0 ? std::uint64_t(item.size) : 0;
  std::uint64_t length = kept.value_or(0);
  // Without a range, the answer is the whole file.
  const bool whole = length == 0;
  if (!kept || *kept != expected)
    length += VM_TRY(fetch_rest(drive, work, item, staged, kept.value_or(0), expected, digest));
  return check_complete(work, staged, path, length, expected, whole,
                        digest ? std::optional<std::string>(hex_of(*digest)) : std::nullopt,
                        expected_sha256(item));
}

// Reads until `into` is full or the file ends; returns the number of bytes read.
Result<std::size_t> read_up_to(fs::InFile& file, std::span<char> into) {
  std::size_t have = 0;
  while (have < into.size()) {
    auto count = file.read(into.subspan(have));
    if (!count) return std::unexpected(Error(Error::LocalFile, count.error()));
    if (*count == 0) break;
    have += *count;
  }
  return have;
}

// Whether the two open files hold the same bytes. Errors: LocalFile.
Result<bool> same_bytes(fs::InFile& one, fs::InFile& other) {
  std::string these(1 << 16, '\0');
  std::string those(these.size(), '\0');
  for (;;) {
    const std::size_t count = VM_TRY(read_up_to(one, std::span<char>(these)));
    if (VM_TRY(read_up_to(other, std::span<char>(those))) != count) return false;
    if (std::string_view(these).substr(0, count) != std::string_view(those).substr(0, count))
      return false;
    if (count == 0) return true;
  }
}

// The reasons told of a held file kept in "Not in Drive" at start: Drive no longer has the item,
// or the item's place is no longer on this computer.
constexpr std::string_view kGoneFromDrive =
    "it was deleted there or you no longer have access to it";
constexpr std::string_view kPlaceGoneHere = "its folder is no longer on this computer";

// The names in the work folder of a local file taken off its path to be checked before it is
// dropped. "~" is never part of an escaped id, so neither the start's clearing nor a download's
// takes such a file for a partial one: one left there by an engine that ended half-way stays for
// set-up to deal with (Writer::recover_held).
std::string held_name(std::string_view id, int tries) {
  return "~" + escape_name(id) + (tries > 0 ? "." + std::to_string(tries) : "");
}

}  // namespace

std::string link_file(std::string_view base, const store::Known& item) {
  std::string text = "{";
  const std::pair<std::string_view, std::string> members[] = {
      {"app", std::string(kLinkApp)},
      {"id", item.id},
      {"kind", std::string(item.kind.word())},
      {"url", names::link_url(base, item.kind, item.id)},
  };
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text.push_back(',');
    append_json_string(text, key);
    text.push_back(':');
    append_json_string(text, value);
  }
  return text + "}\n";
}

std::string when_label(base::Clock::Wall when) {
  constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  localtime_r(&seconds, &local);
  char label[32];
  std::snprintf(label, sizeof label, "%d %s %02d.%02d", local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_hour, local.tm_min);
  return label;
}

std::string partial_name(const store::Known& item) {
  return escape_name(item.id) + "." +
         (item.content_version ? escape_name(*item.content_version) : "current");
}

Result<> Mirror::write(const store::Known& item, std::string_view path,
                       const std::optional<std::string>& version, Report& report) {
  VM_TRY(check_path(path));
  if (item.id.empty())
    return std::unexpected(Error(Error::LocalFile, std::string(path) + ": an item without an id"));
  fs::Folder& work = *VM_TRY(SetUp(*this).work_folder());
  Writer writer(*this);
  if (VM_TRY(writer.adopt(item, path, version)))
    return writer.drop_other_partials(work, *VM_TRY(writer.work_names(work)), item, {});
  std::string staged;
  if (item.kind.is_document()) {
    staged = escape_name(item.id);
    auto out = VM_TRY(fs::local(work.open_write(staged, fs::Write::Truncate)));
    VM_TRY(fs::local(out->append(link_file(base_, item))));
  } else {
    staged = VM_TRY(writer.download(work, item, path));
    batch_.add_bytes(item.size);
  }
  const std::optional<Entry> stands =
      VM_TRY(writer.place_file(work, staged, path, item.id, report));
  if (work_names_) work_names_->erase(staged);
  const auto entry = stands ? stands : VM_TRY(stat(path));
  VM_TRY(index(item.id, path, entry.value_or(Entry{0, 0, false}), version));
  ++sync_.progress;
  return {};
}

// A file already at `path` with exactly Drive's content (the state database was lost, or the
// folder was connected holding Drive's files) is Drive's version: it is indexed as it stands, not
// kept beside as a conflict copy that would go up to Drive again. Only a file that no other item's
// row claims, of an item with no change of it queued; a file made here has a row of its own, and
// counts as Drive's only while its create has not gone out (made_here_unsent).
Result<bool> Writer::adopt(const store::Known& item, std::string_view path,
                           const std::optional<std::string>& version) {
  const bool document = item.kind.is_document();
  const std::optional<std::string> given = document ? std::nullopt : sha256_maybe(item);
  if (!document && !given) return false;
  const auto there = VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(path))));
  if (!there || there->type != fs::Type::File || (!document && there->size != item.size))
    return false;
  const auto row = VM_TRY(mirror_.indexed_at(path));
  const bool made_here = row && row->id != item.id && VM_TRY(made_here_unsent(*row));
  if ((row && row->id != item.id && !made_here) || VM_TRY(mirror_.store().save_waiting(item.id)) ||
      VM_TRY(mirror_.store().move_or_delete_waiting(item.id)))
    return false;
  const std::string expected =
      document ? VM_TRY(sha256_of(link_file(mirror_.base(), item))) : *given;
  // What cannot be read now is neither taken for Drive's nor known to differ: kept beside as a
  // conflict copy, or sent by the scan as a new file, it would go up to Drive again. The item
  // waits for a later pass.
  auto same = holds_hash(path, expected);
  if (!same) mirror_.unsure_.emplace(path);
  if (!VM_TRY(std::move(same))) return false;
  // The file the scan took for a new one is Drive's: its create goes, or it would come back to
  // Drive as a copy of itself.
  if (made_here) VM_TRY(mirror_.store().queue_delete(row->id));
  // The size and time as seen before reading: a save made meanwhile shows to the scan as a change.
  VM_TRY(mirror_.index(item.id, path, Entry{there->size, there->mtime, false}, version));
  return true;
}

// Placing that stopped between putting a file at its path and committing its row leaves a file
// the next scan takes for one made here. Once its create has gone out, the create claims the
// item itself (placing waits for it); before, the file is still only Drive's.
Result<bool> Writer::made_here_unsent(const Indexed& row) {
  const auto seq = queue::local_seq(row.id);
  if (!seq || row.folder) return false;
  return sync::create_unsent(mirror_.store(), *seq);
}

Result<bool> Writer::holds_hash(std::string_view path, const std::string& expected) {
  auto file = VM_TRY(fs::local(mirror_.disk().open_read(mirror_.abs(path))));
  return VM_TRY(sha256_of(*file)) == expected;
}

Result<Writer::Names*> Writer::work_names(fs::Folder& work) {
  if (!mirror_.batch_.grouping() || !mirror_.work_names_) {
    std::vector<std::string> names = VM_TRY(fs::local(work.list()));
    mirror_.work_names_.emplace(std::make_move_iterator(names.begin()),
                                std::make_move_iterator(names.end()));
  }
  return &*mirror_.work_names_;
}

// "." never appears in an escaped id: the prefix matches this item's partials and nothing else.
Result<> Writer::drop_other_partials(fs::Folder& work, Names& names, const store::Known& item,
                                     const std::string& keep) {
  const std::string prefix = escape_name(item.id) + ".";
  for (auto at = names.lower_bound(prefix); at != names.end() && at->starts_with(prefix);) {
    if (*at == keep) {
      ++at;
      continue;
    }
    auto removed = work.remove_file(*at);
    if (!removed && removed.error().code != ENOENT) return fs::local(std::move(removed));
    at = names.erase(at);
  }
  return {};
}

// The partial file keeps every byte that arrived, so a download stopped by a lost connection, an
// ended session or a full disk goes on from there next time. Only a failure that makes those
// bytes doubtful (the service refused, or answered with the whole file to a range) starts over.
// The content hash is taken as the bytes arrive; a resumed download hashes the kept part once.
Result<std::string> Writer::download(fs::Folder& work, const store::Known& item,
                                     std::string_view path) {
  const std::string staged = partial_name(item);
  Names& names = *VM_TRY(work_names(work));
  VM_TRY(drop_other_partials(work, names, item, staged));
  const std::uint64_t expected = item.size > 0 ? std::uint64_t(item.size) : 0;
  auto there =
      names.contains(staged) ? work.lstat(staged) : fs::FsResult<std::optional<fs::Stat>>();
  bool exists = there && *there && (*there)->type == fs::Type::File;
  std::uint64_t have = exists ? std::uint64_t((*there)->size) : 0;
  if (exists && (!item.content_version || have > expected)) {
    auto ignored = work.remove_file(staged);
    (void)ignored;
    names.erase(staged);
    exists = false;
    have = 0;
  }
  const std::optional<std::string> hash = expected_sha256(item);
  std::optional<Digest> digest;
  if (hash) digest = VM_TRY(sha256_digest());
  if (exists && digest) {
    auto kept = VM_TRY(fs::local(work.open_read(staged)));
    have = VM_TRY(digest_file(*digest, *kept));
  }
  names.insert(staged);
  Result<> done = fetch_and_check(*mirror_.sync_.remote, work, item, staged, path,
                                  exists ? std::optional<std::uint64_t>(have) : std::nullopt,
                                  digest ? &*digest : nullptr);
  // A failure may have kept the partial file or dropped it: the names are listed again. Bytes it
  // kept are not fetched again.
  if (!done) {
    mirror_.work_names_.reset();
    const auto kept = work.lstat(staged);
    if (kept && *kept && (*kept)->type == fs::Type::File && std::uint64_t((*kept)->size) > have)
      ++mirror_.sync_.progress;
  }
  VM_TRY(std::move(done));
  return staged;
}

// Whether the index holds `path`, missing from the disk: deleted (or moved away) here since the
// last scan. A top folder counts only while the index holds something below it: an empty one is
// made whenever Drive brings something into it.
Result<bool> Writer::gone_here(std::string_view path) {
  if (split(path).first.empty()) return mirror_.local_index().holds_under(path);
  return VM_TRY(mirror_.indexed_at(path)).has_value();
}

Result<bool> Writer::deleted_here(std::string_view path) {
  for (std::string_view at = path; !at.empty(); at = split(at).first) {
    if (VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(at))))) return false;
    if (VM_TRY(gone_here(at))) return true;
  }
  return false;
}

Error Writer::deleted_error(std::string_view folder) {
  return Error(Error::LocalFile, std::string(folder) + " was deleted on this computer");
}

// Makes the folders above `path`, refusing to go through anything but a real folder: a link there
// would lead the write out of the workspace. A folder the user deleted is not made again: the
// next scan sends its delete.
Result<> Writer::make_parents(std::string_view path) {
  std::size_t slash = path.find('/');
  while (slash != std::string_view::npos) {
    const std::string_view folder = path.substr(0, slash);
    auto there = VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(folder))));
    if (!there && VM_TRY(gone_here(folder))) return std::unexpected(deleted_error(folder));
    if (!there) {
      auto made = mirror_.disk().make_folder(mirror_.abs(folder));
      if (!made && made.error().code != EEXIST) return std::unexpected(fs::to_error(made.error()));
      there = VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(folder))));
    }
    if (!there || !there->folder()) return std::unexpected(in_the_way(folder));
    slash = path.find('/', slash + 1);
  }
  return {};
}

// What the index says of the entry standing at `path` where `id` is to be placed.
Result<Writer::Standing> Writer::standing(std::string_view path, std::string_view id,
                                          const fs::Stat& there) {
  auto row = VM_TRY(mirror_.indexed_at(path));
  // A file made here and not yet in Drive is the user's content like any unindexed file.
  if (row && row->id != id && !queue::is_local(row->id)) return Standing::Others;
  // A queued save or move means the file holds what Drive does not have yet, although its row has
  // the file's size and time.
  if (there.type == fs::Type::File && row && row->id == id &&
      VM_TRY(Aside(mirror_).vouches(*row, there)))
    return Standing::Ours;
  return Standing::Unknown;
}

Result<bool> Mirror::holds_drives_version(std::string_view path, std::string_view id) {
  const auto there = VM_TRY(fs::local(fs_->lstat(abs(path))));
  if (!there || there->type != fs::Type::File) return false;
  return VM_TRY(Writer(*this).standing(path, id, *there)) == Writer::Standing::Ours;
}

// The staged file goes to `path` with a rename that never replaces. What stands there goes only
// when it is this item's file as the index recorded it (Drive has that content), and only once it
// is checked again in the work folder; another Drive item's entry, or a folder, is in the way and
// stays; anything else is kept beside as a conflict copy. Another program may put a file at `path`
// at any moment: each try starts from what stands there then.
Result<std::optional<Entry>> Writer::place_file(fs::Folder& work, const std::string& staged,
                                                std::string_view path, std::string_view id,
                                                Report& report) {
  constexpr int kTries = 3;
  VM_TRY(make_parents(path));
  for (int tries = 1;; ++tries) {
    auto placed = work.move_out(staged, mirror_.abs(path));
    if (placed || placed.error().code != EEXIST) {
      VM_TRY(fs::local(std::move(placed)));
      return std::optional<Entry>();
    }
    if (tries == kTries) return std::unexpected(in_the_way(path));
    if (auto stands = VM_TRY(clear_the_way(work, staged, path, id, report))) return stands;
  }
}

Result<std::optional<Entry>> Writer::clear_the_way(fs::Folder& work, const std::string& staged,
                                                   std::string_view path, std::string_view id,
                                                   Report& report) {
  VM_TRY(mirror_.batch_.settle());
  const auto there = VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(path))));
  if (!there) return std::optional<Entry>();
  if (there->folder()) return std::unexpected(in_the_way(path));
  const Standing standing_there = VM_TRY(standing(path, id, *there));
  if (standing_there == Standing::Others) return std::unexpected(in_the_way(path));
  if (standing_there == Standing::Unknown) {
    if (auto stands = VM_TRY(holds_staged(work, staged, path, id, *there))) return stands;
    VM_TRY(keep_beside(path, report));
    return std::optional<Entry>();
  }
  const auto differs = VM_TRY(take_checked(work, path, id, *there));
  if (differs) VM_TRY(or_put_back(work, *differs, path, keep_beside(path, report, differs)));
  return std::optional<Entry>();
}

// A file in the way with exactly the bytes just downloaded is Drive's version, whatever form
// Drive's hash takes, or none (the state database was lost, or the folder was connected holding
// Drive's files): it stays as it stands, and the download goes. Kept beside as a conflict copy, it
// would go up to Drive again. Only as adopt takes a file: one that no other item's row claims, of
// an item with nothing of it queued. What cannot be read is left for a later pass, as there.
Result<std::optional<Entry>> Writer::holds_staged(fs::Folder& work, const std::string& staged,
                                                  std::string_view path, std::string_view id,
                                                  const fs::Stat& there) {
  if (there.type != fs::Type::File) return std::optional<Entry>();
  const auto staged_there = VM_TRY(fs::local(work.lstat(staged)));
  if (!staged_there || staged_there->size != there.size) return std::optional<Entry>();
  const auto row = VM_TRY(mirror_.indexed_at(path));
  const bool made_here = row && row->id != id && VM_TRY(made_here_unsent(*row));
  if ((row && row->id != id && !made_here) || VM_TRY(mirror_.store().save_waiting(id)) ||
      VM_TRY(mirror_.store().move_or_delete_waiting(id)))
    return std::optional<Entry>();
  auto same = compare_with_staged(work, staged, path, there);
  if (!same) mirror_.unsure_.emplace(path);
  if (!VM_TRY(std::move(same))) return std::optional<Entry>();
  if (made_here) VM_TRY(mirror_.store().queue_delete(row->id));
  auto dropped = work.remove_file(staged);
  (void)dropped;  // a partial file left behind goes at the next start
  // As compared: a save made since shows to the scan as a change.
  return std::optional<Entry>(Entry{there.size, there.mtime, false, there.ctime});
}

// Whether the file at `path`, still the one found as `there` once read, holds the bytes of the
// staged file. Errors: LocalFile.
Result<bool> Writer::compare_with_staged(fs::Folder& work, const std::string& staged,
                                         std::string_view path, const fs::Stat& there) {
  auto standing = VM_TRY(fs::local(mirror_.disk().open_read(mirror_.abs(path))));
  auto downloaded = VM_TRY(fs::local(work.open_read(staged)));
  if (standing->stat().inode != there.inode || standing->stat().device != there.device)
    return false;
  if (!VM_TRY(same_bytes(*standing, *downloaded))) return false;
  const auto now = VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(path))));
  return now && *now == there;
}

// A file taken off its path that could not be kept (no room for its new place, say) goes back
// where it stood, never over anything else: left in the work folder, the user would not find it.
Result<> Writer::or_put_back(fs::Folder& work, const std::string& held, std::string_view path,
                             Result<> kept) {
  if (!kept) {
    auto back = work.move_out(held, mirror_.abs(path));
    (void)back;  // the failure to keep it is what the caller hears of
  }
  return kept;
}

// Once in the work folder the file can no longer be saved to by its path, so what is checked
// there is what is dropped.
Result<std::optional<std::string>> Writer::take_checked(fs::Folder& work, std::string_view path,
                                                        std::string_view id,
                                                        const fs::Stat& there) {
  constexpr int kTries = 3;
  std::string held = held_name(id, 0);
  auto moved = work.move_in(mirror_.abs(path), held);
  for (int tries = 1; !moved && moved.error().code == EEXIST && tries < kTries; ++tries) {
    held = held_name(id, tries);
    moved = work.move_in(mirror_.abs(path), held);
  }
  if (!moved && moved.error().code == ENOENT) return std::optional<std::string>();
  VM_TRY(fs::local(std::move(moved)));
  const auto now = VM_TRY(fs::local(work.lstat(held)));
  if (now && (now->type != fs::Type::File || now->inode != there.inode ||
              now->device != there.device || now->size != there.size || now->mtime != there.mtime))
    return std::optional<std::string>(held);
  auto dropped = work.remove_file(held);
  (void)dropped;  // Drive has what is left there
  return std::optional<std::string>();
}

// The path of a conflict copy of `path` in its folder, under a name nothing has there now.
// Errors: LocalFile (no free name).
Result<std::string> Writer::copy_path(std::string_view path) {
  const auto [parent, name] = split(path);
  const std::string copy =
      names::conflict_copy(name, mirror_.sync_.device, when_label(mirror_.clock().wall()));
  auto taken = [&](std::string_view candidate) {
    auto joined = join(parent, candidate);
    if (!joined) return true;
    auto there = mirror_.disk().lstat(mirror_.abs(*joined));
    return !there || there->has_value();  // a name that cannot be checked counts as taken
  };
  const auto free = names::free_name(copy, taken);
  if (!free)
    return std::unexpected(
        Error(Error::LocalFile, "no free name for a copy of " + std::string(path)));
  return join(parent, *free);
}

// A local file that Drive does not have stays, under the name of a conflict copy in its folder;
// the next scan sends it to Drive as a new file.
Result<> Writer::keep_beside(std::string_view path, Report& report,
                             const std::optional<std::string>& held) {
  const std::string kept = VM_TRY(copy_path(path));
  const std::string_view free = split(kept).second;
  if (held) {
    fs::Folder* work = VM_TRY(SetUp(mirror_).work_folder());
    VM_TRY(fs::local(work->move_out(*held, mirror_.abs(kept))));
  } else {
    VM_TRY(fs::local(mirror_.disk().rename_noreplace(mirror_.abs(path), mirror_.abs(kept))));
  }
  // What the scan queued for the file (its create, when it was new) and its index row go with it,
  // or the flush would send Drive's own content from the old path.
  VM_TRY(mirror_.store().queue_moved_on_disk(mirror_.abs(path), mirror_.abs(kept)));
  VM_TRY(mirror_.reindex_subtree(path, kept));
  // A file made here goes up under the copy's name, the one the report gives: under the old name,
  // which Drive's item holds, it would be numbered, and the copy here renamed to match.
  const auto row = VM_TRY(mirror_.indexed_at(kept));
  if (const auto seq = row ? queue::local_seq(row->id) : std::nullopt)
    VM_TRY(mirror_.store().rename_queued_create(*seq, free));
  report.conflicts.push_back(mirror_.abs(kept));
  return {};
}

// A file is held in the work folder only between being taken off its path and being dropped or
// kept (take_checked and its callers): one found there at start was left by an engine that stopped
// in between. One that cannot be dealt with now (no free name, say) stays for the next start, told
// as a problem: the engine starts all the same.
Result<> Writer::recover_held(fs::Folder& work, Report& report) {
  for (const std::string& name : VM_TRY(fs::local(work.list()))) {
    if (!name.starts_with('~')) continue;
    const auto id = unescape_name(std::string_view(name).substr(1, name.find('.') - 1));
    if (!id || id->empty()) continue;  // not a name this engine makes
    Result<> done = recover_one(work, name, *id, report);
    if (!done && done.error().kind() != Error::LocalFile) return done;
    if (!done)
      report.problems.push_back(
          problem_line(std::string(kWorkFolder) + "/" + name, done.error().text()));
  }
  return {};
}

// Checked against its item's row as it was before it was taken (the rename changed its ctime),
// what the row vouches for is Drive's content and goes; anything else holds what Drive does not
// have, and is kept as a conflict copy beside its path, or in "Not in Drive" when that place is
// gone. The row of a path left empty goes, and Drive's version is placed there again.
Result<> Writer::recover_one(fs::Folder& work, const std::string& name, const ItemId& id,
                             Report& report) {
  const auto held = VM_TRY(fs::local(work.lstat(name)));
  if (!held) return {};
  auto row = VM_TRY(mirror_.indexed(id));
  if (row && row->folder) row.reset();
  std::optional<Indexed> as_taken = row;
  if (as_taken) as_taken->ctime = 0;
  if (as_taken && held->type == fs::Type::File &&
      VM_TRY(Aside(mirror_).vouches(*as_taken, *held))) {
    auto dropped = work.remove_file(name);
    if (!dropped && dropped.error().code != ENOENT) return fs::local(std::move(dropped));
  } else {
    VM_TRY(keep_held(work, name, id, row, report));
  }
  if (row && !VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(row->path))))) {
    VM_TRY(mirror_.unindex(row->path));
    if (VM_TRY(mirror_.store().get(id))) VM_TRY(mirror_.place_again(id));
  }
  return {};
}

// Keeps the held file `name` of the item `id` (indexed as `row`, if at all): beside its path when
// Drive still has the item there and its folder is on disk, else in "Not in Drive".
Result<> Writer::keep_held(fs::Folder& work, const std::string& name, const ItemId& id,
                           const std::optional<Indexed>& row, Report& report) {
  const auto item = VM_TRY(mirror_.store().get(id));
  const Result<bool> synced = item ? mirror_.synced(id) : Result<bool>(false);
  if (!synced && synced.error().kind() == Error::LocalStore) return std::unexpected(synced.error());
  if (row && synced && *synced && VM_TRY(Aside(mirror_).real_folders_above(row->path))) {
    const auto folder =
        VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(split(row->path).first))));
    if (folder && folder->folder()) {
      const std::string kept = VM_TRY(copy_path(row->path));
      VM_TRY(fs::local(work.move_out(name, mirror_.abs(kept))));
      report.conflicts.push_back(mirror_.abs(kept));
      return {};
    }
  }
  std::string local_name = escape_name(id);
  if (row)
    local_name = split(row->path).second;
  else if (item)
    local_name = names::to_local(item->name, item->kind, mirror_.sync_.windows);
  const std::string kept =
      VM_TRY(mirror_.keep_aside(std::string(kWorkFolder) + "/" + name, local_name));
  report.notices.push_back(aside_notice(local_name, item ? kPlaceGoneHere : kGoneFromDrive, kept));
  return {};
}

}  // namespace sync_core::mirror
