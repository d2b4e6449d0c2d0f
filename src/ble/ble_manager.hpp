#pragma once
// Bluetooth LE as a central: the adapter (found on first use, then kept), the
// scan and its throttled device reports, the connected devices with their
// notification listeners, the recent sightings and the dial addresses of
// devices that moved. The command bodies block and run on the blocking pool.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <corvane/result.hpp>
#include "ble/backend.hpp"
#include "ble/reports.hpp"
#include "core/event_sink.hpp"
#include "core/worker.hpp"

namespace corvane {

// How long the connect searches and waits last; tests shorten them.
struct BleTimings {
    std::chrono::milliseconds search{10000};   // looking for the device at its dial address
    std::chrono::milliseconds rescan{5000};    // scanning again after a failed connect
    std::chrono::milliseconds settle{1500};    // after the wanted name was first seen
    std::chrono::milliseconds tick{500};       // the adapter event loop's timer
    std::chrono::milliseconds connect{20000};  // connect, and discovering the services
    std::chrono::milliseconds call{10000};     // one write or subscription
};

// A connected device: its peripheral and its notification listener.
struct BleLink {
    std::shared_ptr<BlePeripheral> peripheral;
    std::unique_ptr<BleListener> listener;  // under the manager's lock; taken out to abort it
};

class BleManager : public std::enable_shared_from_this<BleManager> {
  public:
    BleManager();  // BlueZ on the system bus
    explicit BleManager(std::shared_ptr<BleBackend> backend, BleTimings timings = {});
    ~BleManager();
    BleManager(const BleManager&) = delete;
    BleManager& operator=(const BleManager&) = delete;

    // At quit: ends the adapter event loop and waits for it, and stops the
    // links' notification listeners; the links themselves stay.
    void stop();

    // The adapter, nothing when the computer has none, or a failure text.
    // Starts the adapter event loop the first time one is found.
    Result<std::shared_ptr<BleAdapter>> get_adapter(EventSink& events);

    // Scans while the page wants it or a connect searches.
    Result<void> update_scan(BleAdapter& adapter);

    // Removes the id's link, stops its listener, disconnects and tells the page.
    void forget_device(const std::string& id, EventSink& events);

    // Removes the id's link and stops its listener; nothing when none is filed.
    std::shared_ptr<BleLink> take_link(const std::string& id);

    // (id text, link) of the page's id, or the failure text.
    Result<std::pair<std::string, std::shared_ptr<BleLink>>> find_link(const std::string& id);

    std::vector<BleSighting> recent_sightings(BleClock::time_point since);

    const BleTimings& timings() const { return timings_; }

    // The command bodies.
    Result<nlohmann::ordered_json> state(EventSink& events);
    Result<void> scan_start(EventSink& events);
    Result<void> scan_stop();
    Result<nlohmann::ordered_json> connect(const std::string& id,
                                           const std::optional<std::string>& name,
                                           EventSink& events);
    Result<nlohmann::ordered_json> link(const std::string& id);
    void disconnect(const std::string& id);
    Result<void> write(const std::string& id, const std::string& characteristic,
                       const std::string& data, bool with_response);
    Result<void> subscribe(const std::string& id, const std::string& characteristic);

  private:
    struct Opened {
        std::vector<GattCharacteristic> characteristics;
        std::unique_ptr<BleListener> listener;
    };
    Result<Opened> open_link(BlePeripheral& peripheral, const std::string& id, EventSink& events);
    std::shared_ptr<BlePeripheral> find_peripheral(BleAdapter& adapter, const BtAddress& address);
    void start_search();
    // How many sightings there were so far; waits for one after the
    // `seen`th until the deadline (false: none came).
    uint64_t sightings_so_far();
    bool wait_for_sighting(uint64_t& seen, BleClock::time_point deadline);
    void end_search(BleAdapter& adapter);
    void file_link(const std::string& id, std::shared_ptr<BlePeripheral> peripheral,
                   std::unique_ptr<BleListener> listener);

    void run_event_loop(std::stop_token stop, std::shared_ptr<BleAdapter> adapter,
                        std::shared_ptr<EventSink> events, Receiver<BleEvent> stream);
    void on_device_event(BleAdapter& adapter, const BleEvent& event, EventSink& events);
    void on_disconnect_event(const BleEvent& event, EventSink& events);
    void on_tick(EventSink& events);

    // Takes the link's listener out under the lock and aborts it outside.
    void abort_listener(BleLink& link);

    std::shared_ptr<BleBackend> backend_;
    BleTimings timings_;

    // Held for the whole of get_adapter and update_scan: the adapter's calls.
    std::mutex adapter_mu_;
    std::shared_ptr<BleAdapter> adapter_;
    bool scan_running_ = false;

    std::mutex connect_mu_;  // one connect at a time

    // What the commands and the event loop share; held only to read or change it.
    struct State {
        bool scan_wanted = false;
        uint32_t connect_searches = 0;
        ReportThrottle devices;
        std::map<std::string, std::shared_ptr<BleLink>> links;
        Sightings sightings;
        uint64_t sighted = 0;  // sightings recorded so far
        std::map<std::string, BtAddress> dial_addresses;
    };
    std::mutex mu_;
    State state_;
    std::condition_variable sighted_;  // a connect's search waits for the next sighting

    // The adapter event loop ("ble-adapter"): it holds no share of the
    // manager, which stops and joins it. Last: it goes first.
    Worker loop_;
};

// The answer of a connect: service after service, each's characteristics by UUID.
nlohmann::ordered_json characteristics_json(std::vector<GattCharacteristic> list);

// A device's report as the scan builds it from the peripheral's properties.
DeviceReport device_report(const PeripheralProps& props);

}  // namespace corvane
