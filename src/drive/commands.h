// commands: the page commands of Drive — drive_connect, drive_forget and drive_status — answered
// for the pages the grant check admitted.
#pragma once

#include "platform/core/app.h"

// The handler of the application's own page commands (platform::Builder::invoke_handler). Main
// thread; blocks while a command works.
// - "drive_connect": starts the sign-in of the calling page's origin and sends the page to the
//   authorize page; null. Errors: the window's or the URL parser's text, or the sign-in's problem
//   for a page without a web origin.
// - "drive_forget" {"origin": text}: stops the workspace's runner, forgets its refresh token and
//   its entry in "drive.json", updates start at login; null. Errors: "invalid args `origin` for
//   command `drive_forget`: expected a string", or the settings' problem ("Couldn't save the
//   settings: …"; start at login is then left alone).
// - "drive_status": {"attention", "connected", "device", "finder": false, "folder_sync": true,
//   "problem", "status"} in that order.
// Any other key: "Command <key> not found".
platform::Answer page_commands(platform::AppHandle& app, const platform::PageCall& call);
