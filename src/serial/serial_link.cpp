#include "serial/serial_link.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/os_error.hpp"
#include "core/thread_util.hpp"
#include "core/utf8.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

const char* on_off(bool level) {
    return level ? "on" : "off";
}

void note(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

void emit_quietly(EventSink& events, std::string_view name, nlohmann::json payload) {
    try {
        events.emit(name, std::move(payload));
    } catch (...) {
        // A lost event must not end the reader before "serial-closed".
    }
}

// Drops RTS under the port lock; failures only go to standard error.
void drop_rts(SerialLink& link) {
    std::lock_guard lock(link.port_mu);
    auto r = link.port->set_rts(false);
    if (!r) note(fmt::format("serial: {}: could not drop RTS on close: {}", link.name, r.error()));
}

void serial_reader(std::unique_ptr<SerialPort> clone, std::shared_ptr<SerialLink> link,
                   std::shared_ptr<SerialManager> manager, uint32_t id, EventSink& events) {
    std::optional<std::string> error;
    try {
        set_current_thread_name(fmt::format("serial-{}-{}", id, link->name));
        std::array<uint8_t, 4096> buffer;
        while (!link->stop.load()) {
            PortIo io = clone->read(buffer);
            if (io.kind == PortIo::Kind::Done && io.count > 0) {
                emit_quietly(
                    events, "serial-data",
                    {{"id", id}, {"data", encode_base64(std::span(buffer.data(), io.count))}});
            } else if (io.kind == PortIo::Kind::Failed) {
                if (!link->stop.load()) error = fmt::format("{} closed: {}", link->name, io.error);
                break;
            }
        }
    } catch (const std::exception& e) {
        if (!link->stop.load()) error = fmt::format("{} closed: {}", link->name, e.what());
    }
    manager->ports.remove_if(id, [&](const auto& filed) { return filed == link; });
    clone.reset();
    emit_quietly(events, "serial-closed",
                 {{"id", id}, {"error", error ? nlohmann::json(*error) : nlohmann::json()}});
}

}  // namespace

std::vector<std::shared_ptr<SerialLink>> SerialManager::take_all_for_page_load() {
    std::vector<std::shared_ptr<SerialLink>> taken;
    for (auto& [id, link] : ports.take_all())
        taken.push_back(std::move(link));
    return taken;
}

Result<std::shared_ptr<SerialLink>> find_serial_link(SerialManager& manager, uint32_t id) {
    auto link = manager.ports.find(id);
    if (!link) return fail(fmt::format("serial link {} is not open", id));
    return std::move(*link);
}

Result<uint32_t> open_serial_link(const std::shared_ptr<SerialManager>& manager, EventSink& events,
                                  const std::string& port, uint32_t baud_rate, bool dtr, bool rts,
                                  uint64_t generation) {
    auto opened = manager->opener()(port, baud_rate, dtr);
    if (!opened)
        return fail(fmt::format("failed to open {}: {}", shown_text(port), opened.error()));
    std::unique_ptr<SerialPort> handle = std::move(opened).value();
    if (auto r = handle->set_rts(rts); !r)
        note(fmt::format("serial: {}: could not set RTS {}: {}", port, on_off(rts), r.error()));
    if (auto r = handle->set_dtr(dtr); !r)
        note(fmt::format("serial: {}: could not set DTR {}: {}", port, on_off(dtr), r.error()));
    auto cloned = handle->try_clone();
    if (!cloned)
        return fail(fmt::format("failed to open {}: could not clone the port handle: {}", port,
                                cloned.error()));
    std::unique_ptr<SerialPort> clone = std::move(cloned).value();

    auto link = std::make_shared<SerialLink>(port, std::move(handle), baud_rate);
    auto filed = manager->ports.add(
        link, generation,
        fmt::format("failed to open {}: the window loaded another page while it was opening",
                    port));
    if (!filed) {
        std::lock_guard port_lock(link->port_mu);
        (void)link->port->set_rts(false);
        return std::move(filed).take_error();
    }
    const uint32_t id = *filed;
    auto started = manager->readers.start(
        fmt::format("serial-{}-{}", id, port),
        [clone = std::move(clone), link, manager, id, events = share_events(events)]() mutable {
            serial_reader(std::move(clone), link, manager, id, *events);
        });
    if (!started) {
        manager->ports.remove(id);
        return fail(fmt::format("failed to open {}: could not start its reader: {}", port,
                                started.error()));
    }
    return id;
}

Result<void> write_serial_link(SerialLink& link, const Bytes& data) {
    const auto start = Clock::now();
    if (data.empty()) return ok();
    const uint64_t baud = link.baud_rate == 0 ? 1 : link.baud_rate;
    const auto allowed =
        std::chrono::milliseconds(data.size() * 10000 / baud) + std::chrono::seconds(2);
    const auto deadline = start + allowed;

    std::lock_guard lock(link.port_mu);
    size_t sent = 0;
    while (sent < data.size()) {
        PortIo io = link.port->write(std::span(data).subspan(sent));
        if (io.kind == PortIo::Kind::Done) {
            sent += io.count;
        } else if (io.kind == PortIo::Kind::Failed) {
            return fail(fmt::format("write to {} failed: {}", link.name, io.error));
        }
        if (sent < data.size() && Clock::now() > deadline)
            return fail(fmt::format("write to {} timed out: {} of {} bytes sent", link.name, sent,
                                    data.size()));
    }
    return ok();
}

Result<void> set_serial_lines(SerialLink& link, std::optional<bool> dtr, std::optional<bool> rts) {
    std::lock_guard lock(link.port_mu);
    if (rts) {
        if (auto r = link.port->set_rts(*rts); !r)
            return fail(
                fmt::format("{}: could not set RTS {}: {}", link.name, on_off(*rts), r.error()));
    }
    if (dtr) {
        if (auto r = link.port->set_dtr(*dtr); !r)
            return fail(
                fmt::format("{}: could not set DTR {}: {}", link.name, on_off(*dtr), r.error()));
    }
    return ok();
}

void close_serial_link(SerialManager& manager, uint32_t id) {
    auto removed = manager.ports.remove(id);
    if (!removed) return;
    std::shared_ptr<SerialLink> link = std::move(*removed);
    link->stop.store(true);
    drop_rts(*link);
}

std::vector<ClosedSerialPort> close_left_serial_ports(
    std::vector<std::shared_ptr<SerialLink>> links, Clock::time_point deadline, ThreadGroup& late) {
    std::vector<ClosedSerialPort> out;
    out.reserve(links.size());
    for (auto& link : links) {
        bool rts_dropped = false;
        bool at_once = false;
        for (;;) {
            if (!rts_dropped) {
                std::unique_lock lock(link->port_mu, std::try_to_lock);
                if (lock.owns_lock()) {
                    auto r = link->port->set_rts(false);
                    if (!r)
                        note(fmt::format("serial: {}: could not drop RTS on close: {}", link->name,
                                         r.error()));
                    rts_dropped = true;
                }
            }
            if (rts_dropped && link.use_count() == 1) {
                at_once = true;
                break;
            }
            if (Clock::now() > deadline) {
                // Without a thread for it, the link closes without its RTS drop.
                if (!rts_dropped)
                    (void)late.start("", [held = link] {
                        std::lock_guard lock(held->port_mu);
                        (void)held->port->set_rts(false);
                    });
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        out.push_back({link->name, at_once});
        link.reset();
    }
    return out;
}

}  // namespace corvane
