#pragma once
// A scripted receiver: reads are fed from queues of transfers, writes are
// logged and may queue answers, and a read waits until data, a failure or a
// cancel comes, as it waits on the real device.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "garmin/protocol.hpp"
#include "garmin/transport.hpp"

namespace corvane::garmin::testing {

struct FakeGarmin {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Bytes> interrupt;  // one entry per transfer
    std::deque<Bytes> bulk;
    std::vector<Bytes> writes;
    std::string read_error;   // when set, every read fails with it (an unplugged device)
    std::string write_error;  // when set, every write fails with it
    Result<uint32_t> size = uint32_t{64};
    bool ignore_cancel = false;  // a cancelled read stays stuck while this is set
    int waiting_reads = 0;
    int open_handles = 0;
    // Called under the lock for every write, with the bytes written.
    std::function<void(FakeGarmin&, const Bytes&)> on_write;

    // Queues a packet as the device sends it on the interrupt pipe: 64-byte
    // transfers, and a zero-length one after a full last piece.
    void send_interrupt(const Bytes& bytes) { queue(interrupt, bytes, 64); }
    // Announces bulk data on the interrupt pipe and queues it on the bulk pipe.
    void send_bulk(const Bytes& bytes) {
        queue(bulk, bytes, 4096);
        queue(interrupt, garmin_packet(kUsbLayer, kDataAvailable), 64);
    }

    void push(std::function<void(FakeGarmin&)> fn) {
        {
            std::lock_guard lock(mu);
            fn(*this);
        }
        cv.notify_all();
    }

    std::vector<Bytes> written() {
        std::lock_guard lock(mu);
        return writes;
    }

    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return pred(*this); });
    }

    void queue(std::deque<Bytes>& q, const Bytes& bytes, size_t piece) {
        for (size_t at = 0; at < bytes.size(); at += piece)
            q.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + piece));
        if (bytes.empty() || bytes.size() % piece == 0) q.emplace_back();
    }
};

// Acknowledges every start request, as a receiver that is switched on does.
inline void answer_start(FakeGarmin& d, const Bytes& bytes) {
    auto p = parse_garmin_packets(bytes);
    if (!p.empty() && p[0].type == kUsbLayer && p[0].id == kStartRequest)
        d.send_interrupt(garmin_packet(kUsbLayer, kStartAck));
}

class FakeTransport : public GarminTransport {
  public:
    explicit FakeTransport(std::shared_ptr<FakeGarmin> d) : d_(std::move(d)) {
        std::lock_guard lock(d_->mu);
        ++d_->open_handles;
    }
    ~FakeTransport() override {
        {
            std::lock_guard lock(d_->mu);
            --d_->open_handles;
        }
        d_->cv.notify_all();
    }

    Result<uint32_t> packet_size() override {
        std::lock_guard lock(d_->mu);
        return d_->size;
    }
    Result<size_t> read_interrupt(std::span<uint8_t> buffer) override {
        return read(d_->interrupt, buffer);
    }
    Result<size_t> read_bulk(std::span<uint8_t> buffer) override { return read(d_->bulk, buffer); }
    Result<void> write(std::span<const uint8_t> bytes) override {
        {
            std::lock_guard lock(d_->mu);
            if (!d_->write_error.empty()) return fail(d_->write_error);
            d_->writes.emplace_back(bytes.begin(), bytes.end());
            if (d_->on_write) d_->on_write(*d_, d_->writes.back());
        }
        d_->cv.notify_all();
        return ok();
    }
    void cancel() override {
        {
            std::lock_guard lock(d_->mu);
            cancelled_ = true;
        }
        d_->cv.notify_all();
    }

  private:
    Result<size_t> read(std::deque<Bytes>& q, std::span<uint8_t> buffer) {
        std::unique_lock lock(d_->mu);
        ++d_->waiting_reads;
        d_->cv.notify_all();
        d_->cv.wait(lock, [&] {
            if (cancelled_) return !d_->ignore_cancel;
            return !d_->read_error.empty() || !q.empty();
        });
        --d_->waiting_reads;
        if (cancelled_) return fail("Operation canceled (os error 125)");
        if (!d_->read_error.empty()) return fail(d_->read_error);
        Bytes piece = std::move(q.front());
        q.pop_front();
        const size_t n = std::min(piece.size(), buffer.size());
        std::copy_n(piece.begin(), n, buffer.begin());
        return n;
    }

    std::shared_ptr<FakeGarmin> d_;
    bool cancelled_ = false;
};

class FakeBus : public GarminBus {
  public:
    // Adds a receiver at `path` and gives its script.
    std::shared_ptr<FakeGarmin> plug(std::string path, std::optional<std::string> name) {
        auto d = std::make_shared<FakeGarmin>();
        std::lock_guard lock(mu_);
        devices_.push_back({std::move(path), std::move(name)});
        by_path_[devices_.back().path] = d;
        return d;
    }
    void set_open_error(std::string e) {
        std::lock_guard lock(mu_);
        open_error_ = std::move(e);
    }

    std::vector<GarminDevice> list() override {
        std::lock_guard lock(mu_);
        return devices_;
    }
    Result<std::unique_ptr<GarminTransport>> open(const std::string& path) override {
        std::lock_guard lock(mu_);
        if (!open_error_.empty()) return fail(open_error_);
        return std::unique_ptr<GarminTransport>(std::make_unique<FakeTransport>(by_path_.at(path)));
    }

  private:
    std::mutex mu_;
    std::vector<GarminDevice> devices_;
    std::map<std::string, std::shared_ptr<FakeGarmin>> by_path_;
    std::string open_error_;
};

}  // namespace corvane::garmin::testing
