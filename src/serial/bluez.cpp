// Bluetooth device names from BlueZ over the system bus (GDBus).

#include <gio/gio.h>

#include "serial/port_list.hpp"

namespace corvane {

std::optional<std::string> bluez_device_name(const BtAddress& address) {
    const std::string wanted = bt_address_text(address);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // The shared connection would end the process if the system bus went away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
        G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::optional<std::string> name;
    GVariant* objects = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, objects);
    const char* path;
    GVariant* interfaces;
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        GVariant* device =
            g_variant_lookup_value(interfaces, "org.bluez.Device1", G_VARIANT_TYPE("a{sv}"));
        g_variant_unref(interfaces);
        if (!device) continue;
        const char* addr = nullptr;
        const char* dev_name = nullptr;
        bool match = g_variant_lookup(device, "Address", "&s", &addr) &&
                     g_ascii_strcasecmp(addr, wanted.c_str()) == 0;
        if (match && g_variant_lookup(device, "Name", "&s", &dev_name))
            name = bt_name_text(dev_name);
        g_variant_unref(device);
        if (match) break;
    }
    g_variant_unref(objects);
    g_variant_unref(reply);
    return name;
}

}  // namespace corvane
