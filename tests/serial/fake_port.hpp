#pragma once
// A stand-in serial device: records line changes, feeds reads from a queue,
// and can hold a write until released (a stuck writer).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "serial/serial_port.hpp"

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

    PortIo read(std::span<uint8_t> buffer) override {
        std::unique_lock lock(d_->mu);
        if (!d_->endless.empty()) {
            std::copy(d_->endless.begin(), d_->endless.end(), buffer.begin());
            return PortIo::done(d_->endless.size());
        }
        d_->cv.wait_for(lock, std::chrono::milliseconds(20),
                        [&] { return !d_->incoming.empty() || !d_->read_error.empty(); });
        if (!d_->read_error.empty()) return PortIo::failed(d_->read_error);
        if (d_->incoming.empty()) return PortIo::retry();
        auto bytes = std::move(d_->incoming.front());
        d_->incoming.pop_front();
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        return PortIo::done(bytes.size());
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
