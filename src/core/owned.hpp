#pragma once
// Owning pointers for objects of C libraries (udev, GLib): the object goes
// back through its own release function when the pointer goes.
//
//   Owned<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(...));

#include <memory>

namespace corvane {

template <auto Release>
struct ReleaseWith {
    template <class T>
    void operator()(T* p) const {
        if (p) Release(p);
    }
};

template <class T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace corvane
