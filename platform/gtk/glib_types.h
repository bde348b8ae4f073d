// glib_types: small owners for GLib values — GRef<T>, the one owner of a GObject reference, and
// the readable text of a GError.
#pragma once

#include <glib-object.h>

#include <string>
#include <utility>

namespace platform::gtk {

// Owns one reference to a GObject (or nothing) and drops it when it goes, as g_autoptr does.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (a *_new() result, say).
  static GRef adopt(T* object) { return GRef(object); }
  GRef(const GRef& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Drops the reference now; get() is null afterwards.
  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }

 private:
  explicit GRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// The error's message ("unknown error" without one); frees the error.
std::string take_error_text(GError* error);

}  // namespace platform::gtk
