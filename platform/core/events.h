// events: what happens to a window and to the running application, as event handlers and
// plug-ins see it, and a later start handed to the running program.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

struct WindowEvent {
  // CloseRequested: the user (or Window::close) asks to close. Destroyed: the window goes, because
  // a close went ahead or the app ends; its state can still be read during the event, not after.
  enum class Kind { CloseRequested, Destroyed, Moved, Resized, Focused, Unfocused, StateChanged };
  Kind kind;
  // CloseRequested only: keeps the window open. Any handler may call it.
  void prevent_close() const { *close_prevented_ = true; }
  bool close_prevented() const { return *close_prevented_; }

  explicit WindowEvent(Kind k) : kind(k) {}

 private:
  std::shared_ptr<bool> close_prevented_ = std::make_shared<bool>(false);
};

struct RunEvent {
  // Ready: the loop runs (after the set-up step). ExitRequested: `exit` was called or the last
  // window closed; handlers may prevent it. Exit: the loop is about to end; last event of the app.
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  int exit_code = 0;
  void prevent_exit() const { *exit_prevented_ = true; }
  bool exit_prevented() const { return *exit_prevented_; }

  RunEvent(Kind k, int code) : kind(k), exit_code(code) {}

 private:
  std::shared_ptr<bool> exit_prevented_ = std::make_shared<bool>(false);
};

// A later start of the program, handed to the running one.
struct LaterStart {
  std::vector<std::string> args;  // that start's arguments; the first is its program path
  std::string working_folder;     // that start's current folder
};

}  // namespace platform
