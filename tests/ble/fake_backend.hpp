/*
 * Provides an in-memory Bluetooth LE backend for tests. FakeBackend lists adapters, FakeAdapter
 * scans and hands out peripherals and an event channel, and FakePeripheral connects and reports
 * properties. All of them read and write one shared FakeWorld. Each call that touches the world
 * locks its mutex, so a test thread holding mu can change devices or error texts while the code
 * under test runs on other threads. A non-empty error string makes the matching call fail with
 * that text, and clearing it lets the next call succeed. Events reach the code under test only
 * after events() has made the channel.
 */
#pragma once
// A Bluetooth LE library in memory: one adapter whose devices, failures and
// event stream the test sets, for the paths BlueZ cannot easily be made to take.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ble/backend.hpp"

namespace corvane::ble_testing {

// One device as the adapter knows it; when connect_error is non-empty, each connect fails and
// leaves connected as it was.
struct FakeDevice {
    PeripheralProps props;
    bool connected = false;
    std::string connect_error;  // refuses the link with this text when set
    std::vector<GattCharacteristic> characteristics;
};

// State shared by the backend, its adapters and peripherals; tests change it under mu. list_error
// fails adapters(), watch_error fails events(), start_error and stop_error fail the scan calls.
// starts and stops count every call, failed ones included.
struct FakeWorld {
    std::mutex mu;
    std::string list_error, watch_error, start_error, stop_error;
    bool has_adapter = true;
    bool scanning = false;
    int starts = 0, stops = 0;
    std::map<BtAddress, FakeDevice> devices;  // what the adapter knows
    // The sending end of the latest channel made by events(); empty before that and again after
    // end_stream.
    std::optional<Sender<BleEvent>> events;

    // Does nothing before events() has run; the try_send result is discarded, so an event the
    // channel does not take is lost without a trace.
    void send(BleEventKind kind, const BtAddress& address) {
        std::lock_guard lock(mu);
        if (events) (void)events->try_send(BleEvent{kind, address});
    }
    // Drops the only sender kept here, so later send calls do nothing and the receiver from
    // events() gets no more events from this world.
    void end_stream() {
        std::lock_guard lock(mu);
        events.reset();
    }
};

class FakePeripheral : public BlePeripheral {
  public:
    // Keeps only the world and the address; every query looks the device up again, so a test's
    // change to the map shows at the next call.
    FakePeripheral(std::shared_ptr<FakeWorld> w, BtAddress a) : w_(std::move(w)), a_(a) {}
    BtAddress address() const override { return a_; }
    Result<std::optional<PeripheralProps>> properties() override {
        std::lock_guard lock(w_->mu);
        auto it = w_->devices.find(a_);
        // A device removed from the world reads as having no properties, not as an error.
        if (it == w_->devices.end()) return std::optional<PeripheralProps>();
        return std::optional<PeripheralProps>(it->second.props);
    }
    Result<bool> is_connected() override {
        std::lock_guard lock(w_->mu);
        auto it = w_->devices.find(a_);
        // An address missing from the map reads as not connected.
        return it != w_->devices.end() && it->second.connected;
    }
    Result<void> connect(std::chrono::milliseconds) override {
        std::lock_guard lock(w_->mu);
        // operator[] inserts a default FakeDevice for an unknown address; its connect_error is
        // empty, so connecting to it succeeds and adds it to the world.
        auto& d = w_->devices[a_];
        if (!d.connect_error.empty()) return fail(d.connect_error);
        d.connected = true;
        return ok();
    }
    // Discovery always succeeds; the characteristics below come straight from the world's device,
    // which is inserted if missing.
    Result<void> discover_services(std::chrono::milliseconds) override { return ok(); }
    std::vector<GattCharacteristic> characteristics() override {
        std::lock_guard lock(w_->mu);
        return w_->devices[a_].characteristics;
    }
    uint16_t mtu() override { return 23; }
    // Writes and subscriptions return a default BleCall and leave nothing in the world.
    BleCall write(const GattCharacteristic&, const Bytes&, bool,
                  std::chrono::milliseconds) override {
        return {};
    }
    BleCall subscribe(const GattCharacteristic&, std::chrono::milliseconds) override { return {}; }
    Result<std::unique_ptr<BleListener>> notifications(
        std::function<void(BleNotification)>) override {
        // Quiet never delivers a notification: the callback is dropped and abort does nothing.
        struct Quiet : BleListener {
            void abort() override {}
        };
        return std::unique_ptr<BleListener>(std::make_unique<Quiet>());
    }
    Result<void> disconnect() override {
        std::lock_guard lock(w_->mu);
        // Marks the device disconnected, inserting it when the address is unknown.
        w_->devices[a_].connected = false;
        return ok();
    }

  private:
    std::shared_ptr<FakeWorld> w_;
    BtAddress a_;
};

class FakeAdapter : public BleAdapter {
  public:
    explicit FakeAdapter(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}
    Result<AdapterPower> power() override { return AdapterPower::On; }
    // The attempt is counted before start_error is checked, so starts includes failures; a failed
    // start leaves scanning as it was.
    Result<void> start_scan() override {
        std::lock_guard lock(w_->mu);
        ++w_->starts;
        if (!w_->start_error.empty()) return fail(w_->start_error);
        w_->scanning = true;
        return ok();
    }
    // Unlike start_scan, scanning is cleared even when stop_error makes the call fail.
    Result<void> stop_scan() override {
        std::lock_guard lock(w_->mu);
        ++w_->stops;
        w_->scanning = false;
        if (!w_->stop_error.empty()) return fail(w_->stop_error);
        return ok();
    }
    // Only addresses already in the world yield a peripheral; each call makes a new FakePeripheral
    // over the same world.
    Result<std::shared_ptr<BlePeripheral>> peripheral(const BtAddress& a) override {
        std::lock_guard lock(w_->mu);
        if (!w_->devices.count(a)) return fail("unknown device");
        return std::shared_ptr<BlePeripheral>(std::make_shared<FakePeripheral>(w_, a));
    }
    Result<Receiver<BleEvent>> events() override {
        std::lock_guard lock(w_->mu);
        if (!w_->watch_error.empty()) return fail(w_->watch_error);
        // Each call replaces the world's sender, so only the newest receiver gets the events that
        // send() delivers.
        auto [tx, rx] = make_channel<BleEvent>(256);
        w_->events.emplace(std::move(tx));
        return std::move(rx);
    }

  private:
    std::shared_ptr<FakeWorld> w_;
};

class FakeBackend : public BleBackend {
  public:
    explicit FakeBackend(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}
    // Fails with list_error when it is set; otherwise returns one new FakeAdapter, or none when
    // has_adapter is false.
    Result<std::vector<std::shared_ptr<BleAdapter>>> adapters() override {
        std::lock_guard lock(w_->mu);
        if (!w_->list_error.empty()) return fail(w_->list_error);
        std::vector<std::shared_ptr<BleAdapter>> out;
        if (w_->has_adapter) out.push_back(std::make_shared<FakeAdapter>(w_));
        return out;
    }

  private:
    std::shared_ptr<FakeWorld> w_;
};

}  // namespace corvane::ble_testing
