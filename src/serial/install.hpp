#pragma once

#include <string>
#include <vector>

#include "area.hpp"
#include "serial/serial_link.hpp"

namespace corvane {

void install_serial_area(Host& host);

// Empties the SerialManager (advancing its page_generation), then drops RTS
// on each port in natural order, waiting up to one second in all.
std::vector<ClosedSerialPort> close_serial_for_page_load(SerialManager& manager);

// "the serial port {}", with the still-in-use wording, in the given order.
std::vector<std::string> serial_note_items(const std::vector<ClosedSerialPort>& closed);

// At quit: stops every reader and waits for it, then closes every port.
void shut_down_serial(ManagedState& state);

// Closes every port of the SerialManager.
PageLoadCloser serial_page_load_closer();

}  // namespace corvane
