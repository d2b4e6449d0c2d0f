#pragma once
// The Bluetooth LE central library as the commands need it. BlueZ over D-Bus
// implements it (bluez_backend.hpp); tests may put their own behind it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "core/base64.hpp"
#include "core/channel.hpp"
#include "serial/names.hpp"

namespace corvane {

enum class AdapterPower { On, Off, Other };

enum class BleEventKind {
    Discovered,
    Updated,
    Connected,
    Disconnected,
    ManufacturerData,
    ServiceData,
    Services,
    Rssi,
    AdapterState,
};

struct BleEvent {
    BleEventKind kind;
    BtAddress address{};
};

struct PeripheralProps {
    BtAddress address{};
    std::optional<bool> random;  // missing when the address type is unknown
    std::optional<std::string> name;
    std::optional<std::string> advertised_name;
    std::optional<int16_t> rssi;
    std::vector<std::string> services;  // UUID texts as the library gives them
};

// One discovered characteristic; `properties` holds the GATT property bits.
struct GattCharacteristic {
    std::string service;  // UUID text
    std::string uuid;     // UUID text
    uint8_t properties = 0;
    std::string handle;  // the library's own reference to it
};

struct BleNotification {
    std::string characteristic;  // UUID text
    Bytes value;
};

// A call that may run out of time, which the caller reports in its own words.
struct BleCall {
    bool ok = true;
    bool timed_out = false;
    std::string error;
};

// A running notification stream; after abort() returns no value is delivered.
class BleListener {
  public:
    virtual ~BleListener() = default;
    virtual void abort() = 0;
};

class BlePeripheral {
  public:
    virtual ~BlePeripheral() = default;
    virtual BtAddress address() const = 0;
    virtual Result<std::optional<PeripheralProps>> properties() = 0;
    virtual Result<bool> is_connected() = 0;
    // Failures, a time-out included ("Timed out after 20s"), as the library's text.
    virtual Result<void> connect(std::chrono::milliseconds timeout) = 0;
    virtual Result<void> discover_services(std::chrono::milliseconds timeout) = 0;
    // Sorted by characteristic UUID, then service UUID.
    virtual std::vector<GattCharacteristic> characteristics() = 0;
    virtual uint16_t mtu() = 0;
    virtual BleCall write(const GattCharacteristic& c, const Bytes& value, bool with_response,
                          std::chrono::milliseconds timeout) = 0;
    virtual BleCall subscribe(const GattCharacteristic& c, std::chrono::milliseconds timeout) = 0;
    // Delivers every value the device sends on a subscribed characteristic,
    // in order, one at a time, until aborted.
    virtual Result<std::unique_ptr<BleListener>> notifications(
        std::function<void(BleNotification)> on_value) = 0;
    virtual Result<void> disconnect() = 0;
};

class BleAdapter {
  public:
    virtual ~BleAdapter() = default;
    virtual Result<AdapterPower> power() = 0;
    virtual Result<void> start_scan() = 0;
    virtual Result<void> stop_scan() = 0;
    // The peripheral the adapter knows at that address; a failure when it knows none.
    virtual Result<std::shared_ptr<BlePeripheral>> peripheral(const BtAddress& address) = 0;
    // The adapter's events; the stream ends when the adapter or the bus goes away.
    virtual Result<Receiver<BleEvent>> events() = 0;
};

class BleBackend {
  public:
    virtual ~BleBackend() = default;
    virtual Result<std::vector<std::shared_ptr<BleAdapter>>> adapters() = 0;
};

}  // namespace corvane
