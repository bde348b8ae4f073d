// The flush of the pending queue: every queued create, save, move and delete sent to Drive in
// order.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/text.h"
#include "sync-core/src/engine/sync/content_hash.h"
#include "sync-core/src/engine/sync/sent_names.h"
#include "sync-core/src/engine/sync/sync.h"
#include "sync-core/src/vocabulary/conflict.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::sync {
namespace {

using remote::Destination;

// How far a walk up the stored parents goes.
constexpr int kMaxDepth = 256;

// A new file up to this size goes up in one request: resuming its upload is not worth a commit of
// its address before its content goes out.
constexpr std::uint64_t kSmallUpload = 64 * 1024;

// What one operation did: its outcome, and what it leaves to write to the database together with
// the row's leaving the queue (removals first, then rows).
struct Step {
  Outcome outcome;
  std::vector<ItemId> removes;
  std::vector<Known> puts;
};

Known shown(RemoteItem item, const ItemId& parent) {
  Known known;
  static_cast<RemoteItem&>(known) = std::move(item);
  known.parent = parent;
  return known;
}

// An answer naming an item by an id the database must never hold is not one the engine can use.
Result<RemoteItem> checked(Result<RemoteItem> item) {
  if (item && is_bad_id(item->id))
    return std::unexpected(Error(Error::Refused, "the service gave the item a bad id"));
  return item;
}

using store::Store;

// The item a save, move or delete is about.
const ItemId& item_of(const queue::Op& op) {
  if (const auto* save = std::get_if<queue::Save>(&op)) return save->item;
  if (const auto* move = std::get_if<queue::Move>(&op)) return move->item;
  return std::get<queue::Delete>(op).item;
}

// The item as this computer had it when it queued a delete made on `base`. The delete is judged
// against that version, never against a newer one the database learnt from Drive since: without
// a base, Drive's version was never seen here, and the item is kept. A document has no content
// version: its link file's base ("link") says only that the link was there, and the document goes.
RemoteItem as_had(RemoteItem item, const std::optional<std::string>& base) {
  item.content_version = item.kind.is_document() ? std::nullopt : base;
  return item;
}

OpKind kind_of(const queue::Op& op) { return static_cast<OpKind>(op.index()); }

// The local file a create or save sends; none for a move or a delete.
const std::string* file_of(const queue::Op& op) {
  if (const auto* create = std::get_if<queue::Create>(&op)) return &create->path;
  if (const auto* save = std::get_if<queue::Save>(&op)) return &save->path;
  return nullptr;
}

// Whether the row is a create or save of a file: its first write that must be on disk before its
// content goes out (the upload's address) commits the outcomes held back with it.
bool sends_content(const queue::Op& op) {
  const auto* create = std::get_if<queue::Create>(&op);
  return create ? !create->folder : std::holds_alternative<queue::Save>(op);
}

bool stops(const Error& error) {
  return error.kind() == Error::SignedOut || error.kind() == Error::Offline;
}

// The names stored under the folders a flush makes items in, compared without the case of ASCII
// letters, as the database compares them. A burst of new files in one folder would otherwise read
// all of the folder's rows again for every file. The flush keeps them in step with what it
// records: a new item adds its name, and anything else it records (a removal, a row that was
// stored before) makes them be read again.
class TakenNames {
 public:
  explicit TakenNames(store::Store& store) : store_(store) {}

  // A name free under `parent`; a database failure counts as taken.
  Result<std::string> free_under(const ItemId& parent, std::string_view name) {
    const std::set<std::string>* names = under(parent);
    std::optional<std::string> free = names::free_name(name, [&](std::string_view candidate) {
      const std::string lower = base::ascii_lower(candidate);
      return names == nullptr || names->contains(lower) || reserved_.contains({parent, lower});
    });
    if (!free)
      return std::unexpected(
          Error(Error::Refused, "no free name is left for " + std::string(name)));
    return *free;
  }

  void made(const Known& row) {
    if (const auto found = names_.find(row.parent); found != names_.end())
      found->second.insert(base::ascii_lower(row.name));
  }
  void forget() { names_.clear(); }
  // Keeps `name` under `parent` for a create that is yet to be sent, whatever is forgotten.
  void reserve(const ItemId& parent, std::string_view name) {
    reserved_.emplace(parent, base::ascii_lower(name));
  }

