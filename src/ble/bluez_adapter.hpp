#pragma once
// A BlueZ adapter object: its power, scanning, and the devices it knows.

#include <memory>
#include <string>

#include "ble/backend.hpp"
#include "ble/bluez_bus.hpp"

namespace corvane::bluez {

std::shared_ptr<BleAdapter> make_adapter(std::shared_ptr<Bus> bus, std::string path);

}  // namespace corvane::bluez
