// Frames to a WAV file: one hex frame per input line (or a KISS stream with
// --kiss), one burst per frame (or per --per-burst frames), silence between.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "afsk/burst.hpp"
#include "afsk/kiss.hpp"
#include "afsk/profile.hpp"
#include "corvane/wav.hpp"
#include "hex.hpp"

namespace {

// Returns 2, the exit status for any bad argument.
int usage() {
    std::fprintf(stderr,
                 "usage: afsk_encode [--profile vhf1200|hf300] [--rate HZ] [--amplitude A]\n"
                 "                   [--fx25 CHECKBYTES] [--kiss] [--per-burst N] [--gap SECONDS]\n"
                 "                   -o OUT.wav [INPUT]\n"
                 "INPUT (or standard input) holds one frame in hex per line, without FCS;\n"
                 "with --kiss it is a KISS byte stream.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string profile_name = "vhf1200";
    unsigned rate = 48000;
    double amplitude = 0.6;
    unsigned fx25 = 0;
    bool kiss = false;
    size_t per_burst = 1;
    double gap = 0.5;
    std::string out_path;
    std::string in_path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i past the option's value, or gives nullptr when the option comes last, so the
        // chain falls through to usage.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--kiss") {
            kiss = true;
        } else if (a == "--profile" && (v = next())) {
            profile_name = v;
        } else if (a == "--rate" && (v = next())) {
            // Text that is not a number reads as 0, which the checks below refuse for rate and
            // per_burst.
            rate = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else if (a == "--amplitude" && (v = next())) {
            amplitude = std::strtod(v, nullptr);
        } else if (a == "--fx25" && (v = next())) {
            fx25 = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else if (a == "--per-burst" && (v = next())) {
            per_burst = std::strtoul(v, nullptr, 10);
        } else if (a == "--gap" && (v = next())) {
            gap = std::strtod(v, nullptr);
        } else if (a == "-o" && (v = next())) {
            out_path = v;
        } else if (!a.empty() && a[0] != '-' && in_path.empty()) {
            in_path = a;
        } else {
            return usage();
        }
    }
    // Writing the test as !(gap >= 0.0) refuses a NaN gap as well as a negative one. A per_burst
    // of 0 would never advance the loop below.
    if (out_path.empty() || rate == 0 || per_burst == 0 || fx25 > 255 || !(gap >= 0.0)) {
        return usage();
    }
    std::ifstream file;
    if (!in_path.empty()) {
        // Binary mode keeps KISS bytes such as carriage returns as they are.
        file.open(in_path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "afsk_encode: cannot open %s\n", in_path.c_str());
            return 1;
        }
    }
    std::istream& in = in_path.empty() ? std::cin : file;

    const afsk::ModemConfig config = afsk::modem_config(profile_name, false, amplitude);
    afsk::KissParams params;
    std::vector<std::vector<uint8_t>> frames;
    if (kiss) {
        // The whole stream is read before any frame is decoded.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        afsk::KissReader reader;
        frames = afsk::apply_kiss_frames(reader.read(bytes), params);
    } else {
        std::string line;
        size_t number = 0;
        while (std::getline(in, line)) {
            ++number;
            // Skipped lines are still counted, so an error names the line as it stands in the
            // file.
            if (line.empty() || line[0] == '#') continue;
            auto bytes = afsk::tools::parse_hex(line);
            // A line that parses to no bytes, such as one holding only spaces, is refused too.
            if (!bytes || bytes->empty()) {
                std::fprintf(stderr, "afsk_encode: line %zu is not a hex frame\n", number);
                return 1;
            }
            frames.push_back(std::move(*bytes));
        }
    }

    // Silence of gap seconds leads the file. For example, 0.5 s at 48000 Hz truncates to 24000
    // samples.
    std::vector<float> audio(static_cast<size_t>(gap * rate), 0.0f);
    // Frames go out per_burst at a time, and the last group takes whatever is left. Five frames
    // with per_burst 2 make bursts of 2, 2 and 1.
    for (size_t i = 0; i < frames.size(); i += per_burst) {
        std::vector<std::vector<uint8_t>> group(
            frames.begin() + static_cast<std::ptrdiff_t>(i),
            frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), i + per_burst)));
        auto burst =
            afsk::build_burst(group, params, config.profile, fx25, rate, config.tx_amplitude);
        audio.insert(audio.end(), burst.begin(), burst.end());
        // Each burst is followed by the same silence, so the file also ends with gap seconds of
        // it.
        audio.insert(audio.end(), static_cast<size_t>(gap * rate), 0.0f);
    }
    auto written = corvane::write_wav16_file(out_path, audio, rate);
    if (!written) {
        std::fprintf(stderr, "afsk_encode: %s\n", written.error().c_str());
        return 1;
    }
    // The duration is samples over rate, counting all the silence.
    std::fprintf(stderr, "afsk_encode: %zu frames, %.1f s\n", frames.size(),
                 static_cast<double>(audio.size()) / rate);
    return 0;
}
