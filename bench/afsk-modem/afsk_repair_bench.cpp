// Wrong frames on a noise ladder: random APRS frames from our own encoder in
// white and pink noise from -5 to +1 dB SNR (full band), several noise draws
// per step, decoded at normal and maximum effort. Prints good and wrong
// frames per step and in total; a wrong frame is one that was never sent.
// By default the ladder: 200 frames in each of 18 draws of 14 steps, 50,400
// noisy frames (about 20 minutes on 4 cores, most of it maximum effort).
// --baud 300 runs the HF ladder instead: the hf300 profile, each frame off
// tune by up to --offset Hz (50 by default) as an SSB receiver leaves it, and
// steps from -13 to -6 dB; 8 draws by default, 25,600 noisy frames.
//
// afsk_repair_bench [--baud 1200|300] [--offset HZ] [--frames N] [--draws N]
//                   [--first-draw N] [--effort normal|maximum] [--noise white|pink]
//                   [--snr DB] [--jobs N] [--show-wrong] [--save-wrong DIR]
//                   [--fx25 16|32|64]
// --first-draw takes fresh noise draws (the ladder is draws 0 .. N-1), so a
// rule tuned on the ladder can be checked on noise it has not seen. --noise
// and --snr keep one kind of noise or one step. --save-wrong writes the
// noisy audio around each wrong frame to DIR as a short 16-bit recording.
// --fx25 sends every frame in an FX.25 block with that many check bytes,
// from -7 to -1 dB.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "afsk/afsk.hpp"
#include "corvane/wav.hpp"

