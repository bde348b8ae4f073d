/*
 * Runs an application's windows, web views and main loop in memory. App holds the windows and a
 * mutex-guarded task queue, and passes window and run events to AppCore, whose handlers can
 * prevent a close or an exit. Window setters go through FakeWindow::op, which logs the call and
 * may refuse it before a field changes. App::build comes first, since it creates the core that the
 * other methods use; start then reports readiness, and run_pending or run_until runs posted tasks
 * on the calling thread. Closing the last window leads through request_exit to end, which destroys
 * the remaining windows and empties the queue.
 */
#include "platform/fake/app.h"

#include <algorithm>
#include <thread>

namespace platform::fake {

namespace {

std::string local_address(const std::string& path) {
  return std::string(kLocalScheme) + "://localhost" + path;
}

}  // namespace

Status<> FakeWebView::navigate(std::string_view url) {
  // log_ points at the owning window's log, so view and window operations share one ordered list.
  // It is written before the address is parsed, so refused addresses appear too.
  log_->push_back("navigate " + std::string(url));
  // Only text that does not parse is an error. When the hook refuses, the call still succeeds and
  // url() keeps the previous page.
  if (!base::Url::parse(url)) return std::unexpected("invalid URL");
  (void)page_navigates(url);
  return {};
}

Status<> FakeWebView::eval(std::string_view script) {
  log_->push_back("eval");
  // The script is kept, not run. The log gets only the word eval, so the text must be read from
  // scripts_run().
  scripts_.emplace_back(script);
  return {};
}

Status<> FakeWebView::toggle_inspector() {
  log_->push_back("toggle_inspector");
  inspector_open_ = !inspector_open_;
  return {};
}

// Bounds are relative to the window's content area. With a menu bar of 25, an 800 by 600 window
// gives origin (0, 25) and size 800 by 575.
Status<Bounds> FakeWebView::bounds() const {
  const int menu_bar = window_->menu_bar_ ? FakeScreen::kMenuBar : 0;
  const Size size = window_->size_;
  return window_->read(Bounds{{0, menu_bar}, {size.width, size.height - menu_bar}});
}

bool FakeWebView::page_navigates(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return false;
  if (hook_ && !hook_(*parsed)) return false;
  // Nothing changes before this point, so a refused navigation leaves both address and document
  // number as they were. The stored text is the parser's href, which can differ from the text
  // passed in. Loading the same address again still raises the document number.
  url_ = parsed->href();
  ++document_;
  return true;
}

// Members initialise in the order the class declares them: label_ is read from the parameter
// before config_ takes it over, later ones read config_, and log_ exists before view_ gets its
// address.
FakeWindow::FakeWindow(App& app, WindowConfig config)
    : app_(app),
      label_(config.label),
      config_(std::move(config)),
      view_(label_, &log_, config_.on_navigation),
      title_(config_.title),
      size_(config_.inner_size),
      min_size_(config_.min_inner_size),
      visible_(config_.visible) {
  // The view keeps a raw pointer back to this object, so a copied or moved window would leave its
  // view pointing at the old one.
  view_.window_ = this;
}

Status<> FakeWindow::op(const std::string& operation, const std::string& argument) {
  log_.push_back(argument.empty() ? operation : operation + " " + argument);
  if (destroyed_) return std::unexpected("the window is gone");
  // erase returns 1 only if the name was armed, so a failure fires once, even when armed twice
  // beforehand. A destroyed window returns earlier and leaves it armed.
  if (failing_.erase(operation)) return std::unexpected(operation + " failed");
  return {};
}

Status<std::string> FakeWindow::title() const { return read(title_); }
// write deduces one type from both field and value, hence the explicit std::string.
Status<> FakeWindow::set_title(std::string_view title) {
  return write("set_title", title_, std::string(title), std::string(title));
}
Status<Size> FakeWindow::inner_size() const { return read(size_); }
// Each side is raised to the minimum separately: with a minimum of 400 by 300, a request for 200
// by 500 stores and logs 400x500.
Status<> FakeWindow::set_inner_size(Size size) {
  if (min_size_) {
    size.width = std::max(size.width, min_size_->width);
    size.height = std::max(size.height, min_size_->height);
  }
  return write("set_inner_size", size_, size,
               std::to_string(size.width) + "x" + std::to_string(size.height));
}
// The current size is not adjusted; a new minimum takes effect at the next set_inner_size.
Status<> FakeWindow::set_min_inner_size(std::optional<Size> size) {
  return write("set_min_inner_size", min_size_, size);
}
Status<Position> FakeWindow::position() const { return read(position_); }
Status<> FakeWindow::set_position(Position position) {
  return write("set_position", position_, position,
               std::to_string(position.x) + "," + std::to_string(position.y));
}
Status<> FakeWindow::set_icon(const Image& icon) {
  return op("set_icon", std::to_string(icon.width) + "x" + std::to_string(icon.height));
}
Status<bool> FakeWindow::is_visible() const { return read(visible_); }
Status<> FakeWindow::show() { return write("show", visible_, true); }
Status<> FakeWindow::hide() { return write("hide", visible_, false); }
Status<bool> FakeWindow::is_minimized() const { return read(minimized_); }
Status<> FakeWindow::unminimize() { return write("unminimize", minimized_, false); }
Status<> FakeWindow::set_focus() { return write("set_focus", focused_, true); }
Status<bool> FakeWindow::is_maximized() const { return read(maximized_); }
Status<> FakeWindow::set_maximized(bool maximized) {
  return write("set_maximized", maximized_, maximized, maximized ? "true" : "false");
}
// This is logged as set_maximized, and a failure must be armed under that name.
Status<> FakeWindow::toggle_maximized() { return set_maximized(!maximized_); }
Status<bool> FakeWindow::is_decorated() const { return read(decorated_); }
Status<> FakeWindow::set_decorations(bool decorated) {
  return write("set_decorations", decorated_, decorated, decorated ? "true" : "false");
}
Status<bool> FakeWindow::is_fullscreen() const { return read(fullscreen_); }
Status<> FakeWindow::set_fullscreen(bool fullscreen) {
  return write("set_fullscreen", fullscreen_, fullscreen, fullscreen ? "true" : "false");
}
Status<> FakeWindow::close() {
  VM_TRY(op("close"));
  // A handler may prevent the close, so success here does not mean that the window is gone.
  app_.close_window(*this);
  return {};
}

Status<double> FakeWindow::scale_factor() const {
  // The value read is thrown away; the call is made for its destroyed check.
  VM_TRY(read(true));
  const auto monitor = current_monitor();
  return monitor && *monitor ? (*monitor)->scale_factor : 1.0;
}
// position_ is the corner of the frame, so a decorated window at (10, 20) has its content at (10,
// 50).
Status<Position> FakeWindow::inner_position() const {
  const int title_bar = decorated_ ? FakeScreen::kTitleBar : 0;
  return read(Position{position_.x, position_.y + title_bar});
}
Status<Size> FakeWindow::outer_size() const {
  const int title_bar = decorated_ ? FakeScreen::kTitleBar : 0;
  return read(Size{size_.width, size_.height + title_bar});
}
Status<Theme> FakeWindow::theme() const { return read(screen_.theme); }
Status<std::vector<Monitor>> FakeWindow::monitors() const { return read(screen_.monitors); }
// The monitor holding the window's top-left corner, else the first one.
Status<std::optional<Monitor>> FakeWindow::current_monitor() const {
  VM_TRY(read(true));
  if (screen_.monitors.empty()) return std::optional<Monitor>();
  for (const Monitor& monitor : screen_.monitors) {
    // The far edges are excluded: with two 1920-wide monitors side by side from 0, x = 1920
    // belongs to the second.
    if (position_.x >= monitor.position.x &&
        position_.x < monitor.position.x + monitor.size.width &&
        position_.y >= monitor.position.y && position_.y < monitor.position.y + monitor.size.height)
      return std::optional<Monitor>(monitor);
  }
  return std::optional<Monitor>(screen_.monitors.front());
}
Status<Position> FakeWindow::cursor_position() const { return read(screen_.pointer); }
Status<ScreenPlace> FakeWindow::physical_place() const {
  if (screen_.physical_place) return read(*screen_.physical_place);
  return Window::physical_place();
}
Status<> FakeWindow::set_urgent(bool urgent) {
  return write("set_urgent", urgent_, urgent, urgent ? "true" : "false");
}
Status<> FakeWindow::set_badge_count(std::optional<std::int64_t> count) {
  // Zero means no badge, so it is stored as empty and logged as "none".
  if (count == 0) count.reset();
  return write("set_badge_count", badge_, count, count ? std::to_string(*count) : "none");
}
Status<> FakeWindow::start_dragging() {
  VM_TRY(op("start_dragging"));
  if (!screen_.button_held) return std::unexpected(std::string("No mouse button is held"));
  return {};
}

void FakeWindow::page_opens_window(const NewWindowRequest& request) {
  if (config_.on_new_window) config_.on_new_window(request);
}

Status<std::unique_ptr<App>> App::build(Builder builder, Options options) {
  std::unique_ptr<App> app(new App(std::move(options)));
  // The core needs a reference to the app, so the app is made first. core_ must be set before
  // plug-ins start, because window creation and exit requests go through it.
  app->core_ = std::make_unique<AppCore>(std::move(builder), *app, app->options_.args,
                                         app->options_.working_folder);
  VM_TRY(app->core_->init_plugins());
  return app;
}

// Handles can outlive the app; detaching stops them from reaching it. After end this is a second
// detach.
App::~App() { core_->detach(); }

Status<> App::start() {
  if (auto done = core_->run_setup(); !done) {
    // The app ends with code 1 before the error is returned, and Ready is not sent.
    end(1);
    return done;
  }
  core_->run_event(RunEvent(RunEvent::Kind::Ready, 0), options_.on_run_event);
  return {};
}

std::size_t App::run_pending() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs with the lock released, because it may call post, which takes the same mutex.
    task();
    ++ran;
  }
}

