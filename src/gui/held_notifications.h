// A notification server for GUI tests: it takes org.freedesktop.Notifications on the session bus
// and holds its answer to every Notify until the test lets it answer, as a slow or busy desktop
// does.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

class HeldNotificationServer {
 public:
  // Serves on a connection and a thread of its own, so its answers never wait for the test's
  // main loop; the name is owned a moment later (wait for gui_testing::bus_name_owned).
  HeldNotificationServer();
  ~HeldNotificationServer();
  HeldNotificationServer(const HeldNotificationServer&) = delete;
  HeldNotificationServer& operator=(const HeldNotificationServer&) = delete;

  // Answers the held calls, and every later one at once.
  void answer();
  // How many Notify calls came, and how many of them were answered. Any thread.
  std::size_t notified() const;
  std::size_t answered() const;
  // The bodies of the notifications, in the order they came.
  std::vector<std::string> bodies() const;

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  void serve();
  void on_notify(GDBusMethodInvocation* invocation, GVariant* parameters);
  void answer_held();

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<GDBusMethodInvocation*> held_;  // guarded by lock_
  std::vector<std::string> bodies_;           // guarded by lock_
  std::size_t answered_ = 0;                  // guarded by lock_
  bool open_ = false;                         // guarded by lock_
};

}  // namespace velmora
