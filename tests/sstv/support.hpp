/*
 * Shared helpers for the SSTV and CW tests: the fixture mode tables as text, parsed or looked up
 * by name, a fixed test picture, and sample buffers built by appending encoded pictures, Morse and
 * silence. Recorded wraps a RecordingEventSink and notes, beside each event, the test clock time
 * held in now.
 */
#pragma once
// Shared by the SSTV and CW host tests: generated audio, a temporary app
// folder, and an event sink that keeps what the page would see.

#include <gtest/gtest.h>

#include <corvane/cw/morse.hpp>
#include <corvane/sstv/encoder.hpp>
#include <corvane/sstv/mode.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/recording_event_sink.hpp"
#include "sstv/events.hpp"
#include "temp_dir.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

inline std::string mode_tables() {
    std::ifstream in(SSTV_FIXTURE_DIR "/modes.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parses all the fixture tables, while mode below looks one up by name in the raw text instead.
inline std::vector<sstv::SstvMode> modes() {
    return sstv::parse_mode_tables(mode_tables()).value();
}

inline sstv::SstvMode mode(const std::string& name) {
    return sstv::find_mode(mode_tables(), name).value();
}

// Red ramps 0..255 across x, green ramps down y, and blue alternates 40 and 220 over a 4x4 grid of
// blocks. At width 16, x=8 gives red 255*8/15=136. The block column is x*4/16, so (4,0) has blue
// 220 and (0,0) has 40. max(...,1) keeps a width or height of 1 from dividing by zero.
inline std::vector<uint32_t> test_picture(int64_t width, int64_t height) {
    std::vector<uint32_t> pixels(static_cast<size_t>(width * height));
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x) {
            auto r = static_cast<uint32_t>(255 * x / std::max<int64_t>(width - 1, 1));
            auto g = static_cast<uint32_t>(255 * y / std::max<int64_t>(height - 1, 1));
            uint32_t b = ((x * 4 / width) + (y * 4 / height)) % 2 ? 220 : 40;
            pixels[static_cast<size_t>(y * width + x)] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    return pixels;
}

inline void append_picture(std::vector<float>& audio, const sstv::SstvMode& m, double rate) {
    // Encodes the test picture at the mode's size, then appends the first *n samples of each fill
    // until fill yields nothing.
    auto encoder = sstv::Encoder::create(m, test_picture(m.width, m.height), rate);
    std::vector<float> buffer(4096);
    while (auto n = encoder->fill(buffer))
        audio.insert(audio.end(), buffer.begin(), buffer.begin() + *n);
}

inline void append_morse(std::vector<float>& audio, const std::string& text, double rate,
                         double wpm = 20, double pitch = 800) {
    auto sender = cw::MorseSender::create(text, wpm, wpm, pitch, rate).value();
    std::vector<float> buffer(4096);
    while (auto n = sender.fill(buffer))
        audio.insert(audio.end(), buffer.begin(), buffer.begin() + *n);
}

inline void append_silence(std::vector<float>& audio, double seconds, double rate) {
    // Appends seconds * rate zero samples, truncated: 0.5 s at 48000 Hz adds 24000.
    audio.insert(audio.end(), static_cast<size_t>(seconds * rate), 0.0f);
}

// Events as the page sees them, the time of the test clock beside each.
struct Recorded {
    RecordingEventSink sink;
    std::vector<std::pair<std::string, double>> times;  // name, seconds of audio fed
    double now = 0;                                     // set by single-threaded tests only
    std::mutex mu;
    // The callback takes mu only to note the name and now, then hands the event to the sink
    // outside the lock.
    EventFn fn() {
        return [this](std::string_view name, nlohmann::ordered_json payload) {
            {
                std::lock_guard lock(mu);
                times.emplace_back(std::string(name), now);
            }
            sink.emit(name, std::move(payload));
        };
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : sink.events())
            out.push_back(e.name);
        return out;
    }
};

using test::TempDir;

// The names are sorted so the result does not depend on directory order. The error_code overload
// turns a missing folder into an empty list instead of an exception.
inline std::vector<std::string> files_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace corvane::testing
