#pragma once
// Owning pointers for GLib and GIO objects; only the areas that link GLib
// include this.
//
//   GErrorPtr error;
//   GVariantPtr reply(g_dbus_connection_call_sync(..., out_arg(error)));

#include <glib-object.h>

#include "core/owned.hpp"

namespace corvane {

template <class T>
using GObjectPtr = Owned<T, g_object_unref>;
using GVariantPtr = Owned<GVariant, g_variant_unref>;
using GErrorPtr = Owned<GError, g_error_free>;
using GCharPtr = Owned<gchar, g_free>;

// Where a GLib call leaves its out-pointer: the pointer takes it when the call returns.
template <class T, auto Release>
class OutArg {
  public:
    explicit OutArg(Owned<T, Release>& owner) : owner_(owner) {}
    ~OutArg() { owner_.reset(raw_); }
    OutArg(const OutArg&) = delete;
    OutArg& operator=(const OutArg&) = delete;
    operator T**() { return &raw_; }

  private:
    Owned<T, Release>& owner_;
    T* raw_ = nullptr;
};

template <class T, auto Release>
OutArg<T, Release> out_arg(Owned<T, Release>& owner) {
    return OutArg<T, Release>(owner);
}

}  // namespace corvane
