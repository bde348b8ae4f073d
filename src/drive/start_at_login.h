// start_at_login: keeps the start-at-login registration in step with the Drive settings.
#pragma once

#include "platform/core/app.h"

// Reads the Drive settings of data_dir(app) afresh and turns start at login (the managed
// platform::Autostart, registered with "--hidden") on when a workspace is listed, off otherwise; a
// missing or unreadable file counts as none. A failure is written to standard error as
// "Couldn't change starting at login: " + the error, and nothing else happens. Any thread.
void start_at_login(const platform::AppHandle& app);
