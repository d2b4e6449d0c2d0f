/*
 * Runs the Bluetooth LE central on top of a backend: commands such as state, scan_start, connect,
 * write and subscribe run on the callers' threads, while one adapter event loop turns adapter
 * events into sightings, throttled device reports and dropped links. The first get_adapter that
 * finds an adapter starts that loop. Shared data lives in state_ under mu_; adapter calls go under
 * adapter_mu_, which is always taken before mu_, never after; connect_mu_ lets one connect run at
 * a time. A connect dials the device's dial address, scanning for it a while. When that fails, the
 * address is not known to be public and a name was given, it rescans and lets pick_moved_device
 * choose the device's new address, which it then remembers in dial_addresses. Listener aborts,
 * peripheral calls and event emission happen with mu_ released.
 */
#include "ble/ble_manager.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "ble/bluez_backend.hpp"
#include "ble/uuid.hpp"
#include "core/thread_util.hpp"

namespace corvane {

using nlohmann::ordered_json;

namespace {

// Writes one line to stderr, for failures that are not returned to the page.
void note(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Prefers parse_ble_uuid's form. When the text does not parse, only ASCII capitals are lowered, so
// "ABCD" and "abcd" still end up as one service in a report.
std::string service_text(const std::string& raw) {
    auto parsed = parse_ble_uuid(raw);
    if (parsed) return *parsed;
    std::string lower = raw;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The fields go out in a fixed order: id, name, rssi, services.
void emit_device(EventSink& events, const std::string& id, const DeviceReport& report) {
    events.emit("ble-device", ordered_json{{"id", id},
                                           {"name", report.name},
                                           {"rssi", report.rssi},
                                           {"services", report.services}});
}

}  // namespace

// name wins over advertised_name; with neither, the report keeps DeviceReport's default name.
DeviceReport device_report(const PeripheralProps& props) {
    DeviceReport report;
    if (props.name)
        report.name = *props.name;
    else if (props.advertised_name)
        report.name = *props.advertised_name;
    for (const auto& s : props.services)
        report.services.push_back(service_text(s));
    // std::unique drops only adjacent duplicates, so the sort has to come first. Raw "180F" and
    // "180f" normalise to the same text and end up as one entry.
    std::sort(report.services.begin(), report.services.end());
    report.services.erase(std::unique(report.services.begin(), report.services.end()),
                          report.services.end());
    // A missing RSSI is reported as 0.
    report.rssi = props.rssi.value_or(0);
    return report;
}

// Takes the list by value so it can sort its own copy. The backend orders by UUID, then service;
// the stable sort regroups the list by service while keeping the backend's order for equal pairs.
// The masks are the GATT property bits, so properties 0x1A gives read, write and notify true and
// the other two false.
ordered_json characteristics_json(std::vector<GattCharacteristic> list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return std::tie(a.service, a.uuid) < std::tie(b.service, b.uuid);
    });
    ordered_json out = ordered_json::array();
    for (const auto& c : list) {
        out.push_back(ordered_json{{"service", c.service},
                                   {"uuid", c.uuid},
                                   {"read", (c.properties & 0x02) != 0},
                                   {"write", (c.properties & 0x08) != 0},
                                   {"writeWithoutResponse", (c.properties & 0x04) != 0},
                                   {"notify", (c.properties & 0x10) != 0},
                                   {"indicate", (c.properties & 0x20) != 0}});
    }
    return out;
}

// The default constructor uses the BlueZ backend and the default timings.
BleManager::BleManager() : BleManager(make_bluez_backend()) {}

BleManager::BleManager(std::shared_ptr<BleBackend> backend, BleTimings timings)
    : backend_(std::move(backend)), timings_(timings) {}

// Ends the event loop and aborts the listeners before any member is destroyed.
BleManager::~BleManager() {
    stop();
}

// abort_listener takes mu_ itself, and mu_ is not recursive. So the links are copied under the
// lock and their listeners are aborted after it is released.
void BleManager::stop() {
    loop_.stop();
    std::vector<std::shared_ptr<BleLink>> links;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, link] : state_.links)
            links.push_back(link);
    }
    for (const auto& link : links)
        abort_listener(*link);
}

// Moving the listener out under mu_ hands it to one caller only, so stop, take_link and file_link
// together abort it at most once; a later call finds it empty.
void BleManager::abort_listener(BleLink& link) {
    std::unique_ptr<BleListener> listener;
    {
        std::lock_guard lock(mu_);
        listener = std::move(link.listener);
    }
    if (listener) listener->abort();
}

