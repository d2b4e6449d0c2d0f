// SSTV and CW listening in the host: CPU per listener at 48 kHz, and how long
// after the sound ends the page hears of it. Prints its figures; not a test.

#include <corvane/cw/morse.hpp>
#include <corvane/sstv/encoder.hpp>
#include <corvane/sstv/mode.hpp>
#include <nlohmann/json.hpp>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cw/listener.hpp"
#include "sstv/receive_loop.hpp"
#include "temp_dir.hpp"

using namespace corvane;

namespace {

// Sample rate shared by the encoder, the Morse sender and both listeners; every millisecond figure
// below is a sample count divided by it, so 24000 samples read as 500 ms.
constexpr uint32_t kRate = 48000;
constexpr size_t kBlock = 480;  // 10 ms, as a sound server hands them

// Counts only the CPU time of the calling thread, as seconds plus nanoseconds. Subtracting two
// readings gives the cost of whatever ran between them on this thread.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Reads the whole mode fixture into one string. It is called twice in sstv_bench, once for the
// table parser and once for the mode lookup.
std::string mode_tables() {
    std::ifstream in(SSTV_FIXTURE_DIR "/modes.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Drains the source in chunks of 4096 samples and appends only the `*n` samples each fill reports.
// It stops when fill yields no value.
void append(std::vector<float>& audio, sstv::SampleSource& source) {
    std::vector<float> buffer(4096);
    while (auto n = source.fill(buffer))
        audio.insert(audio.end(), buffer.begin(), buffer.begin() + *n);
}

void sstv_bench() {
    auto modes = sstv::parse_mode_tables(mode_tables()).value();
    auto mode = sstv::find_mode(mode_tables(), "Robot 36").value();
    std::vector<uint32_t> pixels(static_cast<size_t>(mode.width * mode.height));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u & 0xFFFFFF);
    // One second of silence comes before the picture, so the listener hears quiet before the
    // signal starts.
    std::vector<float> audio(kRate, 0.0f);
    auto encoder = sstv::Encoder::create(mode, pixels, kRate);
    append(audio, *encoder);
    // Index just past the last picture sample; the finish lag is measured from here.
    const size_t picture_end = audio.size();
    // Fifteen seconds of silence follow the picture, giving the finish event time to arrive; if it
    // never does, the "no sstv-finished" line prints.
    audio.insert(audio.end(), 15 * kRate, 0.0f);

    const test::TempDir tmp;
    const auto folder = tmp / "app";
    size_t fed = 0;
    size_t finished_at = 0;
    double finished_cpu_lag = 0;
    EventFn sink = [&](std::string_view name, nlohmann::ordered_json) {
        // `fed` is the end of the block being processed, so the recorded point is accurate only to
        // one block (10 ms). The zero check keeps only the first event.
        if (name == "sstv-finished" && finished_at == 0) finished_at = fed;
    };
    auto state = std::make_shared<SstvListenState>();
    const double cpu0 = thread_cpu_seconds();
    {
        SstvReceiveLoop loop(modes, folder, state, sink, kRate, true);
        for (size_t i = 0; i < audio.size(); i += kBlock) {
            const size_t n = std::min(kBlock, audio.size() - i);
            const double before = thread_cpu_seconds();
            // Set before process_block so that a sink call made during this block sees this
            // block's end.
            fed = i + n;
            loop.process_block(std::span(audio).subspan(i, n));
            // True only for the block in which the finish event fired, so that block's CPU time
            // becomes the work part of the lag.
            if (finished_at == fed) finished_cpu_lag = thread_cpu_seconds() - before;
        }
    }
    const double cpu = thread_cpu_seconds() - cpu0;
    const double seconds = static_cast<double>(audio.size()) / kRate;
    std::printf("SSTV listener (Robot 36, recording on), %u Hz: %.2f %% of one core\n", kRate,
                100 * cpu / seconds);
    if (finished_at)
        std::printf("  last picture sample to \"sstv-finished\": %.0f ms of sound + %.1f ms work\n",
                    1000.0 * static_cast<double>(finished_at - picture_end) / kRate,
                    1000 * finished_cpu_lag);
    else
        std::printf("  no \"sstv-finished\" before the sound ended\n");
}

void cw_bench() {
    // One second of silence, then the Morse text, then eight seconds of silence. `over_end` marks
    // where the keying stops.
    std::vector<float> audio(kRate, 0.0f);
    std::string text;
    for (int i = 0; i < 6; ++i)
        text += "CQ CQ DE AB1CD AB1CD K ";
    auto sender = cw::MorseSender::create(text, 20, 20, 700, kRate).value();
    append(audio, sender);
    const size_t over_end = audio.size();
    audio.insert(audio.end(), 8 * kRate, 0.0f);

    size_t fed = 0, final_at = 0;
    EventFn sink = [&](std::string_view name, nlohmann::ordered_json payload) {
        // Only the first event whose payload has `final` true is recorded.
        if (name == "cw-heard" && payload["final"].get<bool>() && final_at == 0) final_at = fed;
    };
    auto status = std::make_shared<CwStatus>();
    CwSession session(kRate, 300, 2500, status, sink);
    const double cpu0 = thread_cpu_seconds();
    // Unlike the SSTV run, no per-block CPU time is taken here; only the total is measured.
    for (size_t i = 0; i < audio.size(); i += kBlock) {
        const size_t n = std::min(kBlock, audio.size() - i);
        fed = i + n;
        session.process_block(std::span(audio).subspan(i, n));
    }
    const double cpu = thread_cpu_seconds() - cpu0;
    const double seconds = static_cast<double>(audio.size()) / kRate;
    std::printf("CW listener, %u Hz: %.2f %% of one core\n", kRate, 100 * cpu / seconds);
    // Nothing is printed when no final event came before the sound ended.
    if (final_at)
        std::printf(
            "  end of an over to its final \"cw-heard\": %.0f ms of sound (6 s quiet limit)\n",
            1000.0 * static_cast<double>(final_at - over_end) / kRate);
}

}  // namespace

int main() {
    sstv_bench();
    cw_bench();
    return 0;
}
