#pragma once
// An eventfd a waiting poll() watches beside its device, so that a stop
// reaches a reader at once instead of at its next time-out.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <corvane/result.hpp>
#include "core/os_error.hpp"

namespace corvane {

class WakeFd {
  public:
    static Result<WakeFd> make() {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return fail(os_error_text(errno));
        return WakeFd(fd);
    }
    WakeFd(WakeFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    WakeFd& operator=(WakeFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~WakeFd() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Makes fd() readable until drained; safe from any thread.
    void signal() const {
        const uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    void drain() const {
        uint64_t count = 0;
        (void)!::read(fd_, &count, sizeof count);
    }
    int fd() const { return fd_; }

  private:
    explicit WakeFd(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace corvane
