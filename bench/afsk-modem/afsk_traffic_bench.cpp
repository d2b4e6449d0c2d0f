// Long runs of generated traffic, printed on every run (not a test):
//   --cost     the price of FX.25 receive: decoding time with it over time
//              without it, on FX.25 traffic, at each effort (target <= 1.15);
//   --wrong H  good and wrong frames per effort over H hours of traffic with
//              noise at several levels, three sample rates, de- and
//              pre-emphasis, 1 % clock error and FX.25, then H / 2 hours of
//              noise alone (maximum effort must show no wrong frame).
// Without flags: --cost and --wrong 2.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "afsk/afsk.hpp"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> make_frame(std::mt19937& rng, size_t info) {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<uint8_t> f;
    const int addresses = 2 + static_cast<int>(rng() % 3);
    for (int a = 0; a < addresses; ++a) {
        const int len = 3 + static_cast<int>(rng() % 4);
        for (int c = 0; c < 6; ++c)
            f.push_back(static_cast<uint8_t>((c < len ? chars[rng() % 36] : ' ') << 1));
        f.push_back(static_cast<uint8_t>(0x60 | ((rng() % 16) << 1) | (a == addresses - 1)));
    }
    f.push_back(0x03);
    f.push_back(0xF0);
    for (size_t k = 0; k < info; ++k)
        f.push_back(static_cast<uint8_t>(' ' + rng() % 95));
    return f;
}

// A twist of the channel: emphasis (first-order, +: pre-emphasis, -: de-emphasis)
// and a clock error (resampling by 1 + clock).
struct Twist {
    const char* name;
    double emphasis;
    double clock;
};

std::vector<float> twist(const std::vector<float>& in, const Twist& t) {
    std::vector<float> out;
    if (t.clock != 0.0) {
        const double step = 1.0 + t.clock;
        for (double x = 0; x + 1 < static_cast<double>(in.size()); x += step) {
            const size_t i = static_cast<size_t>(x);
            const double f = x - static_cast<double>(i);
            out.push_back(static_cast<float>(in[i] * (1 - f) + in[i + 1] * f));
        }
    } else {
        out = in;
    }
    if (t.emphasis > 0) {
        float prev = 0;
        for (float& v : out) {
            const float x = v;
            v = static_cast<float>((x - t.emphasis * prev) / (1 + t.emphasis));
            prev = x;
        }
    } else if (t.emphasis < 0) {
        const double a = -t.emphasis;
        float y = 0;
        for (float& v : out) {
            y = static_cast<float>((1 - a) * v + a * y);
            v = y * 1.6f;
        }
    }
    return out;
}

struct Count {
    size_t good = 0;
    size_t wrong = 0;
    double seconds = 0;
};

