/*
 * Pairs each handler id with a weak reference, so clearing disconnects live instances and skips
 * those already finalised.
 */
#include "platform/gtk/signal.h"

namespace platform::gtk {

void Connections::add(gpointer instance, const char* signal, GCallback handler, gpointer self,
                      GConnectFlags flags) {
  // GLib tracks the weak reference by address, so it sits on the heap, unmoved when the vector
  // grows.
  auto* connection = new Connection{};
  g_weak_ref_init(&connection->instance, instance);
  connection->id = g_signal_connect_data(instance, signal, handler, self, nullptr, flags);
  connections_.push_back(connection);
}

void Connections::clear() {
  for (Connection* connection : connections_) {
    if (gpointer instance = g_weak_ref_get(&connection->instance)) {
      g_signal_handler_disconnect(instance, connection->id);
      g_object_unref(instance);
    }
    g_weak_ref_clear(&connection->instance);
    delete connection;
  }
  connections_.clear();
}

}  // namespace platform::gtk
