/*
 * Joins the sync library's mirror and folder watcher to the interface the runner drives.
 * make_engine builds the client, moves it with the device label and the store into a Sync, and
 * gives that to the mirror. The resulting engine forwards passes to the mirror, but sends a
 * renewed token straight to the client through a reference kept from before the move.
 */
#include "src/drive/mirror_engine.h"

#include <utility>

#include "base/clock.h"
#include "sync-core/src/client/http.h"
#include "sync-core/src/engine/fs.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/watch.h"

namespace drive_runner {
namespace {

namespace mirror = sync_core::mirror;

class MirrorEngine : public Engine {
 public:
  // `http` is the client that `engine`'s Sync owns.
  MirrorEngine(mirror::Mirror engine, sync_core::remote::Http& http)
      : mirror_(std::move(engine)), http_(http) {}

  sync_core::Result<bool> needs_start() override { return mirror_.needs_start(); }
  sync_core::Result<Report> start() override { return mirror_.start(); }
  sync_core::Result<Report> round_inner(std::string_view when) override {
    return mirror_.round_inner(when);
  }
  void settle_shared() override { mirror_.settle_shared(); }
  sync_core::Result<std::vector<std::string>> not_in_drive() override {
    return mirror_.not_in_drive();
  }
  // Swaps the token in place, so a renewal keeps the mirror and its open database. The runner
  // calls this between passes, on its own thread.
  void set_session(std::string token) override { http_.set_session(std::move(token)); }
  std::uint64_t progress() override { return mirror_.progress(); }

 private:
  mirror::Mirror mirror_;
  // Borrowed from what mirror_ owns, so it is valid only while mirror_ lives.
  sync_core::remote::Http& http_;
};

}  // namespace

sync_core::Result<std::unique_ptr<Engine>> make_engine(EngineKit kit,
                                                       const sync_core::http::Tls& tls) {
  auto http = VM_TRY(
      sync_core::remote::Http::create(kit.session.base, kit.session.session, kit.user_agent, tls));
  // Taken before `http` is moved from below. The move passes on ownership and leaves the client
  // where it is, so the reference still holds.
  sync_core::remote::Http& client = *http;
  sync_core::sync::Sync sync{
      .remote = std::move(http), .device = std::move(kit.device), .store = std::move(kit.store)};
  auto engine = VM_TRY(mirror::Mirror::create(std::move(sync), kit.folder.string(), kit.origin,
                                              sync_core::fs::real(), base::system_clock()));
  return std::unique_ptr<Engine>(new MirrorEngine(std::move(engine), client));
}

Running watch_folder(const std::filesystem::path& folder, std::function<void()> wake,
                     std::function<void()> missed) {
  auto watcher = sync_core::watch::watch(folder, std::move(wake), std::move(missed));
  // The reason is dropped. With null the runner's wait after a clean pass is 60 seconds instead of
  // 300.
  if (!watcher) return nullptr;
  return std::make_shared<sync_core::watch::Watcher>(std::move(*watcher));
}

}  // namespace drive_runner
