/*
 * Installs the serial area: its commands, a SerialManager created at the Register start stage, a
 * page-load closer and a shutdown step. Page load and shutdown both empty the manager, order the
 * links by natural name, and pass them to close_left_serial_ports with a one-second deadline. Page
 * load stops each link first and turns the closed ports into note items; shutdown joins each
 * reader first.
 */
#include "serial/install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "serial/commands.hpp"
#include "serial/names.hpp"

namespace corvane {

namespace {

// Empties the manager (advancing its generation); the links in the natural order of their names.
std::vector<std::shared_ptr<SerialLink>> take_in_name_order(SerialManager& manager) {
    // Leaves the manager empty; the links come back in the manager's own order.
    auto links = manager.take_all_for_page_load();
    std::vector<std::pair<NaturalKey, std::shared_ptr<SerialLink>>> keyed;
    keyed.reserve(links.size());
    for (auto& link : links)
        keyed.emplace_back(natural_key(link->name), std::move(link));
    // Stable, so equal keys keep the order they were taken in. Example: COM2 sorts before COM10,
    // because the trailing numbers compare as integers.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    links.clear();
    for (auto& [key, link] : keyed)
        links.push_back(std::move(link));
    return links;
}

std::chrono::steady_clock::time_point one_second_from_now() {
    // Computed once per close, so every port shares the one-second deadline.
    return std::chrono::steady_clock::now() + std::chrono::seconds(1);
}

}  // namespace

std::vector<ClosedSerialPort> close_serial_for_page_load(SerialManager& manager) {
    auto links = take_in_name_order(manager);
    // Every link is stopped before any port is closed.
    for (auto& link : links)
        link->stop();
    return close_left_serial_ports(std::move(links), one_second_from_now());
}

std::vector<std::string> serial_note_items(const std::vector<ClosedSerialPort>& closed) {
    std::vector<std::string> items;
    for (const auto& port : closed)
        items.push_back(port.closed_at_once
                            ? fmt::format("the serial port {}", port.name)
                            : fmt::format("the serial port {} (something was still using it, so "
                                          "it may not open again at once)",
                                          port.name));
    return items;
}

void shut_down_serial(ManagedState& state) {
    auto manager = state.get<SerialManager>();
    // Nothing to do when no manager was registered.
    if (!manager) return;
    // Every reader ends, then every port closes as at a page load (RTS dropped).
    auto links = take_in_name_order(*manager);
    for (auto& link : links)
        link->join_reader();
    close_left_serial_ports(std::move(links), one_second_from_now());
}

PageLoadCloser serial_page_load_closer() {
    return links_closer<SerialManager>(
        [](SerialManager& m) { return serial_note_items(close_serial_for_page_load(m)); });
}

void install_serial_area(Host& host) {
    host.add_commands([](Router& router) { register_serial_commands(router); });
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        c.state.manage(std::make_shared<SerialManager>());
        return ok();
    });
    host.add_page_load_closer(serial_page_load_closer());
    host.add_shutdown_step(shut_down_serial);
}

}  // namespace corvane
