// app: the desktop framework core the application is written against, in one include — windows
// and web views, events, page calls, plug-ins, the app handle and the builder. platform/gtk/ and
// platform/fake/ are the two backends.
#pragma once

#include "platform/app_handle.h"
#include "platform/builder.h"
#include "platform/events.h"
#include "platform/page_call.h"
#include "platform/plugin.h"
#include "platform/status.h"
#include "platform/window.h"