// adapter_mu_ is held throughout, so two first callers cannot both start the loop. The adapter is
// cached only once the loop has started. An empty list returns an empty pointer, not a failure,
// and caches nothing, so later calls list the adapters again. The first caller's events sink is
// the one the loop uses for good.
Result<std::shared_ptr<BleAdapter>> BleManager::get_adapter(EventSink& events) {
    std::lock_guard lock(adapter_mu_);
    if (adapter_) return adapter_;
    auto adapters = backend_->adapters();
    if (!adapters)
        return fail(fmt::format("failed to list Bluetooth adapters: {}", adapters.error()));
    if (adapters->empty()) return std::shared_ptr<BleAdapter>();
    auto adapter = adapters->front();
    auto stream = adapter->events();
    if (!stream)
        return fail(fmt::format("failed to watch the Bluetooth adapter: {}", stream.error()));
    // The loop captures this with no share of the manager; stop joins it. share_events gives the
    // loop its own share of the sink.
    auto started = loop_.start("ble-adapter", [this, adapter, events = share_events(events),
                                               stream = std::move(stream).value()](
                                                  std::stop_token stop) mutable {
        run_event_loop(std::move(stop), std::move(adapter), std::move(events), std::move(stream));
    });
    if (!started)
        return fail(fmt::format("failed to watch the Bluetooth adapter: {}", started.error()));
    adapter_ = adapter;
    return adapter;
}

// Brings the adapter's scan in line with what is wanted. Nested lock order is adapter_mu_ then
// mu_. A start marks the scan as running only once it succeeds. A stop clears the flag before
// calling stop_scan, so a failed stop is not retried on the next update.
Result<void> BleManager::update_scan(BleAdapter& adapter) {
    std::lock_guard lock(adapter_mu_);
    bool needed = false;
    {
        std::lock_guard state_lock(mu_);
        needed = state_.scan_wanted || state_.connect_searches > 0;
    }
    if (needed && !scan_running_) {
        auto r = adapter.start_scan();
        if (!r) return fail(fmt::format("failed to start a Bluetooth scan: {}", r.error()));
        scan_running_ = true;
    } else if (!needed && scan_running_) {
        scan_running_ = false;
        auto r = adapter.stop_scan();
        if (!r) return fail(fmt::format("failed to stop the Bluetooth scan: {}", r.error()));
    }
    return ok();
}

// With no adapter this answers available false rather than failing.
Result<ordered_json> BleManager::state(EventSink& events) {
    auto adapter = get_adapter(events);
    if (!adapter) return std::move(adapter).take_error();
    if (!*adapter) return ordered_json{{"available", false}, {"poweredOn", false}};
    auto power = (*adapter)->power();
    if (!power)
        return fail(fmt::format("failed to read the Bluetooth adapter's state: {}", power.error()));
    return ordered_json{{"available", true}, {"poweredOn", *power == AdapterPower::On}};
}

// scan_wanted must be set before update_scan, which reads it. The device reports are reset only
// when a scan starts afresh, so a repeated start keeps the throttle's state.
Result<void> BleManager::scan_start(EventSink& events) {
    auto adapter = get_adapter(events);
    if (!adapter) return std::move(adapter).take_error();
    if (!*adapter) return fail("this computer has no Bluetooth adapter");
    {
        std::lock_guard lock(mu_);
        if (!state_.scan_wanted) state_.devices.clear();
        state_.scan_wanted = true;
    }
    auto r = update_scan(**adapter);
    if (!r) {
        std::lock_guard lock(mu_);
        // Rolls back so a failed start does not leave the scan marked as wanted.
        state_.scan_wanted = false;
        return r;
    }
    return ok();
}

// With no adapter cached nothing can be scanning. The pointer is copied out because update_scan
// locks adapter_mu_ itself.
Result<void> BleManager::scan_stop() {
    {
        std::lock_guard lock(mu_);
        state_.scan_wanted = false;
    }
    std::shared_ptr<BleAdapter> adapter;
    {
        std::lock_guard lock(adapter_mu_);
        adapter = adapter_;
    }
    if (!adapter) return ok();
    return update_scan(*adapter);
}

