/*
 * Steers each download of a web context from start to notification. A started download is first
 * put to the admission check; an admitted one gets a small record that its three signal handlers
 * share. Choosing the destination fills in the file name, a failure sets a flag, and the finish
 * handler reads both to decide whether to announce the file.
 */
#include "platform/gtk/downloads.h"

#include <system_error>

#include "platform/services/downloads.h"
#include "platform/services/notifier.h"

namespace platform::gtk {
namespace {

// One download's record, owned by its "decide-destination" connection (released with the
// download).
struct Saving {
  AppHandle app;
  // Empty until a destination has been set, which on_finished takes as nothing to announce.
  std::string name;
  bool failed = false;
};

// GLib gives null when no download folder is configured; download_folder then gets an empty
// optional and the home folder to work from.
std::filesystem::path user_download_folder() {
  const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::optional<std::filesystem::path> xdg;
  if (configured != nullptr) xdg = configured;
  return download_folder(xdg, g_get_home_dir());
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* saving = static_cast<Saving*>(data);
  const std::filesystem::path folder = user_download_folder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  auto file = free_download_path(folder, download_name(suggested != nullptr ? suggested : ""));
  // A folder that already exists is no error here. Returning TRUE tells WebKit the signal is
  // handled, even after a cancel.
  if (error || !file) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Should another program take the name meanwhile, the download fails instead of replacing it.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, file->c_str());
  saving->name = file->filename().string();
  return TRUE;
}

// WebKit emits "finished" after "failed" as well, so the flag is what tells the two endings apart.
void on_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<Saving*>(data)->failed = true;
}

void on_finished(WebKitDownload*, gpointer data) {
  const auto* saving = static_cast<Saving*>(data);
  if (saving->failed || saving->name.empty()) return;
  if (auto notifier = saving->app.state<Notifier>()) {
    (void)notifier->show(Notification{"Download complete", saving->name, {}, {}});
  }
}

// Lives as long as its "download-started" connection on the context, which deletes it.
struct Manager {
  AppHandle app;
  DownloadAdmission admits;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const auto* manager = static_cast<Manager*>(data);
  // An empty admission function refuses every download.
  if (!manager->admits || !manager->admits(download)) {
    webkit_download_cancel(download);
    return;
  }
  auto* saving = new Saving{manager->app, {}, false};
  // Only this connection frees the record; the two below borrow it, so it must not be disconnected
  // ahead of them.
  g_signal_connect_data(
      download, "decide-destination", G_CALLBACK(on_decide_destination), saving,
      [](gpointer owned, GClosure*) { delete static_cast<Saving*>(owned); }, GConnectFlags(0));
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), saving);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), saving);
}

}  // namespace

void manage_downloads(WebKitWebContext* context, AppHandle app, DownloadAdmission admits) {
  g_signal_connect_data(
      context, "download-started", G_CALLBACK(on_download_started),
      new Manager{std::move(app), std::move(admits)},
      [](gpointer owned, GClosure*) { delete static_cast<Manager*>(owned); }, GConnectFlags(0));
}

}  // namespace platform::gtk
