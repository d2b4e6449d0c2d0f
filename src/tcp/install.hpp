#pragma once

#include <string>
#include <vector>

#include "area.hpp"
#include "tcp/tcp_manager.hpp"

namespace corvane {

void install_tcp_area(Host& host);

// "1 TCP socket" / "{} TCP sockets", then "1 listening port" / "{} listening ports".
std::vector<std::string> tcp_note_items(const TcpPageLoadClosed& closed);

// Closes every connection and listener of the TcpManager.
PageLoadCloser tcp_page_load_closer();

}  // namespace corvane
