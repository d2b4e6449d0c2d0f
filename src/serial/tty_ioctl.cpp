#include "serial/tty_ioctl.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace corvane::tty {

int configure_raw(int fd, uint32_t baud_rate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &=
        ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    // BOTHER takes the rate as a number, so any rate the driver can make works.
    t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud_rate;
    t.c_ospeed = baud_rate;
    // Reads wait for one byte; the descriptor is non-blocking and poll gives the time-out.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

int set_line(int fd, Line line, bool level) {
    int bits = line == Line::Rts ? TIOCM_RTS : TIOCM_DTR;
    if (ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &bits) != 0) return errno;
    return 0;
}

int set_exclusive(int fd, bool exclusive) {
    if (ioctl(fd, exclusive ? TIOCEXCL : TIOCNXCL) != 0) return errno;
    return 0;
}

}  // namespace corvane::tty
