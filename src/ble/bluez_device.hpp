#pragma once
// A BlueZ device object as a peripheral: its link, GATT characteristics,
// writes and notifications.

#include <memory>
#include <string>

#include "ble/backend.hpp"
#include "ble/bluez_bus.hpp"

namespace corvane::bluez {

std::shared_ptr<BlePeripheral> make_peripheral(std::shared_ptr<Bus> bus, std::string path,
                                               BtAddress address);

}  // namespace corvane::bluez
