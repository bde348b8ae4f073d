/*
 * Carries a page's call to native code and its answer back across two script worlds. The page's
 * invoke parks a promise under a number and fires a DOM event; the relay catches that event, posts
 * to the native handler, and turns the outcome into a second DOM event that settles the promise.
 * On the native side reply() answers each post once, with a value or an error. Both scripts run at
 * document start, so install_bridge has to run on a manager before a page loads for that page to
 * have the bridge.
 */
#include "platform/gtk/bridge.h"

#include "platform/core/bridge.h"
#include "platform/gtk/glib_types.h"

namespace platform::gtk {
namespace {

// `text` as a script's string literal.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

// The event names are shared by the two worlds only; the page may see and send them, which gives
// it nothing it could not do through invoke itself.
const std::string& page_api_script() {
  // Calls and replies pair up by id: the first invoke sends {"id":1,"cmd":...,"args":{}} and waits
  // under 1 in the map. A reply's detail is parsed once for the envelope and, when ok, its text is
  // parsed again as the JSON result; otherwise the text itself is the rejection. The entry goes
  // before settling, so a second reply with that id does nothing. Callback ids are random,
  // non-zero and unused, and a once callback is removed before it runs. The properties are
  // read-only, but the object stays open for further members.
  static const std::string script = R"JS((() => {
  if (window.__TESSEL__) return;
  const waiting = new Map();
  let next = 1;
  document.addEventListener('velmora:reply', (event) => {
    let answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    const call = waiting.get(answer.id);
    if (!call) return;
    waiting.delete(answer.id);
    if (!answer.ok) { call.reject(answer.text); return; }
    try { call.resolve(JSON.parse(answer.text)); } catch (e) { call.reject(String(e)); }
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    const detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    document.dispatchEvent(new CustomEvent('velmora:call', { detail }));
  });
  // The page's callbacks by id, for what the application sends back later (events, say).
  const callbacks = new Map();
  const transformCallback = (callback, once) => {
    let id;
    do { id = window.crypto.getRandomValues(new Uint32Array(1))[0]; } while (id === 0 || callbacks.has(id));
    callbacks.set(id, { callback, once: Boolean(once) });
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const runCallback = (id, value) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    if (typeof entry.callback === 'function') entry.callback(value);
  };
  const tessel = {};
  Object.defineProperty(tessel, 'invoke', { value: invoke, enumerable: true });
  Object.defineProperty(tessel, 'transformCallback', { value: transformCallback, enumerable: true });
  Object.defineProperty(tessel, 'core', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback }), enumerable: true });
  Object.defineProperty(tessel, '__runCallback', { value: runCallback, enumerable: false });
  Object.defineProperty(window, '__TESSEL__', { value: tessel, enumerable: false });
})();)JS";
  return script;
}

// The two worlds share the DOM but not their script objects, so both events carry JSON strings.
// The id stays in the relay's closure and is not posted: call 7 goes out as cmd and args only, and
// its own promise then answers with id 7, so calls may finish in any order.
const std::string& relay_script() {
  // The refusal texts are spliced in as quoted, escaped literals, so a quote or backslash in them
  // cannot break the script.
  static const std::string script = std::string(R"JS((() => {
  const top = window === window.top;
  if (top) {
    // The user's own input in the top document (never a frame's, never a script's): the native side
    // hands a navigation to the system only right after one. Focus moving into a frame ends it.
    const gesture = (event) => {
      if (event.isTrusted) window.webkit.messageHandlers.velmoraGesture.postMessage('gesture');
    };
    for (const type of ['pointerdown', 'mousedown', 'keydown', 'touchstart']) {
      window.addEventListener(type, gesture, true);
    }
    window.addEventListener('blur', () => window.webkit.messageHandlers.velmoraGesture.postMessage('blur'), true);
  }
  document.addEventListener('velmora:call', (event) => {
    let call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (typeof call !== 'object' || call === null) return;
    const answer = (ok, text) => document.dispatchEvent(new CustomEvent('velmora:reply',
        { detail: JSON.stringify({ id: call.id, ok, text: String(text) }) }));
    if (!top) { answer(false, )JS") +
                                    json_string(kRefusalStart) + " + String(call.cmd) + " +
                                    json_string(kRefusalEnd) + R"JS(); return; }
    window.webkit.messageHandlers.velmoraBridge
        .postMessage(JSON.stringify({ cmd: call.cmd, args: call.args }))
        .then((text) => answer(true, text),
              (error) => answer(false, error instanceof Error ? error.message : error));
  });
})();)JS";
  return script;
}

namespace {

// A null `world` means the page's own world. The null lists put no URL filter on the script, and
// the manager keeps its own reference, so ours is dropped here.
void add_script(WebKitUserContentManager* manager, const std::string& source,
                WebKitUserContentInjectedFrames frames, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), frames,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), frames,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager) {
  // Both go to every frame so that a call from a frame gets its refusal instead of hanging; only
  // the top frame's relay posts.
  add_script(manager, page_api_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  add_script(manager, relay_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, kBridgeWorld);
  // Registered for the private world alone, so the page's world gets no such handler object. The
  // with-reply form makes postMessage return the promise the relay waits on; gestures need no
  // answer and use the plain form.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler,
                                                                         kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, kGestureHandler,
                                                                       kBridgeWorld);
}

void reply(WebKitScriptMessageReply* reply, JSCValue* message,
           const std::function<Answer(std::string_view message)>& handle) {
  // Starts as the failure, so a message that is not a string takes the same error path below
  // without reaching `handle`.
  Answer answer = std::unexpected(std::string(kInvalidPageCall));
  if (jsc_value_is_string(message)) {
    // The text is freed right after the call, so `handle` must copy whatever it wants to keep.
    char* text = jsc_value_to_string(message);
    answer = handle(text);
    g_free(text);
  }
  const Reply out = to_reply(answer);
  if (!out.ok) {
    // Rejects the relay's promise with an Error, whose message the relay passes on as the text.
    webkit_script_message_reply_return_error_message(reply, out.text.c_str());
    return;
  }
  // A script value belongs to a context, so the answer is made in the one the message came from.
  const auto value =
      GRef<JSCValue>::adopt(jsc_value_new_string(jsc_value_get_context(message), out.text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

}  // namespace platform::gtk
