// The serial port on a Linux terminal device.

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

#include "core/os_error.hpp"
#include "serial/port_list.hpp"
#include "serial/serial_port.hpp"
#include "serial/tty_ioctl.hpp"

namespace corvane {
namespace {

constexpr int kTimeoutMs = 100;
constexpr const char* kHungUp = "the device hung up";
constexpr const char* kConsole = "not a serial port (a console or terminal device)";

// Unix98 pty slaves have no sysfs entry; their majors are fixed by the kernel.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

bool in_tty_subsystem(const struct stat& st, const std::string& path) {
    if (!S_ISCHR(st.st_mode)) return false;
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    const std::string link = fmt::format("/sys/dev/char/{}:{}/subsystem", maj, min);
    char target[512];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string_view t(target, static_cast<size_t>(n));
        const size_t slash = t.rfind('/');
        return t.substr(slash == std::string_view::npos ? 0 : slash + 1) == "tty";
    }
    struct statfs fs {};
    return maj >= kPtySlaveMajorFirst && maj <= kPtySlaveMajorLast &&
           statfs(path.c_str(), &fs) == 0 && fs.f_type == DEVPTS_SUPER_MAGIC;
}

// The kernel's encoding of a device number in /proc/<pid>/stat.
unsigned long stat_tty_number(dev_t d) {
    const unsigned long maj = major(d), min = minor(d);
    return (min & 0xff) | (maj << 8) | ((min & ~0xffUL) << 12);
}

// True when some process has the terminal as its controlling terminal: the
// pseudo-terminal of a shell or a terminal program, not a serial line.
bool controls_a_session(dev_t d) {
    const unsigned long wanted = stat_tty_number(d);
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // "pid (comm) state ppid pgrp session tty_nr ...": comm may hold anything.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0;
        unsigned long tty = 0;
        if (rest >> state >> ppid >> pgrp >> session >> tty && tty == wanted) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Ports the list shows, and pseudo-terminals no session uses (a serial
// line's stand-in, such as a socat pair); never a console, /dev/tty, /dev/ptmx
// or another terminal's pseudo-terminal.
Result<void> check_serial_use(const std::string& path, const struct stat& st) {
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    // /dev/tty, /dev/console, /dev/ptmx and the virtual consoles by number,
    // and by name where a container binds a pseudo-terminal over one.
    const bool console = (maj == 5 && min <= 2) || (maj == 4 && min < 64) ||
                         path == "/dev/console" || path == "/dev/tty" || path == "/dev/ptmx";
    if (console) return fail(kConsole);
    switch (tty_listing(st.st_rdev)) {
        case TtyListing::Listed:
            return ok();
        case TtyListing::NotListed:
            return fail(kConsole);
        case TtyListing::Unknown:
            break;
    }
    if (controls_a_session(st.st_rdev))
        return fail("not a serial port (the pseudo-terminal of a terminal session)");
    return ok();
}

// The open descriptor, shared by a port and its clones; the last one closes it.
struct TtyDevice {
    explicit TtyDevice(int fd) : fd(fd) {}
    TtyDevice(const TtyDevice&) = delete;
    TtyDevice& operator=(const TtyDevice&) = delete;
    int fd;
    bool exclusive = false;
    ~TtyDevice() {
        // A pty's terminal outlives our descriptor; leave it openable for others.
        if (exclusive) tty::set_exclusive(fd, false);
        ::close(fd);
    }
};

class TtyPort : public SerialPort {
  public:
    explicit TtyPort(std::shared_ptr<TtyDevice> device) : device_(std::move(device)) {}

    PortIo read(std::span<uint8_t> buffer, int wake_fd) override {
        struct pollfd p[2] = {{device_->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) return PortIo::retry();
        const short ready = p[0].revents;
        if (ready == 0) return PortIo::retry();
        const ssize_t n = ::read(device_->fd, buffer.data(), buffer.size());
        if (n > 0) return PortIo::done(static_cast<size_t>(n));
        // With VMIN 1 on a non-blocking descriptor, 0 bytes means the line hung up.
        if (n == 0) return PortIo::failed(kHungUp);
        return after_error(ready);
    }

    PortIo write(std::span<const uint8_t> bytes) override {
        if (bytes.empty()) return PortIo::done(0);
        const short ready = wait_for(POLLOUT);
        if (ready == 0) return PortIo::retry();
        const ssize_t n = ::write(device_->fd, bytes.data(), bytes.size());
        if (n >= 0) return PortIo::done(static_cast<size_t>(n));
        return after_error(ready);
    }

    Result<void> set_rts(bool level) override { return line(tty::Line::Rts, level); }
    Result<void> set_dtr(bool level) override { return line(tty::Line::Dtr, level); }

    Result<std::unique_ptr<SerialPort>> try_clone() override {
        return std::unique_ptr<SerialPort>(std::make_unique<TtyPort>(device_));
    }

  private:
    // The poll events seen within the write time-out; 0 when none (or interrupted).
    short wait_for(short events) {
        struct pollfd p {
            device_->fd, events, 0
        };
        const int r = ::poll(&p, 1, kTimeoutMs);
        if (r <= 0) return 0;
        return p.revents;
    }

    static PortIo after_error(short revents) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            // A hung-up line keeps polling ready: end instead of spinning.
            if (revents & (POLLHUP | POLLERR | POLLNVAL)) return PortIo::failed(kHungUp);
            return PortIo::retry();
        }
        return PortIo::failed(os_error_text(err));
    }

    Result<void> line(tty::Line which, bool level) {
        if (int err = tty::set_line(device_->fd, which, level)) return fail(os_error_text(err));
        return ok();
    }

    std::shared_ptr<TtyDevice> device_;
};

}  // namespace

Result<std::unique_ptr<SerialPort>> open_tty_port(const std::string& path, uint32_t baud_rate,
                                                  bool dtr) {
    if (path.find('\0') != std::string::npos) return fail("the name holds a NUL character");
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return fail(last_os_error());
    if (!in_tty_subsystem(before, path))
        return fail("not a serial port (only terminal devices are opened)");
    CORVANE_TRY_VOID(check_serial_use(path, before));

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    auto device = std::make_shared<TtyDevice>(fd);

    // The node may have been swapped between the check and the open.
    struct stat after {};
    if (::fstat(fd, &after) != 0) return fail(last_os_error());
    if (!S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev)
        return fail("not a serial port (only terminal devices are opened)");

    // TIOCEXCL does not bind a privileged process; the lock binds every opener of ours.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(os_error_text(errno == EWOULDBLOCK ? EBUSY : errno));
    if (int err = tty::set_exclusive(fd, true)) return fail(os_error_text(err));
    device->exclusive = true;
    if (int err = tty::configure_raw(fd, baud_rate)) return fail(os_error_text(err));
    tty::set_line(fd, tty::Line::Dtr, dtr);
    return std::unique_ptr<SerialPort>(std::make_unique<TtyPort>(std::move(device)));
}

}  // namespace corvane