// The backend fails for an address it does not know; that becomes nullptr, and its text is
// dropped.
std::shared_ptr<BlePeripheral> BleManager::find_peripheral(BleAdapter& adapter,
                                                           const BtAddress& address) {
    auto p = adapter.peripheral(address);
    return p ? std::move(p).value() : nullptr;
}

std::vector<BleSighting> BleManager::recent_sightings(BleClock::time_point since) {
    std::lock_guard lock(mu_);
    return state_.sightings.since(since);
}

uint64_t BleManager::sightings_so_far() {
    std::lock_guard lock(mu_);
    return state_.sighted;
}

// `seen` is a counter snapshot. With seen = 4, the loop recording a fifth sighting makes sighted
// 5, and this returns true with seen = 5. If the deadline passes with no change it returns false,
// and seen is still updated.
bool BleManager::wait_for_sighting(uint64_t& seen, BleClock::time_point deadline) {
    std::unique_lock lock(mu_);
    const bool more = sighted_.wait_until(lock, deadline, [&] { return state_.sighted != seen; });
    seen = state_.sighted;
    return more;
}

// Must be paired with end_search. While the count is above zero, update_scan keeps scanning and
// on_device_event keeps recording sightings.
void BleManager::start_search() {
    std::lock_guard lock(mu_);
    ++state_.connect_searches;
}

// The caller already has its own result, so a failure to rescan is only logged.
void BleManager::end_search(BleAdapter& adapter) {
    {
        std::lock_guard lock(mu_);
        --state_.connect_searches;
    }
    auto r = update_scan(adapter);
    if (!r) note(fmt::format("ble: {}", r.error()));
}

// Each failed step disconnects on a best-effort basis, so no half-open connection is left behind.
// Connecting and discovery each get the connect timeout. The notification callback captures only
// the shared sink and the id, never this, and sends each value as base64.
Result<BleManager::Opened> BleManager::open_link(BlePeripheral& peripheral, const std::string& id,
                                                 EventSink& events) {
    if (auto r = peripheral.connect(timings_.connect); !r) {
        (void)peripheral.disconnect();
        return fail(fmt::format("failed to connect to {}: {}", id, r.error()));
    }
    if (auto r = peripheral.discover_services(timings_.connect); !r) {
        (void)peripheral.disconnect();
        return fail(fmt::format("failed to discover services on {}: {}", id, r.error()));
    }
    Opened opened;
    opened.characteristics = peripheral.characteristics();
    auto listener =
        peripheral.notifications([events = share_events(events), id](BleNotification n) {
            events->emit("ble-notify", ordered_json{{"id", id},
                                                    {"characteristic", n.characteristic},
                                                    {"data", encode_base64(n.value)}});
        });
    if (!listener) {
        (void)peripheral.disconnect();
        return fail(
            fmt::format("failed to listen for notifications from {}: {}", id, listener.error()));
    }
    opened.listener = std::move(listener).value();
    return opened;
}

// Replaces any link already filed under the id. The old listener is aborted after mu_ is released.
void BleManager::file_link(const std::string& id, std::shared_ptr<BlePeripheral> peripheral,
                           std::unique_ptr<BleListener> listener) {
    auto link = std::make_shared<BleLink>();
    link->peripheral = std::move(peripheral);
    link->listener = std::move(listener);
    std::unique_ptr<BleListener> replaced;
    {
        std::lock_guard lock(mu_);
        auto& slot = state_.links[id];
        if (slot) replaced = std::move(slot->listener);
        slot = std::move(link);
    }
    if (replaced) replaced->abort();
}

