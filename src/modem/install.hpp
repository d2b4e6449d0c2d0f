#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "area.hpp"

namespace corvane {

void install_modem_area(Host& host);

// "the audio modem" / "{} audio modems"; none for none.
std::vector<std::string> modem_note_items(size_t stopped);

// Stops every running modem of the ModemRegistry.
PageLoadCloser modem_page_load_closer();

}  // namespace corvane
