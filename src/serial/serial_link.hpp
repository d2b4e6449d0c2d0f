#pragma once
// Open serial links: the SerialManager's registry, the reader threads that
// forward what arrives as "serial-data", and the operations behind the
// serial commands and the page-load cleanup.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "core/base64.hpp"
#include "core/event_sink.hpp"
#include "core/link_table.hpp"
#include "core/worker.hpp"
#include "serial/serial_port.hpp"

namespace corvane {

class SerialManager;

// One open port: the handle behind its port lock, and the reader thread that
// reads a clone of it. The last holder of the link stops and joins the reader
// (and a late RTS drop) before the port closes.
class SerialLink {
  public:
    SerialLink(std::string name, std::unique_ptr<SerialPort> port, uint32_t baud_rate)
        : name(std::move(name)), baud_rate(baud_rate), port(std::move(port)) {}

    const std::string name;  // the `port` argument, unchanged
    const uint32_t baud_rate;
    std::timed_mutex port_mu;  // held for a whole write, a line change or an RTS drop
    const std::unique_ptr<SerialPort> port;

    // Starts the reader "serial-{id}-{name}" on `clone`: it forwards what
    // arrives and, at its end, removes `id` from `manager` when it still
    // names this link and emits "serial-closed".
    Result<void> start_reader(std::unique_ptr<SerialPort> clone,
                              std::shared_ptr<SerialManager> manager, uint32_t id,
                              EventSink& events);

    // The stop flag: it wakes the reader at once.
    void stop() { reader_.request_stop(); }
    bool stopped() const { return reader_.stop_requested(); }

    // Waits for the reader's end until `deadline`; true once it ended.
    bool wait_reader(std::chrono::steady_clock::time_point deadline) const {
        return reader_.wait_ended(deadline);
    }

    // Stops the reader and waits for its end.
    void join_reader() { reader_.stop(); }

    // Drops RTS on a thread of the link's own once the port lock is free.
    void drop_rts_later();

  private:
    Worker late_rts_drop_;
    Worker reader_;  // last: stopped and joined first
};

class SerialManager {
  public:
    explicit SerialManager(SerialOpener opener = open_tty_port) : opener_(std::move(opener)) {}

    const SerialOpener& opener() const { return opener_; }

    // The open links by id; its lock is never held while a port lock is taken.
    LinkTable<std::shared_ptr<SerialLink>> ports;

    // Page load: advances the ports' generation and empties them in one step.
    std::vector<std::shared_ptr<SerialLink>> take_all_for_page_load();

  private:
    SerialOpener opener_;
};

Result<std::shared_ptr<SerialLink>> find_serial_link(SerialManager& manager, uint32_t id);

// The blocking part of serial_open: opens, files the link unless the page
// changed since `generation` was noted, and starts its reader. Gives the id.
Result<uint32_t> open_serial_link(const std::shared_ptr<SerialManager>& manager, EventSink& events,
                                  const std::string& port, uint32_t baud_rate, bool dtr, bool rts,
                                  uint64_t generation);

// Writes every byte or fails; the deadline is len × 10000 / baud ms plus 2 s.
Result<void> write_serial_link(SerialLink& link, const Bytes& data);

// Sets RTS, then DTR, each only when given; a failed RTS leaves DTR alone.
Result<void> set_serial_lines(SerialLink& link, std::optional<bool> dtr, std::optional<bool> rts);

// Removes the id, stops its reader and drops RTS; an id not open does nothing.
void close_serial_link(SerialManager& manager, uint32_t id);

struct ClosedSerialPort {
    std::string name;
    bool closed_at_once = false;  // nobody else held the link once RTS was dropped
};

// For the page-load cleanup: links already ordered and told to stop. A port
// still held at the deadline gets its RTS dropped later, on a thread of its link.
std::vector<ClosedSerialPort> close_left_serial_ports(
    std::vector<std::shared_ptr<SerialLink>> links, std::chrono::steady_clock::time_point deadline);

}  // namespace corvane