 private:
  const std::set<std::string>* under(const ItemId& parent) {
    if (const auto found = names_.find(parent); found != names_.end()) return &found->second;
    const Result<std::vector<Known>> rows = store_.children(parent);
    if (!rows) return nullptr;
    std::set<std::string>& names = names_[parent];
    for (const Known& row : *rows) names.insert(base::ascii_lower(row.name));
    return &names;
  }

  store::Store& store_;
  std::map<ItemId, std::set<std::string>> names_;
  std::set<std::pair<ItemId, std::string>> reserved_;
};

class Flush {
 public:
  Flush(Sync& sync, const Open& open, const Record& record)
      : sync_(sync),
        store_(sync.store),
        open_(hashing(open)),
        record_(record),
        taken_(sync.store),
        sent_(sync.store) {}

  Result<Flushed> run();

 private:
  Result<Step> step(const queue::Pending& row, const ItemId& target);
  Result<Step> create(std::int64_t seq, const queue::Create& op);
  Result<Step> save(std::int64_t seq, const ItemId& id, const queue::Save& op);
  Result<Step> move(const ItemId& id, const queue::Move& op);
  Result<Step> remove(const ItemId& id, const queue::Delete& op);
  bool known(const RemoteItem& item) const;
  Result<bool> holds_only_known(const ItemId& folder);
  Result<bool> inside_given_up(const Known& item);
  Result<std::optional<RemoteItem>> sent_before(const ItemId& parent, std::int64_t seq, Kind kind);
  Result<Step> conflict(std::int64_t seq, const ItemId& id, const Known& stored,
                        const queue::Save& op);
  Result<Step> again(std::int64_t seq, const ItemId& id, const Known& stored,
                     const queue::Save& op);
  Result<> record(const queue::Pending& queued, const Step& step);
  Result<Flushed> run_rows();
  Result<bool> asks_nothing(const queue::Pending& row, const ItemId& target);
  Result<> end_batch();
  Result<> batch_if(bool quiet, bool held);
  Result<std::optional<std::pair<ItemId, std::string>>> reservable(const queue::Pending& row);
  Result<> reserve_names(std::int64_t seq, const ItemId& parent, const std::string& name);
  Result<> drop_unsent_names();