bool App::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (run_pending() == 0) {
      // The deadline is checked only when no task ran, so done is asked at least once even with a
      // zero timeout, and a busy queue can run past it.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();  // tasks come from other threads; nothing to run yet
    }
  }
  return true;
}

bool App::later_start(const LaterStart& start) {
  if (!core_->single_instance() || ended_) return false;
  core_->later_start(start);
  return true;
}

Answer App::invoke(std::string_view window, std::string key, std::string args_json) {
  FakeWindow* target = fake_window(window);
  if (target == nullptr) return std::unexpected("no window " + std::string(window));
  PageCall call{std::move(key), std::move(args_json), target->label(),
                target->fake_webview().label(), caller_url(target->fake_webview().url())};
  return core_->invoke(call);
}

void App::user_closes(std::string_view window) {
  if (FakeWindow* target = fake_window(window)) close_window(*target);
}

void App::window_changes(std::string_view window, WindowEvent::Kind kind) {
  if (FakeWindow* target = fake_window(window)) core_->window_event(*target, WindowEvent(kind));
}

// Destroyed windows stay in windows_ and are skipped here. As entries are not removed, the pointer
// stays valid for the app's lifetime.
FakeWindow* App::fake_window(std::string_view label) const {
  for (const auto& window : windows_) {
    if (window->label() == label && !window->destroyed()) return window.get();
  }
  return nullptr;
}