// Parsing and reprinting the address gives one canonical id, so different spellings of one address
// share a link. connect_mu_ stays held for the whole connect.
Result<ordered_json> BleManager::connect(const std::string& id_arg,
                                         const std::optional<std::string>& name,
                                         EventSink& events) {
    auto own = parse_bt_address(id_arg);
    if (!own) return fail(fmt::format("'{}' is not a Bluetooth device address", id_arg));
    const std::string id = bt_address_text(*own);
    std::lock_guard connect_lock(connect_mu_);

    std::shared_ptr<BleLink> existing;
    BtAddress dial = *own;
    {
        std::lock_guard lock(mu_);
        if (auto it = state_.links.find(id); it != state_.links.end()) existing = it->second;
        if (auto it = state_.dial_addresses.find(id); it != state_.dial_addresses.end())
            dial = it->second;
    }
    // A link that is still up answers with its characteristics without reconnecting; otherwise
    // forget_device tears it down and tells the page.
    if (existing) {
        auto up = existing->peripheral->is_connected();
        if (up && *up) return characteristics_json(existing->peripheral->characteristics());
        forget_device(id, events);
    }

    auto found_adapter = get_adapter(events);
    if (!found_adapter) return std::move(found_adapter).take_error();
    if (!*found_adapter) return fail("this computer has no Bluetooth adapter");
    BleAdapter& adapter = **found_adapter;

    // Phase 2 looks only at sightings from this moment on.
    const auto start = BleClock::now();

    // Phase 1: the device at its dial address, scanning for it a while.
    auto peripheral = find_peripheral(adapter, dial);
    if (!peripheral) {
        start_search();
        if (auto r = update_scan(adapter); !r) {
            end_search(adapter);
            return std::move(r).take_error();
        }
        const auto deadline = BleClock::now() + timings_.search;
        // Any sighting may be the device turning up: look again after each.
        uint64_t looked = sightings_so_far();
        // Ends as soon as the device is known, or when the search time passes with no new
        // sighting.
        while (!(peripheral = find_peripheral(adapter, dial)) &&
               wait_for_sighting(looked, deadline)) {
        }
        end_search(adapter);
    }

    Error failure{fmt::format("Bluetooth device {} was not found nearby", id)};
    bool is_public = false;
    if (peripheral) {
        auto props = peripheral->properties();
        // Only an address explicitly known not to be random counts as public; an unknown type
        // still allows phase 2.
        is_public = props && *props && (*props)->random.has_value() && !*(*props)->random;
        auto opened = open_link(*peripheral, id, events);
        if (opened) {
            file_link(id, peripheral, std::move(opened->listener));
            return characteristics_json(std::move(opened->characteristics));
        }
        failure = std::move(opened).take_error();
    }
    // A public address does not move, and without a name there is nothing to follow.
    if (is_public || !name || name->empty()) return failure;

    // Phase 2: follow the one random-address device that advertises the name.
    const std::vector<BtAddress> own_addresses{*own, dial};
    // If the device was found but failed to open, scan again for a while. If it was never found,
    // phase 1 has already scanned, so the pick uses those sightings.
    if (peripheral) {
        start_search();
        // If the scan cannot be started, the wait is skipped.
        if (update_scan(adapter)) {
            const auto deadline = BleClock::now() + timings_.rescan;
            std::optional<BleClock::time_point> named_at;
            uint64_t looked = sightings_so_far();
            for (;;) {
                auto seen = recent_sightings(start);
                bool home = std::any_of(seen.begin(), seen.end(), [&](const BleSighting& s) {
                    return s.address == *own || s.address == dial;
                });
                // A sighting at the device's own or dial address ends the wait.
                if (home) break;
                bool named = std::any_of(seen.begin(), seen.end(), [&](const BleSighting& s) {
                    return std::find(s.names.begin(), s.names.end(), *name) != s.names.end();
                });
                if (named && !named_at) named_at = BleClock::now();
                // Once the name is seen, this waits at most `settle` longer. With rescan 5000 ms
                // and settle 1500 ms, a name seen at 1 s gives an end at min(5 s, 2.5 s) = 2.5 s.
                const auto until =
                    named_at ? std::min(deadline, *named_at + timings_.settle) : deadline;
                if (BleClock::now() >= until) break;
                // The result is ignored; the loop checks the time limit itself.
                wait_for_sighting(looked, until);
            }
        }
        end_search(adapter);
    }
    auto pick = pick_moved_device(recent_sightings(start), own_addresses, dial, *name);
    if (!pick) return failure;
    auto moved = find_peripheral(adapter, *pick);
    if (!moved) return failure;
    note(fmt::format("ble: {}: \"{}\" is at {} now, dialling that", id, *name,
                     bt_address_text(*pick)));
    auto opened = open_link(*moved, id, events);
    if (!opened) return std::move(opened).take_error();
    {
        std::lock_guard lock(mu_);
        // Going back to its own address drops the entry, so the next connect dials the own address
        // directly.
        if (*pick == *own)
            state_.dial_addresses.erase(id);
        else
            state_.dial_addresses[id] = *pick;
    }
    file_link(id, moved, std::move(opened->listener));
    return characteristics_json(std::move(opened->characteristics));
}

