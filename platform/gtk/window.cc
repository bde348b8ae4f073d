#include "platform/gtk/window.h"

#include <utility>

#include "base/text.h"
#include "platform/core/bridge.h"
#include "platform/gtk/app.h"
#include "platform/gtk/bridge.h"

namespace platform::gtk {

namespace {

constexpr char kGone[] = "the window is gone";
constexpr guint kRetrySeconds = 30;  // while the unreachable page shows

// Failures that are no fault of the network: WebKit cancelled the load (another load took over,
// or it was stopped), a policy decision (a download among them) ended the load. A load the
// network's own I/O cancelled was given up on, as a service that takes the connection and never
// answers is after a while; it is a failure unless another load was let through meanwhile
// (`taken_over`).
bool is_network_failure(const GError* error, bool taken_over) {
  if (error == nullptr) return false;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return false;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return !taken_over;
  return error->domain != WEBKIT_POLICY_ERROR && error->domain != WEBKIT_PLUGIN_ERROR &&
         error->domain != WEBKIT_DOWNLOAD_ERROR;
}

bool is_reload_key(const GdkEventKey* event) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (event->keyval == GDK_KEY_F5) return modifiers == 0;
  return (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R) &&
         modifiers == GDK_CONTROL_MASK;
}

// Whether WebKit turns the response into a download: an attachment, or a type it cannot show.
bool is_download(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  SoupMessageHeaders* headers =
      webkit_uri_response_get_http_headers(webkit_response_policy_decision_get_response(decision));
  const char* disposition =
      headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  return disposition != nullptr && base::ascii_lower(disposition).starts_with("attachment");
}

// The origin of a document or download address; a blob: address has its creator's origin.
std::string origin_of(std::string_view address) {
  auto url = base::Url::parse(address);
  if (url && url->scheme() == "blob") url = base::Url::parse(url->path());
  return url ? url->origin() : "null";
}

bool same_origin(std::string_view a, std::string_view b) {
  const std::string origin = origin_of(a);
  return origin != "null" && origin == origin_of(b);
}

// Schemes the web view loads itself; an allowed navigation to any other goes to the system.
bool web_view_loads(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == kLocalScheme || scheme == "about" ||
         scheme == "data" || scheme == "blob";
}

}  // namespace

