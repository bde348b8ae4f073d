// gtk window: one GtkWindow holding one WebKitWebView, seen by the app as a Window and its WebView.
// Lives on the main thread; after the GTK window is destroyed every operation fails with "the
// window is gone".
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/core/app.h"
#include "platform/gtk/glib_types.h"
#include "platform/gtk/signal.h"

namespace platform::gtk {

class App;

class WebWindow final : public Window, public WebView {
 public:
  // Builds the window and its view (not yet loading). `scripts` go to the top frame at document
  // start.
  WebWindow(App& app, WebKitWebContext* context, WindowConfig config,
            const std::vector<std::string>& scripts);
  ~WebWindow() override;
  // Loads the configured page and shows the window unless it is created hidden. Called after the
  // plug-ins have seen the window, so restored geometry applies before it first appears.
  void start(const std::string& address);

  const std::string& label() const override { return label_; }
  WebView& webview() override { return *this; }

  // WebView
  std::string url() const override;
  std::uint64_t document() const override { return document_; }
  Status<> navigate(std::string_view url) override;
  Status<> eval(std::string_view script) override;
  Status<> toggle_inspector() override;
  Status<Bounds> bounds() const override;

  // Window
  Status<std::string> title() const override;
  Status<> set_title(std::string_view title) override;
  Status<Size> inner_size() const override;
  Status<> set_inner_size(Size size) override;
  Status<> set_min_inner_size(std::optional<Size> size) override;
  Status<Position> position() const override;
  Status<> set_position(Position position) override;
  Status<> set_icon(const Image& icon) override;
  Status<bool> is_visible() const override;
  Status<> show() override;
  Status<> hide() override;
  Status<bool> is_minimized() const override;
  Status<> unminimize() override;
  Status<> set_focus() override;
  Status<bool> is_maximized() const override;
  Status<> set_maximized(bool maximized) override;
  Status<> toggle_maximized() override;
  Status<bool> is_decorated() const override;
  Status<> set_decorations(bool decorated) override;
  Status<bool> is_fullscreen() const override;
  Status<> set_fullscreen(bool fullscreen) override;
  Status<> close() override;
  // In window_screen.cc.
  Status<double> scale_factor() const override;
  Status<Position> inner_position() const override;
  Status<Size> outer_size() const override;
  Status<Theme> theme() const override;
  Status<std::vector<Monitor>> monitors() const override;
  Status<std::optional<Monitor>> current_monitor() const override;
  Status<Position> cursor_position() const override;
  // From the X server where the display is X11's.
  Status<ScreenPlace> physical_place() const override;
  Status<Position> physical_cursor_position() const override;
  Status<> set_urgent(bool urgent) override;
  // Sent as the desktop's launcher-entry signal, which docks match to the application's entry.
  Status<> set_badge_count(std::optional<std::int64_t> count) override;
  Status<> start_dragging() override;

  // Whether the download this view just started may go ahead: the top frame's, one of the page's
  // own origin, or one the user's gesture started; a download some frame of another origin
  // started on its own is not. Main thread.
  bool admits_download(WebKitDownload* download);

  // The toolkit objects, for tests and plug-ins that need them (null once destroyed).
  GtkWidget* gtk_window() const { return window_.get(); }
  // The vertical box holding the view, which fills it below anything put before it.
  GtkBox* content() const {
    return window_ ? GTK_BOX(gtk_bin_get_child(GTK_BIN(window_.get()))) : nullptr;
  }
  WebKitWebView* web_view() const { return view_.get(); }

 private:
  Status<> alive() const;
  void emit(WindowEvent::Kind kind);
  void page_call(JSCValue* message, WebKitScriptMessageReply* reply);
  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool decide_outside(WebKitPolicyDecision* decision, WebKitNavigationAction* action,
                      const base::Url& url);
  bool is_top_frame_hand_over(WebKitNavigationAction* action, const base::Url& url);
  // Whether the action is the top frame's, on the user's gesture; uses the gesture up.
  bool is_top_frame_gesture(WebKitNavigationAction* action);
  bool decide_response(WebKitResponsePolicyDecision* decision);
  bool is_gesture_request(const std::string& address) const;
  // Loads the page again; after a failed load, the address that failed.
  void reload();
  bool show_unreachable(const char* address, GError* error);
  void stand_in(const char* address, const std::string& page);
  void stop_retrying();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_gesture(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* address, GError* error,
                                 gpointer self);
  static gboolean on_load_failed_tls(WebKitWebView*, gchar* address, GTlsCertificate*,
                                     GTlsCertificateFlags, gpointer self);
  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self);
  static void on_inspector_closed(WebKitWebInspector*, gpointer self);

  App& app_;
  std::string label_;
  NavigationHook on_navigation_;
  NewWindowHook on_new_window_;
  GRef<GtkWidget> window_;
  GRef<WebKitWebView> view_;
  GRef<WebKitUserContentManager> content_;
  // The address of the document shown in the top frame: set when a load commits, followed through
  // same-document changes, and untouched while a new load is still provisional (the old page still
  // runs then, and its calls must keep its own address).
  std::string committed_uri_;
  std::uint64_t document_ = 0;  // counts the commits
  bool provisional_ = false;
  // A load of the top frame (or one in a frame: they cannot be told apart) was let through, or
  // asked for here, since the last load started: a load the network's I/O cancels meanwhile is
  // taken for one cut short by it, not for a failure.
  bool load_let_through_ = false;
  // The user has just acted in the top document (and not since moved into a frame): the next
  // navigation made with a user gesture is the top frame's.
  bool top_gesture_ = false;
  // The address of the last navigation, in any frame, made with the user's gesture.
  std::string gesture_request_;
  // The address of the download a response decision let through last, until its download starts.
  std::string approved_download_;
  bool show_at_start_ = true;
  std::string unreachable_page_;
  std::string unverified_page_;
  // The address whose load failed while a page of this window's stands in for it; empty otherwise.
  std::string failed_uri_;
  bool unreachable_pending_ = false;  // the next commit is the stand-in page's own
  guint retry_source_ = 0;
  Position last_position_;
  Size last_size_;
  GdkWindowState state_ = GdkWindowState(0);
  // The maximized state last asked for, until the window manager has applied it.
  std::optional<bool> maximize_asked_;
  bool inspector_open_ = false;
  Connections connections_;
};

}  // namespace platform::gtk
