// autostart: start at login with launch arguments. On Linux this is an XDG autostart entry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/app.h"
#include "platform/services/desktop_entry.h"
#include "platform/services/paths.h"

namespace platform {

// Turns start at login on and off. Callable from any thread; each call acts on the registration as
// it is at that moment. Errors are readable texts.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // Registers the program to start at login with its launch arguments (replacing an older entry).
  // An error, and nothing registered, when the system would not start the program from it.
  virtual Status<> enable() = 0;
  // Removes the registration; succeeds when there was none.
  virtual Status<> disable() = 0;
  virtual Status<bool> is_enabled() = 0;
};

// The XDG form: the file "<identifier>.desktop" in the autostart folder of the user's
// configuration folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
class XdgAutostart final : public Autostart {
 public:
  // `entry` names the program and its launch arguments; its autostart keys are set here.
  XdgAutostart(std::filesystem::path autostart_folder, std::string identifier, DesktopEntry entry);

  // The autostart folder of `env`; none when neither XDG_CONFIG_HOME nor HOME gives one.
  static std::optional<std::filesystem::path> folder(const EnvLookup& env);

  Status<> enable() override;
  Status<> disable() override;
  Status<bool> is_enabled() override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  DesktopEntry entry_;
};

// Start at login for this program: an XdgAutostart for the running executable with `arguments`,
// in the autostart folder of the process environment. Error when that folder cannot be found.
Status<std::shared_ptr<Autostart>> xdg_autostart(const std::string& identifier,
                                                 const std::string& name,
                                                 std::vector<std::string> arguments);

// Registers `autostart` as managed state (app.state<Autostart>()).
void add_autostart(Builder& builder, std::shared_ptr<Autostart> autostart);

}  // namespace platform
