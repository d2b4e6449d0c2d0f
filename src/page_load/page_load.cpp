#include "page_load/page_load.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "serial/names.hpp"
#include "tcp/tcp_manager.hpp"

namespace corvane {
namespace {

std::string counted(size_t n, const char* one, const char* many) {
    return n == 1 ? std::string(one) : fmt::format("{} {}", n, many);
}

}  // namespace

bool is_app_page(std::string_view url) {
    constexpr std::string_view kOrigin = "corvane://localhost";
    if (url.substr(0, kOrigin.size()) != kOrigin) return false;
    const auto rest = url.substr(kOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::vector<std::string> page_load_note_items(const PageLoadClosed& c) {
    std::vector<std::string> items;
    for (const auto& db : c.databases)
        items.push_back(db.rolled_back
                            ? fmt::format("the database {} (in a transaction that page never "
                                          "finished, which was rolled back)",
                                          db.name)
                            : fmt::format("the database {}", db.name));
    if (c.tcp_connections > 0)
        items.push_back(counted(c.tcp_connections, "1 TCP socket", "TCP sockets"));
    if (c.tcp_listeners > 0)
        items.push_back(counted(c.tcp_listeners, "1 listening port", "listening ports"));
    for (const auto& port : c.serial_ports)
        items.push_back(port.closed_at_once
                            ? fmt::format("the serial port {}", port.name)
                            : fmt::format("the serial port {} (something was still using it, so "
                                          "it may not open again at once)",
                                          port.name));
    if (c.modems > 0) items.push_back(counted(c.modems, "the audio modem", "audio modems"));
    return items;
}

std::optional<std::string> page_load_note(const PageLoadClosed& closed) {
    const auto items = page_load_note_items(closed);
    if (items.empty()) return std::nullopt;
    return fmt::format("the window loaded a page: closed what the page before it left open: {}",
                       fmt::join(items, ", "));
}

std::vector<ClosedSerialPort> close_serial_for_page_load(SerialManager& manager) {
    auto links = manager.take_all_for_page_load();
    std::vector<std::pair<NaturalKey, std::shared_ptr<SerialLink>>> keyed;
    keyed.reserve(links.size());
    for (auto& link : links)
        keyed.emplace_back(natural_key(link->name), std::move(link));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    links.clear();
    for (auto& [key, link] : keyed)
        links.push_back(std::move(link));
    for (auto& link : links)
        link->stop.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return close_left_serial_ports(std::move(links), deadline);
}

void on_page_load(const ManagedState& state, PageLoadKind kind, std::string_view url,
                  const PageLoadNote& note) {
    if (kind != PageLoadKind::Started || !is_app_page(url)) return;

    const auto seams = state.get<PageLoadSeams>();
    if (seams && seams->stop_sstv) seams->stop_sstv();
    if (seams && seams->stop_cw) seams->stop_cw();

    const auto db = state.get<DbManager>();
    const auto tcp = state.get<TcpManager>();
    const auto serial = state.get<SerialManager>();
    // Until the modem area exists there is no registry to wait for.
    const bool modems = !(seams && seams->modems_registered) || seams->modems_registered();
    if (!db || !tcp || !serial || !modems) return;

    PageLoadClosed closed;
    closed.databases = db->close_all();
    const auto sockets = close_tcp_for_page_load(*tcp);
    closed.tcp_connections = sockets.connections;
    closed.tcp_listeners = sockets.listeners;
    closed.serial_ports = close_serial_for_page_load(*serial);
    if (seams && seams->stop_modems) closed.modems = seams->stop_modems();

    if (auto text = page_load_note(closed); text && note) note(*text);
}

}  // namespace corvane
