#pragma once
// A stand-in serial device: records line changes, feeds reads from a queue,
// and can hold a write until released (a stuck writer).

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "serial/serial_port.hpp"
#include "serial/wake_fd.hpp"

namespace corvane::serial_testing {

struct FakeDevice {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> log;  // "rts on", "dtr off", ...
    std::deque<std::vector<uint8_t>> incoming;
    std::vector<uint8_t> endless;  // when set, every read gives these bytes at once
    std::string read_error;        // when set, the next read fails with it
    std::string rts_error;         // when set, setting RTS fails with it
    bool hold_writes = false;
    bool writing = false;
    // Readable while something may have arrived: a read waits on it and the
    // stop's wake, and on nothing else, as a real port does.
    WakeFd arrived = std::move(WakeFd::make().value());

    // After changing `incoming`, `endless` or `read_error`.
    void notify() {
        cv.notify_all();
        arrived.signal();
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mu);
        return log;
    }
    void release_writes() {
        {
            std::lock_guard lock(mu);
            hold_writes = false;
        }
        cv.notify_all();
    }
    bool wait_writing(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return writing; });
    }
};

class FakePort : public SerialPort {
  public:
    explicit FakePort(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {}

    PortIo read(std::span<uint8_t> buffer, int wake_fd) override {
        for (;;) {
            {
                std::lock_guard lock(d_->mu);
                if (!d_->endless.empty()) {
                    std::copy(d_->endless.begin(), d_->endless.end(), buffer.begin());
                    return PortIo::done(d_->endless.size());
                }
                if (!d_->read_error.empty()) return PortIo::failed(d_->read_error);
                if (!d_->incoming.empty()) {
                    auto bytes = std::move(d_->incoming.front());
                    d_->incoming.pop_front();
                    std::copy(bytes.begin(), bytes.end(), buffer.begin());
                    return PortIo::done(bytes.size());
                }
            }
            struct pollfd p[2] = {{d_->arrived.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(p, 2, -1) > 0 && p[1].revents != 0) return PortIo::retry();
            d_->arrived.drain();
        }
    }
    PortIo write(std::span<const uint8_t> bytes) override {
        std::unique_lock lock(d_->mu);
        d_->writing = true;
        d_->cv.notify_all();
        d_->cv.wait(lock, [&] { return !d_->hold_writes; });
        d_->writing = false;
        return PortIo::done(bytes.size());
    }
    Result<void> set_rts(bool level) override {
        std::lock_guard lock(d_->mu);
        if (!d_->rts_error.empty()) return fail(d_->rts_error);
        d_->log.push_back(level ? "rts on" : "rts off");
        return ok();
    }
    Result<void> set_dtr(bool level) override {
        std::lock_guard lock(d_->mu);
        d_->log.push_back(level ? "dtr on" : "dtr off");
        return ok();
    }
    Result<std::unique_ptr<SerialPort>> try_clone() override {
        return std::unique_ptr<SerialPort>(std::make_unique<FakePort>(d_));
    }

  private:
    std::shared_ptr<FakeDevice> d_;
};

// Devices by name; opening a name not in the map fails like a missing file.
struct FakeDevices {
    std::map<std::string, std::shared_ptr<FakeDevice>> by_name;

    std::shared_ptr<FakeDevice> add(const std::string& name) {
        return by_name[name] = std::make_shared<FakeDevice>();
    }
    SerialOpener opener() {
        return [this](const std::string& name, uint32_t,
                      bool dtr) -> Result<std::unique_ptr<SerialPort>> {
            auto it = by_name.find(name);
            if (it == by_name.end()) return fail("No such file or directory (os error 2)");
            {
                std::lock_guard lock(it->second->mu);
                it->second->log.push_back(dtr ? "open dtr on" : "open dtr off");
            }
            return std::unique_ptr<SerialPort>(std::make_unique<FakePort>(it->second));
        };
    }
};

}  // namespace corvane::serial_testing
