/*
 * Runs each open serial link from opening to closing. open_serial_link opens the port through the
 * manager's opener, sets RTS and DTR and clones the handle. It then files the link in the
 * manager's table under the caller's page generation, and only after that starts the reader. The
 * reader thread runs serial_reader: it emits "serial-data" for each read and, when it ends,
 * removes its own table entry and emits "serial-closed". Writes, line changes and RTS drops all
 * hold the link's port_mu. Links are closed either one by id in close_serial_link, or all together
 * after a page load in close_left_serial_ports, which bounds its waits with a deadline.
 */
#include "serial/serial_link.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/os_error.hpp"
#include "core/thread_util.hpp"
#include "core/utf8.hpp"
#include "serial/wake_fd.hpp"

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
        note_caught(fmt::format("lost a \"{}\" event", name));
    }
}

// Drops RTS under the port lock; failures only go to standard error.
void drop_rts(SerialLink& link) {
    std::lock_guard lock(link.port_mu);
    auto r = link.port->set_rts(false);
    if (!r) note(fmt::format("serial: {}: could not drop RTS on close: {}", link.name, r.error()));
}

// The reader's body. It holds no share of its link, which owns the thread:
// `link` only tells its own entry apart when it removes it.
void serial_reader(std::stop_token stop, std::unique_ptr<SerialPort> clone, const SerialLink* link,
                   const std::string& name, SerialManager& manager, uint32_t id,
                   EventSink& events) {
    // Left empty when the reader ends because of a stop, so "serial-closed" carries null for a
    // requested close and text only for an unexpected end.
    std::optional<std::string> error;
    try {
        auto wake = WakeFd::make();
        if (!wake) throw std::runtime_error("could not wait for a stop: " + wake.error());
        // If the stop was already requested, std::stop_callback runs at once; either way a read
        // blocked in poll wakes with Retry and the loop sees the flag.
        std::stop_callback wake_on_stop(stop, [&wake] { wake->signal(); });
        std::array<uint8_t, 4096> buffer;
        while (!stop.stop_requested()) {
            PortIo io = clone->read(buffer, wake->fd());
            // A Retry or an empty Done just loops back to the stop check.
            if (io.kind == PortIo::Kind::Done && io.count > 0) {
                emit_quietly(
                    events, "serial-data",
                    {{"id", id}, {"data", encode_base64(std::span(buffer.data(), io.count))}});
            } else if (io.kind == PortIo::Kind::Failed) {
                if (!stop.stop_requested()) error = fmt::format("{} closed: {}", name, io.error);
                break;
            }
        }
    } catch (const std::exception& e) {
        if (!stop.stop_requested()) error = fmt::format("{} closed: {}", name, e.what());
    }
    // Let go of at the very end: when the table held the last share, the link
    // goes after "serial-closed", and this thread then finishes alone.
    auto removed =
        manager.ports.remove_if(id, [&](const auto& filed) { return filed.get() == link; });
    // Closes the reader's handle before "serial-closed" goes out; the device itself closes once
    // the link's own handle is gone too.
    clone.reset();
    emit_quietly(events, "serial-closed",
                 {{"id", id}, {"error", error ? nlohmann::json(*error) : nlohmann::json()}});
}

}  // namespace

Result<void> SerialLink::start_reader(std::unique_ptr<SerialPort> clone,
                                      std::shared_ptr<SerialManager> manager, uint32_t id,
                                      EventSink& events) {
    // The thread keeps the manager alive through a shared_ptr but holds the link only as a raw
    // pointer, so a reader never keeps its own link alive; the name is copied so the thread never
    // reads it from the link.
    return reader_.start(
        fmt::format("serial-{}-{}", id, name),
        [clone = std::move(clone), link = this, name = name, manager = std::move(manager), id,
         events = share_events(events)](std::stop_token stop) mutable {
            serial_reader(std::move(stop), std::move(clone), link, name, *manager, id, *events);
        });
}

void SerialLink::drop_rts_later() {
    // Without a thread for it, the link closes without its RTS drop.
    (void)late_rts_drop_.start("serial-rts-drop", [this](std::stop_token) {
        std::lock_guard lock(port_mu);
        (void)port->set_rts(false);
    });
}