namespace {

using Frame = std::vector<uint8_t>;

void put_call(Frame& f, const std::string& call, int ssid, bool last) {
    for (size_t c = 0; c < 6; ++c)
        f.push_back(static_cast<uint8_t>((c < call.size() ? call[c] : ' ') << 1));
    f.push_back(static_cast<uint8_t>(0x60 | (ssid << 1) | (last ? 1 : 0)));
}

// Frames as APRS stations send them: a call with an SSID, an AP tocall, a
// WIDE path of zero to two hops, and a position or status text.
std::vector<Frame> aprs_frames(size_t count, uint32_t seed) {
    static const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static const char* digits = "0123456789";
    std::mt19937 rng(seed);
    auto letter = [&] { return letters[rng() % 26]; };
    auto digit = [&] { return digits[rng() % 10]; };
    std::vector<Frame> frames;
    while (frames.size() < count) {
        std::string src{letter(), letter()};
        if (rng() % 2) src.resize(1);
        src += digit();
        for (size_t n = 1 + rng() % 3; n > 0; --n)
            src += letter();
        std::string dest = "AP";
        for (int i = 0; i < 4; ++i)
            dest += static_cast<char>(rng() % 3 ? letter() : digit());
        const int hops = static_cast<int>(rng() % 3);
        Frame f;
        put_call(f, dest, 0, false);
        put_call(f, src, static_cast<int>(rng() % 16), hops == 0);
        for (int h = 0; h < hops; ++h)
            put_call(f, "WIDE" + std::to_string(h + 1), 1 + static_cast<int>(rng() % 2),
                     h == hops - 1);
        f.push_back(0x03);
        f.push_back(0xF0);
        std::string info;
        if (rng() % 4 == 0) {
            info = ">";
        } else {
            char pos[64];
            std::snprintf(pos, sizeof pos, "!%02u%02u.%02uN/%03u%02u.%02uW>",
                          static_cast<unsigned>(rng() % 90), static_cast<unsigned>(rng() % 60),
                          static_cast<unsigned>(rng() % 100), static_cast<unsigned>(rng() % 180),
                          static_cast<unsigned>(rng() % 60), static_cast<unsigned>(rng() % 100));
            info = pos;
        }
        for (size_t n = 5 + rng() % 70; n > 0; --n)
            info += static_cast<char>(' ' + rng() % 95);
        f.insert(f.end(), info.begin(), info.end());
        frames.push_back(std::move(f));
    }
    return frames;
}

// One burst per frame with 0.2 s of silence between, each frame's tones moved
// by up to max_offset Hz; starts: where each burst begins.
std::vector<float> make_audio(const std::vector<Frame>& frames, const afsk::ModemProfile& profile,
                              double max_offset, uint32_t rate, double amplitude, unsigned fx25,
                              std::vector<size_t>& starts) {
    afsk::KissParams params;
    params.txdelay = 20;
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> offset(-max_offset, max_offset);
    std::vector<float> audio(rate / 5, 0.0f);
    for (const auto& f : frames) {
        afsk::ModemProfile p = profile;
        const double o = max_offset > 0.0 ? offset(rng) : 0.0;
        p.mark_hz += o;
        p.space_hz += o;
        auto b = afsk::build_burst({f}, params, p, fx25, rate, amplitude);
        starts.push_back(audio.size());
        audio.insert(audio.end(), b.begin(), b.end());
        audio.insert(audio.end(), rate / 5, 0.0f);
    }
    return audio;
}

// Pink noise by Paul Kellett's filter over white noise, scaled to unit power.
std::vector<float> pink(size_t n, std::mt19937& rng) {
    std::normal_distribution<float> white(0.0f, 1.0f);
    std::vector<float> out(n);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, power = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = white(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        const double y = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        out[i] = static_cast<float>(y);
        power += y * y;
    }
    const auto scale = static_cast<float>(1.0 / std::sqrt(power / static_cast<double>(n)));
    for (float& x : out)
        x *= scale;
    return out;
}

struct Count {
    size_t good = 0;
    size_t wrong = 0;
};

struct Step {
    bool pink = false;
    int snr_db = 0;
    size_t draw = 0;
    Count normal, maximum;
};

int bits_from_nearest(const Frame& f, const std::vector<Frame>& sent, size_t& nearest) {
    int best = 1 << 30;
    for (size_t s = 0; s < sent.size(); ++s) {
        if (sent[s].size() != f.size()) continue;
        int bits = 0;
        for (size_t i = 0; i < f.size(); ++i)
            bits += __builtin_popcount(sent[s][i] ^ f[i]);
        if (bits < best) {
            best = bits;
            nearest = s;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    size_t frames_per_step = 200;
    std::optional<size_t> draws;
    int baud = 1200;
    std::optional<double> max_offset;
    size_t jobs = 4;
    bool show_wrong = false;
    size_t first_draw = 0;
    std::string effort = "both";
    std::string noise_kind = "both";
    std::optional<int> only_snr;
    std::string save_dir;
    unsigned fx25 = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--baud" && i + 1 < argc) {
            baud = std::strtol(argv[++i], nullptr, 10) == 300 ? 300 : 1200;
        } else if (a == "--offset" && i + 1 < argc) {
            max_offset = std::max(0.0, std::strtod(argv[++i], nullptr));
        } else if (a == "--frames" && i + 1 < argc) {
            frames_per_step = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--draws" && i + 1 < argc) {
            draws = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--jobs" && i + 1 < argc) {
            jobs = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--first-draw" && i + 1 < argc) {
            first_draw = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--effort" && i + 1 < argc) {
            effort = argv[++i];
        } else if (a == "--noise" && i + 1 < argc) {
            noise_kind = argv[++i];
        } else if (a == "--snr" && i + 1 < argc) {
            only_snr = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (a == "--save-wrong" && i + 1 < argc) {
            save_dir = argv[++i];
            show_wrong = true;
        } else if (a == "--fx25" && i + 1 < argc) {
            fx25 = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--show-wrong") {
            show_wrong = true;
        } else {
            std::fprintf(stderr,
                         "usage: afsk_repair_bench [--baud 1200|300] [--offset HZ] [--frames N] "
                         "[--draws N] [--first-draw N] [--effort normal|maximum] "
                         "[--noise white|pink] [--snr DB] [--jobs N] [--show-wrong] "
                         "[--save-wrong DIR] [--fx25 16|32|64]\n");
            return 2;
        }
    }
    const bool hf = baud == 300;
    const char* mode = hf ? "hf300" : "vhf1200";
    const size_t draw_count = draws.value_or(hf ? 8 : 18);
    const double offset = max_offset.value_or(hf ? 50.0 : 0.0);
    const uint32_t rate = 48000;
    const double amplitude = 0.5;
    const auto frames = aprs_frames(frames_per_step, 51);
    const std::set<Frame> sent(frames.begin(), frames.end());
    std::vector<size_t> starts;
    const auto clean =
        make_audio(frames, afsk::profile_for_mode(mode), offset, rate, amplitude, fx25, starts);
    const afsk::ModemConfig normal = afsk::modem_config(mode, false);
    const afsk::ModemConfig maximum = afsk::modem_config(mode, true);

    // Reed-Solomon holds frames some 3 dB further down, where its own chance
    // of a wrong frame lies. A bit at 300 baud gathers four times the energy
    // of one at 1200: the cliff lies about 6 dB lower.
    const int lowest_snr = (hf ? -13 : -5) - (fx25 == 0 ? 0 : 2);
    const int highest_snr = lowest_snr + (hf ? 7 : 6);
    std::vector<Step> steps;
    for (bool is_pink : {false, true}) {
        if (noise_kind != "both" && is_pink != (noise_kind == "pink")) continue;
        for (int snr = lowest_snr; snr <= highest_snr; ++snr) {
            if (only_snr && snr != *only_snr) continue;
            for (size_t d = 0; d < draw_count; ++d)
                steps.push_back(Step{is_pink, snr, first_draw + d, {}, {}});
        }
    }
    std::printf(
        "afsk-modem repair ladder, %s: %zu APRS frames per step (%.0f s, up to %.0f Hz off "
        "tune), %zu draws, white and pink noise, SNR over the full band at %u Hz, %s\n",
        mode, frames_per_step, static_cast<double>(clean.size()) / rate, offset, draw_count, rate,
        fx25 == 0 ? "plain AX.25"
                  : ("FX.25 with " + std::to_string(fx25) + " check bytes").c_str());

    std::mutex print;
    std::atomic<size_t> next{0};
    auto run = [&](const afsk::ModemConfig& config, std::span<const float> audio, Count& c,
                   const Step& s, const char* effort) {
        afsk::Receiver rx(config, rate);
        auto tail = std::vector<float>(rate / 2, 0.0f);
        auto take = [&](std::span<const float> part) {
            for (size_t i = 0; i < part.size(); i += 1024) {
                auto r = rx.process_block(part.subspan(i, std::min<size_t>(1024, part.size() - i)));
                for (const auto& f : r.frames) {
                    if (sent.count(f.bytes)) {
                        ++c.good;
                        continue;
                    }
                    ++c.wrong;
                    if (!show_wrong) continue;
                    size_t nearest = 0;
                    const int bits = bits_from_nearest(f.bytes, frames, nearest);
                    std::string where;
                    if (bits < 64) {
                        for (size_t i = 0; i < f.bytes.size(); ++i) {
                            if (f.bytes[i] != frames[nearest][i]) where += " " + std::to_string(i);
                        }
                    }
                    auto hex = [](const Frame& bytes) {
                        std::string h;
                        for (uint8_t b : bytes) {
                            char x[3];
                            std::snprintf(x, sizeof x, "%02x", b);
                            h += x;
                        }
                        return h;
                    };
                    std::string saved;
                    if (!save_dir.empty() && bits < 64) {
                        // The burst of the sent frame nearest to it and the
                        // noise between it and its neighbours, scaled to the
                        // 16-bit file's range.
                        const size_t from = starts[nearest] - rate / 5;
                        const size_t to =
                            nearest + 1 < starts.size() ? starts[nearest + 1] : audio.size();
                        std::vector<float> part(audio.begin() + static_cast<std::ptrdiff_t>(from),
                                                audio.begin() + static_cast<std::ptrdiff_t>(to));
                        float peak = 1e-6f;
                        for (float x : part)
                            peak = std::max(peak, std::fabs(x));
                        for (float& x : part)
                            x *= 0.9f / peak;
                        saved = save_dir + "/" + (s.pink ? "pink" : "white") +
                                std::to_string(s.snr_db) + "_draw" + std::to_string(s.draw) + "_" +
                                effort + "_" + std::to_string(from) + ".wav";
                        if (!corvane::write_wav16_file(saved, part, rate).ok())
                            saved = "(not written)";
                    }
                    std::lock_guard<std::mutex> lock(print);
                    std::printf(
                        "  wrong frame (%s noise %+d dB draw %zu, %s): %zu bytes, %s, "
                        "%d bits from a sent one, in bytes%s\n    %s\n%s%s",
                        s.pink ? "pink" : "white", s.snr_db, s.draw, effort, f.bytes.size(),
                        f.repaired ? "repaired" : "plain", bits, where.c_str(),
                        hex(f.bytes).c_str(), saved.empty() ? "" : "    saved ",
                        saved.empty() ? ""
                                      : (saved + ", sent " + hex(frames[nearest]) + "\n").c_str());
                }
            }
        };
        take(audio);
        take(tail);
    };
    auto worker = [&] {
        for (size_t i = next++; i < steps.size(); i = next++) {
            Step& s = steps[i];
            std::mt19937 rng(
                static_cast<uint32_t>(1000 * s.draw + 50 + s.snr_db + (s.pink ? 7 : 0)));
            const double signal = amplitude * amplitude / 2;
            const auto sigma =
                static_cast<float>(std::sqrt(signal / std::pow(10.0, s.snr_db / 10.0)));
            std::vector<float> noisy = clean;
            if (s.pink) {
                const auto noise = pink(noisy.size(), rng);
                for (size_t k = 0; k < noisy.size(); ++k)
                    noisy[k] += sigma * noise[k];
            } else {
                std::normal_distribution<float> white(0.0f, sigma);
                for (float& x : noisy)
                    x += white(rng);
            }
            if (effort != "maximum") run(normal, noisy, s.normal, s, "normal");
            if (effort != "normal") run(maximum, noisy, s.maximum, s, "maximum");
        }
    };
    std::vector<std::thread> threads;
    for (size_t j = 0; j < jobs; ++j)
        threads.emplace_back(worker);
    for (auto& t : threads)
        t.join();

    std::printf("  %-6s %-7s %-18s %-18s\n", "noise", "SNR dB", "normal good/wrong",
                "maximum good/wrong");
    Count tn, tm;
    for (bool is_pink : {false, true}) {
        for (int snr = lowest_snr; snr <= highest_snr; ++snr) {
            Count n, m;
            bool ran = false;
            for (const Step& s : steps) {
                if (s.pink != is_pink || s.snr_db != snr) continue;
                ran = true;
                n.good += s.normal.good;
                n.wrong += s.normal.wrong;
                m.good += s.maximum.good;
                m.wrong += s.maximum.wrong;
            }
            if (!ran) continue;
            std::printf("  %-6s %+-7d %5zu/%-4zu wrong %-4zu %5zu/%-4zu wrong %-4zu\n",
                        is_pink ? "pink" : "white", snr, n.good, frames_per_step * draw_count,
                        n.wrong, m.good, frames_per_step * draw_count, m.wrong);
            tn.good += n.good;
            tn.wrong += n.wrong;
            tm.good += m.good;
            tm.wrong += m.wrong;
        }
    }
    std::printf("  total: normal %zu good, %zu wrong; maximum %zu good, %zu wrong (of %zu sent)\n",
                tn.good, tn.wrong, tm.good, tm.wrong, steps.size() * frames_per_step);
    return 0;
}