  Sync& sync_;
  store::Store& store_;
  const Open open_;  // the caller's, hashing what uploads read
  const Record& record_;
  TakenNames taken_;
  SentNames sent_;
  std::vector<ItemId> removed_;  // by the outcomes recorded so far
  // The items this flush is to delete, with the version this computer had of each (a folder's
  // delete comes with one for everything that was in it here), and those whose delete failed.
  std::map<ItemId, std::optional<std::string>> deleting_;
  std::set<ItemId> given_up_;
  int batched_ = 0;                                    // rows whose outcomes sync_.held holds
  const std::vector<queue::Pending>* rows_ = nullptr;  // the rows of this flush, in order
  std::size_t at_ = 0;                                 // the row being sent
  // The names of creates committed ahead of their uploads in this flush, by row, and the rows
  // whose request this flush began.
  std::map<std::int64_t, std::string> reserved_;
  std::set<std::int64_t> sending_;
};

// Whatever ends the flush, the outcomes held back are committed: each was recorded whole.
Result<Flushed> Flush::run() {
  Result<Flushed> flushed = run_rows();
  Result<> ended = end_batch();
  if (ended) ended = drop_unsent_names();
  if (!flushed) return flushed;
  VM_TRY(std::move(ended));
  return flushed;
}

// The names committed ahead for rows this flush did not get to send go, so that the next flush
// sends those rows without looking for what they made.
Result<> Flush::drop_unsent_names() {
  for (const auto& [seq, name] : reserved_) {
    if (sending_.contains(seq)) continue;
    VM_TRY(sent_.forget(seq));
  }
  return {};
}

Result<Flushed> Flush::run_rows() {
  VM_TRY(store_.prune_upload_tickets());
  VM_TRY(sent_.prune());
  const std::vector<queue::Pending> rows = parents_first(VM_TRY(store_.pending()));
  for (const queue::Pending& row : rows)
    if (const auto* op = std::get_if<queue::Delete>(&row.op))
      deleting_[VM_TRY(store_.resolve(op->item))] = op->base;
  Flushed flushed;
  rows_ = &rows;
  for (at_ = 0; at_ < rows.size(); ++at_) {
    const queue::Pending& row = rows[at_];
    const ItemId target = std::holds_alternative<queue::Create>(row.op)
                              ? Store::local_id(row.seq)
                              : VM_TRY(store_.resolve(item_of(row.op)));
    const bool quiet = VM_TRY(asks_nothing(row, target));
    const bool held = quiet || sends_content(row.op);
    VM_TRY(batch_if(quiet, held));
    // The delete of an item the database no longer has is done: Drive's item went with its folder.
    Result<Step> done =
        quiet ? Result<Step>(Step{Outcome::Deleted{std::nullopt}, {}, {}}) : step(row, target);
    if (!done && stops(done.error())) {
      VM_TRY(end_batch());
      VM_TRY(store_.tried(row.seq, done.error().text()));
      flushed.stop = done.error().text();
      flushed.removed = std::move(removed_);
      return flushed;
    }
    // The database failing is no answer about the operation: the row stays queued for a flush that
    // can record what becomes of it.
    if (!done && done.error().kind() == Error::LocalStore) return std::unexpected(done.error());
    // Nor is a file that could not be read as it was queued (saved again meanwhile, shorter,
    // unreadable for a moment, renamed or deleted since the scan): the row stays queued, and a
    // later pass sends the file as the user left it, or what the scan then finds in its place.
    if (!done && done.error().kind() == Error::LocalFile && file_of(row.op)) {
      VM_TRY(store_.tried(row.seq, done.error().text()));
      flushed.unread.push_back({row.seq, *file_of(row.op), done.error().text()});
      continue;
    }
    if (!done && std::holds_alternative<queue::Delete>(row.op)) {
      deleting_.erase(target);
      given_up_.insert(target);
    }
    if (!done)
      done = Step{Outcome::Failed{kind_of(row.op), target, done.error().text(), row.seq}, {}, {}};
    VM_TRY(record(row, *done));
    if (!held) VM_TRY(end_batch());
    flushed.outcomes.push_back(std::move(done->outcome));
  }
  flushed.removed = std::move(removed_);
  return flushed;
}

// A delete of an item the database no longer has (it went with a folder deleted before it) is
// done without asking Drive. The outcomes of such rows share one transaction, so that a folder's
// thousands of rows cost one commit, and so do those of uploads. The transaction ends before any
// other row that asks Drive, after a bounded number of rows, and at the latest with the next write
// that must be on disk before a request goes out (Sync::commit_with). An upload's outcome may wait
// for it: its address was committed before its content went out, so after a crash the upload is
// resumed and finds the file it made, as after a lost answer.
Result<bool> Flush::asks_nothing(const queue::Pending& row, const ItemId& target) {
  if (!std::holds_alternative<queue::Delete>(row.op)) return false;
  return !VM_TRY(store_.get(target)).has_value();
}

Result<> Flush::batch_if(bool quiet, bool held) {
  constexpr int kMostBatched = 5000;
  if (!held || batched_ >= kMostBatched) VM_TRY(end_batch());
  if (!quiet) return {};
  if (!sync_.held)
    sync_.held = std::make_unique<store::Scope>(VM_TRY(store::Scope::transaction(store_)));
  ++batched_;
  return {};
}

Result<> Flush::end_batch() {
  batched_ = 0;
  const std::unique_ptr<store::Scope> held = std::move(sync_.held);
  return held ? held->commit() : Result<>();
}

// The row leaves the queue together with everything its outcome writes, in one transaction (a
// savepoint within the one held, which is begun when none is).
Result<> Flush::record(const queue::Pending& queued, const Step& step) {
  const std::int64_t seq = queued.seq;
  if (!sync_.held)
    sync_.held = std::make_unique<store::Scope>(VM_TRY(store::Scope::transaction(store_)));
  ++batched_;
  store::Scope transaction = VM_TRY(store::Scope::savepoint(store_));
  std::vector<ItemId> removed;
  for (const ItemId& id : step.removes)
    for (ItemId& gone : VM_TRY(store_.remove(id))) removed.push_back(std::move(gone));
  const bool made = std::holds_alternative<Outcome::Created>(step.outcome) && step.removes.empty();
  if (!made) taken_.forget();
  for (const Known& row : step.puts) {
    if (made && VM_TRY(store_.get(row.id))) taken_.forget();
    VM_TRY(store_.put(row, row.parent));
    taken_.made(row);
  }
  if (const auto* created = std::get_if<Outcome::Created>(&step.outcome); created && created->item)
    VM_TRY(store_.made(seq, created->item->id));
  // Only a create or a save has an upload address or a sent name to forget.
  if (file_of(queued.op)) {
    VM_TRY(store_.forget_upload_ticket(seq));
    VM_TRY(sent_.forget(seq));
  }
  VM_TRY(store_.done(seq));
  if (record_) VM_TRY(record_(step.outcome));
  VM_TRY(transaction.commit());
  removed_.insert(removed_.end(), std::make_move_iterator(removed.begin()),
                  std::make_move_iterator(removed.end()));
  return {};
}

Result<Step> Flush::step(const queue::Pending& row, const ItemId& target) {
  if (const auto* op = std::get_if<queue::Create>(&row.op)) return create(row.seq, *op);
  if (const auto* op = std::get_if<queue::Save>(&row.op)) return save(row.seq, target, *op);
  if (const auto* op = std::get_if<queue::Move>(&row.op)) return move(target, *op);
  return remove(target, std::get<queue::Delete>(row.op));
}

// After a create whose answer may have been lost, the item it made: one of `kind` under `parent`
// with the name the create sent. None when no create of this row went out.
Result<std::optional<RemoteItem>> Flush::sent_before(const ItemId& parent, std::int64_t seq,
                                                     Kind kind) {
  const std::optional<std::string> name = VM_TRY(sent_.of(seq));
  if (!name) return std::nullopt;
  for (RemoteItem& item : VM_TRY(sync_.remote->list(parent)))
    if (item.name == *name && item.kind == kind && !is_bad_id(item.id)) return std::move(item);
  return std::nullopt;
}

Result<Step> Flush::create(std::int64_t seq, const queue::Create& op) {
  const ItemId parent = VM_TRY(store_.resolve(op.parent));
  if (queue::is_local(parent)) return std::unexpected(Error(Error::NotFound));
  if (names::is_junk(op.name))
    return Step{Outcome::Created{Store::local_id(seq), std::nullopt}, {}, {}};
  const std::string drive_name =
      names::to_remote(op.name, op.folder ? Kind::Folder : Kind::File, sync_.windows);
  std::optional<LocalFile> file;
  std::optional<Ticket> ticket;
  if (!op.folder) {
    file = VM_TRY(open_(op.path));
    ticket = VM_TRY(sync_.ticket_for(seq, *file, parent + "/" + op.name));
  }
  // Only a folder or a small file exists in Drive without its upload's address being recorded. A
  // name committed ahead in this flush went out with no request yet.
  const bool small = file && file->size <= kSmallUpload && !ticket->location;
  const auto reserved = reserved_.find(seq);
  if ((op.folder || small) && reserved == reserved_.end()) {
    auto made = VM_TRY(sent_before(parent, seq, op.folder ? Kind::Folder : Kind::File));
    // A file's name may have been committed with its group's and its upload never sent: an item of
    // that name made elsewhere meanwhile is not this file's unless it holds its content.
    if (made && file && !VM_TRY(holds(*file, *made))) made.reset();
    if (made) {
      Known row = shown(std::move(*made), parent);
      const bool overtaken = file && overtaken_by(*file, row);
      return Step{Outcome::Created{Store::local_id(seq), row, overtaken}, {}, {row}};
    }
  }
  const std::string name = reserved != reserved_.end()
                               ? reserved->second
                               : VM_TRY(taken_.free_under(parent, drive_name));
  if (small && reserved == reserved_.end()) VM_TRY(reserve_names(seq, parent, name));
  // The name this row's unfinished upload was begun with. It goes on under that name whatever name
  // is free now, so the record keeps it until an upload of the row is begun afresh.
  std::optional<std::string> begun_as = VM_TRY(sent_.of(seq));
  const auto remember = [&]() -> Result<> {
    VM_TRY(sync_.commit_with([&] { return sent_.remember(seq, name); }));
    begun_as = name;
    return {};
  };
  const bool resumed = file && ticket->location.has_value();
  // A folder or an empty file is made by its first request. A larger file becomes one only once
  // its upload has an address, and its name is recorded with that address, in one transaction;
  // a small file's name is already committed with its group's, and its address rides with the
  // outcomes held.
  if (op.folder || file->size == 0) {
    if (!small && (!resumed || !begun_as)) VM_TRY(remember());
  } else {
    ticket->begun_as = name;
    ticket->commit_location = !small;
  }
  sending_.insert(seq);
  Known row;
  if (op.folder) {
    const Destination destination = VM_TRY(Destination::from_shown(parent));
    row = shown(VM_TRY(checked(sync_.remote->create_folder(destination, name))), parent);
  } else {
    Result<Known> sent = sync_.upload_new_under(parent, name, *file, *ticket);
    // A service that had forgotten the upload began it afresh, under this name, at a new address.
    if (resumed && !sent) begun_as = VM_TRY(sent_.of(seq));
    // An unfinished upload makes its file under the name it was begun with. When another item took
    // that name in Drive meanwhile, the service refuses it; the file goes up afresh under the name
    // free now rather than being refused for good. Likewise a resumed upload that had already
    // become a file which Drive no longer has (trashed or deleted there before this computer heard
    // the answer) says nothing about the file here: it is still the user's, and goes up again.
    const bool name_taken =
        !sent && sent.error().kind() == Error::Refused && begun_as && *begun_as != name;
    const bool made_gone = !sent && sent.error().kind() == Error::NotFound;
    if (resumed && (name_taken || made_gone)) {
      VM_TRY(sync_.drop_ticket(*ticket));
      VM_TRY(remember());
      file = VM_TRY(open_(op.path));
      ticket = VM_TRY(sync_.ticket_for(seq, *file, parent + "/" + op.name));
      sent = sync_.upload_new_under(parent, name, *file, *ticket);
    }
    row = VM_TRY(std::move(sent));
  }
  const bool overtaken = file && overtaken_by(*file, row);
  return Step{Outcome::Created{Store::local_id(seq), row, overtaken}, {}, {row}};
}

// The parent and the Drive name of a queued create whose name can be committed ahead of its
// upload: a new file (not junk) under a folder Drive has, with nothing sent for it before (no name
// and no upload address stored). None for any other row.
Result<std::optional<std::pair<ItemId, std::string>>> Flush::reservable(const queue::Pending& row) {
  const auto* create = std::get_if<queue::Create>(&row.op);
  if (create == nullptr || create->folder || names::is_junk(create->name)) return std::nullopt;
  ItemId parent = VM_TRY(store_.resolve(create->parent));
  if (queue::is_local(parent)) return std::nullopt;
  if (VM_TRY(sent_.of(row.seq)) || VM_TRY(store_.upload_ticket(row.seq))) return std::nullopt;
  return std::pair{std::move(parent), names::to_remote(create->name, Kind::File, sync_.windows)};
}

// A small new file's name is committed before its upload begins together with those of the new
// files queued right after it, in one commit with the outcomes held: a burst of small files then
// costs one commit per group rather than one per file. A committed name counts as sent: after a
// crash the flush looks for what the row made under it (sent_before) before sending it again.
Result<> Flush::reserve_names(std::int64_t seq, const ItemId& parent, const std::string& name) {
  constexpr std::size_t kGroup = 64;
  std::vector<std::pair<std::int64_t, std::string>> names{{seq, name}};
  taken_.reserve(parent, name);
  for (std::size_t next = at_ + 1; next < rows_->size() && names.size() < kGroup; ++next) {
    const auto found = VM_TRY(reservable((*rows_)[next]));
    if (!found) break;
    Result<std::string> free = taken_.free_under(found->first, found->second);
    if (!free) break;
    taken_.reserve(found->first, *free);
    names.emplace_back((*rows_)[next].seq, std::move(*free));
  }
  const auto remember_all = [&]() -> Result<> {
    for (const auto& [row, kept] : names) VM_TRY(sent_.remember(row, kept));
    return {};
  };
  VM_TRY(sync_.commit_with(remember_all));
  for (auto& [row, kept] : names) reserved_[row] = std::move(kept);
  return {};
}

Result<Step> Flush::save(std::int64_t seq, const ItemId& id, const queue::Save& op) {
  const std::optional<Known> stored = VM_TRY(store_.get(id));
  if (!stored) return std::unexpected(Error(Error::NotFound));
  if (stored->kind.is_document() || stored->access == Access::Viewer)
    return std::unexpected(Error(Error::ReadOnly));
  const std::string expected = op.base.value_or(stored->content_version.value_or(""));
  LocalFile file = VM_TRY(open_(op.path));
  // An edit that leaves the content as Drive has it (saved unchanged, or changed and changed back)
  // makes no new version, as long as Drive still has the item: the feed leaves an item deleted in
  // Drive to the save waiting for it, and the save is all that can still bring it back.
  if (VM_TRY(holds(file, *stored))) {
    Result<RemoteItem> there = checked(sync_.remote->get(id));
    if (there) return Step{Outcome::Saved{Outcome::Saved::Updated{*stored}}, {}, {}};
    if (there.error().kind() != Error::NotFound) return std::unexpected(there.error());
    return again(seq, id, *stored, op);
  }
  const Ticket ticket = VM_TRY(sync_.ticket_for(seq, file, id));
  remote::Resume resume{ticket.location, [this, &ticket](const std::string& location) {
                          return sync_.keep_ticket(ticket, location);
                        }};
  Result<RemoteItem> updated =
      checked(sync_.remote->upload_over(id, expected, *file.content, file.size, resume));
  if (updated) {
    Known row = shown(std::move(*updated), stored->parent);
    return Step{Outcome::Saved{Outcome::Saved::Updated{row}, overtaken_by(file, row)}, {}, {row}};
  }
  if (updated.error().kind() == Error::ChangedElsewhere) return conflict(seq, id, *stored, op);
  if (updated.error().kind() != Error::NotFound) return std::unexpected(updated.error());
  return again(seq, id, *stored, op);
}

// Drive no longer has the item: the local file goes up again as a new one. Its upload has a ticket
// of its own, so that a retry after a lost answer resumes it rather than sending it twice.
Result<Step> Flush::again(std::int64_t seq, const ItemId& id, const Known& stored,
                          const queue::Save& op) {
  LocalFile file = VM_TRY(open_(op.path));
  const Ticket ticket = VM_TRY(sync_.ticket_for(seq, file, stored.parent + "/" + stored.name));
  Known row = VM_TRY(sync_.upload_new_under(stored.parent, stored.name, file, ticket));
  const bool overtaken = overtaken_by(file, row);
  return Step{Outcome::Saved{Outcome::Saved::Recreated{id, row}, overtaken}, {id}, {row}};
}

// Drive has a version the change was not based on: both stay, the local one as a conflict copy.
Result<Step> Flush::conflict(std::int64_t seq, const ItemId& id, const Known& stored,
                             const queue::Save& op) {
  const Known theirs = shown(VM_TRY(checked(sync_.remote->get(id))), stored.parent);
  // Drive's version may be this very content: a version this row sent before whose answer was
  // lost or whose recording failed, or the same edit made elsewhere. It is the item's version
  // here too, and nothing is kept twice.
  LocalFile file = VM_TRY(open_(op.path));
  if (VM_TRY(holds(file, theirs)))
    return Step{Outcome::Saved{Outcome::Saved::Updated{theirs}}, {}, {theirs}};
  const std::string copy = names::conflict_copy(stored.name, sync_.device, op.when_label);
  const std::string name = VM_TRY(taken_.free_under(stored.parent, copy));
  const Ticket ticket = VM_TRY(sync_.ticket_for(seq, file, stored.parent + "/" + copy));
  Known row = VM_TRY(sync_.upload_new_under(stored.parent, name, file, ticket));
  const bool overtaken = overtaken_by(file, row);
  return Step{Outcome::Saved{Outcome::Saved::Conflict{theirs, row}, overtaken}, {}, {theirs, row}};
}

Result<Step> Flush::move(const ItemId& id, const queue::Move& op) {
  const ItemId parent = VM_TRY(store_.resolve(op.parent));
  const std::optional<Known> stored = VM_TRY(store_.get(id));
  if (!stored) return std::unexpected(Error(Error::NotFound));
  const std::string drive_name = names::to_remote(op.name, stored->kind, sync_.windows);
  RemoteItem current = *stored;
  if (stored->parent != parent) {
    const Destination destination = VM_TRY(Destination::from_shown(parent));
    current = VM_TRY(checked(sync_.remote->move_to(id, destination)));
  }
  if (current.name != drive_name) current = VM_TRY(checked(sync_.remote->rename(id, drive_name)));
  Known row = shown(std::move(current), parent);
  return Step{Outcome::Moved{row}, {}, {row}};
}

Result<Step> Flush::remove(const ItemId& id, const queue::Delete& op) {
  const std::optional<Known> stored = VM_TRY(store_.get(id));
  if (!stored) return Step{Outcome::Deleted{std::nullopt}, {}, {}};
  const RemoteItem ours = as_had(*stored, op.base);
  std::optional<RemoteItem> theirs;
  if (Result<RemoteItem> read = checked(sync_.remote->get(id)))
    theirs = std::move(*read);
  else if (read.error().kind() != Error::NotFound)
    return std::unexpected(read.error());
  const conflict::OnDelete rule = conflict::on_delete(ours, theirs);
  if (std::holds_alternative<conflict::Gone>(rule))
    return Step{Outcome::Deleted{std::nullopt}, {id}, {}};
  // Kept: Drive's item comes back here. So does what was in a folder whose delete failed, with it;
  // and a folder holding what this computer did not have in it stays with that, while what it had
  // goes by its own delete.
  const bool kept = std::holds_alternative<conflict::Keep>(rule) ||
                    VM_TRY(inside_given_up(*stored)) ||
                    (stored->kind == Kind::Folder && !VM_TRY(holds_only_known(id)));
  if (kept) {
    Known row = shown(*theirs, stored->parent);
    return Step{Outcome::Deleted{row}, {}, {row}};
  }
  if (Result<> trashed = sync_.remote->trash(id); !trashed) {
    if (trashed.error().kind() != Error::NotFound) return std::unexpected(trashed.error());
    return Step{Outcome::Deleted{std::nullopt}, {}, {}};
  }
  return Step{Outcome::Deleted{std::nullopt}, {id}, {}};
}

// Whether this flush deletes `item` as Drive has it now: at the version this computer had.
bool Flush::known(const RemoteItem& item) const {
  const auto found = deleting_.find(item.id);
  return found != deleting_.end() && std::holds_alternative<conflict::Delete>(
                                         conflict::on_delete(as_had(item, found->second), item));
}

// Whether everything Drive has below `folder` is known: a folder trashed whole takes nothing
// along that this computer did not have in it (another computer may have added it, moved it in
// or changed it since).
Result<bool> Flush::holds_only_known(const ItemId& folder) {
  std::vector<ItemId> folders{folder};
  std::set<ItemId> listed{folder};
  while (!folders.empty()) {
    const ItemId at = std::move(folders.back());
    folders.pop_back();
    Result<std::vector<RemoteItem>> children = sync_.remote->list(at);
    if (!children && children.error().kind() == Error::NotFound) continue;
    for (const RemoteItem& child : VM_TRY(std::move(children))) {
      if (!known(child)) return false;
      if (child.kind == Kind::Folder && listed.insert(child.id).second) folders.push_back(child.id);
    }
  }
  return true;
}

// Whether `item` lies, as stored, in a folder whose delete failed in this flush.
Result<bool> Flush::inside_given_up(const Known& item) {
  if (given_up_.empty()) return false;
  ItemId at = item.parent;
  for (int depth = 0; depth < kMaxDepth && !model::is_root(at); ++depth) {
    if (given_up_.contains(at)) return true;
    const std::optional<Known> above = VM_TRY(store_.get(at));
    if (!above) return false;
    at = above->parent;
  }
  return false;
}

}  // namespace

