// answer: the sign-in answer ("velmora://oauth?…") handed over by the main window's
// navigation hook or by a deep link, finished on a short-lived thread of its own.
#pragma once

#include "base/url.h"
#include "platform/core/app.h"

// Returns at once; a new thread finishes the pending sign-in with `answer` (drive::finish, with the
// data folder of the app and the kit's credential store and trust). An answer that matches no
// sign-in under way is one line on standard error and nothing else. Otherwise, on the main thread
// and only while the window "main" exists:
// - on success the window goes to origin + drive_from() + "?drive=connected", the workspace's
//   runner starts (unless one runs), start at login is updated and the Drive tray is built (a
//   failure: "No tray icon: " + error on standard error);
// - on failure "Drive isn't connected: " + the problem goes to standard error, the problem is kept
//   for drive_status and the page goes back to drive::return_address(), the asking page's origin
//   and path.
// Ends the calling thread when no thread can be made.
void drive_answer(const platform::AppHandle& app, const base::Url& answer);
