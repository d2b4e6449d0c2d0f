#pragma once
// The terminal ioctls, kept apart because the kernel's termios2 header cannot
// share a file with <termios.h>. Each returns 0 or an errno value.

#include <cstdint>

namespace corvane::tty {

// Raw 8N1, receiver on, modem lines ignored, no flow control, any baud rate.
int configure_raw(int fd, uint32_t baud_rate);

enum class Line { Rts, Dtr };
int set_line(int fd, Line line, bool level);

// TIOCEXCL / TIOCNXCL.
int set_exclusive(int fd, bool exclusive);

}  // namespace corvane::tty
