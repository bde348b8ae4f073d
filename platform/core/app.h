// app: the desktop framework core the application is written against, in one include — windows
// and web views, events, page calls, plug-ins, the app handle and the builder. platform/gtk/ and
// platform/fake/ are the two backends.
#pragma once

#include "platform/core/app_handle.h"
#include "platform/core/builder.h"
#include "platform/core/events.h"
#include "platform/core/page_call.h"
#include "platform/core/plugin.h"
#include "platform/core/status.h"
#include "platform/core/window.h"