// The listener is aborted after the lock is released. The link is returned so the caller can
// disconnect its peripheral.
std::shared_ptr<BleLink> BleManager::take_link(const std::string& id) {
    std::shared_ptr<BleLink> link;
    std::unique_ptr<BleListener> listener;
    {
        std::lock_guard lock(mu_);
        auto it = state_.links.find(id);
        if (it == state_.links.end()) return nullptr;
        link = std::move(it->second);
        state_.links.erase(it);
        listener = std::move(link->listener);
    }
    if (listener) listener->abort();
    return link;
}

// Emits ble-disconnected only when a link was filed. A failed disconnect is ignored.
void BleManager::forget_device(const std::string& id, EventSink& events) {
    auto link = take_link(id);
    if (!link) return;
    (void)link->peripheral->disconnect();
    events.emit("ble-disconnected", ordered_json{{"id", id}});
}

// The returned shared_ptr keeps the link alive even if it is removed meanwhile.
Result<std::pair<std::string, std::shared_ptr<BleLink>>> BleManager::find_link(
    const std::string& id_arg) {
    auto address = parse_bt_address(id_arg);
    if (!address) return fail(fmt::format("'{}' is not a Bluetooth device address", id_arg));
    std::string id = bt_address_text(*address);
    std::lock_guard lock(mu_);
    auto it = state_.links.find(id);
    if (it == state_.links.end())
        return fail(fmt::format("Bluetooth device {} is not connected", id));
    return std::pair{id, it->second};
}

// The address is the peripheral's own, which differs from the id once the device has moved.
Result<ordered_json> BleManager::link(const std::string& id) {
    auto found = find_link(id);
    if (!found) return std::move(found).take_error();
    auto& peripheral = *found->second->peripheral;
    return ordered_json{{"address", bt_address_text(peripheral.address())},
                        {"mtu", peripheral.mtu()}};
}

// A bad address or a missing link is silently ignored. Unlike forget_device, this sends no
// ble-disconnected event.
void BleManager::disconnect(const std::string& id_arg) {
    auto address = parse_bt_address(id_arg);
    if (!address) return;
    const std::string id = bt_address_text(*address);
    auto link = take_link(id);
    if (!link) return;
    if (auto r = link->peripheral->disconnect(); !r)
        note(fmt::format("ble: {}: disconnect reported {}", id, r.error()));
}

namespace {

// Returns the first UUID match. Since the backend sorts by UUID and then service, that is the
// lowest service text among services sharing the UUID.
std::optional<GattCharacteristic> find_characteristic(BlePeripheral& peripheral,
                                                      const std::string& uuid) {
    for (auto& c : peripheral.characteristics())
        if (c.uuid == uuid) return c;
    return std::nullopt;
}

}  // namespace

// The payload is decoded first, so bad data is reported even for a device that is not connected.
Result<void> BleManager::write(const std::string& id, const std::string& characteristic,
                               const std::string& data, bool with_response) {
    auto bytes = decode_payload(data);
    if (!bytes) return std::move(bytes).take_error();
    auto found = find_link(id);
    if (!found) return std::move(found).take_error();
    auto uuid = parse_ble_uuid(characteristic);
    if (!uuid) return std::move(uuid).take_error();
    auto& peripheral = *found->second->peripheral;
    auto c = find_characteristic(peripheral, *uuid);
    if (!c) return fail(fmt::format("{} has no characteristic {}", id, *uuid));
    auto r = peripheral.write(*c, *bytes, with_response, timings_.call);
    if (r.ok) return ok();
    // A time-out gets its own wording; other failures carry the library's text.
    if (r.timed_out) return fail(fmt::format("write to {} on {} timed out", *uuid, id));
    return fail(fmt::format("write to {} on {} failed: {}", *uuid, id, r.error));
}

Result<void> BleManager::subscribe(const std::string& id, const std::string& characteristic) {
    auto found = find_link(id);
    if (!found) return std::move(found).take_error();
    auto uuid = parse_ble_uuid(characteristic);
    if (!uuid) return std::move(uuid).take_error();
    auto& peripheral = *found->second->peripheral;
    auto c = find_characteristic(peripheral, *uuid);
    if (!c) return fail(fmt::format("{} has no characteristic {}", id, *uuid));
    auto r = peripheral.subscribe(*c, timings_.call);
    if (r.ok) return ok();
    if (r.timed_out) return fail(fmt::format("subscribing to {} on {} timed out", *uuid, id));
    return fail(fmt::format("failed to subscribe to {} on {}: {}", *uuid, id, r.error));
}

