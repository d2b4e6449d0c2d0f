// Long runs of generated traffic, printed on every run (not a test):
//   --cost     the price of FX.25 receive: decoding time with it over time
//              without it, on FX.25 traffic, at each effort (target <= 1.15);
//   --wrong H  good frames (each sent frame once), repeated deliveries and
//              wrong frames per effort over H hours of traffic with noise at
//              several levels, three sample rates, de- and pre-emphasis, 1 %
//              clock error and FX.25, and the frames only one effort got;
//              then H / 2 hours of noise alone (maximum effort must show no
//              wrong frame); --show prints each wrong frame and the steps
//              where an effort missed or repeated frames;
//   --sweep    damage sweep: a noise burst of 4 ms and of 12 ms, as strong
//              as the signal in the receiver's band, stepped through every
//              position of a clean frame, plain and in every FX.25 code, at
//              both efforts; prints the wrong frames and the positions whose
//              frame still came through (--step B: bits between positions,
//              default 4, less than the short burst; --threads T: default 4;
//              --case TEXT: only the cases whose name holds TEXT);
//   --bursts   burst sweep: one clean text frame with a noise burst of 2 to
//              8 ms (as strong as the signal in the profile's band) at
//              evenly spread positions from its opening flag through its
//              closing flag, at 1200 and 300 baud; prints good and wrong
//              frames per profile and effort (--positions N per profile,
//              default 5000; --threads T; --case vhf1200|hf300: one profile;
//              --draw D: the bursts' noise from draw D, default 0, so that
//              rules tuned on the sweep can be checked on noise it never used).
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
#include <thread>
#include <vector>

#include "afsk/afsk.hpp"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;
using Clock = std::chrono::steady_clock;

