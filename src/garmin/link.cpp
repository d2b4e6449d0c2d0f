/*
 * Finds, opens and closes Garmin links filed in the registry. open_garmin_link maps a garmin:N
 * port to the Nth device the bus lists and first closes and waits out any earlier link on the same
 * path. It then opens the handle, files a new link and starts its device thread, waiting up to
 * start_wait for the thread's start signal. The removal helpers work on the same links map that
 * the device thread and shutdown also take from.
 */
#include "garmin/link.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <system_error>

#include "core/os_error.hpp"
#include "core/thread_util.hpp"
#include "garmin/device.hpp"

namespace corvane::garmin {
namespace {

constexpr uint32_t kDefaultPacketSize = 64;

// Closes each removed link and waits, together at most `wait`, for its thread to let go.
void take_over(std::vector<std::shared_ptr<GarminLink>> earlier, std::chrono::milliseconds wait) {
    // One deadline covers all earlier links, so three links never wait three times the takeover
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (auto& link : earlier)
        link->close();
    for (auto& link : earlier) {
        if (!link->device.wait_ended(deadline)) {
            std::fputs("garmin: an earlier link still held the device when it was opened again\n",
                       stderr);
            return;  // the rest, closed already, end on their own
        }
        link.reset();
    }
}

}  // namespace

std::shared_ptr<GarminRegistry> garmin_registry(ManagedState& state) {
    if (auto r = state.get<GarminRegistry>()) return r;
    // Two first uses may race: the state keeps the first registry filed.
    state.manage(std::make_shared<GarminRegistry>());
    return state.get<GarminRegistry>();
}

std::optional<size_t> parse_garmin_port(const std::string& port) {
    constexpr std::string_view prefix = "garmin:";
    if (port.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string_view digits = std::string_view(port).substr(prefix.size());
    // A leading '+' is allowed, as in garmin:+2; otherwise digits only, and the number must be at
    // least 1, so garmin:0 and garmin:-1 fail.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    size_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 1) return std::nullopt;
    return n;
}

std::vector<GarminDevice> list_garmin_devices(GarminRegistry& registry) {
    return registry.bus().list();
}

void remove_garmin_link(GarminRegistry& registry, uint32_t id,
                        const std::shared_ptr<GarminLink>& link) {
    registry.links.remove_if(id, [&](const auto& filed) { return filed == link; });
}

void close_garmin_link(GarminRegistry& registry, uint32_t id) {
    if (auto link = registry.links.remove(id)) (*link)->stop();
}

Result<uint32_t> open_garmin_link(const std::shared_ptr<GarminRegistry>& registry,
                                  EventSink& events, const std::string& port) {
    const auto n = parse_garmin_port(port);
    if (!n) return fail(fmt::format("{} is not a Garmin port", port));
    const auto devices = registry->bus().list();
    // N is 1-based, so garmin:2 needs at least two devices and picks devices[1].
    if (devices.size() < *n)
        return fail("no Garmin is plugged in, or Garmin's USB driver is not installed");
    const std::string path = devices[*n - 1].path;

    std::vector<std::shared_ptr<GarminLink>> earlier;
    // Every link already on that path is taken out of the registry before the new open, so only
    // one link per path stays filed.
    for (auto& [id, link] :
         registry->links.take_if([&](uint32_t, const auto& l) { return l->path == path; }))
        earlier.push_back(std::move(link));
    take_over(std::move(earlier), registry->takeover_wait);

    auto handle = registry->bus().open(path);
    if (!handle) return fail(fmt::format("could not open the Garmin: {}", handle.error()));
    auto size = (*handle)->packet_size();
    const uint32_t packet_size = size && *size != 0 ? *size : kDefaultPacketSize;

    auto link = std::make_shared<GarminLink>(path, std::move(*handle), packet_size);
    const uint32_t id = registry->links.add(link);

    auto [signal, started] = make_channel<Result<void>>(1);
    auto thread_started = link->device.start(
        fmt::format("garmin-{}", id), [signal = std::move(signal), link, id, registry,
                                       events = share_events(events)](std::stop_token) mutable {
            run_garmin_device(std::move(signal), std::move(link), id, std::move(registry), *events);
        });
    if (!thread_started) {
        remove_garmin_link(*registry, id, link);
        return fail(fmt::format("could not start reading the Garmin: {}", thread_started.error()));
    }

    std::optional<Result<void>> answer;
    // A received error is returned as it is; the thread has already removed the link in that case.
    if (started.recv_for(registry->start_wait, answer) == RecvStatus::Received) {
        if (!*answer) return std::move(*answer).take_error();
        return id;
    }
    // Too late from here on: the thread finds the signal refused and stops.
    started.close();
    remove_garmin_link(*registry, id, link);
    link->close();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(registry->start_wait);
    return fail(
        fmt::format("the Garmin did not answer within {} s; is it switched on?", seconds.count()));
}

}  // namespace corvane::garmin