Result<Flushed> Sync::flush(const Open& open, const Record& record) {
  return Flush(*this, open, record).run();
}

Result<Known> Sync::upload_new_under(const ItemId& parent, std::string_view name, LocalFile& file,
                                     const Ticket& ticket) {
  ItemId target = parent;
  if (!model::is_root(parent) && !VM_TRY(store.get(parent))) target = ItemId(kRootMine);
  const Destination destination = VM_TRY(Destination::from_shown(target));
  remote::Resume resume{ticket.location, [this, &ticket](const std::string& location) {
                          return keep_ticket(ticket, location);
                        }};
  RemoteItem item =
      VM_TRY(checked(remote->upload_new(destination, name, *file.content, file.size, resume)));
  // A resumed upload's file may have been moved in Drive since it was made: it is shown where
  // Drive has it now, as the feed showed it, or the database would keep it where it no longer is.
  const std::optional<ItemId> made_in =
      model::is_root(target) ? std::nullopt : std::optional<ItemId>(target);
  if (item.parent_id != made_in) {
    const bool parent_known = item.parent_id && VM_TRY(store.get(*item.parent_id));
    const ItemId now_in = model::placement(item, VM_TRY(store.me()).value_or(""), parent_known);
    return shown(std::move(item), now_in);
  }
  return shown(std::move(item), target);
}

