#include "src/gui/held_notifications.h"

namespace velmora {
namespace {

// GDBus checks the argument types of a call against this description before on_call() runs, so
// on_notify() can read its arguments by position.
constexpr char kInterface[] = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

}  // namespace

void HeldNotificationServer::on_call(GDBusConnection*, const char*, const char*, const char*,
                                     const char* method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation, gpointer data) {
  auto* server = static_cast<HeldNotificationServer*>(data);
  const std::string name = method;
  if (name == "GetCapabilities") {
    const char* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "held", "velmora-tests", "1", "1.2"));
  } else if (name == "Notify") {
    server->on_notify(invocation, parameters);
  } else {
    // A null value is sent as an empty reply, which fits CloseNotification, the one declared
    // method left here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

HeldNotificationServer::HeldNotificationServer()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  // Started in the body because thread_ is declared before lock_, held_ and open_: started from
  // the initializer list, serve() could use them before they exist.
  thread_ = std::thread([this] { serve(); });
}

HeldNotificationServer::~HeldNotificationServer() {
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // serve() uses the loop and the context until it returns, so both are released only after the
  // join.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// The connection is made on the server's own context, so its calls are dispatched there.
void HeldNotificationServer::serve() {
  g_main_context_push_thread_default(context_);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  const guint object = g_dbus_connection_register_object(
      bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this, nullptr, nullptr);
  const guint name = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                                                  G_BUS_NAME_OWNER_FLAGS_REPLACE, nullptr, nullptr,
                                                  nullptr, nullptr);
  g_main_loop_run(loop_);
  {
    std::lock_guard lock(lock_);
    open_ = true;
  }
  // Callers still held at shutdown get their reply here, while the connection exists; replying
  // also gives up the invocation's reference.
  answer_held();
  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  g_main_context_pop_thread_default(context_);
}

void HeldNotificationServer::on_notify(GDBusMethodInvocation* invocation, GVariant* parameters) {
  const gchar* body = nullptr;
  // Child 4 is the body, after the application name, replaced id, icon and summary. "&s" borrows
  // the text from `parameters`, so it is copied below.
  g_variant_get_child(parameters, 4, "&s", &body);
  bool open = false;
  {
    // Parking the call and reading open_ under one lock leaves no gap: either answer() came first
    // and this call replies itself, or the invocation is already in held_ for the run that
    // answer() asks for.
    std::lock_guard lock(lock_);
    bodies_.emplace_back(body ? body : "");
    held_.push_back(invocation);
    open = open_;
  }
  // Outside the block above, since answer_held() takes the same non-recursive lock.
  if (open) answer_held();
}

// Runs on the server's thread only: an invocation is answered on the context it came on.
void HeldNotificationServer::answer_held() {
  std::vector<GDBusMethodInvocation*> held;
  guint32 id = 0;
  {
    std::lock_guard lock(lock_);
    // Taking the whole list leaves held_ empty, so no invocation is answered twice. Ids continue
    // from the count: with 2 answered and 3 held, the replies carry 3, 4 and 5, and answered_
    // becomes 5.
    held.swap(held_);
    id = guint32(answered_);
    answered_ += held.size();
  }
  for (GDBusMethodInvocation* invocation : held)
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++id));
}

void HeldNotificationServer::answer() {
  {
    std::lock_guard lock(lock_);
    open_ = true;
  }
  g_main_context_invoke(
      context_,
      [](gpointer self) -> gboolean {
        static_cast<HeldNotificationServer*>(self)->answer_held();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Counts bodies_, which is never emptied, rather than held_, which is.
std::size_t HeldNotificationServer::notified() const {
  std::lock_guard lock(lock_);
  return bodies_.size();
}

std::size_t HeldNotificationServer::answered() const {
  std::lock_guard lock(lock_);
  return answered_;
}

std::vector<std::string> HeldNotificationServer::bodies() const {
  std::lock_guard lock(lock_);
  return bodies_;
}

}  // namespace velmora