// The adapter event loop: device reports, sightings and lost links. It
// waits for the next event or tick, and no longer once it is asked to stop.
void BleManager::run_event_loop(std::stop_token stop, std::shared_ptr<BleAdapter> adapter,
                                std::shared_ptr<EventSink> events, Receiver<BleEvent> stream) {
    // next_tick starts at now, so the first wait returns at once and the first tick runs
    // immediately.
    auto next_tick = BleClock::now();
    for (;;) {
        std::optional<BleEvent> event;
        auto status = stream.recv_until(next_tick, event, stop);
        // A stop is checked before anything else, so no event is handled after one is asked for.
        if (stop.stop_requested()) return;
        if (status == RecvStatus::Closed) {
            note("ble: the adapter's event stream ended");
            return;
        }
        if (event) {
            switch (event->kind) {
                case BleEventKind::Discovered:
                case BleEventKind::Updated:
                case BleEventKind::Services:
                case BleEventKind::Rssi:
                    on_device_event(*adapter, *event, *events);
                    break;
                case BleEventKind::Disconnected:
                    on_disconnect_event(*event, *events);
                    break;
                // Connected, ManufacturerData, ServiceData and AdapterState events are ignored.
                default:
                    break;
            }
        }
        if (BleClock::now() >= next_tick) {
            on_tick(*events);
            // A late tick is followed by the next one a whole period after it.
            next_tick = BleClock::now() + timings_.tick;
        }
    }
}

// Does nothing unless the page scans or a connect searches. Every device is recorded as a
// sighting, but a report goes to the throttle only while the page scans, and the throttle decides
// whether it is sent now. An unknown address type is recorded as not random.
void BleManager::on_device_event(BleAdapter& adapter, const BleEvent& event, EventSink& events) {
    bool wanted = false, searching = false;
    {
        std::lock_guard lock(mu_);
        wanted = state_.scan_wanted;
        searching = state_.connect_searches > 0;
    }
    if (!wanted && !searching) return;
    auto peripheral = adapter.peripheral(event.address);
    if (!peripheral) return;
    auto props = (*peripheral)->properties();
    if (!props || !*props) return;
    const auto now = BleClock::now();
    const std::string id = bt_address_text(event.address);
    std::optional<DeviceReport> send;
    {
        std::lock_guard lock(mu_);
        state_.sightings.record(
            BleSighting{sighting_names((*props)->name, (*props)->advertised_name), event.address,
                        (*props)->random.value_or(false)},
            now);
        ++state_.sighted;
        if (wanted) send = state_.devices.offer(id, device_report(**props), now);
    }
    // Notifies after mu_ is released; it wakes any connect waiting in wait_for_sighting.
    sighted_.notify_all();
    if (send) emit_device(events, id, *send);
}

// Looks the link up by its peripheral's address, since the id may be an older address. The link is
// forgotten only if the backend confirms it is down, or cannot tell.
void BleManager::on_disconnect_event(const BleEvent& event, EventSink& events) {
    std::string id;
    std::shared_ptr<BleLink> link;
    {
        std::lock_guard lock(mu_);
        for (const auto& [link_id, l] : state_.links) {
            if (l->peripheral->address() == event.address) {
                id = link_id;
                link = l;
                break;
            }
        }
    }
    if (!link) return;
    auto up = link->peripheral->is_connected();
    if (!up || !*up) forget_device(id, events);
}

// Flushes throttled reports only while the page scans, then polls every link. Links are copied so
// that forget_device, which takes mu_, runs unlocked.
void BleManager::on_tick(EventSink& events) {
    std::vector<std::pair<std::string, DeviceReport>> due;
    std::vector<std::pair<std::string, std::shared_ptr<BleLink>>> links;
    {
        std::lock_guard lock(mu_);
        if (state_.scan_wanted) due = state_.devices.flush(BleClock::now());
        links.assign(state_.links.begin(), state_.links.end());
    }
    for (const auto& [id, report] : due)
        emit_device(events, id, report);
    for (const auto& [id, link] : links) {
        auto up = link->peripheral->is_connected();
        if (!up || !*up) forget_device(id, events);
    }
}

}  // namespace corvane
