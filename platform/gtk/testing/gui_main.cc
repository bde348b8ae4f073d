// The main of GUI test programs. Run from a plain shell (no display, no session bus), it starts
// itself again under `xvfb-run -a dbus-run-session --` with HOME and XDG_* pointing into a fresh
// temporary folder, which it removes afterwards. Listing the tests needs no session.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace gui_testing {
int run_child_mode(const std::string& name, const std::vector<std::string>& args);
}

namespace {

int relaunch(int argc, char** argv) {
  char pattern[] = "/tmp/velmora-gui-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::filesystem::path root = pattern;
  const std::filesystem::path home = root / "home";
  const std::pair<const char*, std::filesystem::path> folders[] = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_DATA_HOME", home / ".local/share"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_STATE_HOME", home / ".local/state"},
      {"XDG_RUNTIME_DIR", root / "run"},
  };
  for (const auto& [name, folder] : folders) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    ::setenv(name, folder.c_str(), 1);
  }
  ::setenv("VELMORA_GUI_SESSION", root.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");

  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return 2;
  // Each "--" ends the options of the program before it.
  std::vector<std::string> args{"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "--",
                                "dbus-run-session", "--", self.string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  int status = 127;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(pointers[0], pointers.data());
    ::_exit(127);
  }
  if (pid > 0) ::waitpid(pid, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing && std::getenv("VELMORA_GUI_SESSION") == nullptr) return relaunch(argc, argv);
  if (const char* mode = std::getenv("VELMORA_GUI_CHILD")) {
    const std::string name = mode;
    ::unsetenv("VELMORA_GUI_CHILD");
    return gui_testing::run_child_mode(name, std::vector<std::string>(argv, argv + argc));
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