WebWindow::WebWindow(App& app, WebKitWebContext* context, WindowConfig config,
                     const std::vector<std::string>& scripts)
    : app_(app),
      label_(config.label),
      on_navigation_(std::move(config.on_navigation)),
      on_new_window_(std::move(config.on_new_window)) {
  content_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  install_bridge(content_.get());
  for (const std::string& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
  }
  const auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
  // Scripted window.open must reach the new-window hook, which WebKit skips without a gesture.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  view_ = GRef<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                   content_.get(), "settings", settings.get(), nullptr))));

  window_ =
      GRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
  gtk_window_set_title(GTK_WINDOW(window_.get()), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_.get()), config.inner_size.width,
                              config.inner_size.height);
  // The view fills a box, so that a menu bar can stand above it.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view_.get()), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_.get()), box);
  gtk_widget_show(GTK_WIDGET(view_.get()));
  gtk_widget_show(box);
  (void)set_min_inner_size(config.min_inner_size);
  if (config.icon) (void)set_icon(*config.icon);

  connections_.add(window_.get(), "delete-event", G_CALLBACK(on_delete), this);
  connections_.add(window_.get(), "destroy", G_CALLBACK(on_destroy), this);
  connections_.add(window_.get(), "configure-event", G_CALLBACK(on_configure), this);
  connections_.add(window_.get(), "window-state-event", G_CALLBACK(on_state), this);
  connections_.add(window_.get(), "focus-in-event", G_CALLBACK(on_focus_in), this);
  connections_.add(window_.get(), "focus-out-event", G_CALLBACK(on_focus_out), this);
  connections_.add(window_.get(), "key-press-event", G_CALLBACK(on_key), this);
  connections_.add(view_.get(), "load-failed", G_CALLBACK(on_load_failed), this);
  connections_.add(view_.get(), "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_tls),
                   this);
  connections_.add(g_network_monitor_get_default(), "network-changed",
                   G_CALLBACK(on_network_changed), this);
  connections_.add(view_.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
  connections_.add(view_.get(), "create", G_CALLBACK(on_create), this);
  connections_.add(view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
  connections_.add(view_.get(), "notify::uri", G_CALLBACK(on_uri_changed), this);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  connections_.add(content_.get(), signal.c_str(), G_CALLBACK(on_message), this);
  const std::string gesture = std::string("script-message-received::") + kGestureHandler;
  connections_.add(content_.get(), gesture.c_str(), G_CALLBACK(on_gesture), this);
  connections_.add(webkit_web_view_get_inspector(view_.get()), "closed",
                   G_CALLBACK(on_inspector_closed), this);

  show_at_start_ = config.visible;
  unreachable_page_ = std::move(config.unreachable_page);
  unverified_page_ = std::move(config.unverified_page);
}

WebWindow::~WebWindow() {
  connections_.clear();
  stop_retrying();
  if (window_.get()) gtk_widget_destroy(window_.get());
  window_.reset();
  view_.reset();
  content_.reset();
}

void WebWindow::start(const std::string& address) {
  webkit_web_view_load_uri(view_.get(), address.c_str());
  if (show_at_start_) gtk_widget_show(window_.get());
}

Status<> WebWindow::alive() const {
  if (!window_) return std::unexpected(std::string(kGone));
  return {};
}

void WebWindow::emit(WindowEvent::Kind kind) { app_.core().window_event(*this, WindowEvent(kind)); }

std::string WebWindow::url() const { return committed_uri_; }

Status<> WebWindow::navigate(std::string_view url) {
  VM_TRY(alive());
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  webkit_web_view_load_uri(view_.get(), parsed->href().c_str());
  return {};
}

Status<> WebWindow::eval(std::string_view script) {
  VM_TRY(alive());
  const std::string source(script);
  webkit_web_view_evaluate_javascript(view_.get(), source.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

// The inspector needs the developer extras, which stay off until it is first asked for.
Status<> WebWindow::toggle_inspector() {
  VM_TRY(alive());
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_.get());
  if (inspector_open_) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_.get()), TRUE);
    webkit_web_inspector_show(inspector);
  }
  inspector_open_ = !inspector_open_;
  return {};
}

// The view's allocation is relative to the window's own GDK window, which is its content area.
Status<Bounds> WebWindow::bounds() const {
  VM_TRY(alive());
  GtkAllocation area{};
  gtk_widget_get_allocation(GTK_WIDGET(view_.get()), &area);
  // Before the window is first laid out the view has no allocation yet; it will fill the window.
  if (!gtk_widget_get_realized(GTK_WIDGET(view_.get()))) return Bounds{{0, 0}, *inner_size()};
  return Bounds{{area.x, area.y}, {area.width, area.height}};
}

Status<std::string> WebWindow::title() const {
  VM_TRY(alive());
  const char* title = gtk_window_get_title(GTK_WINDOW(window_.get()));
  return std::string(title ? title : "");
}

Status<> WebWindow::set_title(std::string_view title) {
  VM_TRY(alive());
  gtk_window_set_title(GTK_WINDOW(window_.get()), std::string(title).c_str());
  return {};
}

Status<Size> WebWindow::inner_size() const {
  VM_TRY(alive());
  Size size;
  gtk_window_get_size(GTK_WINDOW(window_.get()), &size.width, &size.height);
  return size;
}

Status<> WebWindow::set_inner_size(Size size) {
  VM_TRY(alive());
  gtk_window_resize(GTK_WINDOW(window_.get()), size.width, size.height);
  return {};
}

Status<> WebWindow::set_min_inner_size(std::optional<Size> size) {
  VM_TRY(alive());
  GdkGeometry geometry{};
  if (size) {
    geometry.min_width = size->width;
    geometry.min_height = size->height;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_.get()), nullptr, size ? &geometry : nullptr,
                                size ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
  return {};
}

