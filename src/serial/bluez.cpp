// Bluetooth device names from BlueZ over the system bus (GDBus).

#include <gio/gio.h>

#include "core/owned.hpp"
#include "serial/port_list.hpp"

namespace corvane {

// Makes one GetManagedObjects call to BlueZ and scans the result for a Device1 whose Address
// matches the formatted address, ignoring case. Gives nullopt on any bus or call failure and when
// no device matches.
std::optional<std::string> bluez_device_name(const BtAddress& address) {
    const std::string wanted = bt_address_text(address);
    GError* error = nullptr;
    Owned<GDBusConnection, g_object_unref> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // The shared connection would end the process if the system bus went away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // NO_AUTO_START leaves a stopped BlueZ service unstarted. The call waits at most 2000 ms.
    Owned<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
        nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
        &error));
    // The connection is released as soon as the reply is in hand.
    bus.reset();
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::optional<std::string> name;
    // The reply tuple's only child is the object-path dictionary.
    Owned<GVariant, g_variant_unref> objects(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, objects.get());
    const char* path;
    GVariant* next;
    // "&o" borrows the path from the dictionary. "@" gives a new reference, which `interfaces`
    // takes ownership of.
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &next)) {
        Owned<GVariant, g_variant_unref> interfaces(next);
        Owned<GVariant, g_variant_unref> device(
            g_variant_lookup_value(interfaces.get(), "org.bluez.Device1", G_VARIANT_TYPE("a{sv}")));
        if (!device) continue;
        const char* addr = nullptr;
        const char* dev_name = nullptr;
        bool match = g_variant_lookup(device.get(), "Address", "&s", &addr) &&
                     g_ascii_strcasecmp(addr, wanted.c_str()) == 0;
        // The first device with a matching address ends the scan, so a match without a Name gives
        // nullopt.
        if (match && g_variant_lookup(device.get(), "Name", "&s", &dev_name))
            name = bt_name_text(dev_name);
        if (match) break;
    }
    return name;
}

}  // namespace corvane