bool App::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // The check and the push share one lock with the clearing in end, so no task can enter the queue
  // after the app has ended.
  if (ended_) return false;
  tasks_.push_back(std::move(task));
  return true;
}

Status<std::shared_ptr<Window>> App::create_window(WindowConfig config) {
  // Scripts and address are worked out before config is moved into the window.
  config.initialization_scripts = core_->scripts_for(config);
  const std::string address = config.url.value_or(local_address(config.local_path));
  auto window = std::make_shared<FakeWindow>(*this, std::move(config));
  // The window is listed before the core is told, so handlers can already find it by label.
  windows_.push_back(window);
  core_->window_created(*window);
  // A hidden window loads its page all the same.
  (void)window->fake_webview().page_navigates(address);
  return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  for (const auto& window : windows_) {
    if (window->label() == label && !window->destroyed()) return window;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& window : windows_) {
    if (!window->destroyed()) out.push_back(window);
  }
  return out;
}

void App::close_window(FakeWindow& window) {
  const WindowEvent request(WindowEvent::Kind::CloseRequested);
  core_->window_event(window, request);
  if (request.close_prevented()) return;
  // The event goes out before the flag is set, since reads fail once destroyed_ is true.
  core_->window_event(window, WindowEvent(WindowEvent::Kind::Destroyed));
  window.destroyed_ = true;
  if (windows().empty()) request_exit(0);
}

void App::request_exit(int code) {
  if (ended_) return;
  const RunEvent request(RunEvent::Kind::ExitRequested, code);
  core_->run_event(request, options_.on_run_event);
  if (request.exit_prevented()) return;
  end(code);
}

// Unlike request_exit, this cannot be prevented. The ended_ check makes it take effect once.
void App::end(int code) {
  if (ended_) return;
  for (const auto& window : windows_) {
    if (window->destroyed_) continue;
    core_->window_event(*window, WindowEvent(WindowEvent::Kind::Destroyed));
    window->destroyed_ = true;
  }
  // Exit handlers run while ended_ is still false and the core still attached, so handles work
  // inside them; exit_code() does not yet hold the new code.
  core_->run_event(RunEvent(RunEvent::Kind::Exit, code), options_.on_run_event);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    tasks_.clear();
  }
  exit_code_ = code;
  core_->detach();
}

}  // namespace platform::fake
