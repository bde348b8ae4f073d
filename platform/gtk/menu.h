// gtk menu: GTK menus drawn from platform::MenuItem descriptions, for the menu host and the tray.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "platform/core/menu.h"

namespace platform::gtk {

// A new GtkMenu (a GtkMenuBar when `bar`) of `items`, floating. It owns what its items' handlers
// need and reports a choice to `on_chosen`; a check item's mark flips as the user chooses it.
// With `accels`, items with an accelerator answer their keys in the windows the group is added to.
GtkWidget* build_menu(const std::vector<MenuItem>& items, MenuChosen on_chosen, bool bar,
                      GtkAccelGroup* accels = nullptr);

// Menu bars and context menus of the GTK backend's windows.
std::shared_ptr<MenuHost> make_menu_host();

}  // namespace platform::gtk
