// gtk downloads: every download of the web views is saved into the user's download folder (never
// the home folder itself) under a name that replaces nothing, and announced through the app's
// notifier (app.state<Notifier>(), when one is registered) once it is complete.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "platform/core/app.h"

namespace platform::gtk {

// Whether a download just started may go ahead; a refused one is cancelled at once.
using DownloadAdmission = std::function<bool(WebKitDownload* download)>;

// Handles the downloads of `context` from now on. Main thread.
void manage_downloads(WebKitWebContext* context, AppHandle app, DownloadAdmission admits);

}  // namespace platform::gtk
