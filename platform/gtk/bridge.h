// gtk bridge: the scripts that carry page calls from window.__TESSEL__ to the native handler, and
// the handler's reply. The page world's script posts nothing itself: it hands each call, as a DOM
// event, to a relay in a private script world that the page cannot reach; only a relay running in
// the top frame posts to the one with-reply message handler, and a relay in any other frame answers
// the call with the refusal text at once.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/core/app.h"

namespace platform::gtk {

inline constexpr char kBridgeWorld[] = "velmora-bridge";
inline constexpr char kBridgeHandler[] = "velmoraBridge";
// The top frame's relay posts "gesture" here on the user's own input in the top document and
// "blur" when the focus leaves it (into a frame, say).
inline constexpr char kGestureHandler[] = "velmoraGesture";

// The page-world script defining window.__TESSEL__ (invoke; members added by plug-in scripts).
const std::string& page_api_script();
// The private-world relay.
const std::string& relay_script();

// Adds both scripts and the message handler to `manager`.
void install_bridge(WebKitUserContentManager* manager);

// Answers one relayed call: `handle` turns the relay's message text into an answer.
void reply(WebKitScriptMessageReply* reply, JSCValue* message,
           const std::function<Answer(std::string_view message)>& handle);

}  // namespace platform::gtk
