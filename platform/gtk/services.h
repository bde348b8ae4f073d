// services: the Linux implementations of the plug-ins' system services — libnotify notifications,
// GIO's default handlers, ayatana-appindicator tray icons, the Secret Service through libsecret,
// and libcurl for the updater's requests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/services/notifier.h"
#include "platform/services/opener.h"
#include "platform/services/secret_store.h"
#include "platform/services/tray.h"
#include "platform/services/updater.h"

namespace platform::gtk {

// Notifications through the desktop's notification server, in the name of `app_name`. Bodies are
// markup-escaped when the server reads markup. With a `desktop_entry` (the desktop entry's name
// without ".desktop", also its icon's name), each notification carries that icon and names the
// entry, so the desktop groups them under the application. Any thread.
std::shared_ptr<Notifier> make_notifier(std::string app_name, std::string desktop_entry = {});

// GIO's default handler for addresses and for local folders and files; nothing goes through a
// shell. Any thread.
std::shared_ptr<Opener> make_opener();

// Tray icons of the StatusNotifier protocol (falling back to the XEmbed system tray). Images are
// written as PNG files into `icon_folder`, which is made owner-only. Main thread only; needs GTK.
std::shared_ptr<Tray> make_tray(std::filesystem::path icon_folder);

// The Secret Service's default collection, items of the schema `schema_name` with the attributes
// "service" and "account". Any thread; blocking.
std::shared_ptr<SecretStore> make_secret_store(std::string schema_name);

// libcurl with TLS always verified, https only (redirects included, at most 5), each request ended
// at `deadline` however slowly it still moves. `ca_pem`, when given, is the only trusted authority
// (a development configuration's own CA). Any thread.
std::shared_ptr<UpdateFetch> make_update_fetch(
    std::optional<std::string> ca_pem = std::nullopt,
    std::chrono::milliseconds deadline = kUpdateRequestDeadline);

}  // namespace platform::gtk
