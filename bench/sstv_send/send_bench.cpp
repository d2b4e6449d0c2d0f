// Prints how long an SSTV send takes from the command to the first sample of
// its sound reaching the output, and the CPU a send costs per second of
// sound; first, what counting the length of a long Morse text costs. Runs on the fake sound
// backend, whose output is drained by a thread of this program, so the figures are the host's own,
// without a sound server.

#include <spng.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <corvane/cw/morse.hpp>

#include "sound/fake_backend.hpp"
#include "sstv/send_picture.hpp"
#include "sstv/sstv_send.hpp"
#include "temp_dir.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

std::string modes_text() {
    std::ifstream in(SSTV_FIXTURE_DIR "/modes.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_memory_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// cw_send_seconds runs on the main thread on a text the page chooses: it is
// counted, never keyed, so its memory stays flat whatever the length.
void cw_count_figures() {
    std::string text;
    text.reserve(20u << 20);
    while (text.size() < (20u << 20))
        text += "CQ DE AB1CD <SK> \xF0\x9F\x98\x80 ";
    const long before = peak_memory_kb();
    const auto t0 = Clock::now();
    auto seconds = cw::MorseSender::seconds_of(text, 20, 20);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("counting a %zu MB Morse text: %.0f ms, peak memory +%ld kB (%.0f s of sound)\n",
                text.size() >> 20, ms, peak_memory_kb() - before, seconds ? *seconds : -1.0);
}

struct Figures {
    double first_sample_ms = 0;
    double sound_seconds = 0;
    double wall_seconds = 0;
    double cpu_seconds = 0;
};

// One send of `mode` on the "phone" route; the output is drained `pace` times
// faster than real time.
Figures run(const std::filesystem::path& dir, const std::string& mode, double pace) {
    auto fake = std::make_shared<FakeBackend>();
    FakeEndpoint spk;
    spk.id = "spk";
    spk.description = "Speakers";
    spk.flow = Flow::Render;
    fake->set_endpoints({spk});
    fake->set_default(Flow::Render, "spk");
    use_sound_backend(fake);

    auto inputs = new_listen_inputs();
    std::mutex mu;
    std::shared_ptr<SendJob> job;
    std::atomic<bool> finished{false};
    std::atomic<int64_t> first_block_ns{0};
    ModemRegistry modems;

    SendContext c{inputs, SendJobSlot{mu, job}};
    c.emit = [&](std::string_view name, nlohmann::ordered_json) {
        if (name == "sstv-send-finished") finished.store(true);
    };
    const auto start = Clock::now();
    std::atomic<PlayQueue*> queue{nullptr};
    auto open = c.player.open_output;
    c.player.open_output = [&, open](const DeviceOption& o, std::stop_token stop) {
        auto link = open(o, stop);
        if (link) queue.store(link->play_queue.get());
        return link;
    };
    std::thread speaker([&] {
        auto s = fake->stream(0, std::chrono::seconds(10));
        std::vector<float> buf(960);
        while (s && !finished.load()) {
            auto now = MonoClock::now();
            if (!s->render(buf.data(), buf.size(), OutputTimes{now, now})) break;
            if (first_block_ns.load() == 0 && queue.load()) {
                if (queue.load()->snapshot().queued > 0)
                    first_block_ns.store((Clock::now() - start).count());
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(0.02 / pace));
        }
    });

    sstv::SendOptions o;
    o.picture = "p.png";
    o.modes_json = modes_text();
    o.mode = mode;
    const double cpu0 = cpu_seconds();
    auto via = sstv::start_sstv_send(
        c, o, [&](std::string_view u) { return std::optional(dir / std::string(u)); }, modems);
    if (!via) std::fprintf(stderr, "not sent: %s\n", via.error().c_str());
    while (via && !finished.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Figures f;
    f.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu_seconds = cpu_seconds() - cpu0;
    f.first_sample_ms = static_cast<double>(first_block_ns.load()) / 1e6;
    auto m = sstv::find_mode(o.modes_json, mode);
    f.sound_seconds = sstv::send_seconds(*m, "", 20, 800);
    speaker.join();
    job.reset();
    use_sound_backend(nullptr);
    return f;
}

// A 640 x 480 photo-sized picture, which every send scales down.
void write_photo(const std::filesystem::path& path) {
    std::vector<uint8_t> rgb(640 * 480 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    spng_set_png_file(ctx, f);
    spng_ihdr ihdr{};
    ihdr.width = 640;
    ihdr.height = 480;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    spng_ctx_free(ctx);
    std::fclose(f);
}

}  // namespace

int main() {
    const corvane::test::TempDir tmp;
    const auto& dir = tmp.path();
    cw_count_figures();
    write_photo(dir / "p.png");
    std::printf("%-12s %16s %14s %12s %12s\n", "mode", "first sample ms", "sound s", "wall s",
                "CPU %");
    for (const char* mode : {"Robot 36", "Martin M1", "PD 120"}) {
        auto f = run(dir, mode, 20);
        std::printf("%-12s %16.1f %14.1f %12.2f %12.2f\n", mode, f.first_sample_ms, f.sound_seconds,
                    f.wall_seconds, 100.0 * f.cpu_seconds / f.sound_seconds);
    }
}
