// engine: the seam between a sync runner and the engine it drives — what the runner asks of one
// workspace's engine and what an engine is assembled from. mirror_engine.h plugs the sync engine
// in; the runner's tests plug in a scripted one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync-core/src/client/auth.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/state/store.h"
#include "sync-core/src/vocabulary/error.h"

namespace drive_runner {

// What an engine pass reports, as the runner reads it.
using Report = sync_core::mirror::Report;

// One workspace's engine as the runner drives it (the folder mirror over its Sync, Http and Store).
// Lives on the runner thread only.
class Engine {
 public:
  virtual ~Engine() = default;
  // True until the first full download has finished.
  virtual sync_core::Result<bool> needs_start() = 0;
  // The first full download.
  virtual sync_core::Result<Report> start() = 0;
  // One pass; `when` labels the pass's conflict copies.
  virtual sync_core::Result<Report> round_inner(std::string_view when) = 0;
  // Tidies the workspace folder after a pass; never fails.
  virtual void settle_shared() = 0;
  // The texts of everything kept off Drive.
  virtual sync_core::Result<std::vector<std::string>> not_in_drive() = 0;
  // Sends the next requests with a renewed Drive session token.
  virtual void set_session(std::string token) = 0;
  // Grows with what the engine did that the next try need not do again (pages applied, changes
  // sent, files placed): a first download or pass that failed after it grew made progress.
  virtual std::uint64_t progress() { return 0; }
};

// What an engine is assembled from once the runner has its session and its checked database.
struct EngineKit {
  sync_core::store::Store store;
  sync_core::auth::EngineSession session;
  std::string user_agent;  // "Velmora desktop (linux)"
  std::string device;      // the device label for conflict copies ("/" and "\" made "-")
  std::filesystem::path folder;
  std::string origin;  // the web-app address for document links
};

// Something that runs until dropped (the watcher, the change listener).
using Running = std::shared_ptr<void>;

}  // namespace drive_runner
