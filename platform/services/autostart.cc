/*
 * Keeps start at login as a single file on disk: enabling writes the rendered desktop entry,
 * disabling unlinks it, and the query reads the file's text back. No on/off flag is cached in the
 * object, so changes made by the desktop's settings are seen at the next query. The factory
 * function builds the entry from the running executable and touches no file until enable is
 * called.
 */
#include "platform/services/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform {

// file_ is built from folder_, so folder_ must stay declared before it in the class. The suffix is
// appended as text, which keeps dots in the identifier: "a.b" becomes "a.b.desktop".
XdgAutostart::XdgAutostart(std::filesystem::path autostart_folder, std::string identifier,
                           DesktopEntry entry)
    : folder_(std::move(autostart_folder)),
      file_(folder_ / (identifier + ".desktop")),
      entry_(std::move(entry)) {
  entry_.autostart = true;
}

std::optional<std::filesystem::path> XdgAutostart::folder(const EnvLookup& env) {
  if (auto config = config_home(env)) return *config / "autostart";
  return std::nullopt;
}

Status<> XdgAutostart::enable() {
  // Checked before anything touches the disk, so an entry that could not start leaves no folder or
  // file behind.
  if (auto reason = why_unstartable(entry_))
    return std::unexpected("Couldn't enable start at login: " + *reason);
  std::error_code error;
  // A folder that already exists is not an error here, so enabling twice works.
  std::filesystem::create_directories(folder_, error);
  if (error) return std::unexpected("Couldn't create " + folder_.string() + ": " + error.message());
  return write_file_atomically(file_, render(entry_), 0644);
}

Status<> XdgAutostart::disable() {
  // ENOENT counts as success, since the wanted state, no entry, already holds.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("Couldn't remove " + file_.string() + ": " + std::strerror(errno));
  return {};
}

// An entry the user switched off in the desktop's settings stays in place with one of these lines.
Status<bool> XdgAutostart::is_enabled() {
  struct stat info {};
  if (::stat(file_.c_str(), &info) != 0) {
    // A missing file or folder means "not enabled"; other failures, such as a denied permission,
    // are reported as errors.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected("Couldn't read " + file_.string() + ": " + std::strerror(errno));
  }
  const std::string text = VM_TRY(read_small_file(file_, 1 << 16));
  // The leading line feed ties the match to the start of a line, and the check behind it to the
  // end, so "Hidden=trueish" does not count as off. The size comparison comes first because a
  // match at the very end of the text has no character after it to look at.
  for (const std::string_view off : {"\nHidden=true", "\nX-GNOME-Autostart-enabled=false"}) {
    const std::size_t at = text.find(off);
    if (at != std::string::npos &&
        (at + off.size() == text.size() || text[at + off.size()] == '\n'))
      return false;
  }
  return true;
}

Status<std::shared_ptr<Autostart>> xdg_autostart(const std::string& identifier,
                                                 const std::string& name,
                                                 std::vector<std::string> arguments) {
  const auto folder = XdgAutostart::folder(process_env());
  if (!folder)
    return std::unexpected(
        std::string("no configuration folder (neither XDG_CONFIG_HOME nor HOME)"));
  const std::filesystem::path program = VM_TRY(running_program());
  DesktopEntry entry;
  entry.name = name;
  entry.program = program.string();
  entry.arguments = std::move(arguments);
  return std::make_shared<XdgAutostart>(*folder, identifier, std::move(entry));
}

void add_autostart(Builder& builder, std::shared_ptr<Autostart> autostart) {
  builder.manage<Autostart>(std::move(autostart));
}

}  // namespace platform