Status<Position> WebWindow::position() const {
  VM_TRY(alive());
  Position position;
  gtk_window_get_position(GTK_WINDOW(window_.get()), &position.x, &position.y);
  return position;
}

Status<> WebWindow::set_position(Position position) {
  VM_TRY(alive());
  gtk_window_move(GTK_WINDOW(window_.get()), position.x, position.y);
  return {};
}

Status<> WebWindow::set_icon(const Image& icon) {
  VM_TRY(alive());
  if (!is_whole_image(icon)) {
    return std::unexpected(std::string("the icon's size does not match its pixels"));
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  const auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height), int(icon.width) * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(GTK_WINDOW(window_.get()), pixbuf.get());
  return {};
}

Status<bool> WebWindow::is_visible() const {
  VM_TRY(alive());
  return bool(gtk_widget_get_visible(window_.get()));
}

Status<> WebWindow::show() {
  VM_TRY(alive());
  gtk_widget_show(window_.get());
  return {};
}

Status<> WebWindow::hide() {
  VM_TRY(alive());
  gtk_widget_hide(window_.get());
  return {};
}

Status<bool> WebWindow::is_minimized() const {
  VM_TRY(alive());
  return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Status<> WebWindow::unminimize() {
  VM_TRY(alive());
  gtk_window_deiconify(GTK_WINDOW(window_.get()));
  return {};
}

Status<> WebWindow::set_focus() {
  VM_TRY(alive());
  gtk_window_present(GTK_WINDOW(window_.get()));
  return {};
}

Status<bool> WebWindow::is_maximized() const {
  VM_TRY(alive());
  return bool(gtk_window_is_maximized(GTK_WINDOW(window_.get())));
}

// The window manager applies the request later; until it has, the state asked for is the one a
// toggle starts from. Asking for the state the window already has waits for nothing.
Status<> WebWindow::set_maximized(bool maximized) {
  VM_TRY(alive());
  if (maximize_asked_ || maximized != bool(gtk_window_is_maximized(GTK_WINDOW(window_.get()))))
    maximize_asked_ = maximized;
  if (maximized) {
    gtk_window_maximize(GTK_WINDOW(window_.get()));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(window_.get()));
  }
  return {};
}

Status<> WebWindow::toggle_maximized() {
  VM_TRY(alive());
  return set_maximized(
      !maximize_asked_.value_or(bool(gtk_window_is_maximized(GTK_WINDOW(window_.get())))));
}

Status<bool> WebWindow::is_decorated() const {
  VM_TRY(alive());
  return bool(gtk_window_get_decorated(GTK_WINDOW(window_.get())));
}

Status<> WebWindow::set_decorations(bool decorated) {
  VM_TRY(alive());
  gtk_window_set_decorated(GTK_WINDOW(window_.get()), decorated);
  return {};
}

Status<bool> WebWindow::is_fullscreen() const {
  VM_TRY(alive());
  return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

Status<> WebWindow::set_fullscreen(bool fullscreen) {
  VM_TRY(alive());
  if (fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(window_.get()));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_.get()));
  }
  return {};
}

Status<> WebWindow::close() {
  VM_TRY(alive());
  gtk_window_close(GTK_WINDOW(window_.get()));
  return {};
}

void WebWindow::page_call(JSCValue* message, WebKitScriptMessageReply* reply_to) {
  reply(reply_to, message, [this](std::string_view text) -> Answer {
    auto relayed = read_relay_message(text);
    if (!relayed) return std::unexpected(std::string(kInvalidPageCall));
    PageCall call{std::move(relayed->key), std::move(relayed->args_json), label_, label_,
                  caller_url(committed_uri_)};
    return app_.core().invoke(call);
  });
}

bool WebWindow::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (webkit_navigation_action_is_user_gesture(action)) gesture_request_ = uri ? uri : "";
  auto url = base::Url::parse(uri ? uri : "");
  if (!url) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (!web_view_loads(url->scheme())) return decide_outside(decision, action, *url);
  if (on_navigation_ && !on_navigation_(*url)) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (!webkit_navigation_action_is_redirect(action)) load_let_through_ = true;
  return false;
}

