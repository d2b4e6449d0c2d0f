#pragma once
// Open Garmin links: the process-wide registry, and the list, open and close
// operations behind os_invoke. Each link has a device thread (device.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "core/event_sink.hpp"
#include "core/link_table.hpp"
#include "core/managed_state.hpp"
#include "core/worker.hpp"
#include "garmin/transport.hpp"

namespace corvane::garmin {

// One open receiver: its handle and its device thread. The thread holds a
// share of the link; whoever drops the last share (a close joins the thread
// first) closes the handle.
struct GarminLink {
    GarminLink(std::string path, std::unique_ptr<GarminTransport> handle, uint32_t packet_size)
        : path(std::move(path)), handle(std::move(handle)), packet_size(packet_size) {}

    const std::string path;
    const std::unique_ptr<GarminTransport> handle;  // closed with the last holder
    const uint32_t packet_size;
    std::atomic<bool> closed{false};
    Worker device;  // "garmin-{id}"; last: it goes before the handle

    // Raises the closed flag and wakes a read that waits on the device.
    void close() {
        closed.store(true);
        handle->cancel();
        device.request_stop();
    }

    // Closes the link and waits for its device thread's end.
    void stop() {
        close();
        device.stop();
    }
};

class GarminRegistry {
  public:
    explicit GarminRegistry(std::shared_ptr<GarminBus> bus = usb_garmin_bus())
        : bus_(std::move(bus)) {}

    GarminBus& bus() { return *bus_; }

    // The open links by id; they outlive page loads, so the generation stays put.
    LinkTable<std::shared_ptr<GarminLink>> links;

    // How long an open waits for the device thread's start, and for an earlier link to let go.
    std::chrono::milliseconds start_wait{5000};
    std::chrono::milliseconds takeover_wait{2000};
    // The clock that dates satellite records.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;

  private:
    std::shared_ptr<GarminBus> bus_;
};

// The process's registry: the one managed in `state`, made there on first use.
std::shared_ptr<GarminRegistry> garmin_registry(ManagedState& state);

// garmin_list: one {port, name} per receiver, in enumeration order.
std::vector<GarminDevice> list_garmin_devices(GarminRegistry& registry);

// garmin_open: takes the device over, opens it, starts its thread and waits
// for the session to start. Gives the link id.
Result<uint32_t> open_garmin_link(const std::shared_ptr<GarminRegistry>& registry,
                                  EventSink& events, const std::string& port);

// garmin_close: closes the link and waits for its device thread, which says
// "garmin-closed"; an id that names no link does nothing.
void close_garmin_link(GarminRegistry& registry, uint32_t id);

// Removes the entry only while it still holds this very link.
void remove_garmin_link(GarminRegistry& registry, uint32_t id,
                        const std::shared_ptr<GarminLink>& link);

// "garmin:n" with n at least 1 (an optional leading "+"); nothing otherwise.
std::optional<size_t> parse_garmin_port(const std::string& port);

}  // namespace corvane::garmin
