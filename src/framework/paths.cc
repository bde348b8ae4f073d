// The path commands: text operations on POSIX paths, and the user's folders by the framework's
// base-directory numbers.
#include <filesystem>

#include "platform/services/paths.h"
#include "src/framework/group.h"

namespace velmora::framework {
namespace {

namespace fs = std::filesystem;

// Serves seven commands: join and resolve take a list under "paths", the others one text under
// "path", and a name matched by no branch is treated as basename. Apart from resolve, which may
// need the working directory, this is work on text and does not look at the disk.
Answer path_op(const PageCall& call, const std::string& command) {
  const Json args = args_of(call);
  if (command == "join" || command == "resolve") {
    const auto paths = args.find("paths");
    if (paths == args.end() || !paths->is_array()) return bad_arg(call, "paths", "a list of texts");
    fs::path joined;
    for (const Json& part : *paths) {
      if (!part.is_string()) return bad_arg(call, "paths", "a list of texts");
      // An absolute part discards what came before it: "a" then "/b" gives "/b".
      joined /= part.get<std::string>();
    }
    if (command == "resolve") {
      // With an error code, a working directory that cannot be read does not throw.
      std::error_code error;
      joined = fs::absolute(joined, error);
    }
    // Dots are folded by text, so "/home/x/../y" becomes "/home/y" even if x is a symbolic link.
    return joined.lexically_normal().string();
  }
  const auto text = text_arg(args, "path");
  if (!text) return bad_arg(call, "path", "a text");
  const fs::path path(*text);
  if (command == "normalize") return path.lexically_normal().string();
  if (command == "is_absolute") return path.is_absolute();
  if (command == "dirname") return path.parent_path().string();
  if (command == "extname") {
    // Comes with its dot, hence the substr below: "a.tar.gz" gives "gz". A name such as ".profile"
    // has no extension and is answered with the error.
    const std::string extension = path.extension().string();
    if (extension.empty()) return std::unexpected(std::string("The path has no extension"));
    return extension.substr(1);
  }
  // basename, without the given extension when it ends the name.
  std::string name = path.filename().string();
  // The extension is matched as given, dot included: "a.txt" with ".txt" gives "a", with "txt" it
  // gives "a.". A name that is nothing but the extension is kept, so the answer does not become
  // empty.
  if (auto ext = text_arg(args, "ext"); ext && name.ends_with(*ext) && name != *ext)
    name.resize(name.size() - ext->size());
  return name;
}

// Empty for a number that has no folder here, which the caller turns into an error. The
// environment is read anew on each call.
std::optional<fs::path> user_folder(int directory, const AppHandle& app) {
  const platform::EnvLookup env = platform::process_env();
  const fs::path home = platform::profile_dir(env);
  // A variable that is unset, empty or relative is ignored in favour of the default under the home
  // folder, as the XDG base directory rules ask.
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
    case 4:
    case 5: return data;
    case 12: return platform::temp_data_folder("", env).parent_path();
    case 13: return config / app.identifier();
    case 14:
    case 15: return data / app.identifier();
    case 16: return cache / app.identifier();
    case 17: return data / app.identifier() / "logs";
    case 21: return home;
    default: return std::nullopt;
  }
}

Answer resolve_directory(const AppHandle& app, const PageCall& call) {
  const Json args = args_of(call);
  // The framework's base-directory numbers are 16-bit.
  const auto directory = int_arg(args, "directory", 0, UINT16_MAX);
  if (!directory) return bad_arg(call, "directory", "a base directory");
  // The cast cannot lose anything, as the range was checked to be 0 to 65535.
  auto folder = user_folder(int(*directory), app);
  if (!folder)
    return std::unexpected(std::string("That folder is not available in this application"));
  // For number 13, identifier "app" and path "a/../b", the default configuration folder gives
  // ".config/app/b" under home. No folder is created.
  if (auto path = text_arg(args, "path")) *folder /= *path;
  return folder->lexically_normal().string();
}

class PathGroup final : public Group {
 public:
  Commands commands() override {
    Commands commands = {{"resolve_directory", resolve_directory}};
    for (const char* name :
         {"join", "resolve", "normalize", "is_absolute", "dirname", "extname", "basename"})
      commands[name] = [command = std::string(name)](AppHandle&, const PageCall& call) {
        // Each handler owns a copy of its command's name and holds no pointer to the group.
        return path_op(call, command);
      };
    return commands;
  }
};

}  // namespace

void add_path_group(Groups& groups) { groups["path"] = std::make_shared<PathGroup>(); }

}  // namespace velmora::framework