// mailto:, tel: and the like go to the system's handler, as in a browser, not to an error page;
// other schemes (file: among them) are dropped, so no page opens local files. Only the top frame's
// navigation on the user's gesture or a server redirect goes further, to the hook and the system:
// otherwise any frame of any site could start mail, calls or a sign-in answer without a click.
bool WebWindow::decide_outside(WebKitPolicyDecision* decision, WebKitNavigationAction* action,
                               const base::Url& url) {
  webkit_policy_decision_ignore(decision);
  if (!is_top_frame_hand_over(action, url)) return true;
  if (on_navigation_ && !on_navigation_(url)) return true;
  if (app_.core().is_external(url.scheme())) {
    g_app_info_launch_default_for_uri_async(url.href().c_str(), nullptr, nullptr, nullptr, nullptr);
  }
  return true;
}

// A frame of another origin than the page's starts no download without the user's gesture: an
// advertisement's frame must not drop files into the download folder. Frames of the page's own
// origin, and the top frame, download as a browser does.
bool WebWindow::decide_response(WebKitResponsePolicyDecision* decision) {
  if (!is_download(decision)) return false;
  const char* from =
      webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(decision));
  const char* asked =
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  const std::string request = asked ? asked : "";
  if (webkit_response_policy_decision_is_main_frame_main_resource(decision) ||
      same_origin(from ? from : "", committed_uri_) || is_gesture_request(request)) {
    approved_download_ = request;  // WebKit's own handling makes it the download
    return false;
  }
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return true;
}

bool WebWindow::admits_download(WebKitDownload* download) {
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  const std::string asked = uri ? uri : "";
  // Approved as a response just now; otherwise started without one (a link's download attribute),
  // and then judged by the address's origin or the user's gesture.
  if (!asked.empty() && std::exchange(approved_download_, std::string()) == asked) return true;
  return same_origin(asked, committed_uri_) || is_gesture_request(asked);
}

bool WebWindow::is_gesture_request(const std::string& address) const {
  return !address.empty() && address == gesture_request_;
}

// WebKitGTK does not say which frame navigates. A server redirect of the top frame's own load has
// already become the view's address when it is decided (a frame's never does); a gesture is the
// top frame's when its relay reported the user's input there and the focus has not left it since.
bool WebWindow::is_top_frame_hand_over(WebKitNavigationAction* action, const base::Url& url) {
  if (webkit_navigation_action_is_redirect(action)) {
    const char* uri = webkit_web_view_get_uri(view_.get());
    const auto shown = base::Url::parse(uri ? uri : "");
    return provisional_ && shown && shown->href() == url.href();
  }
  return is_top_frame_gesture(action);
}

bool WebWindow::is_top_frame_gesture(WebKitNavigationAction* action) {
  if (!webkit_navigation_action_is_user_gesture(action)) return false;
  return std::exchange(top_gesture_, false);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const WindowEvent request(WindowEvent::Kind::CloseRequested);
  window->app_.core().window_event(*window, request);
  return request.close_prevented();
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->connections_.clear();
  window->stop_retrying();
  window->emit(WindowEvent::Kind::Destroyed);
  window->window_.reset();
  window->app_.window_destroyed(*window);  // may release this object
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const Position position{event->x, event->y};
  const Size size{event->width, event->height};
  if (position != window->last_position_) {
    window->last_position_ = position;
    window->emit(WindowEvent::Kind::Moved);
  }
  if (size != window->last_size_) {
    window->last_size_ = size;
    window->emit(WindowEvent::Kind::Resized);
  }
  return FALSE;
}

gboolean WebWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->state_ = event->new_window_state;
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (window->maximize_asked_ == maximized) window->maximize_asked_.reset();
  window->emit(WindowEvent::Kind::StateChanged);
  return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->emit(WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->emit(WindowEvent::Kind::Unfocused);
  return FALSE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<WebWindow*>(self)->decide(decision, type);
}