Result<Ticket> Sync::ticket_for(std::int64_t seq, const LocalFile& file,
                                std::string_view destination) {
  const std::string fingerprint =
      std::to_string(file.size) + ":" + std::to_string(std::max<std::int64_t>(file.mtime_ns, 0)) +
      ":" + std::to_string(file.inode) + ":" +
      std::to_string(std::max<std::int64_t>(file.ctime_ns, 0)) + ":" + std::string(destination);
  // A stored ticket of another fingerprint is not resumed, but it stays until a new upload of the
  // row replaces it: a save whose first request is refused may go on to the very re-upload (item
  // made again, conflict copy) that ticket was made for.
  const std::optional<store::Store::Ticket> stored = VM_TRY(store.upload_ticket(seq));
  if (stored && stored->fingerprint == fingerprint && !stored->location.empty())
    return Ticket{fingerprint, stored->location, seq};
  return Ticket{fingerprint, std::nullopt, seq};
}

Result<> Sync::drop_ticket(const Ticket& ticket) { return store.forget_upload_ticket(ticket.seq); }

Result<> Sync::keep_ticket(const Ticket& ticket, const std::string& location) {
  const auto write = [&]() -> Result<> {
    VM_TRY(store.keep_upload_ticket(ticket.seq, ticket.fingerprint, location));
    if (ticket.begun_as) VM_TRY(SentNames(store).remember(ticket.seq, *ticket.begun_as));
    return {};
  };
  if (ticket.commit_location) return commit_with(write);
  if (!held) held = std::make_unique<store::Scope>(VM_TRY(store::Scope::transaction(store)));
  store::Scope step = VM_TRY(store::Scope::savepoint(store));
  VM_TRY(write());
  return step.commit();
}

