// Applies 100,000 feed items (200 pages of 500) to a fresh on-disk state database and, in the same
// run, upserts the same rows through one raw prepared statement into an equivalent table with
// the store's own pragmas, in one transaction and in one per page. Prints the times and ratios.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sync-core/src/state/store.h"

namespace {

using sync_core::FeedPage;
using sync_core::Kind;
using sync_core::RemoteItem;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 200;
constexpr int kPageSize = 500;

// Takes one draw per character, reduced modulo the alphabet's size, so the alphabet must not be
// empty.
std::string random_text(std::mt19937_64& random, std::size_t length, std::string_view alphabet) {
  std::string text(length, ' ');
  for (char& c : text) c = alphabet[random() % alphabet.size()];
  return text;
}

// Items as the service sends them: about a fifth folders, every parent a folder sent earlier (or
// none, at a root), names and versions of realistic lengths.
std::vector<FeedPage> make_feed() {
  // The fixed seed makes each run of the program build the same feed, so timings from different
  // runs compare the same rows.
  std::mt19937_64 random(42);
  constexpr std::string_view kIdChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::string_view kHex = "0123456789abcdef";
  std::vector<std::string> folders;
  std::vector<FeedPage> pages(kPages);
  for (int page = 0; page < kPages; ++page) {
    for (int index = 0; index < kPageSize; ++index) {
      RemoteItem item;
      item.id = "n_" + random_text(random, 22, kIdChars);
      // While no folder exists yet the test stops before drawing, so the first item is always at a
      // root. After that about nine items in ten get a parent.
      if (!folders.empty() && random() % 10 != 0)
        item.parent_id = folders[random() % folders.size()];
      item.kind = random() % 5 == 0 ? Kind::Folder : Kind::File;
      // The length before the suffix runs from 8 to 31 characters, as the remainder is 0 to 23.
      item.name = random_text(random, 8 + random() % 24, kIdChars) +
                  (item.kind == Kind::File ? ".pdf" : "");
      item.owner = random() % 4 == 0 ? "u_other" : "u_me";
      item.size = item.kind == Kind::File ? static_cast<std::int64_t>(random() % 50'000'000) : 0;
      if (item.kind == Kind::File) {
        item.content_version = "v_" + random_text(random, 22, kIdChars);
        item.content_hash = random_text(random, 64, kHex);
      }
      item.metadata_version = "m_" + random_text(random, 22, kIdChars);
      item.access = sync_core::Access::Owner;
      // Added only after this item's parent was chosen, so no folder can be its own parent, and
      // before the move below empties the item's id.
      if (item.kind == Kind::Folder) folders.push_back(item.id);
      pages[page].changed.push_back(std::move(item));
    }
    pages[page].anchor = "a_" + std::to_string(page);
    // False only on the last page: for page 199, 200 < 200 fails.
    pages[page].more = page + 1 < kPages;
  }
  return pages;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times only the apply calls: opening the store and setting the user come before the clock starts,
// and the store is closed after the result is computed.
double apply_to_store(const std::string& path, const std::vector<FeedPage>& pages) {
  auto store = sync_core::store::Store::open(path);
  if (!store || !store->set_me("u_me")) {
    std::fprintf(stderr, "cannot open the store\n");
    std::exit(1);
  }
  const Clock::time_point start = Clock::now();
  for (const FeedPage& page : pages) {
    if (!store->apply(page)) {
      std::fprintf(stderr, "applying a page failed\n");
      std::exit(1);
    }
  }
  return seconds_since(start);
}

// Accepts the success codes of all the calls it wraps: OK from exec and prepare, DONE or ROW from
// step. Anything else ends the program.
void must(sqlite3* db, int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
  std::exit(1);
}

// `per_page`: a transaction per feed page, as the store must commit each page with its anchor;
// otherwise one transaction for everything.
double raw_upsert(const std::string& path, const std::vector<FeedPage>& pages, bool per_page) {
  sqlite3* db = nullptr;
  must(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
  must(db,
       sqlite3_exec(db,
                    ("pragma journal_mode = wal; " + std::string(sync_core::store::kFilePragmas) +
                     "; create table items (id text primary key, parent text not null, "
                     "drive_parent text, name text not null, kind text not null, "
                     "size integer not null, content_version text, metadata_version text not null, "
                     "content_hash text, access text not null, company integer not null, "
                     "owner text not null);"
                     "create index items_parent on items(parent);"
                     "create index items_drive_parent on items(drive_parent);")
                        .c_str(),
                    nullptr, nullptr, nullptr));
  // The schema is already in place here, so its creation is not timed, while preparing the
  // statement and the commits are.
  const Clock::time_point start = Clock::now();
  sqlite3_stmt* stmt = nullptr;
  must(db, sqlite3_prepare_v2(
               db,
               "insert into items values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
               "on conflict(id) do update set parent = excluded.parent, name = excluded.name",
               -1, &stmt, nullptr));
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once. The parent's value_or below yields a
  // temporary string that is gone before the statement is stepped, so a borrowed pointer would
  // dangle.
  const auto text = [stmt](int index, std::string_view value) {
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  };
  const auto optional = [&](int index, const std::optional<std::string>& value) {
    if (value)
      text(index, *value);
    else
      sqlite3_bind_null(stmt, index);
  };
  must(db, sqlite3_exec(db, "begin", nullptr, nullptr, nullptr));
  for (const FeedPage& page : pages) {
    // The first page uses the transaction begun above the loop. With 200 pages this commits 199
    // times here, and the commit after the loop makes the 200th.
    if (per_page && &page != &pages.front()) {
      must(db, sqlite3_exec(db, "commit", nullptr, nullptr, nullptr));
      must(db, sqlite3_exec(db, "begin", nullptr, nullptr, nullptr));
    }
    for (const RemoteItem& item : page.changed) {
      text(1, item.id);
      // The parent column is not null, so an item without a parent gets a fixed root name there,
      // while drive_parent keeps the null.
      text(2, item.parent_id.value_or("root:mine"));
      optional(3, item.parent_id);
      text(4, item.name);
      text(5, item.kind.word());
      sqlite3_bind_int64(stmt, 6, item.size);
      optional(7, item.content_version);
      text(8, item.metadata_version);
      optional(9, item.content_hash);
      text(10, item.access.word());
      sqlite3_bind_int64(stmt, 11, item.company);
      text(12, item.owner);
      must(db, sqlite3_step(stmt));
      // Readies the statement for the next row but keeps its bindings, which is why a missing
      // optional value must be bound as null: otherwise a folder would inherit the content version
      // of the file before it.
      sqlite3_reset(stmt);
    }
  }
  must(db, sqlite3_exec(db, "commit", nullptr, nullptr, nullptr));
  const double elapsed = seconds_since(start);
  // The statement goes first, since sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return elapsed;
}

}  // namespace

int main() {
  // mkdtemp replaces the X characters in place, so the string must be writable, and the path is
  // taken from it only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  // Built once, outside the timed parts, and read by all three measurements, each of which writes
  // to a database file of its own.
  const std::vector<FeedPage> pages = make_feed();
  const double raw = raw_upsert((dir / "raw.db").string(), pages, false);
  const double raw_paged = raw_upsert((dir / "raw-paged.db").string(), pages, true);
  const double store = apply_to_store((dir / "sync.db").string(), pages);
  // Passing an error code keeps a failed removal from throwing, so the results are still printed.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::printf("feed_apply: %d items in %d pages\n", kPages * kPageSize, kPages);
  std::printf("  raw upsert, one transaction: %.3f s\n", raw);
  std::printf("  raw upsert, one per page:     %.3f s (ratio %.2f)\n", raw_paged, raw_paged / raw);
  std::printf("  Store::apply, page by page:  %.3f s\n", store);
  // Above 1 the store is slower: 0.9 s against a raw 0.5 s prints 1.80, within the aim.
  std::printf("  ratio to one transaction: %.2f (aim: at most 2.00)\n", store / raw);
  std::printf("  ratio to one per page:    %.2f\n", store / raw_paged);
  return 0;
}