void decode(afsk::Receiver& rx, std::span<const float> audio,
            const std::set<std::vector<uint8_t>>& sent, Count& c, bool show) {
    const size_t block = std::max<size_t>(64, rx.input_rate() / 50);
    const auto start = Clock::now();
    for (size_t i = 0; i < audio.size(); i += block) {
        auto r = rx.process_block(audio.subspan(i, std::min(block, audio.size() - i)));
        for (const auto& f : r.frames) {
            if (sent.count(f.bytes)) {
                ++c.good;
                continue;
            }
            ++c.wrong;
            if (show)
                std::printf("    wrong frame: %zu bytes, %s\n", f.bytes.size(),
                            f.repaired ? "repaired" : (f.fx25 ? "FX.25" : "plain"));
        }
    }
    c.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

void add_noise(std::vector<float>& audio, double sigma, std::mt19937& rng) {
    std::normal_distribution<float> noise(0.0f, static_cast<float>(sigma));
    for (float& x : audio)
        x += noise(rng);
}

// Bursts of one to three frames with a little silence between.
std::vector<float> traffic(const Frames& frames, uint32_t rate, unsigned fx25, std::mt19937& rng) {
    std::vector<float> audio(rate / 10, 0.0f);
    afsk::KissParams params;
    params.txdelay = 30;
    for (size_t i = 0; i < frames.size();) {
        const size_t n = std::min<size_t>(frames.size() - i, 1 + rng() % 3);
        Frames group(frames.begin() + static_cast<std::ptrdiff_t>(i),
                     frames.begin() + static_cast<std::ptrdiff_t>(i + n));
        auto b = afsk::build_burst(group, params, afsk::vhf1200(), fx25, rate, 0.5);
        audio.insert(audio.end(), b.begin(), b.end());
        audio.insert(audio.end(), rate / 10 + rng() % (rate / 5), 0.0f);
        i += n;
    }
    return audio;
}

void fx25_cost() {
    std::printf("FX.25 receive cost (48000 Hz, FX.25 traffic with noise)\n");
    std::mt19937 rng(17);
    const uint32_t rate = 48000;
    std::vector<float> audio;
    std::set<std::vector<uint8_t>> sent;
    for (unsigned check : {16u, 32u, 64u}) {
        Frames frames;
        for (int i = 0; i < 40; ++i)
            frames.push_back(make_frame(rng, 10 + rng() % 170));
        sent.insert(frames.begin(), frames.end());
        auto a = traffic(frames, rate, check, rng);
        audio.insert(audio.end(), a.begin(), a.end());
    }
    // Noisy enough that some blocks need Reed-Solomon.
    add_noise(audio, 0.45, rng);
    const double seconds = static_cast<double>(audio.size()) / rate;
    std::printf("  %.0f s of audio, %zu frames sent\n", seconds, sent.size());
    for (bool maximum : {false, true}) {
        Count with, without;
        for (int round = 0; round < 2; ++round) {
            for (bool fx : {true, false}) {
                auto config = afsk::modem_config("vhf1200", maximum);
                config.fx25_receive = fx;
                afsk::Receiver rx(config, rate);
                decode(rx, audio, sent, fx ? with : without, false);
            }
        }
        std::printf(
            "  %-8s with FX.25 %.2f s (%zu good, %zu wrong), without %.2f s (%zu good, "
            "%zu wrong): ratio %.3f\n",
            maximum ? "maximum" : "normal", with.seconds / 2, with.good / 2, with.wrong / 2,
            without.seconds / 2, without.good / 2, without.wrong / 2,
            with.seconds / without.seconds);
    }
}

void wrong_frames(double hours, bool show) {
    std::printf("\nWrong frames: %.1f h of traffic, then %.1f h of noise alone\n", hours,
                hours / 2);
    const Twist twists[] = {{"flat", 0, 0},
                            {"de-emphasis", -0.6, 0},
                            {"pre-emphasis", 0.7, 0},
                            {"clock +1 %", 0, 0.01},
                            {"clock -1 %", 0, -0.01}};
    const double sigmas[] = {0.0, 0.25, 0.4, 0.5, 0.6, 0.7};
    const uint32_t rates[] = {22050, 44100, 48000};
    const unsigned fx25s[] = {0, 0, 16, 32, 64};
    std::mt19937 rng(2024);
    Count normal, maximum;
    double done = 0;
    size_t sent_total = 0;
    size_t step = 0;
    while (done < hours * 3600) {
        const Twist& t = twists[step % std::size(twists)];
        const double sigma = sigmas[(step / 5) % std::size(sigmas)];
        const uint32_t rate = rates[(step / 30) % std::size(rates)];
        const unsigned fx25 = fx25s[(step / 3) % std::size(fx25s)];
        ++step;
        Frames frames;
        for (int i = 0; i < 60; ++i)
            frames.push_back(make_frame(rng, rng() % 200));
        const std::set<std::vector<uint8_t>> sent(frames.begin(), frames.end());
        auto audio = twist(traffic(frames, rate, fx25, rng), t);
        add_noise(audio, sigma, rng);
        Count n, m;
        afsk::Receiver rn(afsk::modem_config("vhf1200", false), rate);
        afsk::Receiver rm(afsk::modem_config("vhf1200", true), rate);
        decode(rn, audio, sent, n, show);
        decode(rm, audio, sent, m, show);
        normal.good += n.good;
        normal.wrong += n.wrong;
        maximum.good += m.good;
        maximum.wrong += m.wrong;
        sent_total += frames.size();
        done += static_cast<double>(audio.size()) / rate;
        if (n.wrong + m.wrong > 0)
            std::printf(
                "  step %zu (%s, noise %.2f, %u Hz, FX.25 %u): wrong normal %zu, maximum "
                "%zu\n",
                step, t.name, sigma, rate, fx25, n.wrong, m.wrong);
    }
    std::printf(
        "  traffic: %.2f h, %zu frames sent; normal %zu good %zu wrong; maximum %zu good "
        "%zu wrong\n",
        done / 3600, sent_total, normal.good, normal.wrong, maximum.good, maximum.wrong);
    Count nn, nm;
    const std::set<std::vector<uint8_t>> none;
    size_t pieces = 0;
    for (double noise_done = 0; noise_done < hours / 2 * 3600; noise_done += 600, ++pieces) {
        const uint32_t rate = rates[pieces % std::size(rates)];
        afsk::Receiver rn(afsk::modem_config("vhf1200", false), rate);
        afsk::Receiver rm(afsk::modem_config("vhf1200", true), rate);
        // Ten minutes in one-minute pieces, so that memory stays small.
        for (int minute = 0; minute < 10; ++minute) {
            std::vector<float> audio(static_cast<size_t>(rate) * 60, 0.0f);
            add_noise(audio, 0.3, rng);
            decode(rn, audio, none, nn, show);
            decode(rm, audio, none, nm, show);
        }
    }
    std::printf("  noise alone: %.1f h over the three rates; normal %zu wrong, maximum %zu wrong\n",
                hours / 2, nn.wrong, nm.wrong);
}

}  // namespace

int main(int argc, char** argv) {
    bool cost = false, wrong = false, show = false;
    double hours = 2.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cost") == 0) cost = true;
        if (std::strcmp(argv[i], "--show") == 0) show = true;
        if (std::strcmp(argv[i], "--wrong") == 0 && i + 1 < argc) {
            wrong = true;
            hours = std::strtod(argv[++i], nullptr);
        }
    }
    if (!cost && !wrong) cost = wrong = true;
    if (cost) fx25_cost();
    if (wrong) wrong_frames(hours, show);
    return 0;
}