// A failed write leaves the outcomes held back whole, and they are committed all the same.
Result<> Sync::commit_with(const std::function<Result<>()>& write) {
  const std::unique_ptr<store::Scope> transaction =
      held ? std::move(held)
           : std::make_unique<store::Scope>(VM_TRY(store::Scope::transaction(store)));
  Result<> written;
  {
    store::Scope step = VM_TRY(store::Scope::savepoint(store));
    written = write();
    if (written) written = step.commit();
  }
  if (!written) {
    (void)transaction->commit();
    return written;
  }
  return transaction->commit();
}

std::vector<queue::Pending> parents_first(std::vector<queue::Pending> rows) {
  const auto local_parent = [](const queue::Pending& row) -> std::optional<std::int64_t> {
    if (const auto* create = std::get_if<queue::Create>(&row.op))
      return queue::local_seq(create->parent);
    if (const auto* move = std::get_if<queue::Move>(&row.op)) return queue::local_seq(move->parent);
    return std::nullopt;
  };
  std::size_t moves = 0;
  bool moved = true;
  while (moved && moves < rows.size()) {
    moved = false;
    for (std::size_t j = 0; j < rows.size() && !moved; ++j) {
      const std::optional<std::int64_t> parent = local_parent(rows[j]);
      if (!parent) continue;
      const auto found = std::find_if(
          rows.begin(), rows.end(), [&](const queue::Pending& row) { return row.seq == *parent; });
      const std::size_t k = std::size_t(found - rows.begin());
      if (found == rows.end() || k <= j) continue;
      std::rotate(rows.begin() + std::ptrdiff_t(j), rows.begin() + std::ptrdiff_t(j) + 1,
                  rows.begin() + std::ptrdiff_t(k) + 1);
      ++moves;
      moved = true;
    }
  }
  return rows;
}

bool is_bad_id(std::string_view id) {
  if (queue::is_local(id)) return true;
  return model::is_root(id) && id != kRootMine && id != kRootCompany && id != kRootShared;
}

}  // namespace sync_core::sync