// Builds a random frame of two to four 7-byte address fields, the bytes 0x03 and 0xF0, then info
// bytes from 32 to 126; for example, three addresses and 10 info bytes give 3 * 7 + 2 + 10 = 33
// bytes.
std::vector<uint8_t> make_frame(std::mt19937& rng, size_t info) {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<uint8_t> f;
    const int addresses = 2 + static_cast<int>(rng() % 3);
    for (int a = 0; a < addresses; ++a) {
        // Calls are 3 to 6 characters long; the positions past len are spaces, and each character
        // is shifted left one bit.
        const int len = 3 + static_cast<int>(rng() % 4);
        for (int c = 0; c < 6; ++c)
            f.push_back(static_cast<uint8_t>((c < len ? chars[rng() % 36] : ' ') << 1));
        // Bit 0 is set only on the final address, which ends the address list; bits 1 to 4 hold a
        // random value from 0 to 15.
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
    // Printed in the step reports of wrong_frames.
    const char* name;
    // Zero leaves the signal alone; the sign chooses the filter in twist, and the size is the
    // filter's coefficient.
    double emphasis;
    // A fraction: 0.01 reads the input 1.01 samples per output sample.
    double clock;
};

// Resamples first, then filters, so the emphasis works on the resampled audio.
std::vector<float> twist(const std::vector<float>& in, const Twist& t) {
    std::vector<float> out;
    if (t.clock != 0.0) {
        // With clock 0.01, 100,000 input samples give about 99,010 output samples, each linearly
        // interpolated between two neighbours.
        const double step = 1.0 + t.clock;
        // Requiring x + 1 < size keeps in[i + 1] inside the input.
        for (double x = 0; x + 1 < static_cast<double>(in.size()); x += step) {
            const size_t i = static_cast<size_t>(x);
            const double f = x - static_cast<double>(i);
            out.push_back(static_cast<float>(in[i] * (1 - f) + in[i + 1] * f));
        }
    } else {
        out = in;
    }
    // y = (x - e * prev) / (1 + e) lifts highs over lows; with e = 0.7, a steady input settles to
    // 0.3 / 1.7 of its level, while a sign flip every sample keeps gain 1.
    if (t.emphasis > 0) {
        float prev = 0;
        for (float& v : out) {
            const float x = v;
            v = static_cast<float>((x - t.emphasis * prev) / (1 + t.emphasis));
            prev = x;
        }
    } else if (t.emphasis < 0) {
        // A one-pole low-pass with a makeup gain of 1.6; with a = 0.6, a steady level comes out
        // 1.6 times stronger, and a sign flip every sample comes out 0.25 * 1.6 = 0.4 of its
        // level.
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
    size_t good = 0;      // sent frames received, each counted once
    size_t repeated = 0;  // sent frames delivered again
    size_t wrong = 0;
    // Wall time of the decode loops, summed over every decode call that is given this Count.
    double seconds = 0;
};

// `got` collects the sent frames the receiver delivered; one receiver's run
// at a time.
void decode(afsk::Receiver& rx, std::span<const float> audio,
            const std::set<std::vector<uint8_t>>& sent, Count& c, bool show,
            std::set<std::vector<uint8_t>>& got) {
    // Blocks of a fiftieth of the input rate (20 ms), but never under 64 samples, so 48000 Hz
    // gives 960 samples and 22050 Hz gives 441; the last block is whatever is left.
    const size_t block = std::max<size_t>(64, rx.input_rate() / 50);
    const auto start = Clock::now();
    for (size_t i = 0; i < audio.size(); i += block) {
        auto r = rx.process_block(audio.subspan(i, std::min(block, audio.size() - i)));
        for (const auto& f : r.frames) {
            if (sent.count(f.bytes)) {
                // set::insert reports true only the first time, so the first delivery of a sent
                // frame counts as good and each later one counts as repeated.
                ++(got.insert(f.bytes).second ? c.good : c.repeated);
                continue;
            }
            // Any frame outside sent counts here; with an empty sent set, as in the noise-only
            // runs, every delivered frame is wrong.
            ++c.wrong;
            if (show)
                std::printf("    wrong frame: %zu bytes, %s\n", f.bytes.size(),
                            f.repaired ? "repaired" : (f.fx25 ? "FX.25" : "plain"));
        }
    }
    // Added, not assigned, so several runs can share one Count.
    c.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// Adds zero-mean Gaussian noise with standard deviation sigma to each sample in place.
void add_noise(std::vector<float>& audio, double sigma, std::mt19937& rng) {
    std::normal_distribution<float> noise(0.0f, static_cast<float>(sigma));
    for (float& x : audio)
        x += noise(rng);
}

// Bursts of one to three frames with a little silence between.
std::vector<float> traffic(const Frames& frames, uint32_t rate, unsigned fx25, std::mt19937& rng) {
    // Starts with 0.1 s of silence before the first burst.
    std::vector<float> audio(rate / 10, 0.0f);
    afsk::KissParams params;
    params.txdelay = 30;
    for (size_t i = 0; i < frames.size();) {
        // Groups of 1 to 3 frames, cut down to the frames left, so every frame is sent exactly
        // once.
        const size_t n = std::min<size_t>(frames.size() - i, 1 + rng() % 3);
        Frames group(frames.begin() + static_cast<std::ptrdiff_t>(i),
                     frames.begin() + static_cast<std::ptrdiff_t>(i + n));
        // Every burst uses the vhf1200 profile at amplitude 0.5, whatever the rate.
        auto b = afsk::build_burst(group, params, afsk::vhf1200(), fx25, rate, 0.5);
        audio.insert(audio.end(), b.begin(), b.end());
        // Gaps of 0.1 s plus up to just under 0.2 s; at 48000 Hz that is 4800 + 0..9599 samples.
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
        // sent collects the frames of all three codes, 120 in all unless two happen to be equal.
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
        // Two rounds that alternate with and without; the summed counts and times are halved when
        // printed, and the ratio uses the two sums directly.
        for (int round = 0; round < 2; ++round) {
            for (bool fx : {true, false}) {
                auto config = afsk::modem_config("vhf1200", maximum);
                // This setting is the only difference between the two receivers being timed.
                config.fx25_receive = fx;
                afsk::Receiver rx(config, rate);
                // Each receiver gets its own got set, so its good count covers only its own run.
                std::set<std::vector<uint8_t>> got;
                decode(rx, audio, sent, fx ? with : without, false, got);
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

// Each step sends 60 random frames over one channel setting and decodes the same noisy audio at
// both efforts, until the audio adds up to the given hours; then it feeds both efforts pure noise
// for half as long, where every frame counts as wrong.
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
    size_t only_normal = 0, only_maximum = 0;
    double done = 0;
    size_t sent_total = 0;
    size_t step = 0;
    while (done < hours * 3600) {
        // The twist changes every step and the noise level every 5 steps, so each 30 steps cover
        // all 5 * 6 pairs once before the rate changes; for example, step 37 gives pre-emphasis,
        // noise 0.25, 44100 Hz and FX.25 with 16 check bytes.
        const Twist& t = twists[step % std::size(twists)];
        const double sigma = sigmas[(step / 5) % std::size(sigmas)];
        const uint32_t rate = rates[(step / 30) % std::size(rates)];
        // The code changes every 3 steps and repeats every 15; two of the five entries are plain
        // AX.25.
        const unsigned fx25 = fx25s[(step / 3) % std::size(fx25s)];
        // Increments before the prints, so the printed step numbers start at 1.
        ++step;
        Frames frames;
        for (int i = 0; i < 60; ++i)
            frames.push_back(make_frame(rng, rng() % 200));
        const std::set<std::vector<uint8_t>> sent(frames.begin(), frames.end());
        // The twist acts on the whole stream, gaps included; noise is added after it, so the noise
        // is neither filtered nor resampled.
        auto audio = twist(traffic(frames, rate, fx25, rng), t);
        add_noise(audio, sigma, rng);
        Count n, m;
        // New receivers each step, so no receiver state carries from one step to the next.
        afsk::Receiver rn(afsk::modem_config("vhf1200", false), rate);
        afsk::Receiver rm(afsk::modem_config("vhf1200", true), rate);
        std::set<std::vector<uint8_t>> got_n, got_m;
        decode(rn, audio, sent, n, show, got_n);
        decode(rm, audio, sent, m, show, got_m);
        normal.good += n.good;
        normal.repeated += n.repeated;
        normal.wrong += n.wrong;
        maximum.good += m.good;
        maximum.repeated += m.repeated;
        maximum.wrong += m.wrong;
        // Which frames one effort got and the other missed.
        size_t lost = 0, gained = 0;
        // lost counts frames normal effort got and maximum missed; gained counts the opposite.
        for (const auto& f : got_n)
            lost += got_m.count(f) == 0 ? 1 : 0;
        for (const auto& f : got_m)
            gained += got_n.count(f) == 0 ? 1 : 0;
        only_normal += lost;
        only_maximum += gained;
        // Printed only when normal got frames maximum missed or an effort repeated one; gains by
        // maximum alone do not trigger it.
        if (show && (lost > 0 || n.repeated + m.repeated > 0))
            std::printf(
                "  step %zu (%s, noise %.2f, %u Hz, FX.25 %u): %zu only normal got, %zu only "
                "maximum got; repeated normal %zu, maximum %zu\n",
                step, t.name, sigma, rate, fx25, lost, gained, n.repeated, m.repeated);
        sent_total += frames.size();
        // Counts audio after resampling, so the clock steps change the measured time; the loop
        // ends after the step that reaches the target, which can overshoot it.
        done += static_cast<double>(audio.size()) / rate;
        if (n.wrong + m.wrong > 0)
            std::printf(
                "  step %zu (%s, noise %.2f, %u Hz, FX.25 %u): wrong normal %zu, maximum "
                "%zu\n",
                step, t.name, sigma, rate, fx25, n.wrong, m.wrong);
    }
    std::printf(
        "  traffic: %.2f h, %zu frames sent; normal %zu good %zu repeated %zu wrong; maximum %zu "
        "good %zu repeated %zu wrong\n",
        done / 3600, sent_total, normal.good, normal.repeated, normal.wrong, maximum.good,
        maximum.repeated, maximum.wrong);
    std::printf("  frames only normal got %zu, only maximum got %zu\n", only_normal, only_maximum);
    Count nn, nm;
    // An empty set, so every frame decoded from noise alone counts as wrong.
    const std::set<std::vector<uint8_t>> none;
    size_t pieces = 0;
    // Each piece is 600 s at one rate, cycling through the three rates; 2 hours of traffic give 1
    // hour of noise, which is 6 pieces, 2 at each rate.
    for (double noise_done = 0; noise_done < hours / 2 * 3600; noise_done += 600, ++pieces) {
        const uint32_t rate = rates[pieces % std::size(rates)];
        // Each pair of receivers lasts the whole piece, so their state runs on across the ten
        // one-minute buffers as if the stream were unbroken.
        afsk::Receiver rn(afsk::modem_config("vhf1200", false), rate);
        afsk::Receiver rm(afsk::modem_config("vhf1200", true), rate);
        // Ten minutes in one-minute pieces, so that memory stays small.
        for (int minute = 0; minute < 10; ++minute) {
            std::vector<float> audio(static_cast<size_t>(rate) * 60, 0.0f);
            // Fresh noise with standard deviation 0.3 for each minute.
            add_noise(audio, 0.3, rng);
            std::set<std::vector<uint8_t>> unused;
            decode(rn, audio, none, nn, show, unused);
            decode(rm, audio, none, nm, show, unused);
        }
    }
    std::printf("  noise alone: %.1f h over the three rates; normal %zu wrong, maximum %zu wrong\n",
                hours / 2, nn.wrong, nm.wrong);
}

// The bits of one burst of one frame, plain or in the given code's block.
std::vector<uint8_t> sweep_burst_bits(const std::vector<uint8_t>& frame, const afsk::Fx25Code* code,
                                      size_t& from, size_t& to) {
    // Appends count flag bytes of 0x7E, each sent bit by bit with the least significant bit first.
    auto push_flags = [](std::vector<uint8_t>& out, int count) {
        for (int f = 0; f < count; ++f)
            for (int i = 0; i < 8; ++i)
                out.push_back((0x7E >> i) & 1);
    };
    std::vector<uint8_t> bits;
    push_flags(bits, 24);
    // from marks the first bit after 24 opening flags, where the damage range starts.
    from = bits.size();
    const auto stuffed = afsk::frame_bits(frame);
    if (code == nullptr) {
        bits.insert(bits.end(), stuffed.begin(), stuffed.end());
        // to includes the 8 bits of the closing flag that push_flags writes next.
        to = bits.size() + 8;  // its closing flag too
        push_flags(bits, 4);
        return bits;
    }
    // For FX.25, the frame with one flag on each side forms the data handed to fx25_block.
    std::vector<uint8_t> s;
    push_flags(s, 1);
    s.insert(s.end(), stuffed.begin(), stuffed.end());
    push_flags(s, 1);
    // The code's 64-bit tag comes right after the opening flags, so the damage range covers the
    // tag and the whole block but not the 4 trailing flags.
    for (int i = 0; i < 64; ++i)
        bits.push_back((code->tag >> i) & 1);
    for (uint8_t b : afsk::fx25_block(*code, s))
        for (int i = 0; i < 8; ++i)
            bits.push_back((b >> i) & 1);
    to = bits.size();
    push_flags(bits, 4);
    return bits;
}

// A UI frame from N0CALL-1 to APRS with printable info.
std::vector<uint8_t> sweep_frame(uint32_t seed, size_t info) {
    std::vector<uint8_t> f;
    for (const char* call : {"APRS  ", "N0CALL"}) {
        for (int c = 0; c < 6; ++c)
            f.push_back(static_cast<uint8_t>(call[c] << 1));
        // After the first call f holds 6 bytes, so this test gives the first address one final
        // byte and the second address the other.
        f.push_back(static_cast<uint8_t>(f.size() == 6 ? 0x60 : 0x63));
    }
    f.push_back(0x03);
    f.push_back(0xF0);
    std::mt19937 rng(seed);
    // The seed alone fixes the info, so the same seed and length always give the same frame.
    for (size_t k = 0; k < info; ++k)
        f.push_back(static_cast<uint8_t>(' ' + rng() % 95));
    return f;
}

// The longest info field whose frame, stuffed and between flags, fills at
// most k bytes.
size_t info_for(size_t k, uint32_t seed) {
    // Grows info until the frame's bits plus two 8-bit flags, rounded up to bytes, exceed k; for
    // example, 200 bits give (200 + 16 + 7) / 8 = 27 bytes. It stops at the first length that
    // exceeds k and returns 0 if even one byte of info does not fit.
    size_t best = 0;
    for (size_t info = 1; info < 240; ++info) {
        if ((afsk::frame_bits(sweep_frame(seed, info)).size() + 16 + 7) / 8 > k) break;
        best = info;
    }
    return best;
}

// len samples of noise in the receiver's band (900-2700 Hz at 48000 Hz) with
// the given RMS: at the signal's RMS it is as strong as the signal where the
// receiver listens.
std::vector<float> noise_burst(size_t len, double rms, uint32_t seed,
                               const afsk::ModemProfile& profile = afsk::vhf1200()) {
    // Subtracting the low-band design from the high-band one gives a band-pass between the
    // profile's band edges; the cutoffs are divided by 48000, which fixes that rate for the
    // design.
    const std::vector<float> band = [&] {
        auto hi = afsk::design_lowpass(255, profile.band_high_hz / 48000);
        const auto lo = afsk::design_lowpass(255, profile.band_low_hz / 48000);
        for (size_t i = 0; i < hi.size(); ++i)
            hi[i] -= lo[i];
        return hi;
    }();
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    // Has band.size() extra samples, so each of the len outputs is a full dot product over raw[i
    // .. i + band.size()).
    std::vector<float> raw(len + band.size());
    for (float& x : raw)
        x = white(rng);
    std::vector<float> out(len);
    double power = 0;
    for (size_t i = 0; i < len; ++i) {
        out[i] = afsk::dot(band.data(), &raw[i], band.size());
        power += static_cast<double>(out[i]) * out[i];
    }
    // Scales the output to the requested RMS; zero power, as when len is 0, gives scale 0 instead
    // of a division by zero.
    const double scale = power > 0 ? rms / std::sqrt(power / static_cast<double>(len)) : 0.0;
    for (float& x : out)
        x = static_cast<float>(x * scale);
    return out;
}

struct SweepCount {
    // Burst positions tried.
    size_t positions = 0;
    // Positions where the receiver delivered exactly the sent frame.
    size_t recovered = 0;
    size_t need_repair = 0;  // plain frames no decoder got without repair
    // Of the need_repair positions, those that the repairing receiver still got.
    size_t repaired_recovered = 0;
    size_t wrong = 0;
};

struct SweepCase {
    std::string name;
    // nullptr for the plain AX.25 cases.
    const afsk::Fx25Code* code;
    std::vector<uint8_t> frame;
};

// For each case it builds one clean burst, slides a noise burst of 4 ms and then 12 ms across the
// damage range in steps of step_bits, and counts at each position and effort whether the exact
// frame came back and which wrong frames appeared.
void damage_sweep(size_t step_bits, unsigned threads, const std::string& only) {
    const uint32_t rate = 48000;
    const double amplitude = 0.5;
    // 40 samples per bit at 1200 baud and 48000 Hz.
    const double bit = rate / 1200.0;
    std::printf("\nDamage sweep: a noise burst at the signal's level stepped %zu bit%s at a time\n",
                step_bits, step_bits == 1 ? "" : "s");
    std::vector<SweepCase> cases;
    for (size_t info : {20u, 80u, 200u}) {
        cases.push_back({"plain, " + std::to_string(info) + " bytes of info", nullptr,
                         sweep_frame(static_cast<uint32_t>(info), info)});
    }
    for (const afsk::Fx25Code& c : afsk::fx25_codes()) {
        // Seeding with the tag number gives each code its own frame.
        const uint32_t seed = c.tag_number;
        // Most of the data bytes filled, as a station's code choice leaves them.
        const size_t info = info_for(c.k, seed) * 7 / 8;
        char name[64];
        std::snprintf(name, sizeof name, "FX.25 tag 0x%02X %s", c.tag_number,
                      afsk::fx25_code_name(c).c_str());
        cases.push_back({name, &c, sweep_frame(seed, info)});
    }
    SweepCount total[2][2];  // [fx25][maximum]
    for (const SweepCase& sc : cases) {
        if (sc.name.find(only) == std::string::npos) continue;
        size_t from = 0, to = 0;
        const auto bits = sweep_burst_bits(sc.frame, sc.code, from, to);
        // 0.05 s of silence before the burst, and 0.25 s after it so the receiver can finish the
        // frame.
        std::vector<float> clean(rate / 20, 0.0f);
        const auto burst = afsk::modulate(afsk::nrzi(bits), afsk::vhf1200(), rate, amplitude);
        const size_t lead = clean.size();
        clean.insert(clean.end(), burst.begin(), burst.end());
        clean.insert(clean.end(), rate / 4, 0.0f);
        for (double ms : {4.0, 12.0}) {
            // 4 ms is 192 samples and 12 ms is 576.
            const size_t len = static_cast<size_t>(ms * rate / 1000.0);
            const size_t first = lead + static_cast<size_t>(static_cast<double>(from) * bit);
            const size_t last = lead + static_cast<size_t>(static_cast<double>(to) * bit);
            std::vector<size_t> starts;
            // The first noise burst ends one bit past from, and later ones move step_bits * 40
            // samples at a time up to just before to; with the default step of 4 that is 160
            // samples, under the 192 of the short burst, so no bit of the range is skipped.
            for (double s = static_cast<double>(first) - static_cast<double>(len) + bit;
                 s < static_cast<double>(last); s += bit * static_cast<double>(step_bits))
                starts.push_back(static_cast<size_t>(s));
            for (bool maximum : {false, true}) {
                // Thread t takes positions t, t + threads, and so on, into its own counts and
                // text, so no lock is needed; the parts are summed once all threads have joined.
                std::vector<SweepCount> part(threads);
                std::vector<std::string> lines(threads);
                std::vector<std::thread> pool;
                for (unsigned t = 0; t < threads; ++t) {
                    pool.emplace_back([&, t] {
                        SweepCount& c = part[t];
                        for (size_t i = t; i < starts.size(); i += threads) {
                            std::vector<float> audio = clean;
                            // An RMS of amplitude / sqrt(2), about 0.354, the RMS of the 0.5 sine;
                            // seeding by position and length keeps each position's noise the same
                            // at both efforts.
                            const auto hit = noise_burst(len, amplitude / std::sqrt(2.0),
                                                         static_cast<uint32_t>(i * 7919 + len));
                            for (size_t k = 0; k < len && starts[i] + k < audio.size(); ++k)
                                audio[starts[i] + k] += hit[k];
                            // A copy per position, so turning repair off below changes only this
                            // position's second receiver.
                            auto config = afsk::modem_config("vhf1200", maximum);
                            afsk::Receiver rx(config, rate);
                            bool got = false;
                            const size_t block = rate / 50;
                            for (size_t k = 0; k < audio.size(); k += block) {
                                auto r = rx.process_block(std::span<const float>(audio).subspan(
                                    k, std::min(block, audio.size() - k)));
                                for (const auto& f : r.frames) {
                                    // Only an exact copy of the sent frame counts as got; any
                                    // other delivered frame is wrong.
                                    if (f.bytes == sc.frame) {
                                        got = true;
                                        continue;
                                    }
                                    ++c.wrong;
                                    char line[200];
                                    std::string diff = "another length";
                                    // A bit count is given only when the lengths match.
                                    if (f.bytes.size() == sc.frame.size()) {
                                        size_t bits = 0;
                                        for (size_t b = 0; b < f.bytes.size(); ++b)
                                            bits += static_cast<size_t>(
                                                __builtin_popcount(f.bytes[b] ^ sc.frame[b]));
                                        diff = std::to_string(bits) + " bits differ";
                                    }
                                    // The position is given in bits from first, so the early
                                    // positions come out negative.
                                    std::snprintf(
                                        line, sizeof line,
                                        "    wrong frame at bit %.0f: %s, %zu bytes (sent %zu), "
                                        "%s\n",
                                        (static_cast<double>(starts[i]) -
                                         static_cast<double>(first)) /
                                            bit,
                                        f.repaired ? "repaired" : (f.fx25 ? "FX.25" : "plain"),
                                        f.bytes.size(), sc.frame.size(), diff.c_str());
                                    lines[t] += line;
                                }
                            }
                            ++c.positions;
                            c.recovered += got ? 1 : 0;
                            // The check without repair runs only for the plain cases.
                            if (sc.code != nullptr) continue;
                            // Decodes the same audio again with repair off; if that misses the
                            // frame, the position needs repair, and it is credited to repair when
                            // the first receiver got it.
                            config.repair = false;
                            afsk::Receiver plain(config, rate);
                            bool unrepaired = false;
                            for (size_t k = 0; k < audio.size(); k += block) {
                                auto r = plain.process_block(std::span<const float>(audio).subspan(
                                    k, std::min(block, audio.size() - k)));
                                for (const auto& f : r.frames)
                                    unrepaired = unrepaired || f.bytes == sc.frame;
                            }
                            if (!unrepaired) {
                                ++c.need_repair;
                                c.repaired_recovered += got ? 1 : 0;
                            }
                        }
                    });
                }
                for (auto& th : pool)
                    th.join();
                SweepCount sum;
                for (const SweepCount& c : part) {
                    sum.positions += c.positions;
                    sum.recovered += c.recovered;
                    sum.need_repair += c.need_repair;
                    sum.repaired_recovered += c.repaired_recovered;
                    sum.wrong += c.wrong;
                }
                // The bool converts to 0 or 1, giving index 1 for FX.25 and for maximum effort.
                SweepCount& t = total[sc.code != nullptr][maximum];
                t.positions += sum.positions;
                t.recovered += sum.recovered;
                t.need_repair += sum.need_repair;
                t.repaired_recovered += sum.repaired_recovered;
                t.wrong += sum.wrong;
                std::printf("  %-32s %2.0f ms %-7s %5zu positions, %5zu recovered", sc.name.c_str(),
                            ms, maximum ? "maximum" : "normal", sum.positions, sum.recovered);
                if (sc.code == nullptr)
                    std::printf(" (%zu of %zu that need repair)", sum.repaired_recovered,
                                sum.need_repair);
                std::printf(", %zu wrong\n", sum.wrong);
                // The wrong-frame lines come after the summary, grouped by thread rather than in
                // position order.
                for (const auto& l : lines)
                    std::fputs(l.c_str(), stdout);
                std::fflush(stdout);
            }
        }
    }
    for (int fx = 0; fx < 2; ++fx) {
        for (int maximum = 0; maximum < 2; ++maximum) {
            const SweepCount& t = total[fx][maximum];
            std::printf("  total %-6s %-7s %5zu positions, %5zu recovered", fx ? "FX.25" : "plain",
                        maximum ? "maximum" : "normal", t.positions, t.recovered);
            if (!fx)
                std::printf(" (%zu of %zu that need repair)", t.repaired_recovered, t.need_repair);
            std::printf(", %zu wrong\n", t.wrong);
        }
    }
}

// A UI frame to TEST with the start of the fox text, as a test generator sends it.
std::vector<uint8_t> fox_frame(size_t chars) {
    // Two address fields, the bytes 0x03 and 0xF0, chars of the repeating text, then a newline; 99
    // chars give 14 + 2 + 99 + 1 = 116 bytes.
    std::vector<uint8_t> f;
    for (const char* call : {"TEST  ", "WB2OSZ"}) {
        for (int c = 0; c < 6; ++c)
            f.push_back(static_cast<uint8_t>(call[c] << 1));
        f.push_back(static_cast<uint8_t>(f.size() == 6 ? 0xE0 : 0x7F));
    }
    f.push_back(0x03);
    f.push_back(0xF0);
    const std::string fox = "The quick brown fox jumps over the lazy dog 0123456789 ";
    for (size_t k = 0; k < chars; ++k)
        f.push_back(static_cast<uint8_t>(fox[k % fox.size()]));
    f.push_back('\n');
    return f;
}

// For each profile it builds one clean frame burst, adds a noise burst of 2 to 8 ms at positions
// spread evenly over the frame, decodes each position with a new receiver at both efforts, and
// counts exact copies as good and any other frame as wrong.
void burst_sweep(size_t positions, unsigned threads, const std::string& only, uint32_t draw) {
    const uint32_t rate = 48000;
    const double amplitude = 0.5;
    std::printf(
        "\nBurst sweep: a clean frame with a 2-8 ms noise burst, as strong as the signal "
        "in the band, at %zu positions per profile\n",
        positions);
    for (const char* mode : {"vhf1200", "hf300"}) {
        if (!only.empty() && only != mode) continue;
        const afsk::ModemProfile& profile = afsk::profile_for_mode(mode);
        const bool hf = profile.name == "hf300";
        const auto frame = fox_frame(hf ? 39 : 99);
        // 40 samples per bit at 1200 baud and 160 at 300 baud.
        const double bit = rate / profile.baud;
        std::vector<uint8_t> bits;
        auto flags = [&](int count) {
            for (int n = 0; n < count * 8; ++n)
                bits.push_back((0x7E >> (n % 8)) & 1);
        };
        // Plain AX.25 only: 24 opening flags, the frame, and 4 closing flags.
        flags(24);
        const auto stuffed = afsk::frame_bits(frame);
        bits.insert(bits.end(), stuffed.begin(), stuffed.end());
        flags(4);
        // 0.2 s of silence before the burst and 0.5 s after it.
        std::vector<float> clean(rate / 5, 0.0f);
        const auto burst = afsk::modulate(afsk::nrzi(bits), profile, rate, amplitude);
        const size_t lead = clean.size();
        clean.insert(clean.end(), burst.begin(), burst.end());
        clean.insert(clean.end(), rate / 2, 0.0f);
        // From a burst ending at the last bit of the opening flag to one
        // starting at the closing flag.
        const double first = static_cast<double>(lead) + 16 * 8 * bit;
        // Starts are spread over [first, last) as first + (last - first) * i / positions, so the
        // last one falls just short of last.
        const double last = static_cast<double>(lead) + static_cast<double>(bits.size() - 24) * bit;
        for (bool maximum : {false, true}) {
            const auto config = afsk::modem_config(mode, maximum);
            std::vector<SweepCount> part(threads);
            std::vector<std::string> lines(threads);
            std::vector<std::thread> pool;
            for (unsigned t = 0; t < threads; ++t) {
                pool.emplace_back([&, t] {
                    for (size_t i = t; i < positions; i += threads) {
                        // The length cycles with i: i = 0 gives 2 ms (96 samples), i = 6 gives 8
                        // ms, and i = 7 gives 2 ms again.
                        const double ms = 2.0 + static_cast<double>(i % 7);
                        const auto len = static_cast<size_t>(ms * rate / 1000.0);
                        const auto start =
                            static_cast<size_t>(first + (last - first) * static_cast<double>(i) /
                                                            static_cast<double>(positions));
                        std::vector<float> audio = clean;
                        // draw * 1000003 moves every seed for another draw; unsigned arithmetic
                        // wraps rather than overflowing.
                        const auto hit = noise_burst(
                            len, amplitude / std::sqrt(2.0),
                            static_cast<uint32_t>(i * 7919 + 13) + draw * 1000003u, profile);
                        for (size_t k = 0; k < len && start + k < audio.size(); ++k)
                            audio[start + k] += hit[k];
                        afsk::Receiver rx(config, rate);
                        bool got = false;
                        const size_t block = rate / 50;
                        for (size_t k = 0; k < audio.size(); k += block) {
                            auto r = rx.process_block(std::span<const float>(audio).subspan(
                                k, std::min(block, audio.size() - k)));
                            for (const auto& f : r.frames) {
                                if (f.bytes == frame) {
                                    got = true;
                                    continue;
                                }
                                ++part[t].wrong;
                                char line[160];
                                std::snprintf(line, sizeof line,
                                              "    wrong frame: %s, position %zu (%.0f ms at bit "
                                              "%.0f), %s, %zu bytes\n",
                                              mode, i, ms,
                                              (static_cast<double>(start) - lead) / bit,
                                              f.repaired ? "repaired" : "plain", f.bytes.size());
                                lines[t] += line;
                            }
                        }
                        ++part[t].positions;
                        part[t].recovered += got ? 1 : 0;
                    }
                });
            }
            for (auto& th : pool)
                th.join();
            // Only the three fields this sweep fills are summed.
            SweepCount sum;
            for (const SweepCount& c : part) {
                sum.positions += c.positions;
                sum.recovered += c.recovered;
                sum.wrong += c.wrong;
            }
            for (const auto& l : lines)
                std::fputs(l.c_str(), stdout);
            std::printf("  %-8s %-7s %5zu positions: %5zu good, %zu wrong\n", mode,
                        maximum ? "maximum" : "normal", sum.positions, sum.recovered, sum.wrong);
            std::fflush(stdout);
        }
    }
}

}  // namespace

// Each argument is tested against every flag in turn; unknown arguments are ignored, and a flag
// that needs a value but comes last is skipped.
int main(int argc, char** argv) {
    bool cost = false, wrong = false, show = false, sweep = false, bursts = false;
    uint32_t draw = 0;
    size_t positions = 5000;
    double hours = 2.0;
    size_t step = 4;
    unsigned threads = 4;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cost") == 0) cost = true;
        if (std::strcmp(argv[i], "--show") == 0) show = true;
        if (std::strcmp(argv[i], "--sweep") == 0) sweep = true;
        if (std::strcmp(argv[i], "--bursts") == 0) bursts = true;
        // At least 1, since burst_sweep divides by the number of positions.
        if (std::strcmp(argv[i], "--positions") == 0 && i + 1 < argc)
            positions = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
        if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) only = argv[++i];
        if (std::strcmp(argv[i], "--draw") == 0 && i + 1 < argc)
            draw = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        // At least 1, so the damage sweep always moves forward.
        if (std::strcmp(argv[i], "--step") == 0 && i + 1 < argc)
            step = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            threads = std::max(1u, static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10)));
        if (std::strcmp(argv[i], "--wrong") == 0 && i + 1 < argc) {
            wrong = true;
            // A value that does not parse gives 0 hours, so no traffic steps and no noise pieces
            // run.
            hours = std::strtod(argv[++i], nullptr);
        }
    }
    // With no mode chosen, runs the cost check and 2 hours of the wrong-frame run.
    if (!cost && !wrong && !sweep && !bursts) cost = wrong = true;
    // The modes always run in this order, whatever order the flags come in.
    if (cost) fx25_cost();
    if (wrong) wrong_frames(hours, show);
    if (sweep) damage_sweep(step, threads, only);
    if (bursts) burst_sweep(positions, threads, only, draw);
    return 0;
}
