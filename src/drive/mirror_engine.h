// mirror_engine: the sync engine plugged into the runner's seam — the Drive client and the folder
// mirror of one workspace, and the watcher of its folder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "src/drive/engine.h"
#include "sync-core/src/client/http_client.h"

namespace drive_runner {

// Assembles a workspace's engine on the runner thread: an Http client over the session's Drive
// address and token (trusting `tls` besides the system's authorities), its Sync with the device
// label and the Windows name rules, and the mirror over the workspace folder (Mirror::new).
// Errors: Offline when no client can be built; the mirror's set-up errors (LocalFile, LocalStore).
sync_core::Result<std::unique_ptr<Engine>> make_engine(EngineKit kit,
                                                       const sync_core::http::Tls& tls);

// Starts the watcher of a workspace folder, which calls `wake` once changes have settled and
// `missed` once a folder made later cannot be watched; null when the folder cannot be watched
// (the runner then polls).
Running watch_folder(const std::filesystem::path& folder, std::function<void()> wake,
                     std::function<void()> missed);

}  // namespace drive_runner
