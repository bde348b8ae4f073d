// The runner itself: session start and renewal, set-up with the database's user check, the first
// download, the pass loop, and the threads that run it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

#include "base/fatal.h"
#include "base/file_lock.h"
#include "base/thread.h"
#include "platform/services/paths.h"
#include "src/drive/drive.h"
#include "src/drive/folders.h"
#include "src/drive/runner.h"
#include "src/drive/start_at_login.h"
#include "sync-core/src/engine/mirror/place.h"
#include "sync-core/src/state/queue.h"

namespace drive_runner {
namespace {

namespace fs = std::filesystem;
namespace auth = sync_core::auth;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kFirstWait = seconds(1);
constexpr milliseconds kSettle = milliseconds(300);
constexpr milliseconds kPollWatched = seconds(300);
constexpr milliseconds kPollUnwatched = seconds(60);
// The next pass after one that left a file still being written, in a folder too big to watch.
constexpr milliseconds kHeldBack = seconds(5);
constexpr std::string_view kUnwatched =
    "Drive is up to date. This folder is too big to watch, so changes here take up to a minute to "
    "go up.";

milliseconds backoff(std::int64_t failures) {
  return std::min<milliseconds>(sync_core::queue::retry_after(failures), seconds(60));
}

// The runners running, by origin: at most one per origin.
std::mutex runners_lock;
std::map<std::string, std::shared_ptr<Control>> runners;  // guarded by runners_lock

// Workspace folders and state databases in use, each by the origin whose runner holds it: one
// engine per folder and per database, and no workspace folder inside another.
struct Claim {
  std::string origin;
  fs::path shown;  // the folder as the runner names it; empty for a database
};
std::mutex claims_lock;
std::map<std::string, Claim> claims;  // by real path; guarded by claims_lock

// The path with links resolved as far as it exists, so that a folder reached through a link is
// known for the one it is.
std::string real_path(const fs::path& path) {
  std::error_code error;
  const fs::path real = fs::weakly_canonical(path, error);
  return (error ? path.lexically_normal() : real).string();
}

// Whether `inner` lies strictly inside `outer`, by whole components.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

class Claims {
 public:
  explicit Claims(std::string origin) : origin_(std::move(origin)) {}
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  ~Claims() {
    const std::lock_guard lock(claims_lock);
    for (const std::string& path : held_) claims.erase(path);
  }
  // Claims the workspace folder and the database, or neither: the problem when one of them is
  // held already, or the folder lies inside or holds a folder held already. Each pass of the outer
  // one would send the inner one's folders to Drive, and the inner one bring them down again
  // inside itself, without end.
  std::optional<std::string> take(const fs::path& folder, const fs::path& database) {
    const std::lock_guard lock(claims_lock);
    const std::string real_folder = real_path(folder), real_database = real_path(database);
    for (const auto& [path, claim] : claims) {
      if (path == real_folder || path == real_database)
        return folder.string() + " already syncs " + claim.origin +
               ", and one folder can sync only one workspace";
      if (claim.shown.empty()) continue;
      const char* how = lies_inside(real_folder, path)   ? " lies inside "
                        : lies_inside(path, real_folder) ? " holds "
                                                         : nullptr;
      if (how)
        return folder.string() + how + claim.shown.string() + ", which syncs " + claim.origin +
               ": one Drive folder can't hold another";
    }
    held_ = {real_folder, real_database};
    claims[real_folder] = Claim{origin_, folder};
    claims[real_database] = Claim{origin_, {}};
    return std::nullopt;
  }

