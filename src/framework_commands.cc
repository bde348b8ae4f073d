#include "src/framework_commands.h"

#include <map>
#include <mutex>

#include "base/fatal.h"
#include "platform/paths.h"
#include "platform/tray.h"

namespace velmora {
namespace {

using platform::Answer;
using platform::AppHandle;
using platform::PageCall;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::unexpected<std::string> not_here(std::string_view key) {
  return std::unexpected("The command " + std::string(key) + " is not available in this application");
}

Json args_of(const PageCall& call) {
  Json args = Json::parse(call.args_json, nullptr, false);
  return args.is_object() ? args : Json::object();
}

std::optional<std::string> text_arg(const Json& args, const char* name) {
  const auto found = args.find(name);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::unexpected<std::string> bad_arg(const PageCall& call, std::string_view name, std::string_view expected) {
  return std::unexpected("invalid args `" + std::string(name) + "` for command `" +
                         call.key.substr(call.key.find('|') + 1) + "`: expected " + std::string(expected));
}

template <class T>
Answer answer_of(const platform::Status<T>& status) {
  if (!status) return std::unexpected(status.error());
  return Json(*status);
}

Answer answer_of(const platform::Status<>& status) {
  if (!status) return std::unexpected(status.error());
  return Json();
}

// ---------------------------------------------------------------------------------------------
// Images: pages make them from RGBA pixels or PNG bytes and refer to them by resource id.

class Images {
 public:
  std::uint32_t add(platform::Image image) {
    std::lock_guard lock(mutex_);
    images_.emplace(++last_, std::move(image));
    return last_;
  }
  std::optional<platform::Image> get(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = images_.find(id);
    return found == images_.end() ? std::nullopt : std::optional(found->second);
  }
  void close(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    images_.erase(id);
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t last_ = 0;                          // guarded by mutex_
  std::map<std::uint32_t, platform::Image> images_;  // guarded by mutex_
};

std::optional<std::vector<std::uint8_t>> bytes_arg(const Json& args, const char* name) {
  const auto found = args.find(name);
  if (found == args.end() || !found->is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(found->size());
  for (const Json& value : *found) {
    if (!value.is_number_unsigned() || value.get<unsigned>() > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(value.get<unsigned>()));
  }
  return bytes;
}

std::optional<std::uint32_t> rid_arg(const Json& args) {
  const auto found = args.find("rid");
  if (found == args.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint32_t>();
}

Answer image_new(Images& images, const PageCall& call) {
  const Json args = args_of(call);
  auto rgba = bytes_arg(args, "rgba");
  if (!rgba) return bad_arg(call, "rgba", "a list of bytes");
  platform::Image image{std::move(*rgba), args.value("width", 0u), args.value("height", 0u)};
  if (auto checked = platform::check_image(image); !checked) return std::unexpected(checked.error());
  return images.add(std::move(image));
}

Answer image_from_bytes(Images& images, const PageCall& call) {
  auto bytes = bytes_arg(args_of(call), "bytes");
  if (!bytes) return bad_arg(call, "bytes", "a list of bytes");
  auto image = config::decode_png(std::string(bytes->begin(), bytes->end()));
  if (!image) return std::unexpected(std::string("The bytes are not a PNG image this application reads"));
  return images.add(std::move(*image));
}

Answer image_read(Images& images, const PageCall& call, bool pixels) {
  const auto rid = rid_arg(args_of(call));
  const auto image = rid ? images.get(*rid) : std::nullopt;
  if (!image) return std::unexpected(std::string("There is no image with that resource id"));
  if (pixels) return Json(image->rgba);
  return Json{{"width", image->width}, {"height", image->height}};
}

// ---------------------------------------------------------------------------------------------
// Paths: pure text operations on POSIX paths, and the user's folders.

Answer path_op(const PageCall& call, const std::string& command) {
  const Json args = args_of(call);
  if (command == "join" || command == "resolve") {
    const auto paths = args.find("paths");
    if (paths == args.end() || !paths->is_array()) return bad_arg(call, "paths", "a list of texts");
    fs::path joined;
    for (const Json& part : *paths) {
      if (!part.is_string()) return bad_arg(call, "paths", "a list of texts");
      joined /= part.get<std::string>();
    }
    if (command == "resolve") {
      std::error_code error;
      joined = fs::absolute(joined, error);
    }
    return joined.lexically_normal().string();
  }
  const auto text = text_arg(args, "path");
  if (!text) return bad_arg(call, "path", "a text");
  const fs::path path(*text);
  if (command == "normalize") return path.lexically_normal().string();
  if (command == "is_absolute") return path.is_absolute();
  if (command == "dirname") return path.parent_path().string();
  if (command == "extname") {
    const std::string extension = path.extension().string();
    if (extension.empty()) return std::unexpected(std::string("The path has no extension"));
    return extension.substr(1);
  }
  // basename, without the given extension when it ends the name.
  std::string name = path.filename().string();
  if (auto ext = text_arg(args, "ext"); ext && name.ends_with(*ext) && name != *ext)
    name.resize(name.size() - ext->size());
  return name;
}

std::optional<fs::path> user_folder(int directory, const AppHandle& app) {
  const platform::EnvLookup env = platform::process_env();
  const fs::path home = platform::profile_dir(env);
  const auto xdg = [&](const char* name, const char* fallback) {
    auto value = env(name);
    return value && fs::path(*value).is_absolute() ? fs::path(*value) : home / fallback;
  };
  const fs::path data = xdg("XDG_DATA_HOME", ".local/share");
  const fs::path config = xdg("XDG_CONFIG_HOME", ".config");
  const fs::path cache = xdg("XDG_CACHE_HOME", ".cache");
  switch (directory) {  // the framework's BaseDirectory numbers
    case 2: return cache;
    case 3: return config;
    case 4: case 5: return data;
    case 12: return platform::temp_data_folder("", env).parent_path();
    case 13: return config / app.identifier();
    case 14: case 15: return data / app.identifier();
    case 16: return cache / app.identifier();
    case 17: return data / app.identifier() / "logs";
    case 21: return home;
    default: return std::nullopt;
  }
}

Answer resolve_directory(const AppHandle& app, const PageCall& call) {
  const Json args = args_of(call);
  const auto directory = args.find("directory");
  if (directory == args.end() || !directory->is_number_integer())
    return bad_arg(call, "directory", "a base directory");
  auto folder = user_folder(directory->get<int>(), app);
  if (!folder) return std::unexpected(std::string("That folder is not available in this application"));
  if (auto path = text_arg(args, "path")) *folder /= *path;
  return folder->lexically_normal().string();
}

// ---------------------------------------------------------------------------------------------
// Windows and web views.

std::shared_ptr<platform::Window> target_window(const AppHandle& app, const PageCall& call) {
  return app.window(text_arg(args_of(call), "label").value_or(call.window));
}

// Which windows have the keyboard focus, as their events tell.
class Focus {
 public:
  void set(const std::string& label, bool focused) {
    std::lock_guard lock(mutex_);
    focused_[label] = focused;
  }
  bool get(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto found = focused_.find(label);
    return found != focused_.end() && found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool> focused_;  // guarded by mutex_
};

Answer window_op(const AppHandle& app, const Focus& focus, const PageCall& call,
                 const std::string& command) {
  if (command == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& window : app.windows()) labels.push_back(window->label());
    return labels;
  }
  std::shared_ptr<platform::Window> window = target_window(app, call);
  if (!window) return std::unexpected(std::string("window not found"));
  if (command == "title") return answer_of(window->title());
  if (command == "is_visible") return answer_of(window->is_visible());
  if (command == "is_minimized") return answer_of(window->is_minimized());
  if (command == "is_maximized") return answer_of(window->is_maximized());
  if (command == "is_decorated") return answer_of(window->is_decorated());
  if (command == "is_fullscreen") return answer_of(window->is_fullscreen());
  if (command == "is_focused") return focus.get(window->label());
  // What this layer never changes: every window stays closable, resizable, enabled and never on top.
  if (command == "is_closable" || command == "is_maximizable" || command == "is_minimizable" ||
      command == "is_resizable" || command == "is_enabled")
    return true;
  if (command == "is_always_on_top") return false;
  if (command == "inner_size") {
    auto size = window->inner_size();
    if (!size) return std::unexpected(size.error());
    return Json{{"width", size->width}, {"height", size->height}};
  }
  if (command == "outer_position") {
    auto position = window->position();
    if (!position) return std::unexpected(position.error());
    return Json{{"x", position->x}, {"y", position->y}};
  }
  if (command == "internal_toggle_maximize") {
    auto maximized = window->is_maximized();
    if (!maximized) return std::unexpected(maximized.error());
    return answer_of(window->set_maximized(!*maximized));
  }
  return not_here(call.key);
}

Answer webview_op(const AppHandle& app, const PageCall& call, const std::string& command) {
  if (command == "get_all_webviews") {
    Json views = Json::array();
    for (const auto& window : app.windows())
      views.push_back({{"label", window->webview().label()}, {"windowLabel", window->label()}});
    return views;
  }
  std::shared_ptr<platform::Window> window = target_window(app, call);
  if (!window) return std::unexpected(std::string("webview not found"));
  // Each window holds exactly one web view, which fills it.
  if (command == "webview_position") return Json{{"x", 0}, {"y", 0}};
  if (command == "webview_size") {
    auto size = window->inner_size();
    if (!size) return std::unexpected(size.error());
    return Json{{"width", size->width}, {"height", size->height}};
  }
  return not_here(call.key);
}

// ---------------------------------------------------------------------------------------------

class FrameworkCommands final : public platform::Plugin {
 public:
  explicit FrameworkCommands(std::shared_ptr<const config::AppContext> context)
      : context_(std::move(context)) {}
  std::string name() const override { return "framework"; }

  void on_window_event(AppHandle&, platform::Window& window, const platform::WindowEvent& event) override {
    if (event.kind == platform::WindowEvent::Kind::Focused) focus_->set(window.label(), true);
    if (event.kind == platform::WindowEvent::Kind::Unfocused) focus_->set(window.label(), false);
  }

  std::vector<std::pair<std::string, platform::CommandHandler>> commands() override {
    std::vector<std::pair<std::string, platform::CommandHandler>> out;
    for (const auto& [key, grants] : context_->authority.table().allowed_commands) {
      if (!key.starts_with("plugin:")) continue;
      out.emplace_back(key, handler_for(key));
    }
    return out;
  }

 private:
  platform::CommandHandler handler_for(const std::string& key) const {
    const std::size_t bar = key.find('|');
    const std::string group = key.substr(7, bar - 7);
    const std::string command = key.substr(bar + 1);
    auto context = context_;
    auto images = images_;
    auto focus = focus_;
    return [context, images, focus, group, command](AppHandle& app, const PageCall& call) -> Answer {
      if (group == "app") return app_op(*context, call, command);
      if (group == "path") {
        if (command == "resolve_directory") return resolve_directory(app, call);
        return path_op(call, command);
      }
      if (group == "image" && command == "new") return image_new(*images, call);
      if (group == "image" && command == "from_bytes") return image_from_bytes(*images, call);
      if (group == "image" && (command == "rgba" || command == "size"))
        return image_read(*images, call, command == "rgba");
      if (group == "resources" && command == "close") {
        if (auto rid = rid_arg(args_of(call))) images->close(*rid);
        return Json();
      }
      if (group == "window") return window_op(app, *focus, call, command);
      if (group == "webview") return webview_op(app, call, command);
      if (group == "notification") return notification_op(call, command);
      // Menus, page-made tray icons, events between pages and images read from files (which would
      // let a page read this computer's files) are not part of this application.
      return not_here(call.key);
    };
  }

  static Answer app_op(const config::AppContext& context, const PageCall& call,
                       const std::string& command) {
    if (command == "name") return context.config.product_name;
    if (command == "version") return context.config.version;
    if (command == "identifier") return context.config.identifier;
    if (command == "tessel_version") return std::string(kFrameworkVersion);
    if (command == "bundle_type") return Json();  // not installed from a package
    if (command == "supports_multiple_windows") return true;
    // Application events (a back button, say) never happen on this desktop: nothing to listen to.
    if (command == "register_listener" || command == "remove_listener") return Json();
    return not_here(call.key);
  }

  static Answer notification_op(const PageCall& call, const std::string& command) {
    if (command == "check_permissions") return Json{{"display", "granted"}};
    if (command == "get_active" || command == "get_pending" || command == "list_channels")
      return Json::array();
    if (command == "register_listener" || command == "remove_listener") return Json();
    return not_here(call.key);
  }

  static constexpr std::string_view kFrameworkVersion = "2.0.0";
  std::shared_ptr<const config::AppContext> context_;
  std::shared_ptr<Images> images_ = std::make_shared<Images>();
  std::shared_ptr<Focus> focus_ = std::make_shared<Focus>();
};

}  // namespace

void add_framework_commands(platform::Builder& builder,
                            std::shared_ptr<const config::AppContext> context) {
  builder.plugin(std::make_unique<FrameworkCommands>(std::move(context)));
}

}  // namespace velmora
