// Placing's insides: the files placing writes into the workspace folder (link files, partial
// downloads, conflict copies' labels) and the merge of one folder into another when a move meets
// a folder in its way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "sync-core/src/engine/fs.h"
#include "sync-core/src/state/store.h"

namespace sync_core::mirror {

// The content of a native document's link file: one compact JSON object with "app", "id", "kind"
// and "url" in that order, then a line feed.
std::string link_file(std::string_view base, const store::Known& item);

// The name of an item's partial download in the work folder: its escaped id, ".", and its escaped
// content version or "current".
std::string partial_name(const store::Known& item);

// The short local-time label of a moment: day of the month, English month abbreviation, hour and
// minutes ("7 Mar 09.05"), as conflict copies carry it.
std::string when_label(base::Clock::Wall when);

// What merge_folder moved, as absolute paths, so that the index and the queue follow exactly
// those entries.
struct Merged {
  // Entries renamed whole into the target folder: (from, to).
  std::vector<std::pair<std::string, std::string>> moved;
  // Folders whose entries were merged one by one, inner folders first; `removed` when `from` was
  // empty at the end and is gone.
  struct Folder {
    std::string from;
    std::string into;
    bool removed = false;
  };
  std::vector<Folder> folders;
};
// Moves the entries of the folder `from` into the folder `into`: an entry whose name is free
// there is renamed (never replacing), a real folder meeting a real folder is merged in turn, and
// an entry whose name is taken by a file or a link stays. `from` is removed when it ends up empty.
// A file or link meeting a folder fails with ENOTDIR; links are never followed. Everything moved
// before a failure is recorded in `merged`.
fs::FsResult<> merge_folder(fs::FileSystem& fs, const std::string& from, const std::string& into,
                            Merged& merged);

}  // namespace sync_core::mirror