 private:
  std::string origin_;
  std::vector<std::string> held_;
};

// An exclusive lock on a file, held while the object lives; it also holds against another process
// (a second instance of the program that failed to hand over).
class FileLock {
 public:
  // None when another holder has the lock; an error text when the file cannot be opened.
  static base::Result<std::optional<FileLock>, std::string> take(const fs::path& file) {
    auto fd = base::lock_file(file.string(), O_RDWR | O_CREAT);
    if (fd) return std::optional<FileLock>(FileLock(*fd));
    if (fd.error().held()) return std::optional<FileLock>();
    return std::unexpected(file.string() + ": " + std::strerror(fd.error().error));
  }
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True when the folder is missing or holds no file outside its work folder: there is nothing of
// anyone's Drive in it to lose.
bool holds_no_files(const fs::path& folder) {
  std::error_code error;
  const fs::file_status found = fs::symlink_status(folder, error);
  if (found.type() == fs::file_type::not_found) return true;
  if (error || found.type() != fs::file_type::directory) return false;
  fs::recursive_directory_iterator entry(folder, error), end;
  for (; !error && entry != end; entry.increment(error)) {
    if (entry.depth() == 0 && entry->path().filename() == ".velmora") {
      entry.disable_recursion_pending();
      continue;
    }
    if (!entry->is_directory(error) || entry->is_symlink(error)) return false;
  }
  return !error;
}

// The record in a workspace folder's work folder of the workspace it belongs to. Its name holds a
// blank, which no staged download's name does, so the engine's tidying leaves it alone.
fs::path owner_record(const fs::path& folder) { return folder / ".velmora" / "workspace origin"; }

// The workspace the folder belongs to; none when it records none (a folder from before the record).
std::optional<std::string> folder_owner(const fs::path& folder) {
  auto read = platform::read_regular_file(owner_record(folder), 4096);
  if (!read) return std::nullopt;
  return *read;
}

void remove_database(const fs::path& database) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    fs::remove(database.string() + suffix, ignored);
}

std::string device_label(std::string name) {
  std::replace(name.begin(), name.end(), '/', '-');
  std::replace(name.begin(), name.end(), '\\', '-');
  return name;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

Ending failed(std::string text) { return Ending{std::move(text)}; }

// How a runner ends whose kit makes no engine.
constexpr char kNoEngine[] = "the sync engine could not be made";

template <class T = void>
using Step = base::Result<T, Ending>;

class Runner {
 public:
  Runner(const Kit& kit, const fs::path& data_dir, const std::string& origin, DriveStatus& status,
         std::shared_ptr<Control> control)
      : kit_(kit),
        data_dir_(data_dir),
        origin_(origin),
        status_(status),
        control_(std::move(control)),
        folder_(folder_for(kit.top_folder, origin)),
        claims_(origin) {}

  Ending run() {
    auto ended = body();
    Ending ending = ended ? failed("the sync stopped") : std::move(ended.error());
    if (stopped()) ending = Ending{"", true, false};
    return ending;
  }

 private:
  Step<> body() {
    VM_TRY(set_up());
    VM_TRY(first_start());
    return loop();
  }

  bool stopped() const { return control_->stop.load(); }
  Step<> check_stop() const {
    if (stopped()) return std::unexpected(Ending{"", true, false});
    return {};
  }

  void disconnect() {
    (void)drive::forget(*kit_.secrets, data_dir_, origin_);
    release_folder(kit_, origin_);
  }

  Step<auth::EngineSession> start_session() {
    auto started = session(kit_, origin_, data_dir_, status_, *control_);
    if (!started) {
      if (!started.error()) return std::unexpected(Ending{"", true, false});
      return std::unexpected(failed(*started.error()));
    }
    return *started;
  }

  Step<> set_up() {
    if (kit_.top_folder.empty()) return std::unexpected(failed(std::string(kNoHome)));
    const auth::EngineSession started = VM_TRY(start_session());
    base_ = started.base;
    user_id_ = started.user_id;
    token_ = std::make_shared<sync_core::listen::SessionToken>(started.session);
    (void)drive::set_user(data_dir_, origin_, user_id_);
    const auto database = database_for(data_dir_, origin_);
    if (!database)
      return std::unexpected(failed(origin_ + " has no host to keep its Drive state under"));
    if (auto problem = claims_.take(folder_, *database)) return std::unexpected(failed(*problem));
    for (const fs::path& folder : {data_dir_, database->parent_path()})
      if (auto made = platform::ensure_private_folder(folder); !made)
        return std::unexpected(failed(made.error()));
    VM_TRY(lock_database(*database));
    VM_TRY(own_folder());
    sync_core::store::Store store = VM_TRY(open_checked(*database));
    if (auto stored = store.set_me(user_id_); !stored)
      return std::unexpected(failed(stored.error().text()));
    if (!kit_.make_engine) return std::unexpected(failed(kNoEngine));
    auto engine = kit_.make_engine(EngineKit{std::move(store), started, "Velmora desktop (linux)",
                                             device_label(kit_.device_name()), folder_, origin_});
    if (!engine) return std::unexpected(failed(engine.error().text()));
    if (!*engine) return std::unexpected(failed(kNoEngine));
    engine_ = std::move(*engine);
    return {};
  }

  // Holds the database's lock file for the runner's life, so that no other runner, in this process
  // or another, opens the same database.
  Step<> lock_database(const fs::path& database) {
    auto taken = FileLock::take(database.parent_path() / "sync.lock");
    if (!taken) return std::unexpected(failed(taken.error()));
    if (!*taken)
      return std::unexpected(failed("another Velmora on this computer already syncs " + origin_));
    database_lock_ = std::move(*taken);
    return {};
  }

  // Two workspaces whose hosts begin with the same label share a folder name. Another workspace's
  // files in it would be taken for new files of this one and uploaded into it, so a folder that
  // belongs to another workspace is refused unless it holds no file. A folder without a record
  // belongs to the first workspace that syncs it.
  Step<> own_folder() {
    const auto owner = folder_owner(folder_);
    if (owner == origin_) return {};
    if (owner && !holds_no_files(folder_))
      return std::unexpected(failed(folder_.string() + " holds the Drive of " + *owner +
                                    ". Move it away to connect " + origin_ + " here."));
    std::error_code error;
    fs::create_directories(owner_record(folder_).parent_path(), error);
    if (error) return std::unexpected(failed(error.message()));
    if (auto written = platform::write_file_atomically(owner_record(folder_), origin_, 0600);
        !written)
      return std::unexpected(failed(written.error()));
    return {};
  }

  Step<sync_core::store::Store> open_store(const fs::path& database) {
    auto store = sync_core::store::Store::open(database.string());
    if (!store) return std::unexpected(failed(store.error().text()));
    return std::move(*store);
  }

  // Opens the database and checks it belongs to the signed-in user. Another user's database over
  // a folder that holds no file is started afresh rather than locking the user out.
  Step<sync_core::store::Store> open_checked(const fs::path& database) {
    sync_core::store::Store store = VM_TRY(open_store(database));
    auto me = store.me();
    if (!me) return std::unexpected(failed(me.error().text()));
    if (!*me || **me == user_id_) return store;
    if (holds_no_files(folder_)) {
      { sync_core::store::Store closing = std::move(store); }
      remove_database(database);
      return open_store(database);
    }
    disconnect();
    return std::unexpected(
        failed(folder_.string() + " holds someone else's Drive. Move it away to connect here."));
  }

  Step<> renew() {
    const auth::EngineSession renewed = VM_TRY(start_session());
    // The workspace was signed in again as someone else: start over, so that the set-up's user
    // check decides about the folder and its database.
    if (renewed.user_id != user_id_) return std::unexpected(Ending{"", false, true});
    engine_->set_session(renewed.session);
    token_->set(renewed.session);
    return {};
  }

  Step<> pause(milliseconds duration) {
    kit_.waits->sleep(control_->channel, duration);
    return check_stop();
  }

  Step<> first_start() {
    std::int64_t attempts = 0;
    for (;;) {
      VM_TRY(check_stop());
      auto needs = engine_->needs_start();
      if (!needs) return std::unexpected(failed(needs.error().text()));
      if (!*needs) return {};
      busy(status_, origin_, "Bringing your Drive to this computer\u2026");
      const std::uint64_t before = engine_->progress();
      auto started = engine_->start();
      if (started) continue;
      const sync_core::Error& error = started.error();
      if (error.kind() == sync_core::Error::SignedOut) {
        VM_TRY(renew());
        continue;
      }
      // A try that got somewhere before it failed (a flaky network) goes on at once: the wait
      // grows only while tries gain nothing.
      if (engine_->progress() != before) {
        attempts = 0;
        continue;
      }
      if (error.kind() == sync_core::Error::Offline)
        set(status_, origin_, "Waiting for a connection (" + error.detail() + ")");
      else
        set(status_, origin_, "Drive couldn't sync: " + error.text());
      VM_TRY(pause(backoff(attempts++)));
    }
  }

  // One notification per kind however many the pass had, so a big pass does not flood the desktop.
  void show(const Report& report) {
    std::vector<std::string> kept;
    for (const std::string& path : report.conflicts)
      kept.push_back("Someone changed this file in Drive too. Yours is now " +
                     fs::path(path).filename().string() + ", next to theirs.");
    if (!kept.empty()) notify(kit_.notifier, "Kept both versions", more_like_it(kept));
    if (!report.notices.empty())
      notify(kit_.notifier, "Not in Drive", more_like_it(report.notices));
  }

  // Acts on one pass's outcome; the wait before the next pass. A pass that failed after it got
  // somewhere (`progressed`: a flaky network) is tried again at once: the wait grows only while
  // passes gain nothing.
  Step<milliseconds> after_pass(const sync_core::Result<Report>& outcome, bool progressed) {
    if (!outcome && outcome.error().kind() == sync_core::Error::SignedOut) {
      VM_TRY(renew());
      return kFirstWait;
    }
    if (!outcome) {
      if (progressed) return again_at_once();
      set(status_, origin_, "Drive couldn't sync: " + outcome.error().text());
      return backoff(++failures_);
    }
    show(*outcome);
    if (outcome->offline == "signed out") {
      VM_TRY(renew());
      return kFirstWait;
    }
    if (outcome->offline) {
      if (progressed) return again_at_once();
      set(status_, origin_, "Waiting for a connection (" + *outcome->offline + ")");
      return backoff(++failures_);
    }
    if (!outcome->problems.empty()) {
      set(status_, origin_,
          "Couldn't update this on your computer yet: " + joined(outcome->problems, "; "));
      if (outcome->feed_left) return milliseconds(0);
      return backoff(++failures_);
    }
    failures_ = 0;
    const bool watched = watcher_ && !*missed_;
    // Not up to date yet: the feed has more than one pass reads, which the next pass reads on at
    // once; or something here waits to go up (a file being written), for which the watcher wakes
    // the runner once it has settled.
    if (outcome->feed_left || outcome->held_back) {
      settled(status_, origin_, *engine_, false);
      if (outcome->feed_left) return milliseconds(0);
      return watched ? kPollWatched : kHeldBack;
    }
    settled(status_, origin_, *engine_);
    if (!watched) status_.put_unless_attention(origin_, std::string(kUnwatched));
    return watched ? kPollWatched : kPollUnwatched;
  }

  milliseconds again_at_once() {
    failures_ = 0;
    return milliseconds(0);
  }

  Step<> loop() {
    settled(status_, origin_, *engine_);
    const std::shared_ptr<Control> control = control_;
    auto wake = [control] { control->channel.post(); };
    auto missed = [flag = missed_] { *flag = true; };
    if (kit_.watch) watcher_ = kit_.watch(folder_, wake, missed);
    if (kit_.listen) listener_ = kit_.listen(base_, token_, wake);
    milliseconds next = kFirstWait;
    for (;;) {
      const bool woken = kit_.waits->wait(control_->channel, next);
      VM_TRY(check_stop());
      if (woken) {
        VM_TRY(pause(kSettle));
        control_->channel.drain();
      }
      busy(status_, origin_, "Syncing\u2026");
      const std::string when = sync_core::mirror::when_label(kit_.clock->wall());
      const std::uint64_t before = engine_->progress();
      auto outcome = engine_->round_inner(when);
      engine_->settle_shared();
      next = VM_TRY(after_pass(outcome, engine_->progress() != before));
    }
  }

  const Kit& kit_;
  const fs::path data_dir_;
  const std::string origin_;
  DriveStatus& status_;
  std::shared_ptr<Control> control_;
  const fs::path folder_;
  Claims claims_;
  std::optional<FileLock> database_lock_;
  // The signed-in session: its service and user stay for the runner's life; its token, held here
  // only, is renewed in place and read by the listener.
  std::string base_;
  std::string user_id_;
  std::shared_ptr<sync_core::listen::SessionToken> token_;
  // Dropped in reverse order: the listener and the watcher stop before the engine and its
  // database close.
  std::unique_ptr<Engine> engine_;
  Running watcher_;
  // Set by the watcher's thread once a folder could not be watched.
  std::shared_ptr<std::atomic<bool>> missed_ = std::make_shared<std::atomic<bool>>(false);
  Running listener_;
  std::int64_t failures_ = 0;
};

// Frees the origin of the runner `control` belongs to; true when a start came for the origin while
// that runner was stopping. Both under the one lock, so no such start is lost.
bool end_runner(const std::string& origin, const std::shared_ptr<Control>& control) {
  const std::lock_guard lock(runners_lock);
  auto found = runners.find(origin);
  if (found != runners.end() && found->second == control) runners.erase(found);
  return control->start_again;
}

}  // namespace

base::Result<auth::EngineSession, std::optional<std::string>> session(const Kit& kit,
                                                                      const std::string& origin,
                                                                      const fs::path& data_dir,
                                                                      DriveStatus& status,
                                                                      Control& control) {
  for (std::int64_t attempts = 0;; ++attempts) {
    if (control.stop) return std::unexpected(std::nullopt);
    auto started = kit.session_start(origin);
    if (started) return *started;
    const auth::AuthError& error = started.error();
    if (error.kind() == auth::AuthError::SignedOut) {
      (void)drive::forget(*kit.secrets, data_dir, origin);
      release_folder(kit, origin);
      return std::unexpected(
          "this computer was disconnected. Your files stay here; connect again from Settings (" +
          error.detail() + ")");
    }
    set(status, origin, "Waiting for a connection (" + error.detail() + ")");
    kit.waits->sleep(control.channel, backoff(attempts));
  }
}

Ending run(const Kit& kit, const fs::path& data_dir, const std::string& origin, DriveStatus& status,
           std::shared_ptr<Control> control) {
  return Runner(kit, data_dir, origin, status, std::move(control)).run();
}

void start_all(const platform::AppHandle& app, const fs::path& data_dir,
               std::shared_ptr<DriveStatus> status) {
  for (const drive::Connected& workspace : drive::load(data_dir).workspaces)
    start(app, data_dir, workspace.origin, status);
}

void start(const platform::AppHandle& app, const fs::path& data_dir, const std::string& origin,
           std::shared_ptr<DriveStatus> status) {
  auto control = std::make_shared<Control>();
  {
    const std::lock_guard lock(runners_lock);
    const auto [found, added] = runners.emplace(origin, control);
    if (!added) {
      // A runner being stopped still holds the origin: it starts the new one when it has ended.
      if (found->second->stop) found->second->start_again = true;
      return;
    }
  }
  auto body = [app, data_dir, origin, status, control] {
    // Frees the origin also when the thread ends through base::fatal.
    struct Free {
      const std::string& origin;
      const std::shared_ptr<Control>& control;
      bool done = false;
      ~Free() {
        if (!done) (void)end_runner(origin, control);
      }
    } free_origin{origin, control};
    const std::shared_ptr<const Kit> kit = kit_of(app);
    Ending ending;
    do ending = run(*kit, data_dir, origin, *status, control);
    while (ending.restart && !control->stop);
    if (!ending.stopped && !ending.restart) {
      set(*status, origin, "Drive isn't syncing: " + ending.text);
      notify(kit->notifier, "Drive isn't syncing", ending.text);
    }
    // A workspace forgotten is no longer part of the line.
    if (ending.stopped) status->drop(origin);
    start_at_login(app);
    free_origin.done = true;
    if (end_runner(origin, control)) start(app, data_dir, origin, status);
  };
  auto thread = base::spawn("drive " + origin, 0, std::move(body));
  if (!thread) {
    (void)end_runner(origin, control);
    base::fatal("a thread for the sync");
  }
}

void stop(const std::string& origin) {
  const std::lock_guard lock(runners_lock);
  auto found = runners.find(origin);
  if (found == runners.end()) return;
  found->second->stop = true;
  found->second->channel.close();
}

bool running(const std::string& origin) {
  const std::lock_guard lock(runners_lock);
  return runners.contains(origin);
}

}  // namespace drive_runner
