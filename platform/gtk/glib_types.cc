/*
 * Copies the message before freeing the error, so the returned text outlives it.
 */
#include "platform/gtk/glib_types.h"

namespace platform::gtk {

std::string take_error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  std::string text = error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

}  // namespace platform::gtk