// A request for a new window is the hook's only when the top frame made it on the user's gesture:
// the hook may hand it to the system, and no frame or script is to start mail or calls unasked.
GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (window->on_new_window_ && window->is_top_frame_gesture(action))
    window->on_new_window_(NewWindowRequest{uri ? uri : "", ""});
  return nullptr;  // no page ever gets a second window
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    window->provisional_ = true;
    window->load_let_through_ = false;
  }
  if (event == WEBKIT_LOAD_FINISHED) window->provisional_ = false;  // also after a failed load
  if (event == WEBKIT_LOAD_COMMITTED) {
    if (!std::exchange(window->unreachable_pending_, false)) {
      window->failed_uri_.clear();
      window->stop_retrying();
    }
    window->provisional_ = false;
    window->top_gesture_ = false;
    const char* uri = webkit_web_view_get_uri(view);
    window->committed_uri_ = uri ? uri : "";
    ++window->document_;
  }
}

void WebWindow::on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->provisional_ || window->committed_uri_.empty()) return;
  // A same-document change (history.pushState, a fragment) keeps the document and its origin.
  const char* uri = webkit_web_view_get_uri(view);
  auto now = base::Url::parse(uri ? uri : "");
  auto before = base::Url::parse(window->committed_uri_);
  if (now && before && now->origin() == before->origin() && now->scheme() == before->scheme() &&
      now->host() == before->host()) {
    window->committed_uri_ = now->href();
  }
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply_to, gpointer self) {
  static_cast<WebWindow*>(self)->page_call(message, reply_to);
  return TRUE;
}

void WebWindow::on_gesture(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  window->top_gesture_ = text != nullptr && std::string_view(text) == "gesture";
  g_free(text);
}

void WebWindow::reload() {
  if (!view_) return;
  load_let_through_ = true;
  if (failed_uri_.empty()) {
    webkit_web_view_reload(view_.get());
  } else {
    webkit_web_view_load_uri(view_.get(), failed_uri_.c_str());
  }
}

bool WebWindow::show_unreachable(const char* address, GError* error) {
  if (unreachable_page_.empty() || address == nullptr ||
      !is_network_failure(error, load_let_through_))
    return false;
  stand_in(address, unreachable_page_);
  return true;
}

// The page stands in at the failed address, so the view still names it and a reload asks it again.
void WebWindow::stand_in(const char* address, const std::string& page) {
  failed_uri_ = address;
  unreachable_pending_ = true;
  load_let_through_ = true;
  webkit_web_view_load_alternate_html(view_.get(), page.c_str(), address, nullptr);
  if (retry_source_ == 0) {
    retry_source_ = g_timeout_add_seconds(
        kRetrySeconds,
        [](gpointer self) -> gboolean {
          auto* window = static_cast<WebWindow*>(self);
          window->retry_source_ = 0;
          window->reload();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

void WebWindow::stop_retrying() {
  if (retry_source_ != 0) g_source_remove(retry_source_);
  retry_source_ = 0;
}

gboolean WebWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  if (!is_reload_key(event)) return FALSE;
  static_cast<WebWindow*>(self)->reload();
  return TRUE;
}

// Only a document that never arrived is replaced; one cut short after it began stays as it is.
gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* address,
                                   GError* error, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) return FALSE;
  return static_cast<WebWindow*>(self)->show_unreachable(address, error);
}

// The certificate is refused, and the request never sent. A network that shows its own sign-in
// page first hands out a certificate of its own until the user has signed in there, so the window
// asks again as after any failed load.
gboolean WebWindow::on_load_failed_tls(WebKitWebView*, gchar* address, GTlsCertificate*,
                                       GTlsCertificateFlags, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->unverified_page_.empty() || address == nullptr) return FALSE;
  window->stand_in(address, window->unverified_page_);
  return TRUE;
}

void WebWindow::on_inspector_closed(WebKitWebInspector*, gpointer self) {
  static_cast<WebWindow*>(self)->inspector_open_ = false;
}

void WebWindow::on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (available && !window->failed_uri_.empty()) window->reload();
}

}  // namespace platform::gtk
