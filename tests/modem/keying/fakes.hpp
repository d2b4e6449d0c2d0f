/*
 * Test doubles for the keying layer. FakeLine records each set call, and its own destruction, in a
 * shared LineLog along with the calling thread. It answers each set from the log's failure
 * settings, so a test can still read what happened after the line is gone. FakeHidSource lists
 * only plugged FakeHid entries and opens them into channels that record each successful buffer as
 * hex text on the FakeHid. Every channel call locks the source's mutex, so plugging or failure
 * flags changed between calls take effect on the next write. Notes collects keying notes from any
 * thread.
 */
#pragma once
// Stand-ins for the keying devices: a PttLine that records what it was told
// (and by which thread), and HID devices that can be unplugged.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modem/keying/keying.hpp"

namespace corvane::keying_testing {

// The test and its FakeLine share this through a shared_ptr, so it outlives the line and still
// shows the "released" entry. ops and threads grow in step, one entry each, under mu.
struct LineLog {
    std::mutex mu;
    std::vector<std::string> ops;          // "on", "off", "released"
    std::vector<std::thread::id> threads;  // the caller per op
    // Consumed front first, one per set call, and only while fail_always is false. fail_always
    // makes every set fail with always_text and leaves this queue untouched.
    std::deque<std::string> failures;      // the next `set` calls fail with these
    bool fail_always = false;
    std::string always_text = "the line is gone";

    // Returns a copy taken under the lock, so a caller can compare it while other threads keep
    // appending.
    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return ops;
    }
};

class FakeLine : public PttLine {
  public:
    explicit FakeLine(std::shared_ptr<LineLog> log) : log_(std::move(log)) {}
    // Records the release as the last op, on whichever thread drops the final owner of the line.
    ~FakeLine() override {
        std::lock_guard lock(log_->mu);
        log_->ops.push_back("released");
        log_->threads.push_back(std::this_thread::get_id());
    }
    // The op is recorded before failure is decided, so a failed set still counts as an attempt.
    // For example, two queued failures make the first two sets fail and the third succeed.
    Result<void> set(bool on) override {
        std::lock_guard lock(log_->mu);
        log_->ops.push_back(on ? "on" : "off");
        log_->threads.push_back(std::this_thread::get_id());
        if (log_->fail_always) return fail(log_->always_text);
        if (!log_->failures.empty()) {
            auto text = log_->failures.front();
            log_->failures.pop_front();
            return fail(text);
        }
        return ok();
    }

  private:
    std::shared_ptr<LineLog> log_;
};

struct Notes {
    std::mutex mu;
    std::vector<std::string> texts;
    // The lambda captures this, so the Notes must outlive every holder of the sink.
    KeyingNote sink() {
        return [this](const std::string& t) {
            std::lock_guard lock(mu);
            texts.push_back(t);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return texts;
    }
};

// One plugged-in HID device as the fake sees it: what its writes and
// set-output-report requests do, and every buffer it was given.
struct FakeHid {
    HidDevice info;
    bool plugged = true;
    bool writes_fail = false;
    bool set_output_fails = false;
    std::optional<Cm108OpenFailure> open_failure;
    std::vector<std::string> sent;  // "write 00 00 04 04 00" / "set 00 ..."
};

// Lowercase two-digit hex with one space between bytes: {0, 4, 255} gives "00 04 ff". Empty input
// gives an empty string.
inline std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        const char* digits = "0123456789abcdef";
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class FakeHidSource : public HidSource {
  public:
    std::mutex mu;
    std::vector<std::shared_ptr<FakeHid>> devices;
    std::string list_error;  // when set, listing fails with it

    std::shared_ptr<FakeHid> add(std::string path, uint16_t vendor, uint16_t product,
                                 std::string name, size_t report_length = 5) {
        auto d = std::make_shared<FakeHid>();
        d->info.path = std::move(path);
        d->info.vendor_id = vendor;
        d->info.product_id = product;
        d->info.name = std::move(name);
        d->info.output_report_length = report_length;
        d->info.accessible = true;
        std::lock_guard lock(mu);
        devices.push_back(d);
        return d;
    }

    // Fails with a fixed prefix when list_error is non-empty. Otherwise it returns copies of the
    // plugged devices' info in the order they were added.
    Result<std::vector<HidDevice>> list() override {
        std::lock_guard lock(mu);
        if (!list_error.empty()) return fail("could not list HID devices: " + list_error);
        std::vector<HidDevice> out;
        for (const auto& d : devices)
            if (d->plugged) out.push_back(d->info);
        return out;
    }

    // Matches by path among plugged devices only, so an unplugged device opens as missing. The
    // first match wins, and its open_failure, if set, is returned instead of a handle.
    Cm108Opened open(const HidDevice& device) override {
        std::lock_guard lock(mu);
        for (const auto& d : devices) {
            if (!d->plugged || d->info.path != device.path) continue;
            if (d->open_failure) return *d->open_failure;
            return Cm108Handle{std::make_unique<Channel>(this, d), d->info.output_report_length,
                               false};
        }
        return Cm108OpenFailure{Cm108OpenFailure::Kind::Other,
                                "No such file or directory (os error 2)"};
    }

  private:
    class Channel : public HidChannel {
      public:
        Channel(FakeHidSource* source, std::shared_ptr<FakeHid> d)
            : source_(source), d_(std::move(d)) {}
        Result<void> write(std::span<const uint8_t> report) override {
            return take("write", report, d_->writes_fail);
        }
        Result<void> set_output_report(std::span<const uint8_t> report) override {
            return take("set", report, d_->set_output_fails);
        }

      private:
        // Unplugged is checked before the failure flag, so an unplugged device reports "no such
        // device" even when its writes are set to fail. Only successful buffers are appended to
        // sent.
        Result<void> take(const char* how, std::span<const uint8_t> report, bool fails) {
            std::lock_guard lock(source_->mu);
            if (!d_->plugged) return fail("No such device (os error 19)");
            if (fails) return fail("Broken pipe (os error 32)");
            d_->sent.push_back(std::string(how) + " " + hex(report));
            return ok();
        }
        // Raw pointer back to the source for its mutex, so the source must outlive each channel.
        FakeHidSource* source_;
        std::shared_ptr<FakeHid> d_;
    };
};

}  // namespace corvane::keying_testing
