/*
 * Converts between the GVariant values BlueZ carries over D-Bus and plain C++ values. read_props
 * turns an a{sv} dictionary into a Props map of owned Var references. The var_* readers then pull
 * typed values out, giving nullopt or an empty value when the variant is absent or of another
 * type.
 */
#include "ble/bluez_variant.hpp"

#include "ble/uuid.hpp"

namespace corvane::bluez {

std::string error_text(GError* error) {
    if (!error) return "unknown failure";
    // Strips the remote error name from the message in place, so every later reader of this GError
    // sees the shortened text.
    g_dbus_error_strip_remote_error(error);
    return error->message ? error->message : "unknown failure";
}

std::string remote_error_name(GError* error) {
    GCharPtr name(error ? g_dbus_error_get_remote_error(error) : nullptr);
    return name ? name.get() : "";
}

Props read_props(GVariant* dict) {
    Props props;
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    const char* key;
    GVariant* value;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        // g_variant_iter_next hands out a new reference to each value; the Var takes its own, and
        // this guard drops the iterator's one at the end of the pass.
        GVariantPtr owned(value);
        props[key] = Var(value);
    }
    return props;
}

std::optional<std::string> var_string(const Var& v) {
    if (!v) return std::nullopt;
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH))
        return std::string(g_variant_get_string(v.get(), nullptr));
    return std::nullopt;
}

std::optional<bool> var_bool(const Var& v) {
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(v.get()) != 0;
}

std::vector<std::string> var_strings(const Var& v) {
    std::vector<std::string> out;
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING_ARRAY)) return out;
    gsize n = 0;
    // The container only: the strings stay the variant's.
    Owned<const gchar*, g_free> items(g_variant_get_strv(v.get(), &n));
    for (gsize i = 0; i < n; ++i)
        out.emplace_back(items.get()[i]);
    return out;
}

Bytes var_bytes(const Var& v) {
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BYTESTRING)) return {};
    gsize n = 0;
    const void* data = g_variant_get_fixed_array(v.get(), &n, 1);
    const auto* p = static_cast<const uint8_t*>(data);
    return Bytes(p, p + n);
}

GVariant* bytes_variant(const Bytes& value) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
}

bool under(const std::string& path, const std::string& parent) {
    // The byte after the prefix must be '/', so /org/bluez/hci0 is not under /org/bluez/hci, and a
    // path is never under itself.
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

std::string uuid_text(const std::string& raw) {
    auto parsed = parse_ble_uuid(raw);
    if (parsed) return *parsed;
    // Text in no known UUID form is still lower-cased, so two spellings that differ only in case
    // compare equal.
    std::string lower = raw;
    for (char& c : lower)
        c = static_cast<char>(g_ascii_tolower(c));
    return lower;
}

}  // namespace corvane::bluez
