#pragma once
// The page-load cleanup: when the main window starts loading one of the app's
// own pages, everything the page before it left open is closed, and the
// journal gets one note naming it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/managed_state.hpp"
#include "db/db_manager.hpp"
#include "serial/serial_link.hpp"

namespace corvane {

enum class PageLoadKind { Started, Finished };

// What areas that come later do at a page load. Start-up registers one in
// the managed state when it has any to offer; an empty member means that the
// area is not part of this build.
struct PageLoadSeams {
    // Stop the SSTV send (raise its flag, wait for its thread), playback and listening.
    std::function<void()> stop_sstv;
    // Stop the CW send (the same way) and CW listening.
    std::function<void()> stop_cw;
    // Whether the ModemRegistry is registered; asked before anything is closed.
    std::function<bool()> modems_registered;
    // Advances the registry's page_generation, stops every running modem and counts them.
    std::function<size_t()> stop_modems;
};

// What one cleanup closed, in the order the note names it.
struct PageLoadClosed {
    std::vector<ClosedDatabase> databases;  // sorted by name
    size_t tcp_connections = 0;
    size_t tcp_listeners = 0;
    std::vector<ClosedSerialPort> serial_ports;  // in natural order of their names
    size_t modems = 0;
};

// corvane://localhost, the origin the shell serves the app's pages from.
bool is_app_page(std::string_view url);

// The note's items; empty when nothing was closed.
std::vector<std::string> page_load_note_items(const PageLoadClosed& closed);

// The journal text, or nothing when nothing was closed.
std::optional<std::string> page_load_note(const PageLoadClosed& closed);

// Empties the SerialManager (advancing its page_generation), then drops RTS
// on each port in natural order, waiting up to one second in all.
std::vector<ClosedSerialPort> close_serial_for_page_load(SerialManager& manager);

// Writes the cleanup's note: journal_note with the update folder.
using PageLoadNote = std::function<void(const std::string& text)>;

// The main window's page-load handler, on the main thread. Acts only for a
// started load of an app page; blocks while it closes.
void on_page_load(const ManagedState& state, PageLoadKind kind, std::string_view url,
                  const PageLoadNote& note);

}  // namespace corvane
