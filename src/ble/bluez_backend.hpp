#pragma once
// BlueZ on the system bus as the Bluetooth LE central library.

#include <memory>

#include "ble/backend.hpp"

namespace corvane {

// Connects on first use; the bus is driven by its own thread ("ble-dbus")
// with a private GLib main context, so nothing here waits on the main thread.
std::shared_ptr<BleBackend> make_bluez_backend();

}  // namespace corvane