std::vector<std::shared_ptr<SerialLink>> SerialManager::take_all_for_page_load() {
    std::vector<std::shared_ptr<SerialLink>> taken;
    // The ids are dropped; callers only need the links to close them.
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
    // DTR is passed to the opener so it can be set while opening, before the explicit set below.
    auto opened = manager->opener()(port, baud_rate, dtr);
    if (!opened)
        return fail(fmt::format("failed to open {}: {}", shown_text(port), opened.error()));
    std::unique_ptr<SerialPort> handle = std::move(opened).value();
    // RTS and DTR failures are only logged; the open still succeeds.
    if (auto r = handle->set_rts(rts); !r)
        note(fmt::format("serial: {}: could not set RTS {}: {}", port, on_off(rts), r.error()));
    if (auto r = handle->set_dtr(dtr); !r)
        note(fmt::format("serial: {}: could not set DTR {}: {}", port, on_off(dtr), r.error()));
    // Cloned before filing, so a failure here leaves nothing in the table and the handle closes on
    // return.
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
    // The page changed since generation was noted; RTS is dropped under the port lock before the
    // unfiled link, and with it the port, goes away.
    if (!filed) {
        std::lock_guard port_lock(link->port_mu);
        (void)link->port->set_rts(false);
        return std::move(filed).take_error();
    }
    const uint32_t id = *filed;
    auto started = link->start_reader(std::move(clone), manager, id, events);
    // The id was already filed, so it is removed again; the reader never ran and cannot remove it.
    if (!started) {
        manager->ports.remove(id);
        return fail(fmt::format("failed to open {}: could not start its reader: {}", port,
                                started.error()));
    }
    return id;
}

Result<void> write_serial_link(SerialLink& link, const Bytes& data) {
    // Sending takes 10 bits per byte, so 1000 bytes at 9600 baud allow 1000*10000/9600 = 1041 ms
    // plus 2 s, i.e. 3041 ms; a baud rate of 0 counts as 1.
    const auto start = Clock::now();
    if (data.empty()) return ok();
    const uint64_t baud = link.baud_rate == 0 ? 1 : link.baud_rate;
    const auto allowed =
        std::chrono::milliseconds(data.size() * 10000 / baud) + std::chrono::seconds(2);
    const auto deadline = start + allowed;

    // Held for the whole loop, so no other write or line change can interleave; each attempt waits
    // at most 100 ms in the port.
    std::lock_guard lock(link.port_mu);
    size_t sent = 0;
    while (sent < data.size()) {
        PortIo io = link.port->write(std::span(data).subspan(sent));
        if (io.kind == PortIo::Kind::Done) {
            sent += io.count;
        } else if (io.kind == PortIo::Kind::Failed) {
            return fail(fmt::format("write to {} failed: {}", link.name, io.error));
        }
        // The deadline is checked only after an attempt, so data that finishes sending past the
        // deadline still counts as a success.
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
    // The stop is requested first, so the reader's own remove_if later finds nothing; drop_rts
    // then waits for any write in progress to release the port lock.
    link->stop();
    drop_rts(*link);
    // The reader ends within one read time-out; with the last share gone here,
    // the link joins it before the port closes.
}

std::vector<ClosedSerialPort> close_left_serial_ports(
    std::vector<std::shared_ptr<SerialLink>> links, Clock::time_point deadline) {
    std::vector<ClosedSerialPort> out;
    out.reserve(links.size());
    for (auto& link : links) {
        // A write in progress holds the port lock; the deadline bounds the wait for it.
        std::unique_lock lock(link->port_mu, deadline);
        bool at_once = false;
        if (lock.owns_lock()) {
            auto r = link->port->set_rts(false);
            if (!r)
                note(fmt::format("serial: {}: could not drop RTS on close: {}", link->name,
                                 r.error()));
            lock.unlock();
            // Nobody else holds it once its reader has let go and no command has it.
            at_once = link->wait_reader(deadline) && link.use_count() == 1;
        } else {
            // The lock was still busy at the deadline, so the link's own thread drops RTS once the
            // lock is free.
            link->drop_rts_later();
        }
        out.push_back({link->name, at_once});
        // When this was the last share, the link is destroyed here and joins its threads before
        // the port closes.
        link.reset();
    }
    return out;
}

}  // namespace corvane
