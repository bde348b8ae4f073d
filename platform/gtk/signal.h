// signal: GLib signal connections owned by the C++ object whose method they call, so a handler
// never runs after its object is gone.
#pragma once

#include <glib-object.h>

#include <vector>

namespace platform::gtk {

// Disconnects every connection it holds when destroyed (or when the instance is finalised first).
class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() { clear(); }

  // Connects `handler` (a trampoline whose user data is `self`) to `signal` of `instance`.
  void add(gpointer instance, const char* signal, GCallback handler, gpointer self,
           GConnectFlags flags = GConnectFlags(0));
  void clear();

 private:
  struct Connection {
    GWeakRef instance;
    gulong id;
  };
  std::vector<Connection*> connections_;
};

}  // namespace platform::gtk
